// The enrolment dialog and the battery-test confirmation on a real X server
// with openbox: opened over a main window, stepped the way the settings
// window's loop steps them with a scripted console, driven with xdotool.
#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Input.H>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <pellmora_chrome/testing/x11_environment.hpp>
#include <pellmora_ipc/connect.hpp>
#include <pellmora_settings/dialog.hpp>

namespace pellmora_settings::dialog {
namespace {

namespace fs = std::filesystem;
namespace chrome = pellmora_chrome;
using namespace pellmora_chrome::testing;
using SendCommand = pellmora_ipc::client::ClientRequest::SendCommand;

const std::string CODE = "K7Q2ZP9M";
const std::string ADDRESS = "cloud.example.com";
// The prompt EnrolFlow builds for ADDRESS. Tests wait for it as the sign that both fields were
// taken.
const std::string PROMPT = "You will be connected to cloud.example.com. Continue?";

// An FLTK widget may have no label, and a null label reads as empty, so comparing with "" works.
std::string label_of(const Fl_Widget& w) { return w.label() != nullptr ? w.label() : ""; }

// --clearmodifiers makes xdotool send the keys with no modifier held, so a Shift or Control
// already down does not change what the dialog receives.
bool keys(const std::vector<std::string>& names) {
  std::vector<std::string> args{"key", "--clearmodifiers"};
  args.insert(args.end(), names.begin(), names.end());
  return xdotool(args);
}

// Keys are typed 20 ms apart, with each key stepped through FLTK's loop by the waits in the tests.
bool type(const std::string& text) { return xdotool({"type", "--delay", "20", text}); }

// xid_of gives the window id in hexadecimal, while xdotool getwindowfocus prints it in decimal, so
// the id is converted before the output is searched.
bool has_focus(const Fl_Window& window) {
  return run({"xdotool", "getwindowfocus"}).out.find(std::to_string(std::stoul(xid_of(window), nullptr, 16))) !=
         std::string::npos;
}

// Compares the window with settings/testdata/<name>.png, taking pictures
// until one matches; PELLMORA_UPDATE_SCREENSHOTS stores the picture instead
// (and copies it to doc/screenshots).
std::string matches_stored(const Fl_Window& window, const std::string& name) {
  const std::string xid = xid_of(window);
  if (!move_pointer(1, 1)) return "the pointer could not be moved off the window";  // nothing hovered
  // The temporary picture's name carries the process id, so runs in parallel do not overwrite each
  // other's files.
  const fs::path shot = fs::temp_directory_path() / ("pellmora-" + name + "-" + std::to_string(getpid()) + ".png");
  const fs::path stored = fs::path(PELLMORA_SOURCE_DIR) / "settings/testdata" / (name + ".png");
  // With the variable set, the stored picture is replaced instead of compared, and the call
  // reports a match.
  if (std::getenv("PELLMORA_UPDATE_SCREENSHOTS") != nullptr) {
    // The predicate never holds, so this waits out the whole second.
    wait_until([] { return false; }, std::chrono::seconds(1));  // let every redraw land first
    if (!screenshot(xid, shot.string())) return "no picture of " + xid;
    fs::create_directories(stored.parent_path());
    fs::copy_file(shot, stored, fs::copy_options::overwrite_existing);
    fs::copy_file(shot, fs::path(PELLMORA_SOURCE_DIR) / "doc/screenshots" / (name + ".png"),
                  fs::copy_options::overwrite_existing);
    fs::remove(shot);
    return {};
  }
  // Empty until differing_pixels returns a count. If it is still empty at the end, the message
  // reports that the sizes differ.
  std::optional<long> differ;
  const bool matched = wait_until([&] {
    // Pending FLTK drawing is pushed out before each picture, so the picture shows the current
    // state.
    Fl::flush();
    if (!screenshot(xid, shot.string())) return false;
    differ = differing_pixels(shot.string(), stored.string(), 3);
    return differ && *differ < 100;  // anti-aliased edges may move a few pixels
  });
  // On a match the temporary picture is removed. On failure it is kept and named in the message,
  // so it can be looked at.
  if (matched) {
    fs::remove(shot);
    return {};
  }
  return (differ ? std::to_string(*differ) + " pixels differ" : std::string("the sizes differ")) + " between " +
         shot.string() + " and " + stored.string();
}

// The main window the dialogs belong to.
struct Desk {
  // Opens the main window and waits until the X server reports it viewable. Dialogs opened after
  // it then have a mapped parent to be transient for.
  Desk()
      : main(chrome::window::Chrome::open(chrome::window::ChromeSpec{"UPS", std::nullopt, 760, true}, fonts(), 400)) {
    // Ends FLTK's current group, so widgets created later, such as a dialog's, are not added into
    // the main window.
    main.end();
    // The main window is listed in the taskbar, and the tests then check that each dialog is not.
    main.show_in_taskbar();
    EXPECT_TRUE(wait_viewable(window()));
  }
  Fl_Double_Window& window() { return *main.window; }
  chrome::window::Chrome main;
};

state::Console live_console() {
  state::Console c;
  c.link = state::Connected{true, "0.5.3"};
  return c;
}

// The count goes up and the new record carries it, so the dialog sees a result newer than its
// Connect.
void add_result(state::Console& c, bool success, std::optional<std::string> text) {
  c.enrol_count += 1;
  c.enrol_result = state::ResultRecord{std::move(text), c.enrol_count, success};
}

// An enrolment dialog over the desk, stepped like the window's loop steps it.
struct EnrolRig {
  // The first step runs at once. It is the one that puts the keyboard into the address field.
  EnrolRig() : dialog(Enrol::open(fonts(), std::nullopt, &desk.window())) {
    EXPECT_TRUE(wait_viewable(window()));
    step();
  }
  // close() also empties the fields and their texts, as the typing test checks after calling it
  // itself.
  ~EnrolRig() { dialog.close(); }

