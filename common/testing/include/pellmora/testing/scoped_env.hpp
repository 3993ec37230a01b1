// One environment variable set or cleared for one scope.
#pragma once

#include <optional>
#include <string>

namespace pellmora::testing {

// Sets `name` to `value` (clears it when `value` is null) and puts back what
// was there before at the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace pellmora::testing
