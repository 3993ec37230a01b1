// The agent's top level: one asynchronous operation that lives as long as the
// agent process. It creates the shared state behind the pipe, publishes what
// the pipe's requests need, starts the pipe server, checks the SNMP settings
// and then runs one mode after the other, chosen from the identity file:
//
//   - no identity: unenrolled mode, which reads the UPSes, serves them over the
//     pipe and runs the automatic shutdown, until an enrollment arrives;
//   - an identity: enrolled mode (enrolled_mode.hpp), the cloud loop beside
//     the same local sampling loop; it restarts when a source or SNMP change
//     is applied through the pipe. When it cannot be set up, the agent logs
//     why, shows it in the status (cloud_error) and runs the local mode:
//     local protection never depends on the cloud;
//   - an identity that cannot be read: waiting mode, which only serves the pipe
//     (no source, no sampling, no power-off) and never touches the file.
//
// The local mode follows the configuration generation: a source or SNMP change
// applied through the pipe rebuilds the source without a restart. After a pipe
// enrollment the next mode is enrolled mode, without a restart either.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <config/config.hpp>
#include <ipc_server/backend.hpp>
#include <ipc_server/config_context.hpp>
#include <enroll/enroll_context.hpp>
#include <pellmora/async/cancellation.hpp>
#include <pellmora/error.hpp>
#include "local_loop.hpp"
#include "shipper.hpp"
#include <shutdown/halt.hpp>
#include <source_select/select.hpp>

namespace pellmora_agent::shipper {

using pellmora_ipc::payload::ServiceStatus;

// Starts the pipe server for the run's configuration, serving `state` until
// `cancel` fires. Returns at once and never fails; it reads `ipc_enabled`
// itself (disabled: it logs that and starts nothing). Requests that block (a
// pipe enrollment's HTTPS exchange and file writes) run on `blocking` when it
// is set.
using PipeServerStarter =
    std::function<void(const asio::any_io_executor&, const config::AgentConfig&, std::shared_ptr<SharedState>,
                       pellmora::async::CancellationToken, const asio::any_io_executor& blocking)>;

// The pipe server of this build, on the socket that pipe_path() names.
void start_pipe_server(const asio::any_io_executor& executor, const config::AgentConfig& config,
                       std::shared_ptr<SharedState> state, pellmora::async::CancellationToken cancel,
                       const asio::any_io_executor& blocking);

using SourceFactory =
    std::function<std::shared_ptr<source::Source>(const config::AgentConfig&, const std::filesystem::path&)>;

// What a test (or the entry point) may change about a run.
struct RunOptions {
  LoopTiming timing;
  // The cloud loop's waits and retries.
  CloudLoopTiming cloud;
  // Builds the device source of a mode (on `blocking` when set); none: the
  // source the configuration names. Tests put a source of their own here.
  SourceFactory make_source;
  // Runs when enrolled mode is about to set up its cloud session; tests take
  // the identity away there.
  std::function<void()> before_cloud_session;
  // Looks environment variables up when the configuration file is read again.
  config::EnvLookup environment = config::process_env();
  // The machine's power-off.
  std::function<std::shared_ptr<shutdown::halt::Halt>()> make_halt;
  PipeServerStarter pipe_server = &start_pipe_server;
  // Where blocking work runs (the cloud link's HTTPS, SQLite and file work, a
  // pipe enrollment); back on the agent's thread afterwards. None: on the
  // agent's thread itself, or the process's shared pool where the work must
  // not run there.
  asio::any_io_executor blocking;
  // Where local protection's blocking work runs: building a device source (a
  // name lookup), the local loop's outbox writes and the power-off request.
  // Nothing else may use it, so an update, a download or a cloud call never
  // delays a reading or the power-off. None: `blocking`.
  asio::any_io_executor protection;

  // Runs once the agent protects: its first source built, or in waiting mode
  // once it serves the pipe. It may run again after a later build and must
  // then do nothing. Under systemd it reports the service ready.
  std::function<void()> started;

  const asio::any_io_executor& protection_pool() const { return protection ? protection : blocking; }
};

// The device source of a mode: the factory's, else the configured one. Blocking.
std::shared_ptr<source::Source> make_source(const config::AgentConfig& config, const std::filesystem::path& config_path,
                                            const SourceFactory& factory);

// Runs the agent until `cancel` fires. Fails only when the SNMP settings are
// unusable at start (after the pipe server has started). Drive it from one
// thread: the shared state it creates is reached without locks.
asio::awaitable<pellmora::Status> run_agent(config::AgentConfig config, std::filesystem::path config_path,
                                            pellmora::async::CancellationToken cancel, RunOptions options = {});

// The mode loop: one mode after the other, each chosen from the identity file.
asio::awaitable<pellmora::Status> run_enrolled_or_await(config::AgentConfig config, std::filesystem::path config_path,
                                                        pellmora::async::CancellationToken cancel,
                                                        std::shared_ptr<SharedState> shared, RunOptions options);

// The local mode: reads the UPSes, serves the pipe and runs the automatic
// shutdown, until cancelled or enrolled through the pipe. `config` is the run's
// own configuration: a change applied through the pipe is adopted into it.
// `config`, the two receivers and `options` are borrowed: they must outlive the task.
// `episode`, when given, is the automatic shutdown's episode to go on with; the
// mode hands its own back there when it ends.
asio::awaitable<Awaited> run_unenrolled(config::AgentConfig& config, std::filesystem::path config_path,
                                        std::shared_ptr<SharedState> shared, pellmora::async::CancellationToken cancel,
                                        EnrollmentRx& enrollment, ReconfigRx& reconfig, const RunOptions& options,
                                        shutdown::episode::Episode* episode = nullptr);

// Waiting mode: serves the pipe only. The cloud URL of an enrollment signal,
// or none when cancelled; `reason` says why the identity could not be read.
// The receiver is borrowed: it must outlive the task.
asio::awaitable<std::optional<std::string>> await_enrollment(config::AgentConfig config,
                                                             std::filesystem::path config_path,
                                                             std::shared_ptr<SharedState> shared,
                                                             pellmora::async::CancellationToken cancel,
                                                             EnrollmentRx& enrollment, std::string reason);

// Takes over from a freshly read file what may change while running: the
// source (unless the command line named one), the SNMP targets, the branding
// and the shutdown settings.
void adopt_hot_reload(config::AgentConfig& running, config::AgentConfig fresh);

// The status of the local mode and of waiting mode.
ServiceStatus unenrolled_status(const config::AgentConfig& config, std::optional<std::string> unavailable);
// `reason`: why the identity file could not be read.
ServiceStatus waiting_status(const config::AgentConfig& config, const std::filesystem::path& config_path,
                             std::string_view reason);

// What the pipe's enroll request needs of the running configuration.
enroll::EnrollContext enroll_context(const config::AgentConfig& config, const std::filesystem::path& config_path);

}  // namespace pellmora_agent::shipper
