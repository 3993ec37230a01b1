// The cloud loop: how an enrolled agent strings its cloud calls together, when
// it serves pipe clients' device commands, what it shows in the service status
// and how it stops.
#include <chrono>
#include <system_error>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "pellmora/async/time.hpp"
#include "pellmora/log.hpp"
#include "protection/log_target.hpp"
#include "shipper/shipper.hpp"

namespace pellmora_agent::shipper {
namespace {

namespace async = pellmora::async;
using ipc_server::backend::DeniedCommand;
using ipc_server::backend::LocalCommand;
using Clock = std::chrono::steady_clock;

// What ended (part of) one wait; inputs that finished together all count.
struct RoundWake {
  bool deadline = false;
  bool cancelled = false;
  std::optional<LocalCommand> command;
  std::optional<DeniedCommand> denied;

  void merge(RoundWake&& other) {
    deadline |= other.deadline;
    cancelled |= other.cancelled;
    if (other.command) command = std::move(other.command);
    if (other.denied) denied = std::move(other.denied);
  }
  bool any() const { return deadline || cancelled || command || denied; }
};

asio::awaitable<RoundWake> at_deadline(Clock::time_point at) {
  asio::steady_timer timer(co_await asio::this_coro::executor, at);
  co_await timer.async_wait(asio::use_awaitable);
  RoundWake w;
  w.deadline = true;
  co_return w;
}

asio::awaitable<RoundWake> on_cancel(async::CancellationToken token) {
  co_await token.cancelled();
  RoundWake w;
  w.cancelled = true;
  co_return w;
}

asio::awaitable<RoundWake> on_command(std::optional<LocalCommandRx>* rx) {
  auto next = recv_local_command(*rx);
  RoundWake w;
  w.command = co_await std::move(next);
  co_return w;
}

asio::awaitable<RoundWake> on_denied(std::optional<DeniedCommandRx>* rx) {
  auto next = recv_denied_command(*rx);
  RoundWake w;
  w.denied = co_await std::move(next);
  co_return w;
}

// The first of the four inputs. A queue gives up nothing to a wait that lost
// the race, and an input that finished alongside the winner is reported too.
asio::awaitable<RoundWake> next_round_wake(Clock::time_point at, const async::CancellationToken& token,
                                           std::optional<LocalCommandRx>& commands,
                                           std::optional<DeniedCommandRx>& denied) {
  namespace ex = asio::experimental;
  auto executor = co_await asio::this_coro::executor;
  auto timer = asio::co_spawn(executor, at_deadline(at), ex::deferred);
  auto cancel = asio::co_spawn(executor, on_cancel(token), ex::deferred);
  auto command = asio::co_spawn(executor, on_command(&commands), ex::deferred);
  auto refusal = asio::co_spawn(executor, on_denied(&denied), ex::deferred);
  auto group = ex::make_parallel_group(std::move(timer), std::move(cancel), std::move(command), std::move(refusal));
  auto [order, e0, w0, e1, w1, e2, w2, e3, w3] = co_await group.async_wait(ex::wait_for_one(), asio::use_awaitable);
  (void)order;
  RoundWake woke;
  if (!e0) woke.merge(std::move(w0));
  if (!e1) woke.merge(std::move(w1));
  if (!e2) woke.merge(std::move(w2));
  if (!e3) woke.merge(std::move(w3));
  if (!woke.any()) throw std::system_error(asio::error::operation_aborted);
  co_return woke;
}

}  // namespace

asio::awaitable<void> Shipper::process_commands() {
  auto fetching = parts_.processor->fetch_and_process(*parts_.client, parts_.identity, 0);
  auto fetched = co_await std::move(fetching);
  if (!fetched) pellmora::log::warn(kLogTarget, "command fetch/process failed", {{"error", fetched.error().render()}});
  // Commands left for later are fetched again in the next round.
  if (fetched && parts_.processor->left_for_next_fetch() > 0) state_.commands_pending = true;
}

asio::awaitable<void> Shipper::publish_status(bool reachable) {
  const auto shared = parts_.shared_state;
  if (!shared) co_return;
  auto counting = outbox_.depth();
  auto depth = co_await std::move(counting);

  pellmora_ipc::payload::ServiceStatus status;
  status.agent_version = parts_.config.agent_version;
  status.agent_id = parts_.identity.agent_id;
  status.enrolled = true;
  status.cloud_url = parts_.config.cloud_url;
  status.cloud_reachable = reachable;
  status.last_ship_ts = state_.last_ship_ts;
  status.upload_error = state_.upload_error;
  status.buffer_depth = depth ? *depth : 0;
  status.source = std::string(config::source_name(parts_.config.source));
  status.source_unavailable = parts_.device_source->unavailable();
  status.tick_interval_s =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(state_.interval).count());
  shared->set_service_status(std::move(status));
}

// Start-up: device sync with its retries, the settings (published to the
// local loop whatever the fetch gave), the pending update. False: cancelled.
asio::awaitable<bool> Shipper::run_startup(const async::CancellationToken& token, const CloudLoopTiming& timing) {
  auto syncing = startup_sync(token, timing.pause, timing.retry);
  if (co_await std::move(syncing) == StartupSync::Cancelled) co_return false;

  auto fetching = refresh_config();
  auto fetched = co_await async::until_cancelled(token, std::move(fetching));
  if (!fetched) co_return false;
  if (!*fetched) {
    pellmora::log::warn(kLogTarget, "initial GET /v1/config failed; using default interval",
                        {{"error", fetched->error().render()}});
  }
  publish_cloud_settings();

  auto reconciling = parts_.processor->reconcile_pending_update(*parts_.client, parts_.identity);
  auto reconciled = co_await async::until_cancelled(token, std::move(reconciling));
  co_return reconciled.has_value();
}

