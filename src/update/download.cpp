#include "download.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <client/curl_library.hpp>
#include <client/http.hpp>
#include <pellmora/sha256.hpp>

namespace pellmora_agent::update::download {
namespace {

// What the transfer's callbacks share with the caller.
struct Sink {
  int fd = -1;
  std::size_t cap = 0;
  std::size_t written = 0;
  pellmora::Sha256 hash;
  bool too_large = false;
  int write_errno = 0;
  const std::function<bool()>* stop = nullptr;
  bool stopped = false;
};

bool write_all(int fd, const char* data, std::size_t n, int& error) {
  while (n > 0) {
    const ssize_t done = ::write(fd, data, n);
    if (done < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    data += done;
    n -= static_cast<std::size_t>(done);
  }
  return true;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  if (n > sink->cap - sink->written) {
    sink->too_large = true;
    return 0;  // curl stops with CURLE_WRITE_ERROR
  }
  // What reaches the file is exactly what is hashed: the same buffer, once.
  if (!write_all(sink->fd, data, n, sink->write_errno)) return 0;
  sink->hash.update(std::string_view(data, n));
  sink->written += n;
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* sink = static_cast<Sink*>(user);
  if ((*sink->stop)()) {
    sink->stopped = true;
    return 1;  // curl stops with CURLE_ABORTED_BY_CALLBACK
  }
  return 0;
}

std::unexpected<Failure> failed(std::string text) { return std::unexpected(Failure{false, std::move(text)}); }

std::string too_large_text(std::size_t cap) { return "the package is larger than " + std::to_string(cap) + " bytes"; }

}  // namespace

bool url_allowed(std::string_view url) { return url.starts_with("https://"); }

std::string redacted(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return "<not a URL>";
  const std::string_view scheme = url.substr(0, scheme_end);
  std::string_view rest = url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("?#"));
  const auto path_start = rest.find('/');
  std::string_view authority = rest.substr(0, path_start);
  const std::string_view path = path_start == std::string_view::npos ? std::string_view{} : rest.substr(path_start);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string shown = std::string(scheme) + "://" + std::string(authority) + std::string(path);
  // The address comes from the cloud: a log line never carries more of it than this.
  constexpr std::size_t SHOWN = 256;
  if (shown.size() <= SHOWN) return shown;
  std::size_t end = SHOWN;
  while (end > 0 && (static_cast<unsigned char>(shown[end]) & 0xC0) == 0x80) --end;
  shown.resize(end);
  return shown + "...";
}

std::string sha256_hex(std::string_view bytes) { return pellmora::to_hex(pellmora::sha256(bytes)); }

std::expected<std::string, Failure> fetch_into(const std::string& url, int fd, const Limits& limits,
                                               const std::function<bool()>& stop) {
  if (!url_allowed(url)) return failed("the address is not https");
  const auto loaded = client::curl_library::get();
  if (!loaded) return failed(loaded.error().render());
  const client::curl_library::Api& curl = **loaded;
  std::unique_ptr<CURL, void (*)(CURL*)> easy(curl.easy_init(), curl.easy_cleanup);
  if (!easy) return failed("the HTTP client could not be set up");
  CURL* h = easy.get();

  Sink sink;
  sink.fd = fd;
  sink.cap = limits.max_bytes;
  sink.stop = &stop;

  curl.easy_setopt(h, CURLOPT_URL, url.c_str());
  curl.easy_setopt(h, CURLOPT_HTTPGET, 1L);
  // A package host may send the agent on to a mirror, but only over https.
  curl.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl.easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  // An error page must never reach the package file.
  curl.easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  curl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
  curl.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  curl.easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(limits.low_speed_bytes));
  curl.easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.low_speed_window.count()));
  // Refused up front when the server announces a larger body.
  curl.easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
  client::curl_library::apply_https_rules(curl, h);
  curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl.easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl.easy_setopt(h, CURLOPT_XFERINFODATA, &sink);

  if (stop()) return std::unexpected(Failure{true, "stopped"});
  const auto began = std::chrono::steady_clock::now();
  const CURLcode rc = curl.easy_perform(h);
  const auto took = std::chrono::steady_clock::now() - began;
  long status = 0;
  curl.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (sink.stopped) return std::unexpected(Failure{true, "stopped"});
  if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED) return failed(too_large_text(limits.max_bytes));
  if (sink.write_errno != 0) return failed(std::string("writing the package: ") + std::strerror(sink.write_errno));
  // curl's own words only: its error buffer can quote the address, query and all.
  switch (rc) {
    case CURLE_OK: break;
    case CURLE_HTTP_RETURNED_ERROR: return failed(client::http::status_text(status));
    // The first address was https: only a redirect can name another scheme.
    case CURLE_UNSUPPORTED_PROTOCOL: return failed("redirected to an address that is not https");
    // The connect limit, the low-speed rule and the whole transfer's limit
    // end alike: only the low-speed rule ends a transfer after its window
    // and before the whole limit.
    case CURLE_OPERATION_TIMEDOUT:
      if (took >= limits.low_speed_window && took < limits.total) {
        return failed("the download stayed below " + std::to_string(limits.low_speed_bytes) + " bytes a second for " +
                      std::to_string(limits.low_speed_window.count()) + " s");
      }
      return failed(curl.easy_strerror(rc));
    default: return failed(curl.easy_strerror(rc));
  }
  if (status < 200 || status > 299) return failed(client::http::status_text(status));
  return pellmora::to_hex(sink.hash.finish());
}

}  // namespace pellmora_agent::update::download
