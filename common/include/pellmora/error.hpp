// Error values with a chain of short context lines.
//
// A fallible function returns Result<T>. The error starts as one line that says
// what failed ("connect: No such file or directory"); each caller that knows
// more adds a context line on top ("opening the agent's pipe"). Rendering
// prints the outermost line first, then each cause.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellmora {

class Error {
 public:
  // What a caller may branch on, whatever the lines say (as LevelDB's Status
  // codes): set where the error is made, kept by every context line added
  // above it. The lines are for people; a caller that decides by them breaks
  // when a message is reworded.
  enum class Code : std::uint8_t {
    Other,        // nothing a caller tells apart
    Refused,      // the peer answered the request itself with a refusal; http_status() says which
    AuthRefused,  // the sign-in a request needs first was refused, so the request was never sent;
                  // http_status() is the sign-in's
    Damaged,      // a stored file that cannot be read as what it should be
    Unreadable,   // the peer took the request and answered, but its answer could not be read
                  // whole (too large, cut off, malformed)
    Held,         // another run holds what was asked for (another agent's lock): it may be free
                  // when asked again later
  };

  Error() = default;
  explicit Error(std::string cause, int os_errno = 0) : lines_{std::move(cause)}, errno_(os_errno) {}

  // Adds a line of context above everything the error says so far.
  Error& context(std::string line) & {
    lines_.push_back(std::move(line));
    return *this;
  }
  Error&& context(std::string line) && {
    lines_.push_back(std::move(line));
    return std::move(*this);
  }

  // The lines from the outermost context down to the root cause.
  std::vector<std::string> chain() const { return {lines_.rbegin(), lines_.rend()}; }
  // The outermost line alone.
  std::string_view headline() const { return lines_.empty() ? std::string_view{} : std::string_view{lines_.back()}; }
  // The operating-system error number of the root cause, 0 when there is none.
  int os_errno() const { return errno_; }

  Code code() const { return code_; }
  Error& with_code(Code code) & {
    code_ = code;
    return *this;
  }
  Error&& with_code(Code code) && {
    code_ = code;
    return std::move(*this);
  }

  // The HTTP status of a refused request at the root, 0 when there is none;
  // context lines added above keep it, so callers can tell 401, 404 and 409 apart.
  int http_status() const { return http_status_; }
  Error& with_http_status(int status) & {
    http_status_ = status;
    return *this;
  }
  Error&& with_http_status(int status) && {
    http_status_ = status;
    return std::move(*this);
  }

  // "outer: inner: cause", for log fields and one-line messages.
  std::string render() const {
    std::string out;
    for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
      if (!out.empty()) out += ": ";
      out += *it;
    }
    return out;
  }

 private:
  std::vector<std::string> lines_;  // root cause first, outermost context last
  int errno_ = 0;
  int http_status_ = 0;
  Code code_ = Code::Other;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string cause, int os_errno = 0) {
  return std::unexpected(Error(std::move(cause), os_errno));
}

// The current errno as an error: "<what>: <strerror>".
std::unexpected<Error> fail_errno(std::string_view what, int os_errno);

// Adds a context line to the error of a failed result; a success passes through.
template <class T>
Result<T> with_context(Result<T>&& r, std::string line) {
  if (!r) r.error().context(std::move(line));
  return std::move(r);
}

}  // namespace pellmora

// Unwraps an expected into `var`, or returns its error from the enclosing function.
#define PELLMORA_TRY(var, expr)                                           \
  auto var##_try_ = (expr);                                               \
  if (!var##_try_) return std::unexpected(std::move(var##_try_).error()); \
  auto var = std::move(*var##_try_)

// Returns the error of an expected<void, E> from the enclosing function.
#define PELLMORA_CHECK(expr)                                                          \
  do {                                                                                \
    auto pellmora_check_ = (expr);                                                    \
    if (!pellmora_check_) return std::unexpected(std::move(pellmora_check_).error()); \
  } while (0)
