// Reading the pipe's lines from any asynchronous byte stream.
//
// A line ends at a line feed, which is removed together with a carriage
// return before it; at the end of the stream, text after the last line feed
// counts as a last line. Lines must be UTF-8 and are bounded: a peer cannot
// make a reader grow without limit.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <pellmora/unicode.hpp>

namespace pellmora_ipc {

// The failures of the line reader and writer that are not the system's.
enum class LineErrc {
  invalid_utf8 = 1,  // "stream did not contain valid UTF-8"
  line_too_long,     // "line longer than the limit"
  write_zero,        // "failed to write whole buffer"
  invalid_data,      // "invalid data" (a message that could not be encoded)
};
const std::error_category& line_category();
inline std::error_code make_error_code(LineErrc e) { return {static_cast<int>(e), line_category()}; }

// What one read gives: a line, the end of the stream (nullopt), or a failure.
using LineResult = std::expected<std::optional<std::string>, std::error_code>;

template <class Stream>
class LineReader {
 public:
  static constexpr std::size_t BUFFER_SIZE = 8192;

  // `max_line` counts the bytes before the line feed.
  LineReader(Stream& stream, std::size_t max_line) : stream_(stream), max_line_(max_line) {}

  // The next line. After the end of the stream or a failure, every call gives
  // the same answer again.
  asio::awaitable<LineResult> next() {
    for (;;) {
      if (auto line = try_next()) co_return std::move(*line);
      co_await fill();
    }
  }

  // The next line if one can be had without reading: a complete line in the
  // buffer, the last line or end of the stream, or the failure.
  std::optional<LineResult> try_next() {
    if (auto line = take_line()) return line;
    if (failed_) return LineResult(std::unexpected(failure_));
    if (eof_) {
      if (start_ == pending_.size()) return LineResult(std::optional<std::string>{});
      std::string last = pending_.substr(start_);
      pending_.clear();
      start_ = 0;
      scanned_ = 0;
      return checked(std::move(last));
    }
    return std::nullopt;
  }

  // Waits until try_next() has something to give. It only ever adds to the
  // buffer, so a wait that loses a race against other work loses no line.
  asio::awaitable<void> wait_ready() {
    while (!ready()) co_await fill();
  }

  // Bytes already read but not yet handed out as a line.
  std::size_t buffered() const { return pending_.size() - scanned_; }

 private:
  bool ready() const {
    return failed_ || eof_ || pending_.find('\n', scanned_) != std::string::npos ||
           pending_.size() - start_ > max_line_;
  }

  // A complete line from what is buffered, if there is one. Lines are taken
  // from the front by moving `start_`; the buffer is compacted once per read,
  // not once per line, so a burst of short lines costs no copying of the rest.
  std::optional<LineResult> take_line() {
    const auto nl = pending_.find('\n', scanned_);
    if (nl == std::string::npos) {
      scanned_ = pending_.size();
      if (pending_.size() - start_ > max_line_) return fail(LineErrc::line_too_long);
      return std::nullopt;
    }
    if (nl - start_ > max_line_) return fail(LineErrc::line_too_long);
    std::size_t end = nl;
    if (end > start_ && pending_[end - 1] == '\r') --end;
    std::string line(pending_, start_, end - start_);
    start_ = nl + 1;
    scanned_ = start_;
    if (start_ == pending_.size()) {
      pending_.clear();
      start_ = 0;
      scanned_ = 0;
    }
    return checked(std::move(line));
  }

  LineResult checked(std::string line) {
    if (!pellmora::unicode::is_valid_utf8(line)) return *fail(LineErrc::invalid_utf8);
    return std::optional<std::string>{std::move(line)};
  }

  std::optional<LineResult> fail(LineErrc e) {
    failed_ = true;
    failure_ = make_error_code(e);
    return LineResult(std::unexpected(failure_));
  }

  void compact() {
    if (start_ == 0) return;
    pending_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
  }

  asio::awaitable<void> fill() {
    compact();
    std::error_code ec;
    const std::size_t n =
        co_await stream_.async_read_some(asio::buffer(chunk_), asio::redirect_error(asio::use_awaitable, ec));
    pending_.append(chunk_.data(), n);
    // A read abandoned because the caller lost a race leaves the reader as it
    // was: the next call reads on.
    if (ec == asio::error::operation_aborted) throw std::system_error(ec);
    if (ec == asio::error::eof) {
      eof_ = true;
    } else if (ec) {
      failed_ = true;
      failure_ = ec;
    }
  }

  Stream& stream_;
  std::size_t max_line_;
  std::string pending_;
  std::size_t start_ = 0;    // where the next line begins in pending_
  std::size_t scanned_ = 0;  // bytes of pending_ known to hold no line feed
  bool eof_ = false;
  bool failed_ = false;
  std::error_code failure_;
  // Held by the reader rather than by each read, so a read allocates nothing.
  std::array<char, BUFFER_SIZE> chunk_{};
};

// The display text of a read or write failure: our own failures by their
// sentence, the system's as "<strerror> (os error N)".
std::string io_error_text(const std::error_code& ec);

}  // namespace pellmora_ipc

template <>
struct std::is_error_code_enum<pellmora_ipc::LineErrc> : std::true_type {};
