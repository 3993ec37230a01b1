// A private home for runs of the built pellmora-agent: its data folder, its
// socket and an environment of its own, so a test never meets the machine's
// agent or another test's.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "files.hpp"
#include "line_client.hpp"
#include "process.hpp"

namespace pellmora::testing {

class AgentSandbox {
 public:
  explicit AgentSandbox(std::string_view prefix = "pellmora-agent");

  // The built pellmora-agent.
  static std::filesystem::path program();

  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path data_dir() const { return dir() / "data"; }
  std::filesystem::path socket() const { return dir() / "agent.sock"; }

  // The environment every program started here gets: PATH, PELLMORA_DATA_DIR,
  // PELLMORA_PIPE and the sanitizers' settings of this test run.
  std::map<std::string, std::string> env;
  // Set to run the programs started here as another user (NOBODY).
  std::optional<uid_t> user;
  // Set to start the agent (start_agent) in a process group of its own, for
  // a test that holds it stopped (Launch::own_group says why).
  bool agent_own_group = false;

  // Starts `program` (the agent unless named) with `args`; its output goes to
  // <tag>.out and <tag>.err in the sandbox.
  Process spawn(const std::vector<std::string>& args, const std::string& tag,
                const std::filesystem::path& input = "/dev/null") const;
  Process spawn_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                        const std::string& tag, const std::filesystem::path& input = "/dev/null") const;
  // Runs the agent with `args` to its end (from any thread).
  Ran run(const std::vector<std::string>& args, const std::filesystem::path& input = "/dev/null") const;
  // Starts `pellmora-agent <args>` and waits until it answers on its socket.
  // When it never does, the test fails with the agent's standard error and
  // the process comes back stopped (not running()).
  Process start_agent(const std::vector<std::string>& args = {"run"}) const;

  // Everything the agent wrote to its log files so far.
  std::string log() const;

  // Puts a systemctl first on PATH that only writes its arguments, one call a
  // line, to the file it answers; the machine's systemd is never reached.
  std::filesystem::path recording_systemctl() { return recording_command("systemctl"); }
  // The same for any system program (groupadd: the machine's accounts stay as they are).
  std::filesystem::path recording_command(const std::string& name);
  // Lets clients dropped to another user (NOBODY) reach the agent's socket.
  void let_others_in() const { dir_.let_others_enter(); }

 private:
  TempDir dir_;
  mutable std::atomic<int> runs_ = 0;
};

// The agent's pipe spoken raw, for clients free to misbehave: the greeting,
// and the line that carries the request `request` (its JSON) as number `id`.
inline constexpr std::string_view GREETING = "{\"t\":\"hello\",\"protocol_version\":1}\n";
std::string request_line(unsigned long id, std::string_view request);
// Sends the greeting and takes the welcome.
bool greet(LineClient& client);

// Whether the output of `pellmora-agent watch --json` holds a shutdown notice
// in `phase` (1, the default: an open countdown; 2: postponed; 3: ignored):
// what a test waiting for one reads from a single watch, where asking with a
// new client at every turn would take the cores from the programs under test.
bool announces_countdown(const std::string& watch_json, int phase = 1);

}  // namespace pellmora::testing