  Fl_Window& window() { return dialog.window(); }
  const Enrol::Parts& parts() { return dialog.parts(); }
  // Only steps other than Stay are kept, so yields lists, in order, what the window's loop would
  // have acted on.
  void step() {
    EnrolStep s = dialog.step(console);
    if (!std::holds_alternative<Stay>(s)) yields.push_back(std::move(s));
  }
  // Steps (and handles events) until the condition holds.
  bool until(const std::function<bool()>& done) {
    return wait_until([&] {
      step();
      return done();
    });
  }
  // A few passes more, for what must not happen.
  void passes(int n) {
    for (int i = 0; i < n; ++i) {
      // Fl::wait lets X events reach the widgets for up to 0.05 s before each step.
      Fl::wait(0.05);
      step();
    }
  }
  // Needs the address field to have focus first. It types the address, clicks into the code field,
  // types the code and steps until Connect is enabled, and it stops at the first part that fails.
  bool type_pair() {
    return type(ADDRESS) && click(window(), *parts().code.input) && type(CODE) &&
           until([&] { return parts().connect.state->enabled; });
  }
  bool press(const chrome::button::Button& b) { return click(window(), *b.widget); }
  std::string status() { return label_of(*parts().status); }
  // Tests compare this count to check that no second Connect was sent.
  std::size_t connects() {
    return std::count_if(yields.begin(), yields.end(),
                         [](const EnrolStep& s) { return std::holds_alternative<Connect>(s); });
  }

