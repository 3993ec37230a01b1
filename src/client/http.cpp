/*
 * Runs one HTTP exchange through the libcurl table that curl_library loads. perform first checks
 * the URL against the https rule, then gets the table and builds an easy handle and a header list,
 * each owned by a unique_ptr whose deleter is libcurl's own free function. It sets the options and
 * collects the answer through write_body into a capped Body. A curl error becomes a Failure whose
 * kind comes from classify, while any HTTP status, 4xx and 5xx included, comes back as a Response.
 */
#include "http.hpp"

#include <cstdlib>
#include <memory>

#include "curl_library.hpp"

#include <pellmora_ipc/connect.hpp>

namespace pellmora_agent::client::http {
namespace {

// Filled by write_body during easy_perform; too_large is what tells the cap apart from curl's
// other write errors.
struct Body {
  std::string text;
  std::size_t cap = 0;
  bool too_large = false;
};

// curl may call this many times per answer. With cap 1048576 and 1048000 bytes held, a 1000-byte
// chunk makes 1049000 > cap, so it returns 0. A chunk that brings the total to exactly the cap is
// still kept.
std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const std::size_t n = size * count;
  if (body->text.size() + n > body->cap) {
    body->too_large = true;
    return 0;  // makes curl stop with CURLE_WRITE_ERROR
  }
  body->text.append(data, n);
  return n;
}

bool is_loopback_host(std::string_view authority) {
  std::string_view host = authority;
  if (host.starts_with('[')) {
    host = host.substr(1, host.find(']') == std::string_view::npos ? host.size() : host.find(']') - 1);
    return host == "::1";
  }
  host = host.substr(0, host.find(':'));
  if (host == "localhost") return true;
  return host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string_view::npos;
}

// Timeouts get their own kind. Failures before any answer could begin (name resolution,
// connecting, TLS, sending, a bad URL) are Connect. Every other code, the cap's write error
// included, is Answer.
FailureKind classify(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT: return FailureKind::Timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SEND_ERROR:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT: return FailureKind::Connect;
    default: return FailureKind::Answer;
  }
}

using EasyHandle = std::unique_ptr<CURL, void (*)(CURL*)>;
using HeaderList = std::unique_ptr<curl_slist, void (*)(curl_slist*)>;

}  // namespace

// Only the description is carried into the error.
pellmora::Error to_error(const Failure& failure) { return pellmora::Error(failure.description); }

// The scheme prefixes are matched case-sensitively. Plain http passes only when host_of finds a
// host and that host is loopback.
bool allowed_url(std::string_view url) {
  if (url.starts_with("https://")) return true;
  if (!url.starts_with("http://")) return false;
  auto host = pellmora_ipc::connect::host_of(url);
  return host && is_loopback_host(*host);
}

std::expected<Response, Failure> perform(const Request& request, const Options& options) {
  // Checked before curl_library::get, so a refused URL never loads the library.
  if (!allowed_url(request.url)) {
    return std::unexpected(
        Failure{FailureKind::Refused, "not sent: the cloud address must start with https://", false});
  }
  // The rendered error chain names the library that failed to load.
  const auto loaded = curl_library::get();
  if (!loaded) {
    return std::unexpected(Failure{FailureKind::Unavailable, loaded.error().render(), false});
  }
  const curl_library::Api& curl = **loaded;
  EasyHandle easy(curl.easy_init(), curl.easy_cleanup);
  if (!easy) return std::unexpected(Failure{FailureKind::Answer, "the HTTP client could not be set up", false});
  CURL* h = easy.get();

  // Each release hands the list to slist_append, and reset takes back the list it returns. libcurl
  // keeps a pointer to this list, so it must outlive easy_perform.
  HeaderList headers(nullptr, curl.slist_free_all);
  for (const auto& line : request.headers) headers.reset(curl.slist_append(headers.release(), line.c_str()));
  // curl would otherwise ask for "100-continue" before larger bodies and wait a second for it.
  headers.reset(curl.slist_append(headers.release(), "Expect:"));

  // Both live on this stack frame across easy_perform, and curl writes into them through WRITEDATA
  // and ERRORBUFFER.
  Body body{{}, options.max_body_bytes, false};
  char error_text[CURL_ERROR_SIZE] = {};

  curl.easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https,http");
  // With no redirects followed, a 3xx comes back as an ordinary Response.
  curl.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // NOSIGNAL lets the timeouts work without signals, which a threaded program needs.
  curl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
  curl.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  curl_library::apply_https_rules(curl, h);
  curl.easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, &write_body);
  curl.easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl.easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  // Other methods send request.body by pointer with an explicit size, so bytes after a NUL are
  // kept. The body stays alive because request outlives this call.
  if (request.method == "GET") {
    curl.easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl.easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl.easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }

  const CURLcode rc = curl.easy_perform(h);
  long status = 0;
  // The status stays 0 when no status line arrived, and that is what answer_started reports.
  curl.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) {
    Failure failure;
    failure.answer_started = status != 0;
    failure.status = status;
    // The cap makes curl fail with a write error, so it is checked first to give the size message
    // instead of curl's words.
    if (body.too_large) {
      failure.kind = FailureKind::Answer;
      failure.description = "the answer is larger than " + std::to_string(options.max_body_bytes) + " bytes";
    } else {
      failure.kind = classify(rc);
      // These are the certificate-verification codes among the Connect ones.
      failure.untrusted_certificate = rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_ISSUER_ERROR ||
                                      rc == CURLE_SSL_PINNEDPUBKEYNOTMATCH || rc == CURLE_SSL_INVALIDCERTSTATUS;
      // The error buffer holds curl's own words (host, certificate problem), never our headers or body.
      failure.description = error_text[0] ? error_text : curl.easy_strerror(rc);
    }
    return std::unexpected(std::move(failure));
  }
  // Any status, 404 or 503 included, is a success here.
  return Response{status, std::move(body.text)};
}

