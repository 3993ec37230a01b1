#include <pellmora/async/owner_thread.hpp>

#include <cstdio>
#include <cstdlib>

namespace pellmora::async {

void OwnerThread::fail() const {
  std::fprintf(stderr,
               "fatal: %s was used on a thread other than the one that owns it; it must only be reached from the "
               "agent's own thread\n",
               what_);
  std::abort();
}

}  // namespace pellmora::async