  // Member order matters: desk is built before dialog, whose open takes desk's window as its
  // parent, and dialog is destroyed first.
  Desk desk;
  state::Console console = live_console();
  Enrol dialog;
  std::vector<EnrolStep> yields;
};

TEST(EnrolDialogX11, OpensLaidOutOverTheMainWindowWithoutATaskbarEntry) {
  EnrolRig r;
  const EnrolLayout l = enrol_layout(fonts());
  const int bar = r.parts().chrome.bar_height;
  EXPECT_EQ(r.window().w(), WIDTH);
  EXPECT_EQ(r.window().h(), l.content_height + bar);
  struct Placed {
    const char* label;
    chrome::Rect rect;
  };
  for (const Placed& p : {Placed{ENROL_HEADLINE, l.headline}, Placed{ADDRESS_CAPTION, l.address_caption},
                          Placed{CODE_CAPTION, l.code_caption}, Placed{OPERATOR_NOTE, l.note}, Placed{CANCEL, l.cancel},
                          Placed{CONNECT, l.connect}}) {
    const Fl_Widget* w = find_labelled(r.window(), p.label);
    ASSERT_NE(w, nullptr) << p.label << "\n" << dump(r.window());
    // Widget y includes the title bar, so bar is subtracted before comparing with the layout,
    // which measures from the content's top.
    EXPECT_EQ((chrome::Rect{w->x(), w->y() - bar, w->w(), w->h()}), p.rect) << p.label;
  }
  EXPECT_EQ(r.parts().address.input->y(), bar + l.address.y + 3);
  EXPECT_EQ(r.parts().code.input->y(), bar + l.code.y + 3);
  EXPECT_EQ(r.parts().prompt->y(), bar + l.prompt.y);
  EXPECT_EQ(r.parts().status->h(), l.status.h);
  // The buttons share a line; the prompt has room for a host of 36 characters.
  EXPECT_EQ(l.connect.y, l.cancel.y);
  EXPECT_EQ(l.connect.x, l.cancel.x + l.cancel.w + 9);
  EXPECT_GT(l.prompt.h, 0);

  // Nothing typed: no prompt, no status, Connect off, Cancel on.
  EXPECT_EQ(label_of(*r.parts().prompt), "");
  EXPECT_EQ(r.status(), "");
  EXPECT_FALSE(r.parts().connect.state->enabled);
  EXPECT_TRUE(r.parts().cancel.state->enabled);

  // The skip-taskbar state is polled, since it is read from the window manager's view of the
  // window. WM_TRANSIENT_FOR must name the desk's window.
  const std::string xid = xid_of(r.window());
  EXPECT_TRUE(wait_until([&] {
    return property(xid, "_NET_WM_STATE").find("_NET_WM_STATE_SKIP_TASKBAR") != std::string::npos;
  })) << property(xid, "_NET_WM_STATE");
  EXPECT_NE(property(xid, "WM_TRANSIENT_FOR").find(xid_of(r.desk.window())), std::string::npos)
      << property(xid, "WM_TRANSIENT_FOR");
  EXPECT_NE(property(xid, "WM_NAME").find("\"UPS\""), std::string::npos);
  // The first step put the keyboard into the address field of the focused dialog.
  EXPECT_TRUE(wait_until([&] { return has_focus(r.window()); }));
  EXPECT_EQ(Fl::focus(), r.parts().address.input);
}

TEST(EnrolDialogX11, TypingDrivesThePromptAndConnectAndEscapeAndClosingWipeIt) {
  EnrolRig r;
  ASSERT_TRUE(wait_until([&] { return has_focus(r.window()); }));
  ASSERT_TRUE(type(ADDRESS));
  // The address alone gives INVALID_CODE as the prompt, as in the unit cases.
  EXPECT_TRUE(r.until([&] { return label_of(*r.parts().prompt) == INVALID_CODE; })) << label_of(*r.parts().prompt);
  EXPECT_FALSE(r.parts().connect.state->enabled);

  ASSERT_TRUE(click(r.window(), *r.parts().code.input));
  ASSERT_TRUE(type(CODE));
  EXPECT_TRUE(r.until([&] { return label_of(*r.parts().prompt) == PROMPT; })) << label_of(*r.parts().prompt);
  EXPECT_TRUE(r.parts().connect.state->enabled);
  // The picture is compared only once the prompt and Connect have settled.
  EXPECT_EQ(matches_stored(r.window(), "enrol_dialog"), "");

  // The agent goes away: the prompt stays, Connect does not.
  r.console.link = state::Down{pellmora_ipc::client::DisconnectClass::NotRunning, "not running"};
  // One step is enough: the prompt stays, since it follows only the typed text, and Connect goes
  // off.
  r.step();
  EXPECT_EQ(label_of(*r.parts().prompt), PROMPT);
  EXPECT_FALSE(r.parts().connect.state->enabled);

  // Escape in the field being typed in cancels; closing then leaves nothing
  // of the code behind in the dialog: not in the cells, not in the fields'
  // buffers.
  const char* code_buffer = r.parts().code.input->value();
  // The raw buffers are kept so they can be read after close, which must overwrite them where they
  // are.
  const char* address_buffer = r.parts().address.input->value();
  ASSERT_EQ(std::string(code_buffer), CODE);
  ASSERT_EQ(Fl::focus(), r.parts().code.input);
  // Escape goes to the code field, which has focus.
  ASSERT_TRUE(keys({"Escape"}));
  ASSERT_TRUE(r.until([&] { return !r.yields.empty(); }));
  EXPECT_TRUE(std::holds_alternative<Close>(r.yields.back()));
  r.dialog.close();
  EXPECT_FALSE(r.dialog.parts().chrome.is_open());
  EXPECT_EQ(r.parts().code.input->size(), 0);
  EXPECT_EQ(r.parts().address.input->size(), 0);
  EXPECT_TRUE(r.parts().code_text->empty());
  EXPECT_TRUE(r.parts().address_text->empty());
  // Filler and the end mark only.
  EXPECT_EQ(std::string_view(code_buffer, CODE.size()).find_first_not_of(std::string_view("x\0", 2)),
            std::string_view::npos)
      << std::string_view(code_buffer, CODE.size());
  // The address buffer only has to no longer hold the address, while the code buffer above must
  // hold nothing but 'x' filler and NUL.
  EXPECT_EQ(std::string_view(address_buffer, ADDRESS.size()).find(ADDRESS), std::string_view::npos);
}

TEST(EnrolDialogX11, ConnectWaitsThenAFailureThenASuccessWithAMessage) {
  EnrolRig r;
  ASSERT_TRUE(wait_until([&] { return has_focus(r.window()); }));
  ASSERT_TRUE(r.type_pair());
  ASSERT_TRUE(r.press(r.parts().connect));
  ASSERT_TRUE(r.until([&] { return r.connects() == 1; }));
  // The yield is decoded as in the unit test. Here the host is checked instead of the url.
  const auto decoded = pellmora_ipc::connect::decode(std::get<Connect>(r.yields.back()).blob);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->host, ADDRESS);
  EXPECT_EQ(decoded->code, CODE);

