// A raw client of a Unix stream socket that speaks in lines, every wait
// bounded: for tests that send what no well-behaved client would (half lines,
// floods never read) and must not hang when the server misbehaves.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <pellmora/unique_fd.hpp>

namespace pellmora::testing {

class LineClient {
 public:
  // Connects at once; connected() says whether it worked.
  explicit LineClient(const std::filesystem::path& socket);

  bool connected() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  void close() { fd_.reset(); }

  // Writes all of `data`; false when the peer is gone or `limit` passes
  // without room to write.
  bool send(std::string_view data, std::chrono::milliseconds limit = std::chrono::seconds(5));
  // The next line without its line feed; nothing at the end of the stream or
  // when `limit` passes first.
  std::optional<std::string> line(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  UniqueFd fd_;
  std::string buffer_;
};

}  // namespace pellmora::testing
