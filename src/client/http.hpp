// One HTTPS exchange with libcurl, as the cloud link needs it: peer and host
// verified against the system trust store (or SSL_CERT_FILE when set), no
// redirects followed, a capped answer body, 10 s per request and 5 s to
// connect. Only https URLs are sent, and plain http to this machine (tests).
// `perform` blocks: the agent's thread reaches it through the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <pellmora/error.hpp>

namespace pellmora_agent::client::http {

struct Options {
  std::chrono::milliseconds total_timeout{10000};
  std::chrono::milliseconds connect_timeout{5000};
  std::size_t max_body_bytes = 1 << 20;
};

struct Request {
  std::string method;  // "GET", "POST", "PUT"
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // sent when the method carries one
};

struct Response {
  long status = 0;
  std::string body;
};

// Why an exchange did not give an answer.
enum class FailureKind : std::uint8_t {
  Refused,      // not sent: the URL breaks the https rule
  Unavailable,  // not sent: this machine's HTTPS library could not be loaded
  Timeout,      // the time limit ran out (connecting, sending or waiting)
  Connect,      // the peer could not be reached: name, connection, TLS, sending
  Answer,       // the answer broke off, was malformed or exceeded the cap
};

struct Failure {
  FailureKind kind = FailureKind::Answer;
  std::string description;             // the library's words, never a header or body
  bool answer_started = false;         // a status line had arrived
  long status = 0;                     // its status, when one had arrived
  bool untrusted_certificate = false;  // the peer's certificate failed verification
};

// The failure as an error line, the kind kept as its typed cause.
pellmora::Error to_error(const Failure& failure);

// The https rule: "https://", or "http://" to a loopback host.
bool allowed_url(std::string_view url);

// Runs the exchange; a status of any value is an answer, not a failure.
std::expected<Response, Failure> perform(const Request& request, const Options& options = {});

// "HTTP 503 Service Unavailable"; "<unknown status code>" for a code without a phrase.
std::string status_text(long status);

}  // namespace pellmora_agent::client::http
