// The built pellmora-agent against hostile local clients: what an unprivileged
// user can send must never end the agent, and must leave no memory or
// descriptors behind once the clients are gone.
#include <grp.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <pellmora/testing/agent_sandbox.hpp>
#include <pellmora/testing/line_client.hpp>
#include <pellmora/testing/process.hpp>
#include <pellmora_ipc/transport.hpp>

namespace pellmora_agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pellmora::testing::AgentSandbox;
using pellmora::testing::eventually;
using pellmora::testing::greet;
using pellmora::testing::GREETING;
using pellmora::testing::LineClient;
using pellmora::testing::NOBODY;
using pellmora::testing::Process;
using pellmora::testing::Ran;
using pellmora::testing::request_line;
using Clock = std::chrono::steady_clock;

constexpr std::string_view STATUS = R"({"t":"get_service_status"})";

// The agent's home: the simulated source stored in its configuration, a
// systemctl that only records, and a socket that clients dropped to nobody
// can reach.
struct Sandbox : AgentSandbox {
  Sandbox() : AgentSandbox("pellmora-abuse") {
    recording_systemctl();
    fs::create_directories(data_dir());
    pellmora::testing::write_file(data_dir() / "config.json", R"({"source":"mock"})");
    // A sanitizer report names where it happened, and ends the agent.
    env["UBSAN_OPTIONS"] = "print_stacktrace=1:halt_on_error=1";
    let_others_in();
  }
};

// SIGINT, as Ctrl+C in a terminal; the agent's exit code.
int interrupt(Process& agent) {
  agent.signal(SIGINT);
  return agent.wait();
}

// A one-request exchange on a fresh connection: the answer line, or nothing.
std::optional<std::string> ask(const AgentSandbox& s, std::string_view req) {
  LineClient c(s.socket());
  if (!c.connected() || !greet(c) || !c.send(request_line(1, req))) return std::nullopt;
  return c.line();
}

// A request whose `req` is `depth` arrays deep: far past the reader's limit.
std::string nested_request(std::size_t depth) {
  return R"({"t":"request","id":1,"req":)" + std::string(depth, '[') + std::string(depth, ']') + "}\n";
}

// A request line of exactly `size` bytes before its line feed.
std::string padded_request(std::size_t size) {
  const std::string head = R"({"t":"request","id":1,"req":{"t":"get_snapshot"},"pad":")";
  const std::string tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail + "\n";
}

std::string random_bytes(std::mt19937& rng, std::size_t n, bool with_line_feeds) {
  std::string out(n, '\0');
  for (auto& c : out) {
    c = static_cast<char>(rng() & 0xff);
    if (!with_line_feeds && c == '\n') c = ' ';
  }
  if (with_line_feeds) out += '\n';
  return out;
}

// One client at a time greets, sends one line nested 5,000 deep and leaves
// without reading the answer. This once ended the agent within two thousand
// connections (a cancellation handler destroyed on one worker thread while a
// socket write completed on another). The loop is bounded in time as well as
// in count: on a busy machine it makes fewer connections, never a time-out.
TEST(AgentAbuse, DeeplyNestedLinesOneClientAtATime) {
  Sandbox s;
  Process agent = s.start_agent();
  ASSERT_TRUE(agent.running());
  const std::string nested = nested_request(5000);
  const auto stop_at = Clock::now() + 120s;
  for (int i = 0; i < 5000 && Clock::now() < stop_at && agent.alive(); ++i) {
    LineClient c(s.socket());
    if (!c.connected() || !greet(c)) continue;
    c.send(nested);
  }
  ASSERT_TRUE(agent.alive()) << agent.err();
  const auto answer = ask(s, STATUS);
  ASSERT_TRUE(answer) << agent.err();
  EXPECT_NE(answer->find(R"("t":"service_status")"), std::string::npos) << *answer;
  EXPECT_EQ(interrupt(agent), 0) << agent.err();
}

// ---- the mixture: each kind of abuse is one loop on its own thread, all of
// them in one process running as nobody.

using Abuse = std::function<void(const fs::path& socket, std::mt19937& rng)>;

void garbage_lines(const fs::path& socket, std::mt19937& rng) {
  LineClient c(socket);
  if (!c.connected()) return;
  if (rng() % 2) c.send(GREETING);
  for (int i = 0; i < 20; ++i) {
    if (!c.send(random_bytes(rng, 1 + rng() % 4096, rng() % 2 == 0), 200ms)) break;
  }
  c.line(50ms);
}

