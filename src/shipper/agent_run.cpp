#include "agent_run.hpp"
#include "log_target.hpp"
#include "enrolled_mode.hpp"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>

#include <config/identity.hpp>
#include <ipc_server/server.hpp>
#include <ipc_server/state_backend.hpp>
#include <pellmora/async/blocking.hpp>
#include <pellmora/async/spawn.hpp>
#include <pellmora/async/time.hpp>
#include <pellmora/log.hpp>
#include <pellmora/log_fold.hpp>
#include <pellmora/owner_only.hpp>
#include <pellmora/version.hpp>
#include <shutdown/platform.hpp>
#include <snmp_probe/snmp_probe.hpp>
#include <shutdown/supervisor.hpp>

namespace pellmora_agent::shipper {
namespace {

// An enrolled agent running without its cloud link, and why.
struct CloudDown {
  std::string agent_id;
  std::string error;
};

namespace async = pellmora::async;
using config::AgentConfig;

// The configuration stores the pipe's own Brand record; no brand shows the empty one.
pellmora_ipc::branding::Brand wire_brand(const std::optional<config::Brand>& brand) {
  return brand.value_or(pellmora_ipc::branding::Brand{});
}

// A path in the configuration that is not valid Unicode has no JSON form;
// clients are then shown an empty object rather than nothing at all.
void publish_config_raw(SharedState& shared, const AgentConfig& config) {
  auto text = config::to_compact_json(config);
  shared.set_config_raw(text ? *text : std::string("{}"));
  shared.set_stored_source(config::source_name(config.stored_source));
}

void publish_enroll_context(SharedState& shared, const AgentConfig& config, const std::filesystem::path& config_path) {
  shared.set_enroll_context(std::make_shared<const enroll::EnrollContext>(enroll_context(config, config_path)));
}

std::shared_ptr<shutdown::halt::Halt> make_halt(const RunOptions& options) {
  return options.make_halt ? options.make_halt() : shutdown::platform::real_halt();
}

// Re-reads the file after a change that the pipe applied; a file that cannot
// be read leaves the running configuration as it is.
// Reads the file again after a change; when it cannot be read, the run keeps
// what it has.
pellmora::Status reread_config(AgentConfig& config, const std::filesystem::path& config_path,
                               const RunOptions& options) {
  auto fresh = AgentConfig::load_with_env(config_path, options.environment);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  adopt_hot_reload(config, std::move(*fresh));
  return {};
}

void reload_after_change(AgentConfig& config, const std::filesystem::path& config_path, const RunOptions& options) {
  if (auto read = reread_config(config, config_path, options); !read) {
    pellmora::log::error(LOG_TARGET,
                         "could not re-read the configuration after a change; continuing with the previous one",
                         {{"error", read.error().render()}, {"path", config::display_path(config_path)}});
  }
}

// Building a source can block (an SNMP target's name is looked up), so it is
// built on the protection pool when the run has one; the status is published
// back on the agent's thread.
asio::awaitable<std::shared_ptr<source::Source>> build_source(const AgentConfig& config,
                                                              const std::filesystem::path& config_path,
                                                              SharedState& shared, const RunOptions& options,
                                                              const std::optional<CloudDown>& cloud_down) {
  // Copies: the job runs to its end on the pool even if this wait is dropped.
  auto make = [config, config_path, factory = options.make_source] {
    return make_source(config, config_path, factory);
  };
  std::shared_ptr<source::Source> source;
  if (const auto& pool = options.protection_pool()) {
    // Named: the g++ 12 coroutine trap (doc/architecture.md).
    auto built = async::run_blocking(pool, std::move(make));
    source = co_await std::move(built);
  } else {
    source = make();
  }
  ServiceStatus status = unenrolled_status(config, source->unavailable());
  if (cloud_down) {
    status.enrolled = true;
    status.agent_id = cloud_down->agent_id;
    status.cloud_error = cloud_down->error;
  }
  shared.set_service_status(std::move(status));
  if (options.started) options.started();
  co_return source;
}

// The local mode after its opening log line: one supervisor and one protector
// for the whole mode, a new source each time the configuration generation moves.
// `cloud_down`: set for an enrolled agent whose cloud link could not be set
// up; none for an agent that is not enrolled.
// `episode`: the automatic shutdown's episode carried from the mode before and
// handed on to the next; none: the mode starts idle.
asio::awaitable<Awaited> run_local(AgentConfig& config, std::filesystem::path config_path,
                                   std::shared_ptr<SharedState> shared, async::CancellationToken cancel,
                                   EnrollmentRx& enrollment, ReconfigRx& reconfig, const RunOptions& options,
                                   shutdown::episode::Episode* episode,
                                   std::optional<CloudDown> cloud_down = std::nullopt) {
  auto first = build_source(config, config_path, *shared, options, cloud_down);
  auto source = co_await std::move(first);

  auto [answer_tx, answer_rx] = async::queue::channel<ShutdownAnswer>();
  shared->set_shutdown_answer_sender(std::move(answer_tx));
  std::optional<AnswerRx> answers(std::move(answer_rx));

  // Episodes are not recorded anywhere: nothing reaches a cloud in this mode.
  Supervisor supervisor{episode ? std::move(*episode) : shutdown::episode::Episode{}, shared->shutdown_settings_rx(),
                        make_halt(options), std::make_shared<shutdown::halt::DiscardingRecorder>()};
  Protector protector(std::move(supervisor), shared, nullptr, options.timing.clock, options.protection_pool());

  for (;;) {
    const LoopInputs inputs{&enrollment, &reconfig};
    auto loop = local_loop(std::nullopt, source, inputs, shared, cancel, protector, answers, options.timing);
    Awaited ended = co_await std::move(loop);
    if (!std::holds_alternative<Awaited::Reconfigured>(ended.how)) {
      if (episode) *episode = std::move(protector.supervisor().episode);
      co_return ended;
    }

    // Several changes before this point are taken in one re-read.
    reconfig.mark_seen();
    reload_after_change(config, config_path, options);
    publish_config_raw(*shared, config);
    publish_enroll_context(*shared, config, config_path);
    source.reset();  // a USB reader thread of the old source ends before the new one opens the device
    auto next = build_source(config, config_path, *shared, options, cloud_down);
    source = co_await std::move(next);
  }
}

// Cancels its token when it goes, for a task that must end with the scope
// that started it.
struct CancelOnExit {
  async::CancellationToken token;
  ~CancelOnExit() { token.cancel(); }
};

// The counts of folded log lines reach the log when their minute ends,
// whether or not their source (a client that stopped, a UPS that went quiet)
// logs again.
asio::awaitable<void> flush_folded_lines(async::CancellationToken cancel) {
  for (;;) {
    auto waited = async::sleep_for(pellmora::log::FOLD_FLUSH_EVERY, cancel);
    if (!co_await std::move(waited)) co_return;
    pellmora::log::flush_due_folds();
  }
}

}  // namespace

std::shared_ptr<source::Source> make_source(const AgentConfig& config, const std::filesystem::path& config_path,
                                            const SourceFactory& factory) {
  if (factory) return factory(config, config_path);
  return source::from_kind(config.source, config_path, config.snmp, source::held_of(config));
}

void start_pipe_server(const asio::any_io_executor& executor, const AgentConfig& config,
                       std::shared_ptr<SharedState> state, async::CancellationToken cancel,
                       const asio::any_io_executor& blocking) {
  ipc_server::backend::BackendOptions backend_options;
  if (blocking) backend_options.enroll.client.pool = blocking;
  // The Test button of an SNMP target: a silent or refusing target is a verdict.
  backend_options.probe = [](const config::SnmpTarget& target, ipc_server::backend::ProbeParams params)
      -> asio::awaitable<ipc_server::BackendResult<pellmora_ipc::config::SnmpProbeResult>> {
    auto probing = snmp_probe::probe_with_params(target, params.exchange_timeout, params.deadline);
    co_return co_await std::move(probing);
  };
  ipc_server::spawn(executor, config, ipc_server::backend::make_backend(std::move(state), std::move(backend_options)),
                    std::move(cancel));
}

enroll::EnrollContext enroll_context(const AgentConfig& config, const std::filesystem::path& config_path) {
  enroll::EnrollContext c;
  c.identity_path = config.identity_path;
  c.config_path = config_path;
  c.cloud_url = config.cloud_url;
  c.hostname = config.resolved_hostname();
  c.agent_version = std::string(pellmora::RELEASE);
  c.source = config.source;
  return c;
}

ServiceStatus unenrolled_status(const AgentConfig& config, std::optional<std::string> unavailable) {
  ServiceStatus s;
  s.agent_version = std::string(pellmora::BUILD_VERSION);
  s.enrolled = false;
  s.cloud_url = config.cloud_url;
  s.cloud_reachable = false;
  s.buffer_depth = 0;
  s.source = std::string(config::source_name(config.source));
  s.source_override = config::source_override_text(config);
  s.source_unavailable = std::move(unavailable);
  s.tick_interval_s = 30;
  return s;
}

ServiceStatus waiting_status(const AgentConfig& config, const std::filesystem::path& config_path,
                             std::string_view reason) {
  // Nothing is sampled in waiting mode, so no tick interval is announced; the
  // status says why no UPS is read, which also says that nothing is guarded.
  ServiceStatus s =
      unenrolled_status(config, source::unavailable_reason(config.source, config_path, source::held_of(config)));
  s.source_unavailable = fmt::format(
      "the identity file cannot be read ({}): no UPS is read and this machine is not shut down on a power failure "
      "until the file is repaired or removed and the service is restarted",
      reason);
  s.tick_interval_s = 0;
  return s;
}

void adopt_hot_reload(AgentConfig& running, AgentConfig fresh) {
  running.source = running.source_override.value_or(fresh.source);
  running.source_from_env = fresh.source_from_env;
  running.stored_source = fresh.stored_source;
  running.snmp = std::move(fresh.snmp);
  running.branding = std::move(fresh.branding);
  running.shutdown = std::move(fresh.shutdown);
}

asio::awaitable<Awaited> run_unenrolled(AgentConfig& config, std::filesystem::path config_path,
                                        std::shared_ptr<SharedState> shared, async::CancellationToken cancel,
                                        EnrollmentRx& enrollment, ReconfigRx& reconfig, const RunOptions& options,
                                        shutdown::episode::Episode* episode) {
  pellmora::log::info(LOG_TARGET, "not enrolled; reading the UPS locally and serving the local endpoint",
                      {{"identity_path", config::display_path(config.identity_path)}});
  auto local =
      run_local(config, config_path, std::move(shared), std::move(cancel), enrollment, reconfig, options, episode);
  co_return co_await std::move(local);
}

asio::awaitable<std::optional<std::string>> await_enrollment(AgentConfig config, std::filesystem::path config_path,
                                                             std::shared_ptr<SharedState> shared,
                                                             async::CancellationToken cancel, EnrollmentRx& enrollment,
                                                             std::string reason) {
  pellmora::log::warn(LOG_TARGET,
                      "identity file exists but could not be read/parsed; NOT overwriting it — serving the local "
                      "endpoint and waiting for an operator",
                      {{"identity_path", config::display_path(config.identity_path)}, {"reason", reason}});
  shared->set_unguarded_reason(reason);
  // No source is read at all: the status says why itself, whatever is stored.
  shared->set_held_reason({});
  shared->set_service_status(waiting_status(config, config_path, reason));

  for (;;) {
    auto changed = enrollment.changed();
    auto raced = async::until_cancelled(cancel, std::move(changed));
    auto got = co_await std::move(raced);
    if (!got) {
      pellmora::log::info(LOG_TARGET, "shutdown requested while awaiting enrollment");
      co_return std::nullopt;
    }
    if (!*got) {
      // The enrollment channel is gone: only the token can end the wait now.
      co_await cancel.cancelled();
      pellmora::log::info(LOG_TARGET, "shutdown requested while awaiting enrollment");
      co_return std::nullopt;
    }
    if (auto url = enrollment.borrow()) {
      pellmora::log::info(LOG_TARGET, "enrolled from the local endpoint; resuming", {{"cloud_url", *url}});
      co_return url;
    }
  }
}

asio::awaitable<pellmora::Status> run_enrolled_or_await(AgentConfig config, std::filesystem::path config_path,
                                                        async::CancellationToken cancel,
                                                        std::shared_ptr<SharedState> shared, RunOptions options) {
  // Made once, so only enrollments and changes from this point on count.
  auto enrollment = shared->enrolled_rx();
  auto reconfig = shared->reconfig_rx();
  // The source kind of the enrolled mode that ended for a restart.
  std::optional<config::SourceKind> previous;
  // A power failure outlives a change of mode: its on-battery clock, its
  // countdown and its number go on in the mode that follows.
  shutdown::episode::Episode episode;
  // Power events and cloud commands that wait in memory outlive a restart of
  // enrolled mode too.
  const KeptAcrossModes kept;

  for (;;) {
    publish_enroll_context(*shared, config, config_path);
    // An identity file another account made (or one that cannot be kept to
    // this account alone) is never used: its cloud would command this machine.
    auto own = pellmora::files::keep_owner_only(config.identity_path, LOG_TARGET);
    const auto identity = own ? identity::Identity::load_outcome(config.identity_path)
                              : identity::LoadOutcome{identity::Unreadable{own.error().render()}};

    if (const auto* unreadable = std::get_if<identity::Unreadable>(&identity)) {
      if (options.started) options.started();
      auto waiting = await_enrollment(config, config_path, shared, cancel, enrollment, unreadable->message);
      auto url = co_await std::move(waiting);
      if (url) {
        pellmora::log::warn(LOG_TARGET,
                            "an enrollment was signalled while the identity file is unreadable; ignoring it and "
                            "continuing to wait for an operator",
                            {{"cloud_url", *url}});
        co_await cancel.cancelled();
      }
      co_return pellmora::Status{};
    }

    Awaited ended;
    if (const auto* found = std::get_if<identity::Found>(&identity)) {
      const config::SourceKind started_with = config.source;
      auto mode = run_enrolled(found->identity, config, config_path, cancel, shared, reconfig, previous, options,
                               episode, kept);
      auto outcome = co_await std::move(mode);
      if (outcome && *outcome == EnrolledOutcome::Stopped) co_return pellmora::Status{};
      if (outcome) {
        // Several changes before this point are taken in one re-read.
        reconfig.mark_seen();
        reload_after_change(config, config_path, options);
        previous = started_with;
        publish_config_raw(*shared, config);
        continue;
      }
      // Local protection never depends on the cloud: the agent goes on reading
      // its UPSes and guarding the machine until it is restarted or stopped.
      const std::string error = outcome.error().render();
      pellmora::log::error(LOG_TARGET,
                           "enrolled mode could not run; local protection continues without the cloud until the "
                           "agent is restarted",
                           {{"error", error}});
      auto local = run_local(config, config_path, shared, cancel, enrollment, reconfig, options, &episode,
                             CloudDown{found->identity.agent_id, error});
      ended = co_await std::move(local);
    } else {
      auto local = run_unenrolled(config, config_path, shared, cancel, enrollment, reconfig, options, &episode);
      ended = co_await std::move(local);
    }

    const auto* enrolled = std::get_if<Awaited::Enrolled>(&ended.how);
    if (!enrolled) co_return pellmora::Status{};
    // The enrollment wrote the identity and the file's cloud_url; the next round finds them.
    // Edits saved through the pipe during the mode that ended (a shutdown
    // setting needs no rebuild, so nothing re-read the file for it) are in the
    // file too: re-read it, or the raw view and the next mode would go back to
    // what the agent started with.
    if (auto read = reread_config(config, config_path, options); !read) {
      // The enrollment could not merge its address into a file it cannot
      // read either (its caveat told the operator so): the identity is saved,
      // the address lives only in this run.
      pellmora::log::warn(LOG_TARGET,
                          "the enrollment's cloud address was not saved: the configuration file cannot be read; the "
                          "agent uses the address until it is restarted",
                          {{"cloud_url", enrolled->cloud_url},
                           {"path", config::display_path(config_path)},
                           {"error", read.error().render()}});
    }
    config.cloud_url = enrolled->cloud_url;
    previous = std::nullopt;
    publish_config_raw(*shared, config);
  }
}

asio::awaitable<pellmora::Status> run_agent(AgentConfig config, std::filesystem::path config_path,
                                            async::CancellationToken cancel, RunOptions options) {
  pellmora::files::keep_owner_only(config_path, LOG_TARGET);
  auto shared = SharedState::create();
  publish_config_raw(*shared, config);
  shared->set_brand(wire_brand(config.branding));
  shared->set_shutdown_settings(config.shutdown);
  publish_enroll_context(*shared, config, config_path);
  shared->set_config_context(std::make_shared<const config_patch::ConfigContext>(
      config_patch::ConfigContext{config_path, config.source_override}));
  // An override that holds the source to none holds for the whole run, but
  // the sentence saying why nothing is read depends on what the file stores,
  // which a save changes meanwhile, also one that rebuilds nothing.
  if (auto held = source::held_of(config); held && config.source == config::SourceKind::Unset) {
    shared->set_held_reason([config_path, by = std::move(held->by)](std::string_view stored) {
      const source::Held now{by, config::parse_source_kind(stored).value_or(config::SourceKind::Unset)};
      return source::unavailable_reason(config::SourceKind::Unset, config_path, now).value_or("");
    });
  }
  const auto executor = co_await asio::this_coro::executor;
  if (options.pipe_server) options.pipe_server(executor, config, shared, cancel, options.blocking);
  const CancelOnExit flushing{cancel.child()};  // ends with the run, whether stopped or failed
  async::spawn_logged(executor, flush_folded_lines(flushing.token), "folded log lines");

  if (config.source == config::SourceKind::Snmp) {
    if (auto valid = config.snmp.validate(); !valid) {
      pellmora::Error error = std::move(valid.error());
      error.context("invalid SNMP config");
      co_return std::unexpected(std::move(error));
    }
  }
  auto modes = run_enrolled_or_await(std::move(config), std::move(config_path), std::move(cancel), std::move(shared),
                                     std::move(options));
  co_return co_await std::move(modes);
}

}  // namespace pellmora_agent::shipper
