// The pipe's requests that answer from the shared state or hand the request on
// to one of its queues: the device snapshot, the service status, the raw
// configuration, device commands and their refusal audit, the answers to a
// shutdown countdown and the current shutdown notice; and the enrollment
// through the pipe.
//
// Each operation copies what it needs out of the shared state and never holds
// anything of it across a wait, so a slow command blocks neither other
// clients nor the publishers. None of them logs: the enrollment blob and the
// configuration are the caller's business to keep out of the logs.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include <enroll/enroll.hpp>
#include "backend.hpp"
#include "ipc_backend.hpp"

namespace pellmora_agent::ipc_server::backend {

using pellmora_ipc::payload::SnapshotPayload;

// How long a pipe caller waits for the answer to a device command, counted
// from the moment it was queued.
inline constexpr std::chrono::seconds COMMAND_ANSWER_LIMIT{10};
// Refused commands waiting to be audited: beyond this a refusal is dropped and
// counted, so unprivileged clients cannot grow the agent's memory at will.
inline constexpr std::size_t DENIED_QUEUE_LIMIT = 256;
// How long a pipe caller waits for the local loop to confirm a countdown answer:
// the loop takes answers between its reads of the UPSes, which may last up to
// 15 seconds, and the pipe clients give a request 20 seconds.
inline constexpr std::chrono::seconds SHUTDOWN_ANSWER_LIMIT{18};

// The sentences clients see (the two Italian ones are the agent's own texts).
inline constexpr std::string_view NO_COMMAND_QUEUE = "l'agente non è ancora connesso al cloud: riprovare tra poco";
inline constexpr std::string_view COMMAND_QUEUE_CLOSED = "il canale dei comandi locali non è più attivo";
inline constexpr std::string_view COMMAND_NOT_ANSWERED = "the agent did not answer the command";
inline constexpr std::string_view COMMAND_TIMED_OUT = "timeout: the agent did not answer in time";
inline constexpr std::string_view NO_SHUTDOWN_RUNNING = "No shutdown is running that could be postponed.";
inline constexpr std::string_view SHUTDOWN_ANSWER_UNCONFIRMED =
    "The service did not confirm the answer in time: check the countdown before answering again.";
inline constexpr std::string_view NO_SHUTDOWN_SUPERVISOR =
    "The service has no shutdown supervisor running yet: try again shortly.";
// Waiting mode, with why the identity file could not be read in place of {}.
inline constexpr std::string_view NOT_GUARDING =
    "The service is not guarding this machine: it cannot read its identity file ({}). It reads no UPS and starts "
    "no shutdown until the file is repaired or removed and the service is restarted.";
inline constexpr std::string_view NO_ENROLL_CONTEXT = "This agent cannot be attached from here.";

// Every device with its last reading.
SnapshotPayload snapshot(const SharedState& shared);

// The status as last published, or before any publication the default status
// with the current brand and shutdown summary.
ServiceStatus service_status(const SharedState& shared);

// The JSON of the answers to get_service_status and get_snapshot ({"t":...}
// as a response's "res"), encoded once and kept in the state until it
// changes. Null when the state holds a text that is not UTF-8: the answer
// then takes the ordinary path, which refuses to write it.
std::shared_ptr<const std::string> encoded_service_status(SharedState& shared);
std::shared_ptr<const std::string> encoded_snapshot(SharedState& shared);

// The configuration text with its secrets redacted; "{}" before any publication.
std::string config_raw(const SharedState& shared);

// Queues the command for whoever carries out device commands and waits at most
// `limit` for its answer. A caller that gives up drops the answering end, so
// the command is not carried out afterwards (LocalCommand::abandoned).
// `device_uid` must stay alive until the returned task ends.
asio::awaitable<Outcome> send_command(SharedState& shared, const std::string& device_uid, std::uint8_t kind,
                                      std::chrono::steady_clock::duration limit = COMMAND_ANSWER_LIMIT);

// Records a device command refused to an unprivileged client, when anything
// records them (enrolled mode); otherwise nothing happens. A full queue drops
// the record and counts it (SharedState::denied_dropped).
void audit_denied_command(const SharedState& shared, const std::string& device_uid, std::uint8_t kind);

// Hands a postpone (defer true) or ignore answer to the local loop and waits at
// most `limit` for its verdict: success when applied, the refusal sentence
// when the supervisor refused it.
asio::awaitable<Outcome> answer_shutdown(SharedState& shared, std::uint64_t episode, bool defer,
                                         std::chrono::steady_clock::duration limit = SHUTDOWN_ANSWER_LIMIT);

// The current shutdown notice (none while no episode is current), or the
// sentence when no local loop keeps one.
BackendResult<std::optional<ShutdownNotice>> shutdown_notice(const SharedState& shared);

// Attaches the agent to the cloud that the connection string names, one
// enrollment at a time (the shared state's enrollment lock, held across the
// network exchange): identity saved, config.json told the address (under the
// configuration lock), then the enrollment published to the agent run. A
// failure is one sentence; an address that could not be recorded is the
// warning of a success. `blob` must stay alive until the returned task ends.
asio::awaitable<WarnedOutcome> enroll(SharedState& shared, const std::string& blob, enroll::EnrollOptions options = {});

}  // namespace pellmora_agent::ipc_server::backend