asio::awaitable<pellmora::Status> Shipper::run(async::CancellationToken token, CloudLoopTiming timing) {
  if (token.is_cancelled()) co_return pellmora::Status{};
  auto starting = run_startup(token, timing);
  if (!co_await std::move(starting)) co_return pellmora::Status{};

  // Commands queued before this point wait for the first rounds' waits.
  std::optional<LocalCommandRx> commands = std::exchange(command_rx_, std::nullopt);
  std::optional<DeniedCommandRx> denied = std::exchange(denied_rx_, std::nullopt);
  for (std::uint32_t round = 1;; ++round) {
    auto round_run = run_round(token, timing, round, commands, denied);
    if (!co_await std::move(round_run)) break;
  }
  // Commands still queued are dropped unanswered: their callers see the queue close.
  co_return pellmora::Status{};
}

asio::awaitable<bool> Shipper::run_round(const async::CancellationToken& token, const CloudLoopTiming& timing,
                                         std::uint32_t round, std::optional<LocalCommandRx>& commands,
                                         std::optional<DeniedCommandRx>& denied) {
  if (token.is_cancelled()) {
    pellmora::log::info(kLogTarget, "shutdown requested; stopping run loop");
    co_return false;
  }

  // Heartbeat, and a settings refetch when it reports a version not applied yet.
  auto beating = tick();
  auto beat = co_await async::until_cancelled(token, std::move(beating));
  if (!beat) {
    pellmora::log::info(kLogTarget, "shutdown requested during a cloud call; stopping");
    co_return false;
  }
  const bool reachable = beat->has_value();
  if (!reachable) {
    pellmora::log::warn(kLogTarget, "tick failed — will retry next interval", {{"error", beat->error().render()}});
  } else if (state_.seen_config_version != state_.applied_config_version) {
    const std::int64_t seen = state_.seen_config_version;
    const auto applied = static_cast<long long>(state_.applied_config_version);
    if (seen == state_.refetched_config_version) {
      pellmora::log::warn(kLogTarget, "config_version still disagrees with /v1/config; already refetched",
                          {{"seen", static_cast<long long>(seen)}, {"applied", applied}});
    } else {
      pellmora::log::info(kLogTarget, "config_version changed; refetching /v1/config",
                          {{"seen", static_cast<long long>(seen)}, {"applied", applied}});
      auto fetching = refresh_config();
      auto fetched = co_await async::until_cancelled(token, std::move(fetching));
      if (!fetched) co_return false;
      if (!*fetched) {
        pellmora::log::warn(kLogTarget, "refetch of /v1/config failed; will retry next tick",
                            {{"error", fetched->error().render()}});
      } else {
        state_.refetched_config_version = seen;
        publish_cloud_settings();
      }
    }
  }

  // The refusals counted since the last round become their audits now, so
  // this round's drain can upload them.
  const std::uint64_t dropped = parts_.shared_state ? parts_.shared_state->take_denied_dropped() : 0;
  auto auditing = local_commands_.record_denied_audits(dropped);
  co_await std::move(auditing);

  auto draining = drain();
  auto drained = co_await async::until_cancelled(token, std::move(draining));
  if (!drained) {
    pellmora::log::info(kLogTarget, "shutdown requested during an upload; the batch stays queued");
    co_return false;
  }

  auto publishing = publish_status(reachable);
  co_await std::move(publishing);

  ++state_.rounds_since_sync;
  if (state_.resync_needed || state_.rounds_since_sync >= kResyncEvery) {
    state_.resync_needed = false;
    state_.rounds_since_sync = 0;
    auto syncing = sync_devices();
    auto synced = co_await async::until_cancelled(token, std::move(syncing));
    if (!synced) co_return false;
    if (!*synced) pellmora::log::warn(kLogTarget, "device re-sync failed; will retry", {{"error", synced->error().render()}});
  }

  // A fetch that has started runs to its end; the stop is seen afterwards.
  auto checking = parts_.processor->update_ack_ready();
  const bool ack_ready = co_await std::move(checking);
  if (ack_ready || state_.commands_pending || state_.rounds_since_fetch >= kFetchAfterIdle) {
    state_.commands_pending = false;
    state_.rounds_since_fetch = 0;
    auto fetching = process_commands();
    co_await std::move(fetching);
  } else {
    ++state_.rounds_since_fetch;
  }

  if (timing.round_done) timing.round_done(round);
  auto waiting = wait_round(token, timing.round_wait.value_or(state_.interval), commands, denied);
  co_return co_await std::move(waiting);
}

// The wait between rounds. A device command from a privileged client is
// carried out and starts the next round at once. A refused one is only
// counted and the wait goes on: unprivileged clients must not be able to
// drive cloud traffic by sending refusals. False: cancelled.
asio::awaitable<bool> Shipper::wait_round(const async::CancellationToken& token, Duration wait,
                                          std::optional<LocalCommandRx>& commands,
                                          std::optional<DeniedCommandRx>& denied) {
  const auto deadline = Clock::now() + wait;
  for (;;) {
    auto waking = next_round_wake(deadline, token, commands, denied);
    RoundWake woke = co_await std::move(waking);
    if (woke.denied) local_commands_.handle_denied_command(*woke.denied);
    if (woke.command) {
      auto handling = local_commands_.handle_local_command(std::move(*woke.command));
      co_await std::move(handling);
      co_return true;
    }
    if (woke.cancelled) {
      pellmora::log::info(kLogTarget, "shutdown requested during interval; stopping");
      co_return false;
    }
    if (woke.deadline) co_return true;
  }
}

}  // namespace pellmora_agent::shipper
