// The settings window's two small dialogs: the enrolment dialog, where a user
// types the cloud address and the code from the portal, and the confirmation
// asked before a battery test is sent to a UPS.
//
// Neither talks to the session client. The window's loop opens them, steps
// them once per pass, turns what a step yields into requests and closes them.
// Each is a window of its own without a taskbar entry, kept with the main
// window by the window manager (transient for it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <pellmora_chrome/button.hpp>
#include <pellmora_chrome/font.hpp>
#include <pellmora_chrome/input.hpp>
#include <pellmora_chrome/window.hpp>
#include <pellmora_ipc/client.hpp>
#include <pellmora_ipc/payload.hpp>
#include "state.hpp"

class Fl_Box;
class Fl_Window;

namespace pellmora_settings::dialog {

using MaybeStatus = std::optional<pellmora_ipc::payload::ServiceStatus>;

// What a step yields. Stay: nothing to do. Close: hide and drop the dialog.
struct Stay {
  bool operator==(const Stay&) const = default;
};
struct Close {
  // An enrolment outcome that arrived after the dialog was closed: the
  // window shows it instead (none for a success without a note, which the
  // pages show by themselves).
  std::optional<std::string> outcome;
  bool operator==(const Close&) const = default;
};
// Enroll with this connection string. It carries the one-time code: it goes
// into the enroll request and nowhere else, never into a log.
struct Connect {
  std::string blob;
  bool operator==(const Connect&) const = default;
};
using EnrolStep = std::variant<Stay, Close, Connect>;
using ConfirmStep = std::variant<Stay, Close, pellmora_ipc::client::ClientRequest::SendCommand>;

inline constexpr int WIDTH = 456;
inline constexpr int COLUMN_X = 18;
inline constexpr int COLUMN_W = 420;

inline constexpr const char* ENROL_HEADLINE = "Enter the cloud address and the code from the portal:";
inline constexpr const char* ADDRESS_CAPTION = "Cloud address";
inline constexpr const char* CODE_CAPTION = "Code";
inline constexpr const char* OPERATOR_NOTE = "The operator who set up your cloud gives you both.";
inline constexpr const char* INVALID_CODE = "Invalid or incomplete connection code. Copy it again from the portal.";
inline constexpr const char* CONNECTING = "Connecting\u2026";
inline constexpr const char* COULD_NOT_CONNECT = "Could not connect.";
inline constexpr const char* CANCEL = "Cancel";
inline constexpr const char* CONNECT = "Connect";
inline constexpr const char* RUN_TEST = "Run the test";
inline constexpr const char* BATTERY_TEST_WARNING =
    "A battery test transfers the load onto the battery. If this UPS powers critical equipment \u2014 including this "
    "computer \u2014 a battery that fails during the test would shut it down.";

// The enrolment dialog's rules apart from its widgets: from what is typed, the
// buttons pressed and the console, what the dialog shows and what a step
// yields. The dialog keeps one and applies what it decides to its widgets.
struct EnrolFlow {
  // An enroll request was sent and its outcome has not arrived.
  bool waiting = false;
  // The console's enrolment-result sequence number when the request was sent.
  std::uint64_t sent_seq = 0;
  std::string prompt;
  std::string status;
  bool connect_enabled = false;
  bool cancel_enabled = true;

