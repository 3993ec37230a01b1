/*
 * Calls the cloud service over HTTP. Each request runs on a blocking pool through exchange.
 * Authenticated calls first get a bearer token from bearer_token, which caches a minted token
 * until shortly before it expires and, after refusals from the token endpoint, holds the failure
 * for a growing pause. call layers decoding on authenticated and bounds each answer by bytes and
 * by a count of JSON values before parsing it. Errors carry a label naming the method and path
 * plus the step that failed ("send", "status" or "decode"). enroll sends no token and sorts its
 * failures into EnrollFailure kinds for display.
 */
#include "cloud_client.hpp"

#include <limits>
#include <utility>

#include <pellmora/async/blocking.hpp>
#include <pellmora/async/pool.hpp>
#include <pellmora/json_count.hpp>
#include <pellmora_ipc/connect.hpp>

namespace pellmora_agent::client {
namespace {

using Time = std::chrono::steady_clock::time_point;

// Fixed header lines; the token request is form-encoded, while other bodies are JSON.
constexpr std::string_view JSON = "Content-Type: application/json";
constexpr std::string_view FORM = "Content-Type: application/x-www-form-urlencoded";
constexpr std::string_view ACCEPT = "Accept: application/json";

// The unreserved characters of URI syntax; every other byte is escaped.
bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Bytes are taken as unsigned, so those from 0x80 up index HEX through their high and low halves:
// '/' (0x2F) becomes "%2F". With space_as_plus, a space becomes '+' as form bodies write it;
// otherwise it becomes "%20".
std::string percent_encode(std::string_view text, bool space_as_plus) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (is_unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (space_as_plus && c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 0xF]);
    }
  }
  return out;
}

std::string form_body(const identity::Identity& identity) {
  // Both the id and the secret are escaped, so an '&' or '=' inside either cannot start a new
  // field of the form.
  return "grant_type=client_credentials&client_id=" + percent_encode(identity.client_id, true) +
         "&client_secret=" + percent_encode(identity.client_secret, true);
}

// A status outside 2xx as an error that keeps the status.
pellmora::Error status_error(long status, std::string_view label,
                             pellmora::Error::Code code = pellmora::Error::Code::Refused) {
  // The message is the status's text, the numeric status is kept on the error, and the context
  // reads "<label> status".
  return pellmora::Error(http::status_text(status))
      .with_code(code)
      .with_http_status(static_cast<int>(status))
      .context(std::string(label) + " status");
}

// The token request's own refusal: for the call that needed the token, it
// was never sent.
pellmora::Error sign_in_refused(long status) {
  // Coded AuthRefused, not Refused, so callers can tell a refused sign-in from a refusal of the
  // call itself.
  return status_error(status, "POST /oauth/token", pellmora::Error::Code::AuthRefused);
}

bool is_success(long status) { return status >= 200 && status <= 299; }

// Whether the answer holds no more values than `max_values`; counted before
// a tree is built, since bytes alone do not bound what reading it costs.
pellmora::Status within_values(std::string_view body, std::size_t max_values) {
  // The count is an upper bound taken over the raw text; over the limit, the error reports that
  // bound and the limit.
  if (const std::size_t values = pellmora::json::values_at_most(body); values > max_values) {
    return pellmora::fail("the answer holds up to " + std::to_string(values) + " values; at most " +
                          std::to_string(max_values) + " are read");
  }
  return {};
}

template <class T>
pellmora::Result<T> decode(const std::string& body, std::size_t max_values) {
  // Both a count failure and a parse failure carry "decode <record name>" as their context.
  const std::string context = "decode " + std::string(model::record_name<T>());
  if (auto counted = within_values(body, max_values); !counted) {
    return std::unexpected(std::move(counted.error()).context(context));
  }
  auto record = model::deserialize<T>(body);
  if (!record) {
    return std::unexpected(pellmora::Error(record.error().message()).context(context));
  }
  return std::move(*record);
}

std::string host_for_failure(std::string_view url) {
  // When no host can be read from the URL, messages say "the server" instead.
  auto host = pellmora_ipc::connect::host_of(url);
  return host ? std::string(*host) : std::string("the server");
}

}  // namespace

std::string EnrollFailure::display() const {
  // One user-facing sentence per failure kind; the visitor covers each alternative the code names.
  return std::visit(
      [](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Rejected>) return "the server rejected the code";
        if constexpr (std::is_same_v<K, Unreachable>) return "host unreachable: " + k.host;
        if constexpr (std::is_same_v<K, Timeout>) return "the server did not answer in time";
        if constexpr (std::is_same_v<K, Unexpected>) return "unexpected answer from the server: " + k.text;
        if constexpr (std::is_same_v<K, NotSent>) return "not sent: " + k.text;
      },
      kind);
}

