// What the desktop programs (tray and settings) share around the session
// client: one instance per user session, and the client on a runtime thread
// of its own whose events reach the GUI thread through a queue. The GUI
// toolkit stays out: the program hands in the call that wakes its loop.
#pragma once

#include <sys/types.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "client.hpp"
#include "logging.hpp"

namespace pellmora_ipc::desktop {

// The folders a lock may fall back to when the session names no runtime
// folder (tests name others).
struct LockPlaces {
  std::filesystem::path run_user = "/run/user";
  std::filesystem::path tmp = "/tmp";
};

// Where the single-instance lock of user `uid` lives: `xdg_runtime_dir` when
// it is an absolute path; without one (as after sudo, which drops it) the
// user's own runtime folder <run_user>/<uid> when it is a folder (not a link)
// that `uid` owns with mode 0700; else <tmp>/pellmora-<uid>, made 0700 for the
// user, or taken when it is already such a folder of the user's. Empty when
// none can be used (a folder of that name that someone else owns).
std::string lock_folder(const char* xdg_runtime_dir, uid_t uid, const LockPlaces& places = {});

// One instance per user: an exclusive flock on <lock_folder>/<name>.lock,
// held (close-on-exec) for the life of the process. Without a usable folder,
// or when the file cannot be opened, the program runs unguarded as the first
// instance.
class SingleInstance {
 public:
  enum class Outcome { First, Unguarded, Second };
  // In the folder lock_folder() gives for $XDG_RUNTIME_DIR and the effective uid.
  static SingleInstance acquire(std::string_view name);
  static SingleInstance acquire_in(const std::string& folder, std::string_view name);
  Outcome outcome() const { return outcome_; }
  // Only an instance that does not give way may move the log aside.
  logging::Rotation log_rotation() const {
    return outcome_ == Outcome::Second ? logging::Rotation::Forbidden : logging::Rotation::Allowed;
  }

 private:
  Outcome outcome_ = Outcome::Unguarded;
};

// `--version` or `-V` among the arguments (after the program's name): prints
// "<program> <version>" on standard output and gives the exit status, before
// the lock, the log and the display, so that a script or a package check can
// ask from wherever it runs. None when the version was not asked for.
std::optional<int> answer_version(std::string_view program, std::span<char* const> args);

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
  // The runtime thread with its loop, the client's cancellation and queues.
  struct Runtime;
  std::unique_ptr<Runtime> runtime_;
};

}  // namespace pellmora_ipc::desktop
