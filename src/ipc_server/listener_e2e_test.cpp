// The built pellmora-agent started several times at once on one socket path,
// each run with a data folder of its own: one agent listens there.
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <pellmora/testing/agent_sandbox.hpp>
#include <pellmora/testing/files.hpp>
#include <pellmora/testing/process.hpp>

namespace pellmora_agent::ipc_server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pellmora::testing::AgentSandbox;
using pellmora::testing::Process;

// Agents started at the same moment on one path: in every round exactly one
// listens, and each of the others runs without the pipe and names the one
// that listens. Without a lock taken before a socket found at the path is
// judged stale, one could take another's socket, bound but not yet
// listening, for a crashed agent's and replace it: both would listen.
TEST(AgentsOnOneSocket, OfAgentsStartedAtOnceOneListens) {
  const AgentSandbox home("pellmora-one-socket");
  const fs::path socket = home.socket();
  constexpr int AGENTS = 4;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::unique_ptr<AgentSandbox>> runs;
    for (int i = 0; i < AGENTS; ++i) {
      runs.push_back(std::make_unique<AgentSandbox>("pellmora-one-socket-run"));
      runs.back()->env["PELLMORA_PIPE"] = socket.string();
    }
    std::vector<Process> agents;
    for (const auto& run : runs) agents.push_back(run->spawn({"run", "--source", "mock"}, "agent"));

    std::vector<int> listening;
    for (int i = 0; i < AGENTS; ++i) {
      const auto decided = [&] {
        const std::string log = runs[i]->log();
        return log.find("ipc: listening") != std::string::npos ||
               log.find("ipc: pipe creation failed") != std::string::npos;
      };
      ASSERT_TRUE(pellmora::testing::eventually(decided, 60s)) << runs[i]->log() << agents[i].err();
      if (runs[i]->log().find("ipc: listening") != std::string::npos) listening.push_back(i);
    }
    ASSERT_EQ(listening.size(), 1u);
    const std::string winner = std::to_string(agents[listening[0]].pid());
    EXPECT_EQ(pellmora::testing::read_file(socket.string() + ".lock"), winner);
    const std::string named =
        "another agent is already listening on " + socket.string() + " (pellmora-agent, pid " + winner + ")";
    for (int i = 0; i < AGENTS; ++i) {
      if (i == listening[0]) continue;
      EXPECT_NE(runs[i]->log().find(named), std::string::npos) << runs[i]->log();
    }
    for (auto& agent : agents) agent.signal(SIGTERM);
    for (int i = 0; i < AGENTS; ++i) EXPECT_EQ(agents[i].wait(), 0) << agents[i].err();
  }
}

}  // namespace
}  // namespace pellmora_agent::ipc_server
