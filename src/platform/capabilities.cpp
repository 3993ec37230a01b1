#include "capabilities.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace pellmora_agent::platform::capabilities {

std::string unit_list() {
  std::string list;
  for (const Capability& cap : KEPT) {
    if (!list.empty()) list += ' ';
    list += cap.name;
  }
  return list;
}

pellmora::Status cut() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> sets{};
  if (::syscall(SYS_capget, &header, sets.data()) != 0) {
    return pellmora::fail_errno("reading the process's capabilities", errno);
  }
  std::array<std::uint32_t, _LINUX_CAPABILITY_U32S_3> kept{};
  for (const Capability& cap : KEPT) kept[CAP_TO_INDEX(cap.number)] |= CAP_TO_MASK(cap.number);
  bool beyond = false;
  for (std::size_t i = 0; i < sets.size(); ++i) {
    beyond = beyond || ((sets[i].permitted | sets[i].effective | sets[i].inheritable) & ~kept[i]) != 0;
    sets[i].permitted &= kept[i];
    sets[i].effective &= kept[i];
    sets[i].inheritable &= kept[i];
  }
  if (!beyond) return {};
  header = {_LINUX_CAPABILITY_VERSION_3, 0};
  if (::syscall(SYS_capset, &header, sets.data()) != 0) {
    return pellmora::fail_errno("giving up the capabilities beyond " + unit_list(), errno);
  }
  return {};
}

}  // namespace pellmora_agent::platform::capabilities
