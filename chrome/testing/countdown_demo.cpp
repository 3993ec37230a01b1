// Opens the countdown window from a scripted notice, the way the tray does,
// on the display in $DISPLAY. For screenshots and for trying the window by
// hand; it is not installed.
//
//   pellmora-countdown-demo [--cause low|cap] [--label TEXT] [--seconds N]
//                           [--no-defer] [--offline] [--brand NAME] [--accent #RRGGBB]
//                           [--dump] [--quit-after SECONDS]
//
// It prints the answer ("answer: postpone" or "answer: ignore") and ends when
// a button is released, when the countdown reaches zero, or after
// --quit-after seconds.
#include <FL/Fl.H>
#include <FL/Fl_Double_Window.H>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <pellmora_chrome/countdown.hpp>
#include <pellmora_chrome/event_loop.hpp>
#include <pellmora_chrome/testing/widget_tree.hpp>

// From FL/x.H, which would bring Xlib's macros along.
void fl_open_display();

namespace {

using namespace pellmora_chrome;
using pellmora_ipc::shutdown::ShutdownCause;

struct Script {
  ShutdownCause cause = ShutdownCause::LowBattery;
  std::string label = "Back-UPS ES 700";
  std::int64_t seconds = 60;
  bool can_defer = true;
  bool offline = false;
  std::optional<std::string> brand;
  std::optional<std::string> accent;
  bool dump = false;
  double quit_after = -1;
};

int usage() {
  std::fputs(
      "usage: pellmora-countdown-demo [--cause low|cap] [--label TEXT] [--seconds N] [--no-defer] [--offline]\n"
      "                               [--brand NAME] [--accent #RRGGBB] [--dump] [--quit-after SECONDS]\n",
      stderr);
  return 2;
}

std::optional<Script> parse(int argc, char** argv) {
  Script s;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--cause" && has_value) {
      const std::string v = argv[++i];
      if (v != "low" && v != "cap") return std::nullopt;
      s.cause = v == "low" ? ShutdownCause::LowBattery : ShutdownCause::TimeCap;
    } else if (a == "--label" && has_value) {
      s.label = argv[++i];
    } else if (a == "--seconds" && has_value) {
      s.seconds = std::strtoll(argv[++i], nullptr, 10);
    } else if (a == "--no-defer") {
      s.can_defer = false;
    } else if (a == "--offline") {
      s.offline = true;
    } else if (a == "--brand" && has_value) {
      s.brand = argv[++i];
    } else if (a == "--accent" && has_value) {
      s.accent = argv[++i];
    } else if (a == "--dump") {
      s.dump = true;
    } else if (a == "--quit-after" && has_value) {
      s.quit_after = std::strtod(argv[++i], nullptr);
    } else {
      return std::nullopt;
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const auto script = parse(argc, argv);
  if (!script) return usage();
  fl_open_display();  // FLTK reports a display it cannot open and ends the program
  const font::Fonts fonts = font::resolve();

  pellmora_ipc::shutdown::ShutdownNotice notice;
  notice.episode = 1;
  notice.cause = script->cause;
  notice.device_uid = "usb:serial:DEMO";
  notice.deadline_ts = countdown::unix_now() + script->seconds;
  notice.can_defer = script->can_defer;
  std::optional<pellmora_ipc::payload::ServiceStatus> brand;
  if (script->brand || script->accent) {
    brand.emplace();
    brand->branding.raw_product_name = script->brand;
    brand->branding.accent_color = script->accent;
  }

  auto window = countdown::Countdown{notice, script->label, brand, fonts}.open();
  if (script->dump) {
    std::fputs(testing::dump(*window.chrome.window).c_str(), stdout);
    std::fflush(stdout);
  }
  const auto started = std::chrono::steady_clock::now();
  int code = 0;
  for (;;) {
    window.set_connected(!script->offline);
    window.tick(countdown::unix_now());
    if (*window.answer) {
      std::puts(**window.answer == countdown::Answer::Postpone ? "answer: postpone" : "answer: ignore");
      break;
    }
    if (pellmora_ipc::shutdown::countdown_seconds(notice.deadline_ts, countdown::unix_now()) == 0) {
      std::puts("countdown ended");
      break;
    }
    const std::chrono::duration<double> ran = std::chrono::steady_clock::now() - started;
    if (script->quit_after >= 0 && ran.count() >= script->quit_after) break;
    if (!window.chrome.window->shown()) {
      code = 1;  // something hid the window the user cannot close
      std::puts("window hidden");
      break;
    }
    event_loop::settle(0.25);
  }
  window.close();
  return code;
}
