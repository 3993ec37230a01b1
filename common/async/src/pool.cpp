#include "pellmora/async/pool.hpp"

namespace pellmora::async {

asio::thread_pool& blocking_pool() {
  // Four threads: the outbox, one cloud call and a lookup never wait on each other.
  static auto* pool = new asio::thread_pool(4);
  return *pool;
}

}  // namespace pellmora::async