std::string EnrollFailure::debug() const {
  // The same kinds as display, but as the bare kind name with its text in parentheses.
  return std::visit(
      [](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Rejected>) return "Rejected";
        if constexpr (std::is_same_v<K, Unreachable>) return "Unreachable(" + k.host + ")";
        if constexpr (std::is_same_v<K, Timeout>) return "Timeout";
        if constexpr (std::is_same_v<K, Unexpected>) return "Unexpected(" + k.text + ")";
        if constexpr (std::is_same_v<K, NotSent>) return "NotSent(" + k.text + ")";
      },
      kind);
}

// The error holds the same sentence the user sees.
pellmora::Error EnrollFailure::to_error() const { return pellmora::Error(display()); }

asio::any_io_executor ClientOptions::default_pool() { return pellmora::async::blocking_pool().get_executor(); }

// The token counts as expired 30 s before the server's lifetime ends, so it is replaced before the
// server rejects it. For example, expires_in = 3600 gives now + 3570 s. A lifetime of 30 s or less
// gives 0, so the token is already due and the next call mints another.
Time token_expiry(Time now, std::uint64_t expires_in) {
  const std::uint64_t lifetime = expires_in > 30 ? expires_in - 30 : 0;
  // Seconds left until the clock's end; a lifetime beyond it is "never".
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Time::max() - now).count();
  // A lifetime that does not fit, or a `now` already at the maximum, becomes Time::max(), meaning
  // the token never expires on this clock.
  if (room <= 0 || lifetime >= static_cast<std::uint64_t>(room)) return Time::max();
  return now + std::chrono::seconds(static_cast<std::int64_t>(lifetime));
}

std::string encode_path_segment(std::string_view text) { return percent_encode(text, false); }

CloudClient::CloudClient(std::string base_url, ClientOptions options)
    : base_url_(std::move(base_url)), options_(std::move(options)) {}

asio::awaitable<std::expected<http::Response, http::Failure>> CloudClient::exchange(
    http::Request request, std::optional<std::size_t> max_answer_bytes) {
  http::Options opts = options_.http;
  // A per-call cap replaces the configured body limit for this request only.
  if (max_answer_bytes) opts.max_body_bytes = *max_answer_bytes;
  // The exchange owns copies of everything it uses: a caller that stops
  // waiting leaves it to finish on the pool within its time limit.
  auto run = [request = std::move(request), opts = std::move(opts)] { return http::perform(request, opts); };
  // The blocking HTTP call runs on the pool's executor, and the coroutine resumes with its result.
  auto job = pellmora::async::run_blocking(options_.blocking(), std::move(run));
  co_return co_await std::move(job);
}

std::chrono::seconds token_retry_after(std::uint32_t failures_in_a_row) {
  // No failures means no pause. Otherwise the pause doubles from 5 s: 1 → 5 s, 2 → 10 s, 3 → 20 s,
  // 4 → 40 s, and from the fifth on it stays at 60 s.
  if (failures_in_a_row == 0) return std::chrono::seconds(0);
  if (failures_in_a_row >= 5) return std::chrono::seconds(60);
  return std::chrono::seconds(5 << (failures_in_a_row - 1));
}

asio::awaitable<pellmora::Result<std::string>> CloudClient::bearer_token(const identity::Identity& identity) {
  const Time now = options_.clock.steady();
  // A cached token is reused while the steady clock is still before its expiry.
  if (token_ && now < token_->expires) co_return token_->token;
  // Until the pause runs out, every caller gets the held failure without a new request to the
  // token endpoint.
  if (token_failure_.error && now < token_failure_.until) co_return std::unexpected(*token_failure_.error);

  auto minting = mint_token(identity);
  auto minted = co_await std::move(minting);
  // Only an endpoint that answered is held to its answer: a send that failed
  // fails every call alike, and the next call's own attempt is the probe.
  if (!minted && minted.error().headline() != "POST /oauth/token send") {
    ++token_failure_.in_a_row;
    // The pause starts from the time the answer came back, not from when the request began.
    token_failure_.until = options_.clock.steady() + token_retry_after(token_failure_.in_a_row);
    token_failure_.error = minted.error();
  } else {
    // A success, or a failure to send, clears both the count and the held error, so the next
    // refusal starts over at 5 s.
    token_failure_ = TokenFailure{};
  }
  co_return minted;
}