  struct Input {
    // The two text cells. A success with a message empties (and wipes) them.
    std::string& address;
    std::string& code;
    bool connect_pressed = false;
    bool cancel_pressed = false;
    // The close button, the window manager's close or Escape was used, or the
    // window is hidden some other way. It is never forgotten: a close while
    // "Cancel" is disabled takes effect once it is enabled again.
    bool close_used = false;
  };
  struct Decision {
    EnrolStep step;
    // Set when the cells were emptied: the fields must be emptied too.
    bool fields_emptied = false;
    // Set when the Connect press was consumed; a Cancel press was then not
    // looked at and stays for the next step.
    bool connect_consumed = false;
  };
  Decision advance(const Input& in, const state::Console& console);
};

// Overwrites a text's bytes before emptying it, so that a one-time code does
// not outlive its use in this process's memory.
void wipe(std::string& text);

// Where the enrolment dialog's parts go for the given fonts (content
// coordinates: y counts from the top of the content area, below the bar).
struct EnrolLayout {
  int content_height = 0;
  pellmora_chrome::Rect headline, address_caption, address, code_caption, code, note, prompt, status, cancel, connect;
};
EnrolLayout enrol_layout(const pellmora_chrome::font::Fonts& fonts);

struct ConfirmLayout {
  int content_height = 0;
  pellmora_chrome::Rect warning, cancel, run;
};
ConfirmLayout confirm_layout(const pellmora_chrome::font::Fonts& fonts);

class Enrol {
 public:
  // Builds and shows the dialog, transient for `parent` when one is given.
  static Enrol open(const pellmora_chrome::font::Fonts& fonts, const MaybeStatus& status, Fl_Window* parent);

  // Once per loop pass while the dialog is open.
  EnrolStep step(const state::Console& console);
  // Hides the window and wipes what was typed.
  // Shows the dialog again after its window was closed while an attempt
  // runs: the attempt's progress is in view, and the dialog is open as
  // before its close.
  void show_again(Fl_Window* parent);
  void close();

  Enrol(Enrol&&) noexcept;
  Enrol& operator=(Enrol&&) noexcept;
  ~Enrol();

  // The parts, for the window's tests.
  struct Parts;
  const Parts& parts() const { return *parts_; }
  Fl_Window& window() const;

 private:
  Enrol() = default;
  std::unique_ptr<Parts> parts_;
};

struct Enrol::Parts {
  pellmora_chrome::window::Chrome chrome;
  pellmora_chrome::input::Field address;
  pellmora_chrome::input::Field code;
  // Overwritten with the field's whole text on every change.
  std::shared_ptr<std::string> address_text;
  std::shared_ptr<std::string> code_text;
  Fl_Box* prompt = nullptr;
  Fl_Box* status = nullptr;
  pellmora_chrome::button::Button cancel;
  pellmora_chrome::button::Button connect;
  std::shared_ptr<bool> cancel_pressed;
  std::shared_ptr<bool> connect_pressed;
  EnrolFlow flow;
  bool focus_given = false;
  // The longest text each field has held: how much of the field's buffer
  // (and of FLTK's copy of deleted text) a wipe overwrites.
  std::shared_ptr<std::size_t> address_longest;
  std::shared_ptr<std::size_t> code_longest;

  explicit Parts(pellmora_chrome::window::Chrome c) : chrome(std::move(c)) {}
  ~Parts();
  void wipe_typed();
};

class Confirm {
 public:
  // Builds and shows the dialog, transient for `parent` when one is given. It
  // does not name the UPS or the test; it keeps them for the request.
  static Confirm open(const pellmora_chrome::font::Fonts& fonts, const MaybeStatus& status, std::string device_uid,
                      std::uint8_t code, Fl_Window* parent);

  // Once per loop pass while the dialog is open.
  ConfirmStep step();
  // Hides the window.
  void close();

  const std::string& device_uid() const { return device_uid_; }
  std::uint8_t code() const { return code_; }

  Confirm(Confirm&&) noexcept;
  Confirm& operator=(Confirm&&) noexcept;
  ~Confirm();

  // The parts, for the window's tests.
  struct Parts {
    pellmora_chrome::window::Chrome chrome;
    pellmora_chrome::button::Button cancel;
    pellmora_chrome::button::Button run;
    std::shared_ptr<bool> cancel_pressed;
    std::shared_ptr<bool> run_pressed;
    bool focus_given = false;
  };
  const Parts& parts() const { return *parts_; }
  Fl_Window& window() const;

 private:
  Confirm() = default;
  std::unique_ptr<Parts> parts_;
  std::string device_uid_;
  std::uint8_t code_ = 0;
};

}  // namespace pellmora_settings::dialog
