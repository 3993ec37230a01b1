#include <pellmora_chrome/event_loop.hpp>

#include <FL/Fl.H>
#include <FL/Fl_Window.H>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "log_target.hpp"
#include <pellmora/log.hpp>
// Last: Xlib's macros (Bool, None, Status) would break the headers above.
#include <FL/x.H>

namespace pellmora_chrome::event_loop {

namespace {

// Taken by the first odd wait result, which is logged at debug level.
std::atomic<bool> said_it{false};

double fltk_wait(double seconds) { return Fl::wait(seconds); }

std::string_view x_lost_target = LOG_TARGET;

int on_x_connection_lost(Display*) {
  pellmora::log::info(x_lost_target, "the X connection was lost; ending");
  if (auto sink = pellmora::log::current_sink()) sink->flush();
  ::_exit(0);
}

}  // namespace

void settle_with(double seconds, double (*wait)(double)) {
  const double result = wait(seconds);
  if (result >= 0.0 && result <= 1.0) return;
  // The flag is taken even when debug logging is off, so the message can never
  // appear later in the life of the process.
  if (!said_it.exchange(true)) {
    pellmora::log::debug(LOG_TARGET,
                         "fltk's wait reported a value outside 0..=1; on Unix that is poll()'s count of ready "
                         "descriptors and not an error. Carrying on.");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void settle(double seconds) { settle_with(seconds, fltk_wait); }

std::expected<void, std::string> open_display(std::string_view log_target, std::string_view program) {
  // Set before the connection exists: FLTK's own start-up makes round trips,
  // and a logout in the middle of them would otherwise end the program through
  // Xlib's default handler (a message on stderr and status 1).
  x_lost_target = log_target;
  XSetIOErrorHandler(on_x_connection_lost);
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    const char* named = std::getenv("DISPLAY");
    if (named == nullptr || *named == '\0')
      return std::unexpected(std::string("cannot open the X display: DISPLAY is not set"));
    return std::unexpected("cannot open the X display \"" + std::string(named) + "\"");
  }
  // Kept for the life of the process, whether or not FLTK copies it; FLTK
  // gives the class its capital itself.
  static std::string window_class;
  window_class = program;
  Fl_Window::default_xclass(window_class.c_str());
  fl_open_display(display);
  Fl::visible_focus(1);
  return {};
}

std::function<void()> waker() {
  // Fl::awake writes to the pipe that the first Fl::lock creates.
  static const bool THREADS_READY = [] {
    Fl::lock();
    return true;
  }();
  (void)THREADS_READY;
  return [] { Fl::awake(); };
}

}  // namespace pellmora_chrome::event_loop
