#include "shutdown/decide.hpp"

#include <algorithm>

namespace pellmora_agent::shutdown::decide {

bool ShutdownSettings::armed() const {
  if (!enabled || !mains_device_id) return false;
  return std::any_of(mains_device_id->begin(), mains_device_id->end(),
                     [](unsigned char c) { return c != ' ' && !(c >= '\t' && c <= '\r'); });
}

}  // namespace pellmora_agent::shutdown::decide