  EXPECT_TRUE(r.until([&] { return r.status() == CONNECTING; })) << r.status();
  EXPECT_FALSE(r.parts().connect.state->enabled);
  EXPECT_FALSE(r.parts().cancel.state->enabled);
  ASSERT_TRUE(r.press(r.parts().connect));  // disabled: nothing more is sent
  // Five passes of stepping show that the press on the disabled button yields nothing.
  r.passes(5);
  EXPECT_EQ(r.connects(), 1U);

  // A failure turns both buttons back on and leaves the typed code in place, so the same pair can
  // be sent again.
  add_result(r.console, false, "The code has expired.");
  EXPECT_TRUE(r.until([&] { return r.status() == "The code has expired."; })) << r.status();
  EXPECT_TRUE(r.parts().connect.state->enabled);
  EXPECT_TRUE(r.parts().cancel.state->enabled);
  EXPECT_EQ(std::string(r.parts().code.input->value()), CODE);

  ASSERT_TRUE(r.press(r.parts().connect));
  ASSERT_TRUE(r.until([&] { return r.connects() == 2; }));
  const std::string note = "Enrolled. The cloud will see this computer at its next heartbeat.";
  // A success with a message shows it, empties both fields and turns Connect off. The dialog stays
  // open, so yields still holds only the two Connects.
  add_result(r.console, true, note);
  EXPECT_TRUE(r.until([&] { return r.status() == note; })) << r.status();
  EXPECT_EQ(r.parts().address.input->size(), 0);
  EXPECT_EQ(r.parts().code.input->size(), 0);
  EXPECT_EQ(label_of(*r.parts().prompt), "");
  EXPECT_FALSE(r.parts().connect.state->enabled);
  EXPECT_EQ(r.yields.size(), 2U);

