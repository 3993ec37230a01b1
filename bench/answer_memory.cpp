// Peak memory of reading a commands answer at the byte bound, through the
// agent's own cloud client from the HTTPS test cloud, in a process of its
// own for each answer (the kernel's high-water mark of resident memory).
//
//   answer_memory
//
// Prints, for each answer, how it ended and the peak resident memory above
// the process's resident memory just before the fetch (the client already
// warmed up with a token), in MiB:
//   tiny values     a single command whose parameters are "0," to the byte bound
//   largest legal   the kept commands at their largest, values to their bound
//   settings        a settings answer whose "sampling" is "0," to the 1 MiB bound
//   most commands   minimal commands with ids at their longest, to the value
//                   bound, taken up by the command processor (a round with
//                   no time to spare: the fetch and one acknowledgement), so
//                   what it keeps of the commands beyond those it keeps
//                   waiting counts too; then the resident memory it holds
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <client/cloud_client.hpp>
#include <client/testing/test_cloud.hpp>
#include <command/processor.hpp>
#include <pellmora/log.hpp>
#include <pellmora/json_count.hpp>

namespace {

namespace client = pellmora_agent::client;
namespace command = pellmora_agent::command;

const pellmora_agent::identity::Identity IDENTITY{"agent-1", "client-1", "secret-1"};

template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  auto result = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return result.get();
}

double resident_mib() {
  long pages = 0;
  long resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

double peak_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// One command whose parameters are tiny values up to the byte bound.
std::string tiny_values() {
  std::string body =
      R"({"commands":[{"command_id":"c-tiny","device_uid":"ups-1","type":1,"not_after":"2099-01-01T00:00:00Z",)"
      R"("signature":"","issued_at":"","params":[0)";
  const std::string end = "]}]}";
  while (body.size() + 2 + end.size() <= command::MAX_COMMANDS_ANSWER_BYTES) body += ",0";
  return body + end;
}

// The commands the agent keeps, each with as many values as a command may
// bring and long texts, to the byte bound.
std::string largest_legal() {
  constexpr std::size_t COUNT = command::handled::Handled::MAX_ENTRIES;
  // A command: itself, seven members, its parameters with "var", "value" and these.
  constexpr std::size_t EXTRA = command::MAX_VALUES_PER_COMMAND - 1 - 7 - 1 - 2;
  const std::size_t room = command::MAX_COMMANDS_ANSWER_BYTES - 64;
  std::string shell;
  for (std::size_t k = 0; k < EXTRA; ++k) shell += ",\"k" + std::to_string(k) + "\":0";
  const std::string head = R"({"command_id":")";
  const std::string fixed = R"(","device_uid":"ups-1","type":7,"not_after":"2099-01-01T00:00:00Z","signature":")" +
                            std::string(88, 's') +
                            R"(","issued_at":"2026-01-01T00:00:00Z","params":{"var":"v","value":")";
  const std::size_t per = room / COUNT;
  std::string body = R"({"commands":[)";
  for (std::size_t i = 0; i < COUNT; ++i) {
    const std::string id = "c-" + std::to_string(i);
    const std::size_t used = head.size() + id.size() + fixed.size() + 2 + shell.size() + 3;
    body += (i ? "," : "") + head + id + fixed + std::string(per > used ? per - used : 0, 'x') + "\"" + shell + "}}";
  }
  return body + "]}";
}

// As many commands as the value bound lets in, each with only the members the
// agent requires and an id at its longest.
std::string most_commands() {
  const std::string head = R"({"commands":[)";
  const std::string tail = "]}";
  std::string body = head;
  for (std::size_t i = 0;; ++i) {
    std::string id = "c-" + std::to_string(i);
    id += std::string(command::MAX_COMMAND_ID_BYTES - id.size(), 'i');
    const std::string one = std::string(i ? "," : "") + R"({"command_id":")" + id +
                            R"(","device_uid":"","type":1,"not_after":"","signature":"","issued_at":""})";
    if (pellmora::json::values_at_most(body + one + tail) > command::MAX_COMMANDS_ANSWER_VALUES) break;
    body += one;
  }
  return body + tail;
}

