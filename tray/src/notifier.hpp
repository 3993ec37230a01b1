// Desktop notifications (freedesktop, through libnotify) on a thread of their
// own: a notification daemon that hangs holds up only that thread, never the
// GUI loop, and the queue in front of it is bounded.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace pellmora_tray::notify {

class Notifier {
 public:
  static constexpr std::size_t CAPACITY = 8;
  static constexpr int TIMEOUT_MS = 15000;

  explicit Notifier(std::string app_name, std::size_t capacity = CAPACITY);
  // Stops as stop() does; a thread that will not end is left to the process
  // end (the program ends at once in that case, see app.cpp).
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Queues one notification; when the queue is full the oldest waiting one
  // is dropped with a warning.
  void post(std::string title, std::string text, bool critical);
  // Asks the thread to end and waits at most `limit`; true when it ended and
  // was joined.
  bool stop(std::chrono::milliseconds limit);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace pellmora_tray::notify
