#include "enroll_cmd.hpp"

#include <unistd.h>

#include <atomic>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include <enroll/enroll.hpp>
#include <pellmora/async/time.hpp>
#include <pellmora/unicode.hpp>
#include <pellmora_ipc/codec.hpp>
#include <pellmora_ipc/connect.hpp>
#include <pellmora_ipc/line_reader.hpp>
#include <pellmora_ipc/line_writer.hpp>
#include <pellmora_ipc/transport.hpp>

namespace pellmora_agent::cli_client::enroll_cmd {

namespace {

namespace connect = pellmora_ipc::connect;
using pellmora_ipc::message::ClientMessage;
using pellmora_ipc::message::Request;
using pellmora_ipc::message::Response;
using pellmora_ipc::message::ServerMessage;
using pellmora_ipc::oneshot::OneShotError;
using pellmora_ipc::oneshot::Outcome;

constexpr std::string_view INVALID_CODE = "Invalid or incomplete connection code. Copy it again from the portal.";
// The service is trusted by now (owner check), but the reader stays bounded anyway.
constexpr std::size_t MAX_ANSWER_LINE = 16 * 1024 * 1024;

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\v\f");
  return text.substr(first, last - first + 1);
}

std::string source_caveat(config::SourceKind source) {
  return fmt::format(
      "\"--source {}\" was not applied: the service enrolls with the source it is configured with. Set it with "
      "\"pellmora-agent config set --set-source\".",
      config::source_name(source));
}

// A bare code with its address, as the connection string the portal would have shown.
std::variant<std::string, CliOutcome> blob_for_bare_code(std::string_view code, std::string_view address) {
  if (trimmed(address).empty()) {
    return CliOutcome::failed(
        "This is a code without an address. Add --url followed by the cloud's address (for example "
        "--url https://portal.example.com), or give the whole connection string the portal shows (it starts with "
        "\"UPS1\" and carries the address itself).");
  }
  std::string blob = connect::encode(address, code);
  auto checked = connect::decode(blob);
  if (checked) return blob;
  if (checked.error() == connect::ConnectError::BadUrl) {
    return CliOutcome::failed(fmt::format(
        "\"{}\" is not a usable cloud address: it has to start with \"http://\" or \"https://\" and carry a host name.",
        address));
  }
  return CliOutcome::failed(std::string(INVALID_CODE));
}

// The answer as a command sees it: refusals and error answers are failures.
Outcome answer_of(Response res) {
  if (const auto* denied = std::get_if<Response::Denied>(&res.kind)) {
    return std::unexpected(OneShotError{OneShotError::Kind::Denied, {}, denied->reason});
  }
  if (const auto* error = std::get_if<Response::Error>(&res.kind)) {
    return std::unexpected(OneShotError{OneShotError::Kind::AgentError, error->message, {}});
  }
  return res;
}

// The text of the InterruptionTold in force; atomics without locks are safe
// to read in a signal handler.
std::atomic<const char*> told_text{nullptr};
std::atomic<std::size_t> told_size{0};

extern "C" void say_enrollment_interrupted(int sig) {
  // Only async-signal-safe calls here.
  if (const char* text = told_text.load()) {
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, text, told_size.load());
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

Outcome transport_failure(const std::error_code& ec) {
  return std::unexpected(OneShotError::transport(pellmora_ipc::io_error_text(ec)));
}

// Greets the service as the one-shot request does and takes its welcome.
asio::awaitable<std::optional<Outcome>> greet(pellmora_ipc::transport::Channel& channel,
                                              pellmora_ipc::LineReader<pellmora_ipc::transport::Channel>& reader) {
  const ClientMessage hello{ClientMessage::Hello{}};
  if (auto ec = co_await pellmora_ipc::send_message(channel, hello)) co_return transport_failure(ec);
  auto first = co_await reader.next();
  if (!first) co_return transport_failure(first.error());
  if (!*first) co_return std::unexpected(OneShotError::transport("the service closed the channel"));
  auto greeting = pellmora_ipc::codec::decode_line<ServerMessage>(**first);
  const auto* welcome = greeting ? std::get_if<ServerMessage::Welcome>(&greeting->kind) : nullptr;
  if (welcome == nullptr) co_return std::unexpected(OneShotError::protocol("no greeting from the service"));
  if (welcome->protocol_version != pellmora_ipc::message::PROTOCOL_VERSION) {
    co_return std::unexpected(
        OneShotError::protocol(fmt::format("the service speaks protocol version {}, this program speaks {}",
                                           welcome->protocol_version, pellmora_ipc::message::PROTOCOL_VERSION)));
  }
  co_return std::nullopt;
}

// The exchange; `written` turns true just before the request line goes out,
// so a write that fails half-way counts as written: the service may have read
// enough of it. From that moment on a stop says that the service has the
// request (`told`, kept by the caller until the exchange is over); before,
// nothing reached the service and a stop just ends the command.
asio::awaitable<Outcome> exchange_on(pellmora_ipc::transport::Channel& channel, Request req,
                                     std::shared_ptr<bool> written, std::optional<InterruptionTold>& told) {
  pellmora_ipc::LineReader<pellmora_ipc::transport::Channel> reader(channel, MAX_ANSWER_LINE);
  if (auto failed = co_await greet(channel, reader)) co_return std::move(*failed);

  *written = true;
  told.emplace(INTERRUPTED_IN_SERVICE);
  const ClientMessage ask{ClientMessage::Request{1, std::move(req)}};
  if (auto ec = co_await pellmora_ipc::send_message(channel, ask)) co_return transport_failure(ec);

  for (;;) {
    auto line = co_await reader.next();
    if (!line) co_return transport_failure(line.error());
    if (!*line) co_return std::unexpected(OneShotError::transport("the service closed without answering"));
    auto decoded = pellmora_ipc::codec::decode_line<ServerMessage>(**line);
    if (!decoded) co_return std::unexpected(OneShotError::protocol(decoded.error().message()));
    auto* response = std::get_if<ServerMessage::Response>(&decoded->kind);
    // Pushes and answers to other ids are passed over.
    if (response == nullptr || (response->id != 1 && response->id != 0)) continue;
    co_return answer_of(std::move(response->res));
  }
}

}  // namespace

std::variant<Prepared, CliOutcome> prepare_blob(std::string_view code, const std::optional<std::string>& url,
                                                std::string_view configured_cloud_url,
                                                std::optional<config::SourceKind> source) {
  Prepared prepared;
  if (source) prepared.source_caveat = source_caveat(*source);

  if (auto whole = connect::decode(code)) {
    // The code is good; an address the agent never sends to is said as such,
    // before anything is sent.
    if (auto refused = enroll::refuse_insecure_address(whole->url)) return CliOutcome::failed(refused->user_message());
    prepared.blob = std::string(code);
    if (url)
      prepared.notes.push_back(
          fmt::format("Note: --url is ignored; the connection string already carries {}.", whole->host));
    return prepared;
  }
  // A connection string whose check fails is a damaged copy, not a bare code.
  if (trimmed(code).starts_with(connect::PREFIX)) return CliOutcome::failed(std::string(INVALID_CODE));
  auto built = blob_for_bare_code(code, url ? std::string_view(*url) : configured_cloud_url);
  if (auto* failed = std::get_if<CliOutcome>(&built)) return std::move(*failed);
  prepared.blob = std::get<std::string>(std::move(built));
  if (auto refused = enroll::refuse_insecure_address(connect::decode(prepared.blob)->url)) {
    return CliOutcome::failed(refused->user_message());
  }
  return prepared;
}

HandoverExchange oneshot_handover(std::chrono::steady_clock::duration limit) {
  return [limit](const Request& req) -> asio::awaitable<Handover> {
    auto channel = pellmora_ipc::transport::open_channel(co_await asio::this_coro::executor);
    if (!channel)
      co_return Handover{std::unexpected(pellmora_ipc::oneshot::classify_open_error(channel.error())), false};
    // Shared with the exchange, which a time-out abandons mid-way.
    auto written = std::make_shared<bool>(false);
    // The service may be enrolling with the code when Ctrl-C comes: the
    // command then ends at once and says so, instead of waiting out its time
    // limit. The time limit waits for the exchange to wind down, so this
    // outlives every use of it there.
    std::optional<InterruptionTold> told;
    // Named first: the g++ 12 coroutine trap (doc/architecture.md).
    auto exchange = exchange_on(*channel, req, written, told);
    auto got = co_await pellmora::async::with_timeout(std::move(exchange), limit);
    if (!got) {
      co_return Handover{std::unexpected(OneShotError::transport("the agent did not answer within the expected time")),
                         *written};
    }
    co_return Handover{std::move(*got), *written};
  };
}

std::string no_answer_after_handover(std::string_view detail) {
  return fmt::format(
      "The enrollment request reached the pellmora-agent service, but no answer came back ({}). The service may still "
      "complete the enrollment with this code, so it was not used again here. Check with \"pellmora-agent status\" in "
      "a "
      "minute; if the agent is not enrolled by then, generate a new code from the portal.",
      detail);
}

std::string held_by_a_silent_service(const std::filesystem::path& data_dir) {
  return fmt::format(
      "The pellmora-agent service holds the data folder {} but did not answer, so this enrollment was not done "
      "directly and the code is still unused: wait a minute, or restart the service, and try again.",
      config::display_path(data_dir));
}

InterruptionTold::InterruptionTold(std::string_view text) {
  told_size.store(text.size());
  told_text.store(text.data());
  struct sigaction act{};
  act.sa_handler = say_enrollment_interrupted;
  sigemptyset(&act.sa_mask);
  for (std::size_t i = 0; i < std::size(SIGNALS); ++i) ::sigaction(SIGNALS[i], &act, &previous_[i]);
}

InterruptionTold::~InterruptionTold() {
  for (std::size_t i = 0; i < std::size(SIGNALS); ++i) ::sigaction(SIGNALS[i], &previous_[i], nullptr);
  told_text.store(nullptr);
}

asio::awaitable<ServiceAnswer> ask_the_service(const HandoverExchange& handover, const std::string& blob) {
  const Request ask{Request::Enroll{blob}};
  Handover got = co_await handover(ask);
  if (got.outcome) co_return std::move(*got.outcome);
  const OneShotError& error = got.outcome.error();
  if (error.kind != OneShotError::Kind::Transport) co_return outcome_from(error);
  if (!got.request_written) co_return EnrollDirectly{};
  co_return CliOutcome::failed(no_answer_after_handover(error.text));
}

asio::awaitable<std::string> enrolled_line(const Exchange& exchange) {
  const Request ask{Request::GetServiceStatus{}};
  auto got = co_await exchange(ask);
  if (got) {
    if (const auto* status = std::get_if<pellmora_ipc::payload::ServiceStatus>(&got->kind);
        status != nullptr && status->enrolled && status->agent_id) {
      co_return fmt::format("Enrolled with {} (agent {}).", status->cloud_url, *status->agent_id);
    }
  }
  co_return "Enrolled.";
}

CliOutcome with_source_caveat(CliOutcome outcome, const std::optional<std::string>& caveat) {
  if (!caveat) return outcome;
  switch (outcome.kind) {
    case CliOutcome::Kind::Done: return CliOutcome::note(*caveat);
    case CliOutcome::Kind::DoneWithNote: return CliOutcome::note(outcome.message + " " + *caveat);
    default: return outcome;
  }
}

asio::awaitable<CliOutcome> enroll_with(const EnrollRoutes& routes, const Prepared& prepared) {
  ServiceAnswer answer = co_await ask_the_service(routes.handover, prepared.blob);

  if (std::holds_alternative<EnrollDirectly>(answer)) {
    if (routes.held_data_folder) {
      if (auto held = routes.held_data_folder()) co_return CliOutcome::failed(held_by_a_silent_service(*held));
    }
    if (routes.notes) *routes.notes << DIRECT_SENTENCE << '\n' << std::flush;
    auto enrolling = routes.direct(prepared.blob);
    auto enrolled = co_await std::move(enrolling);
    if (!enrolled) co_return CliOutcome::failed(enrolled.error().render());
    co_return *enrolled ? CliOutcome::note(std::move(**enrolled)) : CliOutcome::done();
  }

  CliOutcome outcome;
  if (auto* failed = std::get_if<CliOutcome>(&answer)) {
    outcome = std::move(*failed);
  } else {
    const auto& res = std::get<Response>(answer);
    const auto* warning = std::get_if<Response::OkWithWarning>(&res.kind);
    if (warning == nullptr && !std::holds_alternative<Response::Ok>(res.kind)) {
      outcome = unexpected_answer("Enroll", res);
    } else {
      const std::string line = co_await enrolled_line(routes.exchange);
      routes.say(line);
      outcome = warning ? CliOutcome::note(warning->message) : CliOutcome::done();
    }
  }
  co_return with_source_caveat(std::move(outcome), prepared.source_caveat);
}

}  // namespace pellmora_agent::cli_client::enroll_cmd