void long_lines(const fs::path& socket, std::mt19937& rng) {
  LineClient c(socket);
  if (!c.connected() || !greet(c)) return;
  // Just under the cap is a request like any other; just over ends the connection.
  const std::size_t size = (rng() % 2) ? 65535 : 65537;
  c.send(padded_request(size), 1000ms);
  c.line(1000ms);
}

void deep_nesting(const fs::path& socket, std::mt19937& rng) {
  LineClient c(socket);
  if (!c.connected() || !greet(c)) return;
  static const std::size_t DEPTHS[] = {129, 200, 5000, 30000};
  c.send(nested_request(DEPTHS[rng() % 4]), 1000ms);
  if (rng() % 2) c.line(500ms);
}

void half_lines(const fs::path& socket, std::mt19937& rng) {
  LineClient c(socket);
  if (!c.connected()) return;
  if (rng() % 2 && !greet(c)) return;
  const std::string full = request_line(7, STATUS);
  c.send(std::string_view(full).substr(0, 1 + rng() % (full.size() - 2)));
}

// Past the 32-client cap, held open without a word, then let go.
void silent_crowd(const fs::path& socket, std::mt19937& rng) {
  std::vector<LineClient> crowd;
  for (int i = 0; i < 48; ++i) crowd.emplace_back(socket);
  std::this_thread::sleep_for(std::chrono::milliseconds(500 + rng() % 1500));
}

// Subscribed and never reading while pushes flow.
void deaf_subscriber(const fs::path& socket, std::mt19937& rng) {
  LineClient c(socket);
  if (!c.connected() || !greet(c)) return;
  c.send(request_line(1, R"({"t":"subscribe"})"));
  std::this_thread::sleep_for(std::chrono::milliseconds(2000 + rng() % 3000));
}

// Thousands of requests in one go, no answer read.
void pipelined_flood(const fs::path& socket, std::mt19937& rng) {
  LineClient c(socket);
  if (!c.connected() || !greet(c)) return;
  std::string burst;
  for (int i = 0; i < 2000; ++i) {
    burst += request_line(static_cast<unsigned long>(i + 1), (i % 2) ? STATUS : R"({"t":"get_snapshot"})");
  }
  c.send(burst, 500ms);
  std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 1000));
}

int run_mixture(const fs::path& socket, std::chrono::seconds length) {
  const std::vector<Abuse> kinds{garbage_lines, long_lines,      deep_nesting,   half_lines,
                                 silent_crowd,  deaf_subscriber, pipelined_flood};
  const auto deadline = Clock::now() + length;
  std::vector<std::thread> threads;
  unsigned seed = 1;
  for (const auto& kind : kinds) {
    // Two of each, so a kind also meets itself.
    for (int copy = 0; copy < 2; ++copy) {
      threads.emplace_back([&socket, kind, deadline, s = seed++] {
        std::mt19937 rng(s);
        while (Clock::now() < deadline) kind(socket, rng);
      });
    }
  }
  for (auto& t : threads) t.join();
  return 0;
}

// The quoted text after `"key":"` in `line`, or nothing.
std::optional<std::string> text_field(const std::string& line, std::string_view key) {
  const std::string start = "\"" + std::string(key) + "\":\"";
  const auto at = line.find(start);
  if (at == std::string::npos) return std::nullopt;
  const auto from = at + start.size();
  const auto end = line.find('"', from);
  if (end == std::string::npos) return std::nullopt;
  return line.substr(from, end - from);
}

// One change of the countdown by root on the administrators' socket, the
// exchange `config set --countdown` makes: the view, then a patch based on it
// (the other shutdown settings as stored). Whether the agent saved it.
bool set_countdown(const fs::path& admin, unsigned seconds) {
  LineClient c(admin);
  if (!c.connected() || !greet(c) || !c.send(request_line(1, R"({"t":"get_config_view"})"))) return false;
  const auto view = c.line();
  if (!view) return false;
  const auto based_on = text_field(*view, "based_on");
  if (!based_on) return false;
  c.send(request_line(2, R"({"t":"set_config","patch":{"based_on":")" + *based_on +
                             R"(","source":null,"snmp_targets":null,"shutdown":{"enabled":false,)"
                             R"("mains_device_id":null,"max_on_battery_min":10,"countdown_s":)" +
                             std::to_string(seconds) + "}}}"));
  const auto answer = c.line();
  return answer && answer->find(R"("res":{"t":"ok)") != std::string::npos;
}

