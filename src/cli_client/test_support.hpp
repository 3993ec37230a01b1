// Test helpers of the client commands: a scripted exchange, a way to run one
// command body to completion, and what the user would see of an outcome.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "exchange.hpp"
#include "outcome.hpp"
#include <pellmora/testing/run.hpp>
#include <pellmora_ipc/codec.hpp>
#include <pellmora_ipc/message.hpp>

namespace pellmora_agent::cli_client::test {

using pellmora_ipc::message::Request;
using pellmora_ipc::message::Response;
using pellmora_ipc::oneshot::OneShotError;
using pellmora_ipc::oneshot::Outcome;

// Answers the requests in order from a script and records what was sent; a
// request beyond the script fails as a closed channel would.
class ScriptedExchange {
 public:
  explicit ScriptedExchange(std::vector<Outcome> answers) : answers_(std::move(answers)) {}

  Exchange fn() {
    return [this](const Request& req) -> asio::awaitable<Outcome> {
      sent_.push_back(req);
      if (sent_.size() > answers_.size()) co_return std::unexpected(OneShotError::transport("nothing scripted"));
      co_return answers_[sent_.size() - 1];
    };
  }
  const std::vector<Request>& sent() const { return sent_; }
  // The tags of the requests sent, in order ("get_snapshot send_command").
  std::string tags() const {
    std::string out;
    for (const auto& r : sent_) {
      if (!out.empty()) out += ' ';
      out += r.tag();
    }
    return out;
  }

 private:
  std::vector<Outcome> answers_;
  std::vector<Request> sent_;
};

// An answer given as the JSON of the response object ({"t":"ok"}), read by the
// pipe's own reader so the tests speak the wire form. Refusals and error
// answers arrive as failures, as the one-shot request delivers them.
inline Outcome answer(const std::string& res_json) {
  const std::string line = R"({"t":"response","id":1,"res":)" + res_json + "}";
  auto decoded = pellmora_ipc::codec::decode_line<pellmora_ipc::message::ServerMessage>(line);
  if (!decoded) std::abort();
  Response res = std::get<pellmora_ipc::message::ServerMessage::Response>(decoded->kind).res;
  if (const auto* denied = std::get_if<Response::Denied>(&res.kind)) {
    return std::unexpected(OneShotError{OneShotError::Kind::Denied, {}, denied->reason});
  }
  if (const auto* error = std::get_if<Response::Error>(&res.kind)) {
    return std::unexpected(OneShotError{OneShotError::Kind::AgentError, error->message, {}});
  }
  return res;
}
inline Outcome failure(OneShotError error) { return std::unexpected(std::move(error)); }

using pellmora::testing::run;

// What the user sees: standard output, standard error, exit code.
struct Seen {
  std::string out;
  std::string err;
  int code = 0;
  bool operator==(const Seen&) const = default;
};
inline Seen seen(std::string out, const CliOutcome& outcome) {
  std::string err = outcome.kind == CliOutcome::Kind::Done ? "" : outcome.message + "\n";
  return {std::move(out), std::move(err), outcome.exit_code()};
}

// GoogleTest finds a value printer by this exact name, so failures show what the user saw.
inline void PrintTo(const Seen& s, std::ostream* os) {  // NOLINT(readability-identifier-naming)
  *os << "{out: \"" << s.out << "\", err: \"" << s.err << "\", code: " << s.code << "}";
}

}  // namespace pellmora_agent::cli_client::test
