// The bounded wait the desktop programs' GUI loops are built on.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace pellmora_chrome::event_loop {

// Waits for FLTK events for at most `seconds`. A wait result outside 0..1 is
// not an error on Unix (it is poll()'s count of ready descriptors); it is
// logged once per process and followed by a 10 ms pause so that a loop of
// such waits cannot spin.
void settle(double seconds);

// The same, with the wait itself given: for tests of the odd-result path.
void settle_with(double seconds, double (*wait)(double));

// Opens the X display for FLTK, with keyboard focus on widgets. At logout the
// X server goes away and Xlib would call exit() from inside whatever FLTK call
// noticed it, running destructors while other threads still work; instead the
// process logs "the X connection was lost; ending" under `log_target` (a
// literal: it is kept) and ends at once with status 0. Every window made
// afterwards carries `program` as its WM_CLASS instance and the same with a
// capital first letter as its class ("pellmora-tray", "Pellmora-tray"), which
// is what taskbars, window rules and a .desktop StartupWMClass match.
std::expected<void, std::string> open_display(std::string_view log_target, std::string_view program);

// Call on the GUI thread before any other thread may wake it: sets up FLTK's
// thread support once (FLTK's lock, which the GUI thread holds and each wait
// lets go), and returns the call that ends the loop's bounded wait from any
// thread.
std::function<void()> waker();

}  // namespace pellmora_chrome::event_loop