  // Escape cancels as the close button does.
  ASSERT_TRUE(keys({"Escape"}));
  // Escape after the outcome yields Close, and the chrome reports the dialog closed.
  EXPECT_TRUE(r.until([&] { return std::holds_alternative<Close>(r.yields.back()); }));
  EXPECT_FALSE(r.dialog.parts().chrome.is_open());
}

// Enter after typing the code connects, and the code stays where it was
// typed: neither a second Enter nor the focus moving on loses it.
TEST(EnrolDialogX11, EnterInTheCodeFieldPressesConnect) {
  EnrolRig r;
  ASSERT_TRUE(wait_until([&] { return has_focus(r.window()); }));
  ASSERT_TRUE(r.type_pair());
  ASSERT_EQ(Fl::focus(), r.parts().code.input);
  // Return in the code field acts as Connect, and the focus stays in the code field.
  ASSERT_TRUE(keys({"Return"}));
  ASSERT_TRUE(r.until([&] { return r.connects() == 1; }));
  EXPECT_EQ(Fl::focus(), r.parts().code.input);
  EXPECT_TRUE(r.until([&] { return r.status() == CONNECTING; })) << r.status();
  ASSERT_TRUE(keys({"Return"}));  // while waiting: nothing more, and no cancel
  r.passes(5);
  EXPECT_EQ(r.connects(), 1U);
  EXPECT_EQ(r.yields.size(), 1U);
  // The code text is still there after both Returns.
  EXPECT_EQ(std::string(r.parts().code.input->value()), CODE);
}

TEST(EnrolDialogX11, TheCloseButtonWhileWaitingActsWhenTheResultArrives) {
  EnrolRig r;
  ASSERT_TRUE(wait_until([&] { return has_focus(r.window()); }));
  ASSERT_TRUE(r.type_pair());
  ASSERT_TRUE(r.press(r.parts().connect));
  ASSERT_TRUE(r.until([&] { return r.status() == CONNECTING; }));

  // The close button's rect is worked out the way the chrome lays out its bar: from the regular
  // font's line height at TITLE_SIZE and WIDTH. It is then moved by the window's place on screen,
  // so the click lands in its centre.
  const chrome::Rect close =
      chrome::window::bar_layout(chrome::text::line_height(fonts().regular, chrome::window::TITLE_SIZE), WIDTH)
          .close_rect;
  const auto at = screen_rect(xid_of(r.window()));
  ASSERT_TRUE(at.has_value());
  ASSERT_TRUE(move_pointer(at->x + close.x + close.w / 2, at->y + close.y + close.h / 2));
  ASSERT_TRUE(xdotool({"click", "1"}));
  // The chrome marks itself closed at once, but while the wait lasts the dialog yields nothing.
  ASSERT_TRUE(r.until([&] { return *r.parts().chrome.closed; }));
  r.passes(5);
  EXPECT_EQ(r.yields.size(), 1U) << "closed while waiting";

  add_result(r.console, true, std::nullopt);  // success without a message
  // The result lets the held close act, so the second yield is a Close.
  EXPECT_TRUE(r.until([&] { return r.yields.size() == 2; }));
  EXPECT_TRUE(std::holds_alternative<Close>(r.yields.back()));
}

// A confirmation over the desk, stepped like the window's loop steps it.
struct ConfirmRig {
  // The device uid and 4 are what the Run test expects back unchanged in the SendCommand. The
  // window must show neither.
  ConfirmRig() : dialog(Confirm::open(fonts(), std::nullopt, "usb:serial:3B1234X56789", 4, &desk.window())) {
    EXPECT_TRUE(wait_viewable(window()));
    step();
  }
  ~ConfirmRig() { dialog.close(); }
  Fl_Window& window() { return dialog.window(); }
  // As in EnrolRig, only steps other than Stay are kept.
  void step() {
    ConfirmStep s = dialog.step();
    if (!std::holds_alternative<Stay>(s)) yields.push_back(std::move(s));
  }
  // Steps until the first step other than Stay.
  bool until_yield() {
    return wait_until([&] {
      step();
      return !yields.empty();
    });
  }

