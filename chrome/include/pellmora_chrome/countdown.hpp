// The window the tray shows while the agent counts down to an automatic
// shutdown: why, how long is left, and the two answers. The user's answer goes
// into a cell the tray reads on each pass of its loop.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "button.hpp"
#include "font.hpp"
#include "window.hpp"
#include <pellmora_ipc/payload.hpp>
#include <pellmora_ipc/shutdown.hpp>

class Fl_Box;

namespace pellmora_chrome::countdown {

enum class Answer : std::uint8_t { Postpone, Ignore };

inline constexpr std::string_view TITLE = "Automatic shutdown";
inline constexpr std::string_view FIRST_NOTE =
    "\u201cIgnore\u201d applies to this power failure only. If the power comes back and fails again, the countdown "
    "starts over.";
inline constexpr std::string_view SECOND_NOTE =
    "If you ignore this and walk away, the computer will shut down abruptly when the battery runs out, and unsaved "
    "work will be lost.";
inline constexpr std::string_view OFFLINE_NOTE =
    "The UPS service is not answering, so these buttons cannot reach it. If the service is still running, so is its "
    "countdown, and this computer will be shut down when it ends. To answer, run \u201cpellmora-agent shutdown "
    "ignore\u201d (or \u201cdefer\u201d) from a terminal, or restart the UPS agent service.";
inline constexpr std::string_view POSTPONE = "Postpone";
inline constexpr std::string_view IGNORE = "Ignore";
inline constexpr int WIDTH = 456;
inline constexpr int COLUMN_X = 18;
inline constexpr int COLUMN_W = 420;

std::string countdown_text(std::uint32_t seconds);
std::string headline(pellmora_ipc::shutdown::ShutdownCause cause, std::string_view label);

class CountdownWindow;

// Why the user's answer did not take: `sentence` is the failure's own text.
struct AnswerFailure {
  std::string sentence;
  // The agent refused it; otherwise no answer came back, so it may never
  // have reached the agent.
  bool refused = true;
  // A refusal a second try cannot change, such as one for want of privilege.
  bool final = false;
  bool operator==(const AnswerFailure&) const = default;
};

struct Countdown {
  pellmora_ipc::shutdown::ShutdownNotice notice;
  std::string device_label;
  std::optional<pellmora_ipc::payload::ServiceStatus> brand;
  font::Fonts fonts;

  // Builds the window, shows it and keeps it above other windows.
  CountdownWindow open() const;
};

class CountdownWindow {
 public:
  // Updates the countdown line to the seconds left at `now` (Unix seconds).
  void tick(std::int64_t now);
  void set_connected(bool connected);
  // The user's last answer failed: the agent refused it, or no answer came
  // back. The window says which, in amber under the buttons; a refusal no
  // second try can change (`final`) disables both buttons. None takes it away.
  void set_answer_failure(std::optional<AnswerFailure> failure);
  void raise();
  void close();

  std::shared_ptr<std::optional<Answer>> answer;

  window::Chrome chrome;
  Fl_Box* line = nullptr;
  Fl_Box* offline_note = nullptr;
  button::Button postpone;
  button::Button ignore;
  int normal_height = 0;
  int offline_height = 0;

 private:
  friend struct Countdown;
  struct Applied {
    bool connected = false;
    bool postpone_enabled = false;
    bool ignore_enabled = false;
    std::string note;
    bool operator==(const Applied&) const = default;
  };
  void apply(Applied wanted);
  explicit CountdownWindow(window::Chrome c) : chrome(std::move(c)) {}

  std::int64_t deadline_ = 0;
  bool can_defer_ = false;
  std::optional<std::uint32_t> last_shown_;
  std::optional<Applied> applied_;
  std::optional<AnswerFailure> failure_;
};

// What the window says of a refused answer.
std::string refusal_note(std::string_view sentence);
// What it says of an answer that got no reply.
std::string unanswered_note(std::string_view sentence);

// The seconds of the system clock, 0 for a clock set before 1970.
std::int64_t unix_now();

}  // namespace pellmora_chrome::countdown
