// The bounded wait the desktop programs' GUI loops are built on.
#pragma once

#include <atomic>

namespace pellmora_chrome::event_loop {

// Set once the first odd wait result has been met (and logged at debug level).
extern std::atomic<bool> SAID_IT;

// Waits for FLTK events for at most `seconds`. A wait result outside 0..1 is
// not an error on Unix (it is poll()'s count of ready descriptors); it is
// logged once per process and followed by a 10 ms pause so that a loop of
// such waits cannot spin.
void settle(double seconds);

// The same, with the wait itself given: for tests of the odd-result path.
void settle_with(double seconds, double (*wait)(double));

}  // namespace pellmora_chrome::event_loop
