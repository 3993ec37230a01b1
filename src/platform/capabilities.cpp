#include "capabilities.hpp"

#include <sys/prctl.h>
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
  if (beyond) {
    header = {_LINUX_CAPABILITY_VERSION_3, 0};
    if (::syscall(SYS_capset, &header, sets.data()) != 0) {
      return pellmora::fail_errno("giving up the capabilities beyond " + unit_list(), errno);
    }
  }
  // A program started by a process of root's that had given up capabilities
  // gets them back at exec, and the kernel then marks the process undumpable:
  // only a holder of CAP_SYS_PTRACE could look at its descriptors. With its
  // capabilities within KEPT and one uid and one gid throughout (no set-id
  // program), it has nothing to hide from a process of its own account that
  // holds them all, and it is made one such a process may look at again.
  uid_t ruid = 0, euid = 0, suid = 0;
  gid_t rgid = 0, egid = 0, sgid = 0;
  if (::prctl(PR_GET_DUMPABLE) != 1 && ::getresuid(&ruid, &euid, &suid) == 0 && ::getresgid(&rgid, &egid, &sgid) == 0 &&
      ruid == euid && euid == suid && rgid == egid && egid == sgid && ::prctl(PR_SET_DUMPABLE, 1) != 0) {
    return pellmora::fail_errno("letting the service look at this process", errno);
  }
  return {};
}

}  // namespace pellmora_agent::platform::capabilities
