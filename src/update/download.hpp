// Fetching an update package: one GET over https (redirects followed only to
// https), its body streamed into a file that is already open, hashed on the
// way, and never allowed past a size cap. The caller made the file in a
// folder that only the agent can write, so the bytes the installer reads
// later are the bytes hashed here: nothing is held in memory and nothing is
// downloaded twice.
//
// `fetch_into` blocks: the agent's thread reaches it through the blocking pool.
// Texts never quote the URL: its query string may carry a signed token.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace pellmora_agent::update::download {

struct Limits {
  std::size_t max_bytes = std::size_t{256} << 20;
  std::chrono::milliseconds total{std::chrono::seconds(600)};
  std::chrono::milliseconds connect{std::chrono::seconds(5)};
  // A transfer that stays below `low_speed_bytes` a second for a whole
  // `low_speed_window` is given up: a server that drips the package would
  // otherwise hold the update, and the cloud loop waiting on it, for `total`.
  std::size_t low_speed_bytes = 1024;
  std::chrono::seconds low_speed_window{60};
};

struct Failure {
  bool stopped = false;  // the stop check said so: nothing to report to anyone
  std::string text;      // what went wrong, without the URL
};

// Exactly "https://" (lower case) at the start.
bool url_allowed(std::string_view url);

// The URL for a log line: scheme, host and path; no user, query or fragment.
std::string redacted(std::string_view url);

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// Streams the answer body of GET `url` into `fd` and returns the SHA-256 of
// what was written, in lower-case hexadecimal. `stop` is asked now and then
// (at least once a second) and ends the transfer when it says true. A status
// of 400 or above, a body over the cap, a redirect anywhere but https, or a
// transfer over the time limit fail. On failure the file may hold part of the
// body: the caller removes it. A transfer too slow for the limits' low-speed
// rule fails with a text that says so.
std::expected<std::string, Failure> fetch_into(const std::string& url, int fd, const Limits& limits,
                                               const std::function<bool()>& stop);

}  // namespace pellmora_agent::update::download
