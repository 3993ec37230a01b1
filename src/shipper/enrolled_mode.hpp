// Enrolled mode: what the agent run enters when an identity file exists. It
// builds the device source, opens the outbox, sets up the cloud session from
// the identity on disk, connects the pipe server's queues to the session and
// to the local sampling loop, builds the automatic-shutdown protection that
// records its episodes in the outbox, and then runs three activities under one
// child token: the cloud loop (on the mode's own task), the local sampling
// loop and the restart watcher. Setting up contacts no server.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include <buffer/keeping_buffer.hpp>
#include <command/processor.hpp>
#include <config/config.hpp>
#include <config/identity.hpp>
#include <pellmora/async/cancellation.hpp>
#include <pellmora/error.hpp>
#include "agent_run.hpp"

namespace pellmora_agent::shipper {

// What outlives one enrolled mode: the agent run holds it for the whole
// process and hands it to each mode, so that a restart of the mode for a
// configuration change loses neither.
struct KeptAcrossModes {
  // Power events the outbox could not take yet (a full disk).
  std::shared_ptr<buffer::KeptEvents> events = std::make_shared<buffer::KeptEvents>();
  // Commands the cloud served that were not taken up yet: a cloud may serve
  // each one only once.
  std::shared_ptr<command::WaitingCommands> commands = std::make_shared<command::WaitingCommands>();
};

// How enrolled mode ended when it did not fail.
enum class EnrolledOutcome : std::uint8_t {
  Stopped,  // the agent's token was cancelled, or the mode ended without a restart request
  Restart,  // the configuration generation moved: the run re-reads the file and chooses again
};

// The status enrolled mode shows before its cloud loop's first round. With a
// previous source kind (a restart) the cloud figures of `held` are kept.
ServiceStatus enrolled_status(const identity::Identity& identity, const config::AgentConfig& config,
                              std::optional<config::SourceKind> previous, std::optional<ServiceStatus> held);

// Runs enrolled mode until the agent's token fires, the configuration
// generation moves, or set-up fails (an error with "initializing shipper
// state" over the cause; nothing has been started then). `reconfig` is borrowed
// while it runs: its watcher works on a copy that has seen what it has seen.
// `episode` is the automatic shutdown's episode: the mode goes on with it and
// hands its own back there when it ends. `kept` holds what the modes before
// left waiting; the mode takes it up first and leaves there what it has not
// finished with.
asio::awaitable<pellmora::Result<EnrolledOutcome>> run_enrolled(
    identity::Identity identity, config::AgentConfig config, std::filesystem::path config_path,
    pellmora::async::CancellationToken cancel, std::shared_ptr<SharedState> shared, ReconfigRx& reconfig,
    std::optional<config::SourceKind> previous, const RunOptions& options, shutdown::episode::Episode& episode,
    const KeptAcrossModes& kept = {});

}  // namespace pellmora_agent::shipper
