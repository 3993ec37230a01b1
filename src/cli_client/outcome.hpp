// How a client command of pellmora-agent ends: one CliOutcome per command,
// the exit code it maps to, the sentences every pipe failure is shown as, and
// the "Error:" rendering of the agent modes' failures.
//
// Exit codes are part of the program's interface; scripts rely on them:
//   0 done (with or without a note), 1 failed, 2 needs administrator rights,
//   3 the agent service could not be reached (or the socket is not the agent's).
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include <pellmora/error.hpp>

namespace pellmora_ipc::client {
enum class DisconnectClass : std::uint8_t;
}
namespace pellmora_ipc::message {
struct Response;
}
namespace pellmora_ipc::oneshot {
struct OneShotError;
}

namespace pellmora_agent::cli_client {

struct CliOutcome {
  enum class Kind : std::uint8_t { Done, DoneWithNote, Failed, NeedsAdministrator, ServiceUnreachable };

  Kind kind = Kind::Done;
  std::string message;  // empty for Done; otherwise the text for standard error

  static CliOutcome done() { return {}; }
  static CliOutcome note(std::string m) { return {Kind::DoneWithNote, std::move(m)}; }
  static CliOutcome failed(std::string m) { return {Kind::Failed, std::move(m)}; }
  static CliOutcome needs_administrator(std::string m) { return {Kind::NeedsAdministrator, std::move(m)}; }
  static CliOutcome service_unreachable(std::string m) { return {Kind::ServiceUnreachable, std::move(m)}; }

  // 0 for Done and DoneWithNote, then 1, 2, 3.
  int exit_code() const;

  bool operator==(const CliOutcome&) const = default;
};

// The fixed sentences of pipe-level failures.
inline constexpr std::string_view NOT_ANSWERING =
    "The pellmora-agent service is not answering. Check that it is running.";
inline constexpr std::string_view NOT_THE_SERVICE =
    "Something on this machine answered, but it is not the UPS service. It was not used, deliberately. "
    "Check that the \"pellmora-agent\" service is running.";
inline constexpr std::string_view NEEDS_ADMINISTRATOR =
    "This operation requires administrator privileges. Re-run the command as root (for example with sudo).";
inline constexpr std::string_view PROTOCOL_MISMATCH =
    "The agent refused the request: this program and the service do not speak the same protocol version. "
    "Update the agent and the client to the same version.";
inline constexpr std::string_view NOT_RECOGNISED =
    "The agent refused the request because it did not recognise it as valid. That is a defect in this program, "
    "not an operator mistake: please report it.";

// Standard output and standard error as C++ streams for the commands that
// print through one. They are made on first use and write straight through
// C's stdout and stderr, so their text keeps its order with everything else
// printed; unlike <iostream>'s streams they cost nothing at start-up in a
// process that never prints through them.
std::ostream& standard_output();
std::ostream& standard_error();

// Writes what the outcome shows (its message and a newline, nothing for Done)
// to `err` and returns the exit code. finish() is this plus exit.
int report(const CliOutcome& outcome, std::FILE* err);
// Ends the process with the outcome. Standard output is flushed first so a
// command's printed result is never lost.
[[noreturn]] void finish(const CliOutcome& outcome);

// Runs one command body on a runtime of its own, driven by the calling thread
// alone (no other thread is started), drops the runtime with whatever is still on it, and
// returns the body's outcome. A runtime that cannot start gives Failed with
// "could not start the async runtime: {err}" without running the body; a body
// that throws gives Failed with the exception's text.
using CommandBody = std::function<asio::awaitable<CliOutcome>()>;
CliOutcome block_on_cli(CommandBody body);

// Every failed one-shot request of every client command goes through this.
CliOutcome outcome_from(const pellmora_ipc::oneshot::OneShotError& error);
// The end of the session client's first connection attempt (classes 1 to 5).
// `refused`: the agent turned the connection away and `detail` is its
// sentence, told as a one-shot command tells it.
CliOutcome outcome_from_disconnect(pellmora_ipc::client::DisconnectClass cls, std::string detail, bool refused = false);
// An answer of another kind than the request expects, named by kind only:
// "The agent gave an unexpected answer to GetSnapshot: Ok".
CliOutcome unexpected_answer(std::string_view request_name, const pellmora_ipc::message::Response& answer);

// The agent modes' failure text: "Error: <headline>", then, when there are
// causes, an empty line, "Caused by:" and one indented line per cause
// (numbered from 0 when there are several). Ends with a newline.
std::string render_error(const pellmora::Error& error);

}  // namespace pellmora_agent::cli_client
