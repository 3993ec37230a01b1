// What the desktop programs (tray and settings) share around the session
// client: one instance per user session, and the client on a runtime thread
// of its own whose events reach the GUI thread through a queue. The GUI
// toolkit stays out: the program hands in the call that wakes its loop.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string_view>

#include "pellmora_ipc/client.hpp"
#include "pellmora_ipc/logging.hpp"

namespace pellmora_ipc::desktop {

// One instance per user session: an exclusive flock on
// $XDG_RUNTIME_DIR/<name>.lock, held (close-on-exec) for the life of the
// process. Without a runtime folder, or when the file cannot be opened, the
// program runs unguarded as the first instance.
class SingleInstance {
 public:
  enum class Outcome { First, Unguarded, Second };
  static SingleInstance acquire(std::string_view name);
  Outcome outcome() const { return outcome_; }
  // Only an instance that does not give way may move the log aside.
  logging::Rotation log_rotation() const {
    return outcome_ == Outcome::Second ? logging::Rotation::Forbidden : logging::Rotation::Allowed;
  }

 private:
  Outcome outcome_ = Outcome::Unguarded;
};

// The start of a desktop program, before anything else: SIGPIPE ignored (a
// write to a closed pipe or a gone X server is an error, not a death), the
// single-instance decision taken silently, then the log opened, rotated only
// by the instance that holds the lock, so a second one never moves the file
// the running one writes.
SingleInstance begin(std::string_view program, std::string_view lock_name);

// The session client and the forwarder on a runtime thread. Events reach the
// GUI thread in the order the client emitted them, with a call of `wake`
// (from the runtime thread) after each, which ends the loop's bounded wait.
class Session {
 public:
  using Wake = std::function<void()>;

  // The agent's socket with its owner check unless an opener is named
  // (tests). Throws std::system_error when the thread cannot start.
  explicit Session(Wake wake, client::Opener opener = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Everything that arrived since the last call, oldest first; never blocks.
  std::deque<client::ClientEvent> take_events();
  // Hands a request to the client; dropped silently once the client has ended.
  void send(client::ClientRequest request);
  // Cancels the client, gives the runtime at most STOP_LIMIT for its tasks,
  // then stops it and joins its thread. Nothing the tasks use is destroyed
  // before. Later calls do nothing.
  void stop();

  static constexpr std::chrono::seconds STOP_LIMIT{2};

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace pellmora_ipc::desktop
