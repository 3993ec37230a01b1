// The agent's only way to the monitoring cloud: the base URL, the HTTPS
// exchange and the bearer token minted from the agent's client credentials.
// Each call runs its exchange on the blocking pool and resumes on the
// caller's executor; the client is used by one task at a time.
//
// A failed call carries "<METHOD> <path> send", "<METHOD> <path> status"
// (the HTTP status kept in the error) or "decode <Record>". Nothing is
// retried here, and nothing is logged: callers decide both.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/any_io_executor.hpp>

#include "http.hpp"
#include <config/identity.hpp>
#include <pellmora/clock.hpp>
#include <pellmora/error.hpp>
#include <pellmora_agent/model/cloud_api.hpp>

namespace pellmora_agent::client {

// Why the enrollment call failed. Its text is what a person eventually sees
// inside the enrollment sentences, so it never holds the code.
struct EnrollFailure {
  struct Rejected {};
  struct Unreachable {
    std::string host;
  };
  struct Timeout {};
  struct Unexpected {
    std::string text;
  };
  // Nothing left this machine: the HTTPS library could not be loaded.
  struct NotSent {
    std::string text;
  };
  std::variant<Rejected, Unreachable, Timeout, Unexpected, NotSent> kind;

  // "the server rejected the code", "host unreachable: h", ...
  std::string display() const;
  // The kind's name, with the carried text in parentheses.
  std::string debug() const;
  // An error whose line is the display text and whose typed cause is this failure.
  pellmora::Error to_error() const;
};

// The values read at most from an answer other than the commands answer (the
// token, enrollment, settings, device sync, heartbeat and upload answers, each
// read up to 1 MiB): many times what any of them legally holds (an upload's
// verdicts come four values to an item), and a tree of a few megabytes. A
// mebibyte of tiny values would otherwise build some half a million.
inline constexpr std::size_t MAX_ANSWER_VALUES = 65536;

struct ClientOptions {
  http::Options http{};
  // Its steady time: the bearer token's lifetime.
  pellmora::Clock clock;
  // Where the blocking exchange runs: the agent run hands over its pool; the
  // process's shared pool otherwise.
  // Left empty, the process's shared pool, made only when first needed.
  asio::any_io_executor pool;

  // Where blocking work goes: `pool`, else the shared pool.
  asio::any_io_executor blocking() const { return pool ? pool : default_pool(); }
  static asio::any_io_executor default_pool();
};

class CloudClient {
 public:
  // Never fails: a base URL that breaks the https rule fails each call instead.
  explicit CloudClient(std::string base_url, ClientOptions options = {});

  const std::string& base_url() const { return base_url_; }

  // The cached token while it is valid, else a new one from POST /oauth/token.
  // After a request that the endpoint refused (or answered unreadably) the
  // same failure is answered, without asking, for token_retry_after(refusals
  // in a row).
  asio::awaitable<pellmora::Result<std::string>> bearer_token(const identity::Identity& identity);
  // POST /v1/commands/{id}/ack; success means a 2xx answer, whose body is ignored.
  asio::awaitable<pellmora::Status> ack_command(const identity::Identity& identity, std::string_view command_id,
                                                const model::AckRequest& ack);
  // POST /v1/enroll, without a bearer token.
  asio::awaitable<std::expected<model::EnrollResponse, EnrollFailure>> enroll(std::string code, model::AgentInfo agent);

  // The cloud loop's calls.
  asio::awaitable<pellmora::Result<model::DevicesSyncResponse>> put_devices(const identity::Identity& identity,
                                                                            const model::DevicesSyncRequest& request);
  asio::awaitable<pellmora::Result<model::ConfigResponse>> get_config(const identity::Identity& identity);
  asio::awaitable<pellmora::Result<model::HeartbeatResponse>> heartbeat(const identity::Identity& identity,
                                                                        const model::HeartbeatRequest& request);
  asio::awaitable<pellmora::Result<model::IngestResponse>> ingest(const identity::Identity& identity,
                                                                  const model::IngestBatch& batch);
  // The commands answer is read up to `max_answer_bytes` and
  // `max_answer_values`, not the bounds of the other answers: what bounds it
  // is what the caller keeps of it.
  asio::awaitable<pellmora::Result<model::CommandsResponse>> get_commands(const identity::Identity& identity,
                                                                          std::uint32_t wait_s,
                                                                          std::size_t max_answer_bytes,
                                                                          std::size_t max_answer_values);

  // For tests and diagnostics: whether a token is cached (never the token).
  bool has_cached_token() const { return token_.has_value(); }

 private:
  struct Cached {
    std::string token;
    std::chrono::steady_clock::time_point expires;
  };

  // `max_answer_bytes`: none, the options' bound.
  asio::awaitable<std::expected<http::Response, http::Failure>> exchange(
      http::Request request, std::optional<std::size_t> max_answer_bytes = std::nullopt);
  // One POST /oauth/token; a token it gets is cached.
  asio::awaitable<pellmora::Result<std::string>> mint_token(const identity::Identity& identity);
  // The call shape shared by the authenticated calls: token, send, status.
  // `decode_as` names the answer record; none when the body is not read.
  asio::awaitable<pellmora::Result<http::Response>> authenticated(const identity::Identity& identity,
                                                                  std::string method, std::string path,
                                                                  std::string label,
                                                                  std::optional<std::string> json_body,
                                                                  std::optional<std::string_view> decode_as,
                                                                  std::optional<std::size_t> max_answer_bytes = {});
  template <class T>
  asio::awaitable<pellmora::Result<T>> call(const identity::Identity& identity, std::string method, std::string path,
                                            std::string label, std::optional<std::string> json_body,
                                            std::optional<std::size_t> max_answer_bytes = {},
                                            std::size_t max_answer_values = MAX_ANSWER_VALUES);

  // Failed token requests in a row, and until when the last failure is
  // answered again without asking: a refusing token endpoint is not asked
  // once for every call.
  struct TokenFailure {
    std::uint32_t in_a_row = 0;
    std::chrono::steady_clock::time_point until{};
    std::optional<pellmora::Error> error;
  };

  std::string base_url_;
  ClientOptions options_;
  std::optional<Cached> token_;
  TokenFailure token_failure_;
};

// How long a failed token request is answered again before the next one is
// made: 5 s after the first failure, doubling to at most 60 s.
std::chrono::seconds token_retry_after(std::uint32_t failures_in_a_row);

// The instant a token stops being used: `now` plus its lifetime less 30
// seconds (never less than nothing), saturating instead of overflowing.
std::chrono::steady_clock::time_point token_expiry(std::chrono::steady_clock::time_point now, std::uint64_t expires_in);

// "a%2Fb": one path segment, every byte but unreserved characters escaped.
std::string encode_path_segment(std::string_view text);

}  // namespace pellmora_agent::client
