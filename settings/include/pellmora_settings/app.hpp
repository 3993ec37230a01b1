// The pellmora-settings program: one instance per user session, the session
// client on a runtime thread of its own, and the GUI loop on the main thread
// that feeds the client's events into the console, brings the window and its
// dialogs in line, and sends the requests they produced.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <pellmora_chrome/font.hpp>
#include <pellmora_ipc/client.hpp>
#include <pellmora_ipc/desktop.hpp>
#include "dialog.hpp"
#include "state.hpp"
#include "window.hpp"

namespace pellmora_settings::app {

inline constexpr std::string_view PROGRAM = "pellmora-settings";
inline constexpr std::string_view LOCK_NAME = "pellmora-settings-single-instance";
inline constexpr std::string_view ALREADY_OPEN = "The configuration window is already open on this machine.";
inline constexpr double LOOP_WAIT_S = 0.5;

// Whole seconds since the Unix epoch; 0 for a clock set before it.
std::uint64_t now();

// One configuration window per user session (the lock LOCK_NAME).
using SingleInstance = pellmora_ipc::desktop::SingleInstance;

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
  // The open dialogs, for tests.
  dialog::Enrol* enrol() { return enrol_ ? &*enrol_ : nullptr; }
  dialog::Confirm* confirm() { return confirm_ ? &*confirm_ : nullptr; }

 private:
  explicit Ui(window::Shell shell);
  void enrolment(const state::Console& console, window::Requests& out);
  void confirmation(const state::Console& console, window::Requests& out);

  window::Shell shell_;
  std::optional<dialog::Enrol> enrol_;
  std::optional<dialog::Confirm> confirm_;
};

// The session client on its runtime thread, waking this program's GUI loop
// after each event it hands over.
class Session : public pellmora_ipc::desktop::Session {
 public:
  // The agent's socket with its owner check; tests name their own opener.
  explicit Session(pellmora_ipc::client::Opener opener = {});
};

// One pass of the loop: apply what arrived, update the window, send what it asked for.
void pass(Ui& ui, state::Console& console, Session& session);

// The whole program after the single-instance decision.
std::expected<void, std::string> run(const SingleInstance& instance);

}  // namespace pellmora_settings::app

namespace pellmora_settings {
// `--version` (or `-V`) prints "pellmora-settings <version>" and ends with 0
// before the display, the lock or the log is touched, as the agent does; any
// other argument is ignored.
int main(int argc, char** argv);
}  // namespace pellmora_settings
