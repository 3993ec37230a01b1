// The outcomes that the channels of the kit share.
#pragma once

#include <cstdint>
#include <utility>

namespace pellmora::async {

// The other side of a channel is gone (and, for a receiver, everything sent
// has been read).
struct Closed {
  friend bool operator==(Closed, Closed) { return true; }
};

// A send that nobody can receive; the value comes back to the caller.
template <class T>
struct SendError {
  T value;
};

// Why a non-waiting receive came back without a value.
enum class TryRecvError : std::uint8_t {
  empty,   // nothing yet, the sender is still there
  closed,  // nothing, and nothing can come any more
};

}  // namespace pellmora::async