// Stands in for a UPS: the round never gets as far as carrying a command out.
class NoUps final : public command::CommandExecutor {
 public:
  asio::awaitable<pellmora::Status> accepts_device(std::string) override { co_return pellmora::fail("no UPS"); }
  asio::awaitable<std::vector<std::string>> supported_instcmds() override { co_return std::vector<std::string>{}; }
  asio::awaitable<pellmora::Status> execute(std::string) override { co_return pellmora::fail("no UPS"); }
  asio::awaitable<pellmora::Result<std::optional<std::string>>> set_var(std::string, std::string) override {
    co_return pellmora::fail("no UPS");
  }
};

class Quiet final : public pellmora::log::Sink {
 public:
  bool enabled(pellmora::log::Level, std::string_view) const override { return false; }
  void write(const pellmora::log::Event&) override {}
};

// A settings answer whose sampling is tiny values up to the other answers' byte bound.
std::string settings_tiny() {
  std::string body = R"({"config_version":1,"heartbeat_interval_s":5,"grace_s":0,"devices":[],"sampling":[0)";
  while (body.size() + 2 + 2 <= (std::size_t{1} << 20)) body += ",0";
  return body + "]}";
}

int read_answer(const std::filesystem::path& file, const std::string& call) {
  client::testing::TestCloud cloud;
  client::testing::TrustTestCa trust(cloud);
  client::CloudClient c(cloud.url());
  if (!run(c.bearer_token(IDENTITY))) {
    std::printf("no token\n");
    return 1;
  }
  const std::string path = call == "config" ? "config" : "commands";
  cloud.script(R"({"/v1/)" + path + R"(":[{"status":200,"file":")" + file.string() + R"("}]})");
  const double idle = resident_mib();
  std::string outcome;
  if (call == "config") {
    auto answer = run(c.get_config(IDENTITY));
    outcome = answer ? std::string("read") : "refused: " + answer.error().render();
  } else if (call == "process") {
    command::CommandProcessor processor("agent-1", std::nullopt, std::make_shared<NoUps>());
    auto round = run(processor.fetch_and_process(c, IDENTITY, 0, command::RoundBudget::zero()));
    ::malloc_trim(0);  // what the processor holds, not what the allocator keeps for later
    char held[128];
    std::snprintf(held, sizeof held, "%zu waiting, %zu answers owed, %.1f MiB held after the round",
                  processor.left_for_next_fetch(), processor.acks_owed(), resident_mib() - idle);
    outcome = round ? std::string(held) : "failed: " + round.error().render();
  } else {
    auto answer =
        run(c.get_commands(IDENTITY, 0, command::MAX_COMMANDS_ANSWER_BYTES, command::MAX_COMMANDS_ANSWER_VALUES));
    outcome =
        answer ? std::to_string(answer->commands.size()) + " commands read" : "refused: " + answer.error().render();
  }
  const double peak = peak_mib();
  std::printf("%.1f MiB above %.1f MiB idle; %s\n", peak - idle, idle, outcome.substr(0, 160).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "read") {
    pellmora::log::set_sink(std::make_shared<Quiet>());  // the processor's lines would break the table
    return read_answer(argv[2], argv[3]);
  }
  const auto dir = std::filesystem::temp_directory_path() / ("answer-memory-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  struct Answer {
    const char* name;
    std::string (*make)();
    const char* call;
  };
  const Answer answers[] = {{"tiny values", tiny_values, "commands"},
                            {"largest legal", largest_legal, "commands"},
                            {"settings", settings_tiny, "config"},
                            {"most commands", most_commands, "process"}};
  int status = 0;
  for (const auto& [name, make, call] : answers) {
    const auto file = dir / "answer.json";
    {
      const std::string body = make();
      std::ofstream(file, std::ios::binary) << body;
      std::printf("%-14s %9zu bytes: ", name, body.size());
      std::fflush(stdout);
    }
    const pid_t child = ::fork();
    if (child == 0) {
      ::execl("/proc/self/exe", argv[0], "read", file.c_str(), call, static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    int wstatus = 0;
    ::waitpid(child, &wstatus, 0);
    if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) status = 1;
  }
  std::filesystem::remove_all(dir);
  return status;
}
