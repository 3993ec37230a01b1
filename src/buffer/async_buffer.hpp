// The outbox seen from the agent's thread: each call runs on the blocking pool
// and comes back, so an SQLite write (an fsync under synchronous=FULL) never
// stalls the pipe or the local loop. The buffer stays alive until its call
// has ended on the pool, also when the caller stops waiting.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "buffer.hpp"
#include <pellmora/async/blocking.hpp>
#include <pellmora/async/pool.hpp>

namespace pellmora_agent::buffer {

class AsyncBuffer {
 public:
  explicit AsyncBuffer(std::shared_ptr<Buffer> buffer,
                       asio::any_io_executor pool = pellmora::async::blocking_pool().get_executor())
      : buffer_(std::move(buffer)), pool_(std::move(pool)) {}

  asio::awaitable<pellmora::Status> enqueue(BufferedItem item) {
    return pellmora::async::run_blocking(
        pool_, [b = buffer_, item = std::move(item)]() mutable { return b->enqueue(std::move(item)); });
  }
  asio::awaitable<pellmora::Result<std::vector<BufferedItem>>> peek_batch(std::size_t limit) {
    return pellmora::async::run_blocking(pool_, [b = buffer_, limit] { return b->peek_batch(limit); });
  }
  asio::awaitable<pellmora::Status> remove(std::vector<std::string> keys) {
    return pellmora::async::run_blocking(pool_, [b = buffer_, keys = std::move(keys)] { return b->remove(keys); });
  }
  asio::awaitable<pellmora::Result<std::vector<std::pair<std::string, std::uint32_t>>>> record_rejects(
      std::vector<std::string> keys) {
    return pellmora::async::run_blocking(pool_,
                                         [b = buffer_, keys = std::move(keys)] { return b->record_rejects(keys); });
  }
  asio::awaitable<pellmora::Result<std::uint64_t>> depth() {
    return pellmora::async::run_blocking(pool_, [b = buffer_] { return b->depth(); });
  }

  const std::shared_ptr<Buffer>& buffer() const { return buffer_; }

 private:
  std::shared_ptr<Buffer> buffer_;
  asio::any_io_executor pool_;
};

}  // namespace pellmora_agent::buffer
