// The process's pool for blocking work (SQLite, HTTPS, name lookups): a few
// threads made on first use, so a program that never blocks starts none.
#pragma once

#include <asio/thread_pool.hpp>

namespace pellmora::async {

// Never destroyed: work still running at exit must not find it gone.
asio::thread_pool& blocking_pool();

}  // namespace pellmora::async