asio::awaitable<pellmora::Result<std::string>> CloudClient::mint_token(const identity::Identity& identity) {
  // The failure cases: if nothing of the answer arrived, the error is a send error whose context
  // is the one bearer_token checks for. A non-2xx status is a refused sign-in. A failure after a
  // 2xx status began counts as a failure to decode the token answer.
  http::Request request{
      "POST", base_url_ + "/oauth/token", {std::string(FORM), std::string(ACCEPT)}, form_body(identity)};
  auto sent = exchange(std::move(request));
  auto answer = co_await std::move(sent);
  if (!answer) {
    const auto& f = answer.error();
    if (!f.answer_started) co_return std::unexpected(http::to_error(f).context("POST /oauth/token send"));
    if (!is_success(f.status)) co_return std::unexpected(sign_in_refused(f.status));
    co_return std::unexpected(http::to_error(f).context("decode TokenResponse"));
  }
  if (!is_success(answer->status)) co_return std::unexpected(sign_in_refused(answer->status));
  auto token = decode<model::TokenResponse>(answer->body, MAX_ANSWER_VALUES);
  if (!token) co_return std::unexpected(std::move(token.error()));
  // The expiry is worked out from the steady clock after the answer arrives, so time spent waiting
  // for it shortens nothing.
  token_ = Cached{token->access_token, token_expiry(options_.clock.steady(), token->expires_in)};
  co_return std::move(token->access_token);
}

asio::awaitable<pellmora::Result<http::Response>> CloudClient::authenticated(
    const identity::Identity& identity, std::string method, std::string path, std::string label,
    std::optional<std::string> json_body, std::optional<std::string_view> decode_as,
    std::optional<std::size_t> max_answer_bytes) {
  // A token failure is returned as it stands, and the call itself is never sent.
  auto minted = bearer_token(identity);
  auto token = co_await std::move(minted);
  if (!token) co_return std::unexpected(std::move(token.error()));

  http::Request request{
      std::move(method), base_url_ + path, {"Authorization: Bearer " + *token, std::string(ACCEPT)}, {}};
  // The JSON content type is added only when there is a body.
  if (json_body) {
    request.headers.emplace_back(JSON);
    request.body = std::move(*json_body);
  }
  auto sent = exchange(std::move(request), max_answer_bytes);
  auto answer = co_await std::move(sent);
  if (!answer) {
    // A failure after the status line arrived belongs to the step that was
    // reading the answer: the status for a refusal, the body for a success.
    const auto& f = answer.error();
    if (!f.answer_started) co_return std::unexpected(http::to_error(f).context(label + " send"));
    if (!is_success(f.status)) {
      // A 401 drops the cached token here too, even when reading the answer failed.
      if (f.status == 401) token_.reset();
      co_return std::unexpected(status_error(f.status, label));
    }
    // With nothing to decode, a failure after a 2xx status began still counts as success, and an
    // empty response with that status is returned.
    if (!decode_as) co_return http::Response{f.status, {}};
    co_return std::unexpected(
        http::to_error(f).with_code(pellmora::Error::Code::Unreadable).context("decode " + std::string(*decode_as)));
  }
  // A revoked token must not fail every call until its old expiry.
  if (answer->status == 401) token_.reset();
  // Every non-2xx status, the 401 included, becomes a status error under the call's label.
  if (!is_success(answer->status)) co_return std::unexpected(status_error(answer->status, label));
  co_return std::move(*answer);
}

template <class T>
asio::awaitable<pellmora::Result<T>> CloudClient::call(const identity::Identity& identity, std::string method,
                                                       std::string path, std::string label,
                                                       std::optional<std::string> json_body,
                                                       std::optional<std::size_t> max_answer_bytes,
                                                       std::size_t max_answer_values) {
  // The record's name is passed as decode_as, so a failure while the body is read is reported as a
  // decode of that record.
  auto sent = authenticated(identity, std::move(method), std::move(path), std::move(label), std::move(json_body),
                            model::record_name<T>(), max_answer_bytes);
  auto answer = co_await std::move(sent);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto record = decode<T>(answer->body, max_answer_values);
  // Decode failures are coded Unreadable, so they can be told apart from refusals and send
  // failures.
  if (!record) co_return std::unexpected(std::move(record.error()).with_code(pellmora::Error::Code::Unreadable));
  co_return record;
}

asio::awaitable<pellmora::Status> CloudClient::ack_command(const identity::Identity& identity,
                                                           std::string_view command_id, const model::AckRequest& ack) {
  // The id goes in as one escaped path segment: a cloud-chosen id cannot reach another path.
  auto sent = authenticated(identity, "POST", "/v1/commands/" + encode_path_segment(command_id) + "/ack",
                            "POST /v1/commands/{id}/ack", model::serialize(ack), std::nullopt);
  auto answer = co_await std::move(sent);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return pellmora::Status{};
}

