// Declarations of the kit's types for headers that only pass them around,
// so that such headers need not include asio.
#pragma once

#include <cstddef>

namespace pellmora::async {

class CancellationToken;
class AsyncMutex;
class Semaphore;

namespace watch {
template <class T>
class Sender;
template <class T>
class Receiver;
}  // namespace watch

namespace broadcast {
template <class T>
class Sender;
template <class T>
class Receiver;
}  // namespace broadcast

namespace queue {
template <class T>
class Sender;
template <class T>
class Receiver;
}  // namespace queue

namespace oneshot {
template <class T>
class Sender;
template <class T>
class Receiver;
}  // namespace oneshot

}  // namespace pellmora::async
