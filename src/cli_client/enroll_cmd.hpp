// `pellmora-agent enroll --code CODE [--url URL]`: attaches this agent to a
// cloud once. The code goes to the running service, which enrolls and adopts
// the identity at once; only when the request never reached a service is the
// enrollment done here, directly (the direct enrollment itself lives with the
// entry point, which owns the configuration).
//
// The one-time code is a secret until the cloud has spent it: nothing here
// logs it, and no message shows it.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "exchange.hpp"
#include "outcome.hpp"
#include <config/config.hpp>
#include <pellmora/error.hpp>
#include <pellmora_ipc/message.hpp>
#include <pellmora_ipc/oneshot.hpp>

namespace pellmora_agent::cli_client::enroll_cmd {

// The connection string to enroll with, and what to tell the user about it.
struct Prepared {
  std::string blob;
  std::vector<std::string> notes;            // for standard error, before anything is sent
  std::optional<std::string> source_caveat;  // added when the service did the enrollment

  bool operator==(const Prepared&) const = default;
};

// CODE is a whole connection string, or a bare code whose address comes from
// --url, else from the configured cloud URL. Pure; checks everything it can
// before a byte is sent.
std::variant<Prepared, CliOutcome> prepare_blob(std::string_view code, const std::optional<std::string>& url,
                                                std::string_view configured_cloud_url,
                                                std::optional<config::SourceKind> source);

// The enroll request handed to the service: its answer or failure, and whether
// the request line was written to the service's socket. Once it was, the
// service may hold the code whatever becomes of the connection, so the code
// must not be spent a second time here.
struct Handover {
  pellmora_ipc::oneshot::Outcome outcome;
  bool request_written = false;
};
using HandoverExchange = std::function<asio::awaitable<Handover>(const pellmora_ipc::message::Request&)>;

// The one-shot exchange over the agent's socket (PELLMORA_PIPE honoured), with
// the request line's fate recorded. The limit runs from the open socket on.
// From the moment the request line is handed to the socket until the
// exchange is over, a stop (Ctrl-C) tells that the service had the request
// (INTERRUPTED_IN_SERVICE); before, a stop just ends the command.
HandoverExchange oneshot_handover(std::chrono::steady_clock::duration limit = pellmora_ipc::oneshot::TIME_LIMIT);

// The service never got the request: nothing listens, the connection failed
// before the request line went out, or no greeting came in time.
struct EnrollDirectly {
  bool operator==(const EnrollDirectly&) const = default;
};
using ServiceAnswer = std::variant<pellmora_ipc::message::Response, EnrollDirectly, CliOutcome>;

// One exchange with the request `enroll`: the service's answer, the signal to
// enroll directly, or the outcome of a failure (a refusal, an error answer,
// a socket that is not the service's, or no answer after the request went out).
asio::awaitable<ServiceAnswer> ask_the_service(const HandoverExchange& handover, const std::string& blob);

// The enrollment on this machine: success, with a note when it has one, or
// the failure with its chain of context lines.
using DirectEnrollment = std::function<asio::awaitable<pellmora::Result<std::optional<std::string>>>(std::string blob)>;
// Writes one line of the result to standard output.
using Say = std::function<void(std::string_view line)>;

// The two routes an enrollment can take (through the service, or on this
// machine directly) and where it reports.
struct EnrollRoutes {
  HandoverExchange handover;  // the enroll request
  Exchange exchange;          // the status read afterwards
  DirectEnrollment direct;
  // The data folder a running service holds, when one does. Such a service
  // is there but did not answer (stopped, overloaded): an identity written
  // under it now would be one it never adopts, so nothing is enrolled here.
  // Unset: no service holds it.
  std::function<std::optional<std::filesystem::path>()> held_data_folder;
  Say say;
  std::ostream* notes = nullptr;  // standard error: the direct-enrollment sentence
};

// Through the service, or directly when the request never reached one.
asio::awaitable<CliOutcome> enroll_with(const EnrollRoutes& routes, const Prepared& prepared);

// "Enrolled with {cloud_url} (agent {agent_id})." from the service status,
// "Enrolled." when it cannot be read or names no agent.
asio::awaitable<std::string> enrolled_line(const Exchange& exchange);

// The outcome with the caveat that --source was not applied.
CliOutcome with_source_caveat(CliOutcome outcome, const std::optional<std::string>& caveat);

inline constexpr std::string_view DIRECT_SENTENCE =
    "The pellmora-agent service is not answering, so this enrollment is being done directly on this machine. That is "
    "what happens during an installation, before the service starts; if the service is supposed to be running, stop "
    "and "
    "check it first.";

// The refusal when the service holds the data folder `data_dir` but did not answer.
std::string held_by_a_silent_service(const std::filesystem::path& data_dir);

// The failure once the request went out and no answer came back.
std::string no_answer_after_handover(std::string_view detail);

// What Ctrl-C (or a stop) during an enrollment says before it ends the
// command: on this machine, and while the service has the request.
inline constexpr std::string_view INTERRUPTED_HERE =
    "The enrollment was interrupted before it finished, and nothing was saved on this machine. If the cloud had "
    "already taken the code, it cannot be used again: generate a new one from the portal if the next try says it is "
    "invalid.\n";
inline constexpr std::string_view INTERRUPTED_IN_SERVICE =
    "The enrollment was interrupted before it finished. The pellmora-agent service had the request and may still "
    "complete the enrollment with this code: check with \"pellmora-agent status\" in a minute; if the agent is not "
    "enrolled by then, generate a new code from the portal.\n";

// While it lives, Ctrl-C, SIGTERM and SIGHUP end the command at once, as
// they always did, but write `text` (a constant) to standard error first: the
// time limit of the call that was waiting is not what ended it. One at a time.
class InterruptionTold {
 public:
  explicit InterruptionTold(std::string_view text);
  ~InterruptionTold();
  InterruptionTold(const InterruptionTold&) = delete;
  InterruptionTold& operator=(const InterruptionTold&) = delete;

 private:
  static constexpr int SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
  struct sigaction previous_[std::size(SIGNALS)]{};
};

}  // namespace pellmora_agent::cli_client::enroll_cmd