// Pushes flow while the abuse goes on: each configuration change announces a
// new status to every subscriber. Made from this process: a client program
// started for each change would take more of the cores than the agent's work.
// Ends with the number of changes saved.
int edit_configuration_until(const AgentSandbox& s, std::atomic<bool>& done) {
  const fs::path admin = pellmora_ipc::transport::admin_pipe_path(s.socket().string());
  int n = 0;
  int saved = 0;
  while (!done.load()) {
    if (set_countdown(admin, 30 + (n++ % 5))) ++saved;
    std::this_thread::sleep_for(300ms);
  }
  return saved;
}

TEST(AgentAbuse, UnprivilegedMixtureLeavesTheAgentServingAndClean) {
  Sandbox s;
  // A small quarantine keeps the sanitizer's own memory out of the figures.
  s.env["ASAN_OPTIONS"] = "detect_leaks=1:quarantine_size_mb=8";
  Process agent = s.start_agent();
  ASSERT_TRUE(agent.running());
  // Warm up the paths the clients use before the baseline is taken.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(ask(s, STATUS));
  const long rss_before = agent.resident_kib();
  const long fds_before = agent.open_descriptors();

  // Forked before this process starts a thread of its own.
  const fs::path socket = s.socket();
  Process abusers = Process::fork([&] { return run_mixture(socket, 30s); }, pellmora::testing::NOBODY);
  std::atomic<bool> done{false};
  int saved = 0;
  std::thread editor([&] { saved = edit_configuration_until(s, done); });
  const int abusers_ended = abusers.wait();
  done = true;
  editor.join();
  ASSERT_EQ(abusers_ended, 0);
  EXPECT_GT(saved, 0) << "no configuration change was saved, so no status was pushed";

  ASSERT_TRUE(agent.alive()) << agent.err();
  const Ran status = s.run({"status"});
  EXPECT_EQ(status.code, 0) << status.err;
  // Connections the clients left wind down (greeting timeouts included).
  EXPECT_TRUE(eventually([&] { return agent.open_descriptors() <= fds_before + 2; }, 30s))
      << agent.open_descriptors() << " descriptors open, " << fds_before << " before";
  const long rss_after = agent.resident_kib();
  EXPECT_LE(rss_after, rss_before + 48 * 1024) << "RSS grew from " << rss_before << " KiB to " << rss_after << " KiB";
  EXPECT_EQ(interrupt(agent), 0) << agent.err();
}

// ---- who is served as what

// Runs `pellmora-agent <args>` as `uid` (and the gid of that number) with
// `groups` as its only supplementary groups, through setpriv, from a copy
// that user can reach.
Ran run_as(const AgentSandbox& s, uid_t uid, const std::string& groups, const std::vector<std::string>& args,
           const std::string& tag) {
  std::vector<std::string> all = {"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                                  "--groups=" + groups,
                                  pellmora::testing::reachable_copy(AgentSandbox::program()).string()};
  all.insert(all.end(), args.begin(), args.end());
  Process p = s.spawn_program("/usr/bin/setpriv", all, tag);
  const int code = p.wait();
  return {code, p.out(), p.err()};
}

std::optional<gid_t> group_id(const char* name) {
  const group* found = ::getgrnam(name);
  if (found == nullptr) return std::nullopt;
  return found->gr_gid;
}

// Removes the administrators' group at the end when the test made it.
struct MadeGroup {
  bool made = false;
  ~MadeGroup() {
    if (made) pellmora::testing::run_program("/usr/sbin/groupdel", {.args = {"pellmora-admin"}});
  }
};

