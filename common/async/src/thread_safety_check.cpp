// Instantiates every template of the kit that keeps state under a lock, for
// the thread-safety analysis of the clang build: it checks a template only
// where one is instantiated, and the fuzz targets use few of them. Compiled
// (syntax only) by the pellmora_thread_safety target, never linked.
#include <pellmora/async/blocking.hpp>
#include <pellmora/async/broadcast.hpp>
#include <pellmora/async/oneshot.hpp>
#include <pellmora/async/queue.hpp>
#include <pellmora/async/watch.hpp>

#include <asio/any_io_executor.hpp>

namespace pellmora::async {

template struct detail::BlockingJob<int>;
template struct detail::BlockingJob<void>;
template asio::awaitable<int> run_blocking(asio::any_io_executor, int (*)());

template struct broadcast::detail_broadcast::State<int>;
template class broadcast::Sender<int>;
template class broadcast::Receiver<int>;
template std::pair<broadcast::Sender<int>, broadcast::Receiver<int>> broadcast::channel(std::size_t);

template struct oneshot::detail_oneshot::State<int>;
template class oneshot::Sender<int>;
template class oneshot::Receiver<int>;

template struct queue::detail_queue::State<int>;
template class queue::Sender<int>;
template class queue::Receiver<int>;

template struct watch::detail_watch::State<int>;
template class watch::Sender<int>;
template class watch::Receiver<int>;

}  // namespace pellmora::async
