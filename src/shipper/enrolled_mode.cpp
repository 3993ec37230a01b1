#include "enrolled_mode.hpp"

#include <atomic>
#include <exception>
#include <set>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <buffer/sqlite_buffer.hpp>
#include <pellmora/async/blocking.hpp>
#include <pellmora/async/pool.hpp>
#include <pellmora/async/queue.hpp>
#include <pellmora/async/time.hpp>
#include <pellmora/async/watch.hpp>
#include <pellmora/log.hpp>
#include <pellmora/version.hpp>
#include "log_target.hpp"
#include "shipper.hpp"
#include <ipc_server/state_backend.hpp>
#include <shutdown/platform.hpp>
#include <update/platform.hpp>
#include <update/tray_relaunch.hpp>

namespace pellmora_agent::shipper {
namespace {

namespace async = pellmora::async;
using config::AgentConfig;
using ipc_server::backend::DeniedCommand;
using ipc_server::backend::LocalCommand;

// SQLite and HTTPS never run on the agent's thread: the run's pool, else the
// process's shared one.
asio::any_io_executor pool_of(const RunOptions& options) {
  return options.blocking ? options.blocking : async::blocking_pool().get_executor();
}

// Local protection's own pool: what the cloud session fills never holds up a
// reading, an outbox write of the local loop or the power-off request.
asio::any_io_executor protection_of(const RunOptions& options) {
  const auto& pool = options.protection_pool();
  return pool ? pool : async::blocking_pool().get_executor();
}

std::string exception_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Answers yes (and stops the mode's activities) when the configuration
// generation moves; no when the mode is stopped otherwise or nobody can move
// it any more.
asio::awaitable<bool> restart_watcher(ReconfigRx reconfig, async::CancellationToken child,
                                      std::shared_ptr<std::atomic<bool>> restarting) {
  auto changing = reconfig.changed();
  auto changed = co_await async::until_cancelled(child, std::move(changing));
  if (!changed || !*changed) co_return false;
  restarting->store(true);
  child.cancel();
  co_return true;
}

// The cloud loop; when it returns, for whatever reason, the mode's other
// activities stop with it.
asio::awaitable<pellmora::Status> cloud_activity(Shipper* shipper, async::CancellationToken child,
                                                 CloudLoopTiming timing) {
  struct CancelOnExit {
    async::CancellationToken token;
    ~CancelOnExit() { token.cancel(); }
  } stop{child};
  auto running = shipper->run(child, std::move(timing));
  co_return co_await std::move(running);
}

struct Channels {
  std::optional<LocalCommandRx> commands;
  std::optional<DeniedCommandRx> denied;
  std::optional<AnswerRx> answers;
};

// Each new sender replaces the one the pipe server used so far.
Channels connect_pipe_queues(SharedState& shared) {
  auto [command_tx, command_rx] = async::queue::channel<LocalCommand>();
  auto [denied_tx, denied_rx] = async::queue::channel<DeniedCommand>();
  auto [answer_tx, answer_rx] = async::queue::channel<ShutdownAnswer>();
  shared.set_command_sender(std::move(command_tx));
  shared.set_denied_sender(std::move(denied_tx));
  shared.set_shutdown_answer_sender(std::move(answer_tx));
  Channels c;
  c.commands.emplace(std::move(command_rx));
  c.denied.emplace(std::move(denied_rx));
  c.answers.emplace(std::move(answer_rx));
  return c;
}

}  // namespace

ServiceStatus enrolled_status(const identity::Identity& identity, const AgentConfig& config,
                              std::optional<config::SourceKind> previous, std::optional<ServiceStatus> held) {
  ServiceStatus s = held.value_or(ServiceStatus{});
  s.agent_version = std::string(pellmora::BUILD_VERSION);
  s.agent_id = identity.agent_id;
  s.enrolled = true;
  s.cloud_error = std::nullopt;
  s.cloud_url = config.cloud_url;
  s.source = std::string(config::source_name(previous.value_or(config.source)));
  s.source_override = config::source_override_text(config);
  if (!previous || !held) {
    s.cloud_reachable = false;
    s.last_ship_ts = std::nullopt;
    s.buffer_depth = 0;
    s.tick_interval_s = 30;
  }
  return s;
}

asio::awaitable<pellmora::Result<EnrolledOutcome>> run_enrolled(
    identity::Identity identity, AgentConfig config, std::filesystem::path config_path, async::CancellationToken cancel,
    std::shared_ptr<SharedState> shared, ReconfigRx& reconfig, std::optional<config::SourceKind> previous,
    const RunOptions& options, shutdown::episode::Episode& episode, const KeptAcrossModes& kept) {
  const auto pool = pool_of(options);
  const auto protection = protection_of(options);

  // The first status: enrolled, the cloud figures kept over a restart.
  shared->set_service_status(enrolled_status(identity, config, previous, shared->service_status()));

  // The source (building one may look a name up), then its status.
  // Copies: the job runs to its end on the pool even if this wait is dropped.
  auto building = async::run_blocking(protection, [config, config_path, factory = options.make_source] {
    return make_source(config, config_path, factory);
  });
  std::shared_ptr<source::Source> source = co_await std::move(building);
  {
    ServiceStatus s = shared->service_status().value_or(ServiceStatus{});
    if (previous && *previous != config.source) s.source = std::string(config::source_name(config.source));
    s.source_unavailable = source->unavailable();
    shared->set_service_status(std::move(s));
  }
  if (options.started) options.started();

  // The outbox: a damaged file is moved aside and made anew, and when even
  // that fails the outbox lives in memory; local protection never waits on it.
  // Power events an earlier mode could not write go in first.
  auto opening = async::run_blocking(
      protection, [path = config.resolved_buffer_path(), e = config.max_events, s = config.max_samples,
                   events = kept.events] { return buffer::sqlite::open_outbox(path, e, s, events); });
  std::shared_ptr<buffer::Buffer> outbox = co_await std::move(opening);

  // The cloud session, from the identity on disk (never written here).
  if (options.before_cloud_session) options.before_cloud_session();
  auto ensuring =
      Shipper::ensure_enrolled(Config::from_agent_config(config), source, outbox, pool, options.timing.clock);
  auto ensured = co_await std::move(ensuring);
  if (!ensured) co_return std::unexpected(std::move(ensured.error()).context("initializing shipper state"));
  std::unique_ptr<Shipper> shipper = std::move(*ensured);

  // Commands an earlier mode fetched but did not take up come first: the
  // first round takes them up without waiting for the cloud to report any.
  shipper->processor().with_waiting(kept.commands);
  if (shipper->processor().left_for_next_fetch() > 0) shipper->expect_commands();

  // The pipe server's queues.
  Channels channels = connect_pipe_queues(*shared);
  shipper->set_command_receivers(std::move(*channels.commands), std::move(*channels.denied));

  // Protection whose episodes reach the cloud. The episode goes on from the
  // mode before: a restart for a configuration change neither restarts the
  // on-battery clock nor drops a countdown.
  Supervisor supervisor{std::move(episode), shared->shutdown_settings_rx(),
                        options.make_halt ? options.make_halt() : shutdown::platform::real_halt(),
                        std::make_shared<BufferShutdownRecorder>(outbox, options.timing.clock)};
  Protector protector(std::move(supervisor), shared, outbox, options.timing.clock, protection);

  // The cloud's settings, from the session to the local loop. After a
  // restart the readings go on at the interval they had until the cloud
  // answers again, not at the default.
  if (const auto held = shared->service_status(); previous && held && held->tick_interval_s > 0) {
    shipper->resume_interval(std::chrono::seconds(held->tick_interval_s));
  }
  auto [interval_tx, interval_rx] = async::watch::channel<Duration>(shipper->state().interval);
  auto [disabled_tx, disabled_rx] = async::watch::channel<DisabledSet>(DisabledSet{});
  shipper->set_settings_senders(std::move(interval_tx), std::move(disabled_tx));
  Telemetry telemetry{outbox, std::move(interval_rx), std::move(disabled_rx), {}, protection};

  // The last shipment survives a restart; the session shows its status.
  if (previous) {
    if (const auto& held = shared->service_status()) shipper->set_last_ship_ts(held->last_ship_ts);
  }
  shipper->set_shared_state(shared);

  // The token the mode's activities run under: a download under way stops
  // with the mode, and a stop for a configuration change says so in the
  // loops' log lines.
  const async::CancellationToken child = cancel.child();
  const auto restarting = std::make_shared<std::atomic<bool>>(false);
  shipper->set_restart_signal(restarting);

  // The self-updater keeps its record beside the identity; without a
  // folder there, update commands are refused. Its downloads stop with the
  // mode's token, so it is made after it.
  if (config.identity_path.has_parent_path()) {
    update::platform::UpdaterOptions updating;
    updating.pool = pool;
    updating.stop = child;
    updating.relaunch_tray = [] { update::tray_relaunch::relaunch_tray(); };
    auto reader = update::platform::read_through(ipc_server::backend::make_backend(shared));
    shipper->processor().with_updater(std::make_shared<update::platform::PlatformUpdater>(
        config.identity_path.parent_path(), std::move(reader), std::move(updating)));
  }

  // Three activities under that token: the cloud loop, the watcher of
  // configuration changes that asks for a restart, and the local sampling
  // loop. The mode ends when all three have.
  namespace ex = asio::experimental;
  auto executor = co_await asio::this_coro::executor;
  auto cloud = asio::co_spawn(executor, cloud_activity(shipper.get(), child, options.cloud), ex::deferred);
  auto watcher = asio::co_spawn(executor, restart_watcher(reconfig, child, restarting), ex::deferred);
  LoopInputs inputs;
  inputs.restarting = restarting.get();
  auto local = asio::co_spawn(
      executor,
      local_loop(std::move(telemetry), source, inputs, shared, child, protector, channels.answers, options.timing),
      ex::deferred);
  auto group = ex::make_parallel_group(std::move(cloud), std::move(watcher), std::move(local));
  auto [order, cloud_error, cloud_result, watcher_error, restart, local_error, local_result] =
      co_await group.async_wait(ex::wait_for_all(), asio::use_awaitable);
  (void)order;
  (void)local_result;
  episode = std::move(protector.supervisor().episode);

  // The activities have ended: log a local loop that failed, drop the cloud
  // session, then report a failed cloud loop, a stop, or a restart.
  if (local_error) {
    pellmora::log::error(LOG_TARGET, "the local sampling loop ended abnormally",
                         {{"error", exception_text(local_error)}});
  }
  const bool restart_wanted = !watcher_error && restart;
  shipper.reset();
  if (cancel.is_cancelled() && !kept.commands->commands.empty()) {
    // Only the process's end drops them: a cloud that serves each command
    // once never sends them again.
    pellmora::log::warn(LOG_TARGET,
                        "the agent stops with commands from the cloud not taken up; none of them was carried out",
                        {{"count", kept.commands->commands.size()}});
  }
  if (cloud_error) co_return pellmora::fail("the cloud loop ended abnormally: " + exception_text(cloud_error));
  if (!cloud_result) co_return std::unexpected(std::move(cloud_result.error()));
  if (cancel.is_cancelled()) co_return EnrolledOutcome::Stopped;
  co_return restart_wanted ? EnrolledOutcome::Restart : EnrolledOutcome::Stopped;
}

}  // namespace pellmora_agent::shipper
