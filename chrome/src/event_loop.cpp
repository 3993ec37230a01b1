#include "pellmora_chrome/event_loop.hpp"

#include <FL/Fl.H>

#include <chrono>
#include <thread>

#include "pellmora/log.hpp"

namespace pellmora_chrome::event_loop {

std::atomic<bool> SAID_IT{false};

namespace {

constexpr std::string_view TARGET = "pellmora_chrome::event_loop";

double fltk_wait(double seconds) { return Fl::wait(seconds); }

}  // namespace

void settle_with(double seconds, double (*wait)(double)) {
  const double result = wait(seconds);
  if (result >= 0.0 && result <= 1.0) return;
  // The flag is taken even when debug logging is off, so the message can never
  // appear later in the life of the process.
  if (!SAID_IT.exchange(true)) {
    pellmora::log::debug(TARGET,
                         "fltk's wait reported a value outside 0..=1; on Unix that is poll()'s count of ready "
                         "descriptors and not an error. Carrying on.");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void settle(double seconds) { settle_with(seconds, fltk_wait); }

}  // namespace pellmora_chrome::event_loop
