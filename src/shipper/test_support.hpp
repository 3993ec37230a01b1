// What the tests of the local loop and of the agent run share: a source whose
// UPSes the test controls, waits for particular pushes, and an io_context run
// with a watchdog so a broken test fails instead of hanging.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <pellmora/async/broadcast.hpp>
#include <pellmora/async/time.hpp>
#include <pellmora/testing/run.hpp>
#include <pellmora_agent/source/source.hpp>
#include <pellmora_ipc/payload.hpp>

namespace pellmora_agent::shipper::testing {

using pellmora_ipc::payload::Push;
using pellmora_ipc::shutdown::ShutdownNotice;

// A UPS's variables: each write is counted and reads back as written.
class VariableKeeper final : public command::CommandExecutor {
 public:
  // A stand-in: it serves whatever UPS it is handed.
  asio::awaitable<pellmora::Status> accepts_device(std::string /*device_uid*/) override {
    co_return pellmora::Status{};
  }
  asio::awaitable<std::vector<std::string>> supported_instcmds() override { co_return std::vector<std::string>{}; }
  asio::awaitable<pellmora::Status> execute(std::string) override {
    co_return pellmora::fail("no instant commands here");
  }
  asio::awaitable<pellmora::Result<std::optional<std::string>>> set_var(std::string name, std::string value) override {
    ++writes[name];
    co_return std::optional<std::string>(std::move(value));
  }

  std::map<std::string, int> writes;
};

// UPSes listed in `order`, each answering with its flags, or never (`silent`).
class FakeSource final : public source::Source {
 public:
  std::shared_ptr<command::CommandExecutor> command_executor() override { return executor; }

  asio::awaitable<std::vector<model::DeviceDecl>> devices() override {
    ++listings;
    if (listing_gate) co_await listing_gate();
    std::vector<model::DeviceDecl> out;
    for (const auto& uid : order) {
      model::DeviceDecl d;
      d.device_uid = uid;
      d.source = 1;
      d.identity_method = 1;
      d.vendor = "Acme";
      out.push_back(d);
    }
    co_return out;
  }

  asio::awaitable<std::optional<source::Snapshot>> snapshot(std::string uid) override {
    reads.push_back(uid);
    // Counted down when the read ends or is abandoned.
    const std::shared_ptr<void> reading(nullptr, [this, uid](void*) { --under_way[uid]; });
    most_under_way[uid] = std::max(most_under_way[uid], ++under_way[uid]);
    if (auto gate = gates.find(uid); gate != gates.end()) co_await gate->second();
    if (silent.contains(uid) || !flags.contains(uid)) {
      asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await never.async_wait(asio::use_awaitable);
    }
    source::Snapshot s;
    s.status_flags = flags[uid];
    s.battery_charge = 80.0;
    s.load_pct = 12.5;
    co_return s;
  }

  std::vector<std::string> order;
  std::map<std::string, std::uint32_t> flags;
  std::set<std::string> silent;
  // Runs before the read of a uid answers.
  std::map<std::string, std::function<asio::awaitable<void>()>> gates;
  std::vector<std::string> reads;
  // Reads of each uid under way now, and the most there ever were at once.
  std::map<std::string, int> under_way;
  std::map<std::string, int> most_under_way;
  // Runs before a listing answers.
  std::function<asio::awaitable<void>()> listing_gate;
  int listings = 0;
  // None: the source carries out no commands.
  std::shared_ptr<command::CommandExecutor> executor;
};

// The next push of one kind; other pushes are skipped.
template <class T>
asio::awaitable<T> next_push(pellmora::async::broadcast::Receiver<Push>& rx) {
  for (;;) {
    auto got = co_await rx.recv();
    if (!got) continue;  // lagged: the next recv continues with what is retained
    if (auto* value = std::get_if<T>(&got->kind)) co_return *value;
  }
}

// The next sample push of one device.
inline asio::awaitable<Push::Sample> next_sample_of(pellmora::async::broadcast::Receiver<Push>& rx,
                                                    std::string_view uid) {
  for (;;) {
    auto sample = co_await next_push<Push::Sample>(rx);
    if (sample.device_uid == uid) co_return sample;
  }
}

// The next shutdown notice in a phase.
inline asio::awaitable<ShutdownNotice> next_notice_in(pellmora::async::broadcast::Receiver<Push>& rx,
                                                      pellmora_ipc::shutdown::ShutdownPhase phase) {
  for (;;) {
    auto notice = co_await next_push<ShutdownNotice>(rx);
    if (notice.phase == phase) co_return notice;
  }
}

// Waits until `done` holds, looking every few milliseconds; false when it
// does not within a generous bound.
inline asio::awaitable<bool> until(std::function<bool()> done,
                                   std::chrono::steady_clock::duration bound = std::chrono::seconds(60)) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (const auto give_up = std::chrono::steady_clock::now() + bound; !done();) {
    if (std::chrono::steady_clock::now() > give_up) co_return false;
    pause.expires_after(std::chrono::milliseconds(2));
    co_await pause.async_wait(asio::use_awaitable);
  }
  co_return true;
}

// The next shutdown notice in a phase, or none when none comes within `bound`.
inline asio::awaitable<std::optional<ShutdownNotice>> notice_within(
    pellmora::async::broadcast::Receiver<Push>& rx, pellmora_ipc::shutdown::ShutdownPhase phase,
    std::chrono::steady_clock::duration bound = std::chrono::seconds(30)) {
  auto waiting = pellmora::async::with_timeout(next_notice_in(rx, phase), bound);
  auto got = co_await std::move(waiting);
  if (!got) co_return std::nullopt;
  co_return *got;
}

// Runs every spawned task on `io` until all have ended, under a watchdog.
using pellmora::testing::run_all;

}  // namespace pellmora_agent::shipper::testing