// For example, 503 gives "HTTP 503 Service Unavailable" and 299 gives "HTTP 299 <unknown status
// code>".
std::string status_text(long status) {
  const char* phrase = nullptr;
  switch (status) {
    case 100: phrase = "Continue"; break;
    case 101: phrase = "Switching Protocols"; break;
    case 200: phrase = "OK"; break;
    case 201: phrase = "Created"; break;
    case 202: phrase = "Accepted"; break;
    case 203: phrase = "Non Authoritative Information"; break;
    case 204: phrase = "No Content"; break;
    case 205: phrase = "Reset Content"; break;
    case 206: phrase = "Partial Content"; break;
    case 300: phrase = "Multiple Choices"; break;
    case 301: phrase = "Moved Permanently"; break;
    case 302: phrase = "Found"; break;
    case 303: phrase = "See Other"; break;
    case 304: phrase = "Not Modified"; break;
    case 305: phrase = "Use Proxy"; break;
    case 307: phrase = "Temporary Redirect"; break;
    case 308: phrase = "Permanent Redirect"; break;
    case 400: phrase = "Bad Request"; break;
    case 401: phrase = "Unauthorized"; break;
    case 402: phrase = "Payment Required"; break;
    case 403: phrase = "Forbidden"; break;
    case 404: phrase = "Not Found"; break;
    case 405: phrase = "Method Not Allowed"; break;
    case 406: phrase = "Not Acceptable"; break;
    case 407: phrase = "Proxy Authentication Required"; break;
    case 408: phrase = "Request Timeout"; break;
    case 409: phrase = "Conflict"; break;
    case 410: phrase = "Gone"; break;
    case 411: phrase = "Length Required"; break;
    case 412: phrase = "Precondition Failed"; break;
    case 413: phrase = "Payload Too Large"; break;
    case 414: phrase = "URI Too Long"; break;
    case 415: phrase = "Unsupported Media Type"; break;
    case 416: phrase = "Range Not Satisfiable"; break;
    case 417: phrase = "Expectation Failed"; break;
    case 418: phrase = "I'm a teapot"; break;
    case 421: phrase = "Misdirected Request"; break;
    case 422: phrase = "Unprocessable Entity"; break;
    case 423: phrase = "Locked"; break;
    case 424: phrase = "Failed Dependency"; break;
    case 426: phrase = "Upgrade Required"; break;
    case 428: phrase = "Precondition Required"; break;
    case 429: phrase = "Too Many Requests"; break;
    case 431: phrase = "Request Header Fields Too Large"; break;
    case 451: phrase = "Unavailable For Legal Reasons"; break;
    case 500: phrase = "Internal Server Error"; break;
    case 501: phrase = "Not Implemented"; break;
    case 502: phrase = "Bad Gateway"; break;
    case 503: phrase = "Service Unavailable"; break;
    case 504: phrase = "Gateway Timeout"; break;
    case 505: phrase = "HTTP Version Not Supported"; break;
    case 506: phrase = "Variant Also Negotiates"; break;
    case 507: phrase = "Insufficient Storage"; break;
    case 508: phrase = "Loop Detected"; break;
    case 510: phrase = "Not Extended"; break;
    case 511: phrase = "Network Authentication Required"; break;
    default: break;
  }
  return "HTTP " + std::to_string(status) + " " + (phrase ? phrase : "<unknown status code>");
}

}  // namespace pellmora_agent::client::http
