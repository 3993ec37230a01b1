#include <pellmora/testing/agent_sandbox.hpp>

#include <sstream>

#include <gtest/gtest.h>

namespace pellmora::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

AgentSandbox::AgentSandbox(std::string_view prefix) : dir_(prefix) {
  env = sanitizer_env();
  env["PATH"] = "/usr/sbin:/usr/bin:/sbin:/bin";
  env["PELLMORA_DATA_DIR"] = data_dir().string();
  env["PELLMORA_PIPE"] = socket().string();
}

fs::path AgentSandbox::program() { return built_path("src/pellmora-agent"); }

Process AgentSandbox::spawn(const std::vector<std::string>& args, const std::string& tag, const fs::path& input) const {
  return spawn_program(program(), args, tag, input);
}

Process AgentSandbox::spawn_program(const fs::path& program, const std::vector<std::string>& args,
                                    const std::string& tag, const fs::path& input) const {
  return Process::start(
      program, Launch{.args = args, .env = env, .input = input, .output_dir = dir(), .tag = tag, .user = user});
}

Ran AgentSandbox::run(const std::vector<std::string>& args, const fs::path& input) const {
  Process p = spawn(args, "run" + std::to_string(++runs_), input);
  const int code = p.wait();
  return {code, p.out(), p.err()};
}

Process AgentSandbox::start_agent(const std::vector<std::string>& args) const {
  Process agent = Process::start(program(), Launch{.args = args,
                                                   .env = env,
                                                   .input = "/dev/null",
                                                   .output_dir = dir(),
                                                   .tag = "agent",
                                                   .user = user,
                                                   .own_group = agent_own_group});
  // The first start under the sanitizers can take long on a busy machine.
  if (!wait_for_socket(socket(), 60s)) {
    agent.stop();
    ADD_FAILURE() << "the agent never answered on its socket: " << agent.err();
  }
  return agent;
}

fs::path AgentSandbox::recording_command(const std::string& name) {
  const fs::path bin = dir() / "bin";
  const fs::path calls = dir() / (name + ".log");
  fs::create_directories(bin);
  write_file(bin / name, "#!/bin/sh\necho \"$@\" >> '" + calls.string() + "'\nexit 0\n");
  fs::permissions(bin / name, fs::perms::owner_all);
  const std::string first = bin.string() + ":";
  if (!env["PATH"].starts_with(first)) env["PATH"] = first + env["PATH"];
  return calls;
}

std::string AgentSandbox::log() const {
  std::string all;
  std::error_code ec;
  for (const auto& f : fs::directory_iterator(data_dir() / "logs", ec)) all += read_file(f.path());
  return all;
}

std::string request_line(unsigned long id, std::string_view request) {
  return R"({"t":"request","id":)" + std::to_string(id) + R"(,"req":)" + std::string(request) + "}\n";
}

bool greet(LineClient& client) {
  if (!client.send(GREETING)) return false;
  // A client the agent turns away gets a line too: its refusal.
  const auto line = client.line();
  return line && line->starts_with(R"({"t":"welcome",)");
}

bool announces_countdown(const std::string& watch_json, int phase) {
  const std::string in_phase = R"("phase":)" + std::to_string(phase) + ",";
  std::istringstream lines(watch_json);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(R"("t":"shutdown",)") != std::string::npos && line.find(in_phase) != std::string::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace pellmora::testing