// A user of the sudo group who has not elevated is a plain user to the agent:
// through the agent it could enroll to a cloud of its choosing and have a
// package installed as root. A member of the agent's own group, made by
// `service install`, is served as an administrator.
TEST(AgentAbuse, TheSudoGroupGrantsNothingTheAdministratorsGroupDoes) {
  Sandbox s;
  s.env["PELLMORA_UNIT_DIR"] = (s.dir() / "units").string();
  fs::create_directories(s.dir() / "units");
  const auto refused_to_sudo_member = [&s](const std::string& tag) {
    const Ran r = run_as(s, NOBODY, "27", {"config", "show", "--json"}, tag);
    EXPECT_EQ(r.code, 2) << tag << ": " << r.out << r.err;
    EXPECT_NE(r.err.find("This operation requires administrator privileges."), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << tag;
  };
  {
    Process agent = s.start_agent();
    ASSERT_TRUE(agent.running());
    refused_to_sudo_member("sudo-member");
    EXPECT_EQ(interrupt(agent), 0) << agent.err();
  }

  MadeGroup cleanup{!group_id("pellmora-admin").has_value()};
  // The machine's own groupadd: the group is real.
  const Ran install = s.run({"service", "install"});
  ASSERT_EQ(install.code, 0) << install.err;
  const auto admin = group_id("pellmora-admin");
  ASSERT_TRUE(admin.has_value());
  EXPECT_LT(*admin, 1000u) << "not a system group";

  Process agent = s.start_agent();
  ASSERT_TRUE(agent.running());
  const Ran admin_member =
      run_as(s, NOBODY, "27," + std::to_string(*admin), {"config", "show", "--json"}, "admin-member");
  EXPECT_EQ(admin_member.code, 0) << admin_member.err;
  EXPECT_NE(admin_member.out.find(R"("source")"), std::string::npos) << admin_member.out;
  refused_to_sudo_member("sudo-member-again");
  EXPECT_EQ(interrupt(agent), 0) << agent.err();
}

// Holds every connection the agent lets uid `getuid()` have: greets up to 40,
// reports how many were welcomed in `report`, and keeps them until `release`
// exists. Ends with that number.
int hold_connections(const fs::path& socket, const fs::path& report, const fs::path& release) {
  std::vector<std::unique_ptr<LineClient>> held;
  for (int i = 0; i < 40; ++i) {
    auto c = std::make_unique<LineClient>(socket);
    if (c->connected() && greet(*c)) held.push_back(std::move(c));
  }
  pellmora::testing::write_file(report, std::to_string(held.size()));
  for (int waited = 0; waited < 2400 && !fs::exists(release); ++waited) std::this_thread::sleep_for(50ms);
  return static_cast<int>(held.size());
}

// Three local users hold every connection they can get: root still reads the
// status and changes the configuration, and a fourth user waits for room.
// Each client turned away is told why, not that the agent is not running.
TEST(AgentAbuse, NoLocalUserLocksRootOut) {
  Sandbox s;
  const fs::path reports = s.dir() / "held";
  fs::create_directories(reports);
  fs::permissions(reports, fs::perms::all);
  const fs::path release = s.dir() / "release";
  Process agent = s.start_agent();
  ASSERT_TRUE(agent.running());

  const fs::path socket = s.socket();
  std::vector<Process> holders;
  const auto hold = [&](uid_t uid) {
    const fs::path report = reports / std::to_string(uid);
    holders.push_back(Process::fork([&, report] { return hold_connections(socket, report, release); }, uid));
    ASSERT_TRUE(eventually([&] { return fs::exists(report); }, 60s)) << uid;
  };
  hold(NOBODY);
  // A one-shot command and the stream alike, at their first connection.
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"status"}, {"watch"}, {"shutdown", "defer"}}) {
    const Ran over_share = run_as(s, NOBODY, std::to_string(NOBODY), command, "over-share-" + command[0]);
    EXPECT_EQ(over_share.code, 3) << command[0] << ": " << over_share.out << over_share.err;
    // After the note that this user cannot read root's configuration file, when there is one.
    const std::string told = "The agent refused the connection: this account holds too many connections already.\n";
    EXPECT_TRUE(over_share.err == told || over_share.err.ends_with("\n" + told))
        << command[0] << ": " << over_share.err;
  }
  hold(NOBODY - 1);
  hold(NOBODY - 2);

  const Ran status = s.run({"status"});
  EXPECT_EQ(status.code, 0) << status.err;
  const Ran set = s.run({"config", "set", "--countdown", "45"});
  EXPECT_EQ(set.code, 0) << set.err;
  const Ran fourth = run_as(s, NOBODY - 3, std::to_string(NOBODY - 3), {"status"}, "fourth-user");
  EXPECT_EQ(fourth.code, 3) << fourth.out << fourth.err;
  // After the note that this user cannot read root's configuration file.
  EXPECT_TRUE(
      fourth.err.ends_with("\nThe agent refused the connection: accounts without administrator rights hold "
                           "too many connections already.\n"))
      << fourth.err;

  pellmora::testing::write_file(release, "");
  for (auto& h : holders) EXPECT_EQ(h.wait(), 8);
  EXPECT_TRUE(agent.alive()) << agent.err();
  EXPECT_EQ(interrupt(agent), 0) << agent.err();
}

}  // namespace
}  // namespace pellmora_agent
