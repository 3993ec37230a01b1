// The pellmora-settings program: one instance per user session, the session
// client on a runtime thread of its own, and the GUI loop on the main thread
// that feeds the client's events into the console, brings the window and its
// dialogs in line, and sends the requests they produced.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pellmora_chrome/font.hpp"
#include "pellmora_ipc/client.hpp"
#include "pellmora_settings/state.hpp"
#include "pellmora_settings/window.hpp"

namespace pellmora_settings::app {

inline constexpr std::string_view PROGRAM = "pellmora-settings";
inline constexpr std::string_view LOCK_NAME = "pellmora-settings-single-instance";
inline constexpr std::string_view ALREADY_OPEN = "The configuration window is already open on this machine.";
inline constexpr double LOOP_WAIT_S = 0.5;

// Whole seconds since the Unix epoch; 0 for a clock set before it.
std::uint64_t now();

// One configuration window per user session: an exclusive flock on
// $XDG_RUNTIME_DIR/<name>.lock, held (close-on-exec) for the life of the
// process. Without a runtime folder, or when the file cannot be opened, the
// program runs unguarded as the first instance.
class SingleInstance {
 public:
  enum class Outcome { First, Unguarded, Second };
  static SingleInstance acquire(std::string_view name);
  Outcome outcome() const { return outcome_; }

 private:
  Outcome outcome_ = Outcome::Unguarded;
};

// The main window and the two dialogs it opens.
class Ui {
 public:
  static Ui open(const state::Console& console, const pellmora_chrome::font::Fonts& fonts);

  Ui(Ui&&) noexcept;
  Ui& operator=(Ui&&) noexcept;
  ~Ui();

  // One update of the window and the dialogs: the pages' requests first, in
  // the order they were queued, then an enrolment, then a confirmed command.
  window::Requests sync(const state::Console& console, std::uint64_t now);
  bool closed() const { return shell_.closed(); }
  void close_dialogs();
  window::Shell& shell() { return shell_; }

 private:
  explicit Ui(window::Shell shell);
  void enrolment(const state::Console& console, window::Requests& out);
  void confirmation(const state::Console& console, window::Requests& out);

  window::Shell shell_;
};

// The session client and the forwarder on a runtime thread. Events reach the
// GUI thread in the order the client emitted them, with an awake call that
// ends the loop's bounded wait.
class Session {
 public:
  // The agent's socket with its owner check; tests name their own opener.
  explicit Session(pellmora_ipc::client::Opener opener = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Everything that arrived since the last call, oldest first; never blocks.
  std::deque<pellmora_ipc::client::ClientEvent> take_events();
  // Hands a request to the client; dropped silently once the client has ended.
  void send(pellmora_ipc::client::ClientRequest request);
  // Cancels the client, gives the runtime at most 2 s for its tasks, then
  // stops it and joins its thread. Nothing the tasks use is destroyed before.
  void stop();

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

// One pass of the loop: apply what arrived, update the window, send what it asked for.
void pass(Ui& ui, state::Console& console, Session& session);

// The whole program after the single-instance decision.
std::expected<void, std::string> run(const SingleInstance& instance);

}  // namespace pellmora_settings::app

namespace pellmora_settings {
int main();
}