asio::awaitable<std::expected<model::EnrollResponse, EnrollFailure>> CloudClient::enroll(std::string code,
                                                                                         model::AgentInfo agent) {
  // Enrollment uses no bearer token; the code in the body is what the server checks.
  const std::string url = base_url_ + "/v1/enroll";
  http::Request request{"POST",
                        url,
                        {std::string(JSON), std::string(ACCEPT)},
                        model::serialize(model::EnrollRequest{std::move(code), std::move(agent)})};
  auto sent = exchange(std::move(request));
  auto answer = co_await std::move(sent);
  if (!answer) {
    const auto& f = answer.error();
    switch (f.kind) {
      case http::FailureKind::Timeout:
        // Only a timeout before any part of the answer arrived counts as Timeout; a later one
        // falls through to Unexpected.
        if (!f.answer_started) co_return std::unexpected(EnrollFailure{EnrollFailure::Timeout{}});
        break;
      case http::FailureKind::Connect:
        // The server was reached; it is its certificate the agent refuses.
        if (f.untrusted_certificate) {
          co_return std::unexpected(EnrollFailure{
              EnrollFailure::Unexpected{"the certificate of " + host_for_failure(url) + " is not trusted"}});
        }
        // A connect failure without an untrusted certificate means the host could not be reached.
        co_return std::unexpected(EnrollFailure{EnrollFailure::Unreachable{host_for_failure(url)}});
      case http::FailureKind::Unavailable:
        // Unavailable becomes NotSent, carrying the failure's own description.
        co_return std::unexpected(EnrollFailure{EnrollFailure::NotSent{f.description}});
      case http::FailureKind::Refused:
      case http::FailureKind::Answer: break;
    }
    // Refusals, answer failures and late timeouts all end up here, as an unexpected answer with
    // the failure's description.
    co_return std::unexpected(EnrollFailure{EnrollFailure::Unexpected{f.description}});
  }
  // 422 is how the server rejects the code itself, and gets its own failure kind; any other
  // non-2xx status is reported as its status text.
  if (answer->status == 422) co_return std::unexpected(EnrollFailure{EnrollFailure::Rejected{}});
  if (!is_success(answer->status))
    co_return std::unexpected(EnrollFailure{EnrollFailure::Unexpected{http::status_text(answer->status)}});
  // The answer is held to the same value limit as the other calls, checked before parsing.
  if (auto counted = within_values(answer->body, MAX_ANSWER_VALUES); !counted) {
    co_return std::unexpected(EnrollFailure{EnrollFailure::Unexpected{std::string(counted.error().headline())}});
  }
  auto response = model::deserialize<model::EnrollResponse>(answer->body);
  if (!response) co_return std::unexpected(EnrollFailure{EnrollFailure::Unexpected{response.error().message()}});
  co_return std::move(*response);
}

asio::awaitable<pellmora::Result<model::DevicesSyncResponse>> CloudClient::put_devices(
    const identity::Identity& identity, const model::DevicesSyncRequest& request) {
  // The remaining calls are thin wrappers: each names its method, path, label and expected record,
  // and uses the default answer limits.
  return call<model::DevicesSyncResponse>(identity, "PUT", "/v1/devices", "PUT /v1/devices", model::serialize(request));
}

asio::awaitable<pellmora::Result<model::ConfigResponse>> CloudClient::get_config(const identity::Identity& identity) {
  return call<model::ConfigResponse>(identity, "GET", "/v1/config", "GET /v1/config", std::nullopt);
}

asio::awaitable<pellmora::Result<model::HeartbeatResponse>> CloudClient::heartbeat(
    const identity::Identity& identity, const model::HeartbeatRequest& request) {
  return call<model::HeartbeatResponse>(identity, "POST", "/v1/heartbeat", "POST /v1/heartbeat",
                                        model::serialize(request));
}

asio::awaitable<pellmora::Result<model::IngestResponse>> CloudClient::ingest(const identity::Identity& identity,
                                                                             const model::IngestBatch& batch) {
  return call<model::IngestResponse>(identity, "POST", "/v1/ingest", "POST /v1/ingest", model::serialize(batch));
}

asio::awaitable<pellmora::Result<model::CommandsResponse>> CloudClient::get_commands(const identity::Identity& identity,
                                                                                     std::uint32_t wait_s,
                                                                                     std::size_t max_answer_bytes,
                                                                                     std::size_t max_answer_values) {
  // The wait is passed as a query parameter. This call alone lets its caller set both answer
  // limits.
  return call<model::CommandsResponse>(identity, "GET", "/v1/commands?wait=" + std::to_string(wait_s),
                                       "GET /v1/commands", std::nullopt, max_answer_bytes, max_answer_values);
}

}  // namespace pellmora_agent::client
