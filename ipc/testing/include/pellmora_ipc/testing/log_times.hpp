// Timings read back from a desktop program's log file, for the tests that
// run the built programs.
#pragma once

#include <optional>
#include <string>

namespace pellmora_ipc::testing {

// Seconds between the first lines holding `a` and `b` in the log (UTC time
// first on each line); nothing when either is missing or has no time.
std::optional<double> seconds_between(const std::string& log, const std::string& a, const std::string& b);

}  // namespace pellmora_ipc::testing
