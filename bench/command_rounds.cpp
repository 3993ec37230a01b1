// The heartbeat cadence of an enrolled agent working through a long commands
// answer: the cloud loop against the HTTPS test cloud (heartbeat interval
// 2 s, each command served once), the simulated source carrying the
// commands out, the handled-commands file flushed as in the agent.
//
//   command_rounds [COMMANDS=600] [BUDGET_MS=2000] [ROUNDS=5000]
//
// Prints the rounds it took (it stops once every command is acknowledged or
// after ROUNDS), the most acknowledgements one round sent, and the median and
// longest time from the end of one round to the end of the next (the first
// from the loop's start), which is the time between their heartbeats while
// commands wait. A BUDGET_MS far above the interval shows the loop without a
// bound on the time a round gives commands.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <buffer/sqlite_buffer.hpp>
#include <client/testing/test_cloud.hpp>
#include <pellmora/log.hpp>
#include <pellmora_agent/source/mock.hpp>
#include <shipper/shipper.hpp>

namespace {

namespace shipper = pellmora_agent::shipper;
using Clock = std::chrono::steady_clock;

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 600;
  const auto budget = std::chrono::milliseconds(argc > 2 ? std::atoi(argv[2]) : 2000);
  const auto most_rounds = static_cast<std::uint32_t>(argc > 3 ? std::atoi(argv[3]) : 5000);
  pellmora::log::set_sink(nullptr);
  const auto dir = std::filesystem::temp_directory_path() / ("command-rounds-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "identity.json") << R"({"agent_id":"agent-1","client_id":"client-1","client_secret":"secret-1"})";

  pellmora_agent::client::testing::TestCloud cloud;
  pellmora_agent::client::testing::TrustTestCa trust(cloud);
  cloud.settings(R"({"heartbeat_interval_s": 2, "command_signing_public_key": ")" + cloud.signing_public_key() +
                 R"("})");
  std::string commands = "[";
  for (int i = 0; i < count; ++i) {
    commands += std::string(i ? "," : "") + R"({"command_id":"c-)" + std::to_string(i) +
                R"(","device_uid":"mock-online","type":1,"not_after":"2099-01-01T00:00:00Z"})";
  }
  cloud.commands(commands + "]", pellmora_agent::client::testing::CommandServing::Once);

  asio::thread_pool pool(2);
  auto outbox = pellmora_agent::buffer::sqlite::SqliteBuffer::open(dir / "buffer.db", 10000, 5000);
  if (!outbox) {
    std::fprintf(stderr, "%s\n", outbox.error().render().c_str());
    return 1;
  }
  shipper::Config config;
  config.cloud_url = cloud.url();
  config.identity_path = dir / "identity.json";
  config.hostname = "bench";
  config.agent_version = "0.5.3";
  config.source = pellmora_agent::config::SourceKind::Mock;
  asio::io_context io;
  auto made =
      asio::co_spawn(io,
                     shipper::Shipper::ensure_enrolled(config, std::make_shared<pellmora_agent::source::MockSource>(),
                                                       *outbox, pool.get_executor(), {}),
                     asio::use_future);
  io.run();
  auto session = made.get();
  if (!session) {
    std::fprintf(stderr, "%s\n", session.error().render().c_str());
    return 1;
  }
  (*session)->expect_commands();

  pellmora::async::CancellationToken token;
  std::vector<Clock::time_point> rounds;
  const auto acked = [&cloud] {
    int n = 0;
    for (const auto& r : cloud.requests()) n += r.path.starts_with("/v1/commands/c-") ? 1 : 0;
    return n;
  };
  shipper::CloudLoopTiming timing;
  timing.command_budget = budget;
  timing.round_done = [&](std::uint32_t round) {
    rounds.push_back(Clock::now());
    if (acked() >= count || round >= most_rounds) token.cancel();
  };
  io.restart();
  rounds.push_back(Clock::now());
  auto ran = asio::co_spawn(io, (*session)->run(token, timing), asio::use_future);
  io.run();
  (void)ran.get();

  std::map<int, int> acks_in_round;
  int heartbeats = 0;
  for (const auto& r : cloud.requests()) {
    if (r.path == "/v1/heartbeat") ++heartbeats;
    if (r.path.starts_with("/v1/commands/c-")) ++acks_in_round[heartbeats];
  }
  int most = 0;
  for (const auto& [round, n] : acks_in_round) most = std::max(most, n);
  std::vector<double> gaps;
  for (std::size_t i = 1; i < rounds.size(); ++i) {
    gaps.push_back(std::chrono::duration<double>(rounds[i] - rounds[i - 1]).count());
  }
  std::sort(gaps.begin(), gaps.end());
  const double median = gaps.empty() ? 0 : gaps[gaps.size() / 2];
  const double longest = gaps.empty() ? 0 : gaps.back();
  std::printf(
      "%d commands, budget %lld ms: %zu rounds, %d acknowledged, at most %d a round; "
      "round to round median %.1f s, longest %.1f s; %zu breaches\n",
      count, static_cast<long long>(budget.count()), rounds.size() - 1, acked(), most, median, longest,
      cloud.take_breaches().size());
  std::filesystem::remove_all(dir);
  return 0;
}