  Desk desk;
  Confirm dialog;
  std::vector<ConfirmStep> yields;
};

TEST(ConfirmDialogX11, OpensLaidOutOverTheMainWindowWithoutATaskbarEntry) {
  ConfirmRig r;
  const ConfirmLayout l = confirm_layout(fonts());
  const int bar = r.dialog.parts().chrome.bar_height;
  EXPECT_EQ(r.window().w(), WIDTH);
  EXPECT_EQ(r.window().h(), l.content_height + bar);
  for (const auto& [label, rect] :
       {std::pair{BATTERY_TEST_WARNING, l.warning}, std::pair{CANCEL, l.cancel}, std::pair{RUN_TEST, l.run}}) {
    const Fl_Widget* w = find_labelled(r.window(), label);
    ASSERT_NE(w, nullptr) << label << "\n" << dump(r.window());
    EXPECT_EQ((chrome::Rect{w->x(), w->y() - bar, w->w(), w->h()}), rect) << label;
  }
  EXPECT_EQ(l.run.y, l.cancel.y);
  // It names neither the UPS nor the test.
  EXPECT_EQ(dump(r.window()).find("3B1234X56789"), std::string::npos);

  const std::string xid = xid_of(r.window());
  EXPECT_TRUE(wait_until([&] {
    return property(xid, "_NET_WM_STATE").find("_NET_WM_STATE_SKIP_TASKBAR") != std::string::npos;
  })) << property(xid, "_NET_WM_STATE");
  EXPECT_NE(property(xid, "WM_TRANSIENT_FOR").find(xid_of(r.desk.window())), std::string::npos)
      << property(xid, "WM_TRANSIENT_FOR");
  // Focus starts on Cancel, so Enter or space right after opening presses Cancel, not Run, as the
  // next test checks.
  EXPECT_EQ(Fl::focus(), r.dialog.parts().cancel.widget);
  EXPECT_EQ(matches_stored(r.window(), "confirm_dialog"), "");
}

TEST(ConfirmDialogX11, EveryWayOutButRunTheTestSendsNothing) {
  struct Case {
    const char* name;
    std::function<bool(ConfirmRig&)> act;
  };
  const Case cases[] = {
      {"Enter right after opening", [](ConfirmRig&) { return keys({"Return"}); }},
      {"the space bar right after opening", [](ConfirmRig&) { return keys({"space"}); }},
      {"Escape", [](ConfirmRig&) { return keys({"Escape"}); }},
      {"the window manager's close",
       [](ConfirmRig& r) { return run({"wmctrl", "-i", "-c", xid_of(r.window())}).exit_code == 0; }},
      {"Cancel", [](ConfirmRig& r) { return click(r.window(), *r.dialog.parts().cancel.widget); }},
  };
  for (const Case& c : cases) {
    // Each case opens its own rig, so no yield carries over from one case to the next.
    ConfirmRig r;
    ASSERT_TRUE(wait_until([&] { return has_focus(r.window()); })) << c.name;
    ASSERT_TRUE(c.act(r)) << c.name;
    ASSERT_TRUE(r.until_yield()) << c.name;
    EXPECT_TRUE(std::holds_alternative<Close>(r.yields.front())) << c.name;
  }
}

TEST(ConfirmDialogX11, RunTheTestSendsExactlyOneRequestForTheKeptPair) {
  ConfirmRig r;
  ASSERT_TRUE(click(r.window(), *r.dialog.parts().run.widget));
  ASSERT_TRUE(r.until_yield());
  // More passes after the first yield check that the click does not turn into a second request.
  for (int i = 0; i < 5; ++i) {
    Fl::wait(0.05);
    r.step();
  }
  ASSERT_EQ(r.yields.size(), 1U);
  const auto* send = std::get_if<SendCommand>(&r.yields.front());
  ASSERT_NE(send, nullptr);
  // The request carries the pair given to open, unchanged.
  EXPECT_EQ(send->device_uid, "usb:serial:3B1234X56789");
  EXPECT_EQ(send->code, 4);
}

}  // namespace
}  // namespace pellmora_settings::dialog
