// The capabilities of root a pellmora-agent process keeps: the four the
// service's unit grants (its CapabilityBoundingSet=), which are all the agent
// itself ever needs: giving its sockets to the administrators' group, reading
// and writing files whatever their modes, and becoming a user to start a
// program in that user's session.
//
// Every process of this program, the agent and each of its commands alike,
// cuts its permitted, effective and inheritable sets to these before it does
// anything else. The kernel lets a process read another's descriptors
// (/proc/<pid>/fd) only when the other's permitted set is within its own, and
// a process of root's started by hand (sudo) holds every capability: cut, it
// is one the sandboxed service may look at, so the service sees for itself
// which agent holds a lock. The bounding set is left as it is, so a program
// the agent runs as root (systemctl, systemd-run, dpkg and the scripts of a
// package) gets at exec all that root gets. The ambient set shrinks with the
// permitted and inheritable ones.
#pragma once

#include <linux/capability.h>

#include <array>
#include <string>
#include <string_view>

#include <pellmora/error.hpp>

namespace pellmora_agent::platform::capabilities {

struct Capability {
  int number;
  std::string_view name;  // as systemd's units and capabilities(7) name it
};

inline constexpr std::array<Capability, 4> KEPT = {{
    {CAP_CHOWN, "CAP_CHOWN"},
    {CAP_DAC_OVERRIDE, "CAP_DAC_OVERRIDE"},
    {CAP_SETUID, "CAP_SETUID"},
    {CAP_SETGID, "CAP_SETGID"},
}};

// The names of KEPT, one space between two, as the unit's
// CapabilityBoundingSet= lists them.
std::string unit_list();

// Cuts the permitted, effective and inheritable sets of this process to
// within KEPT, and leaves it one that a process of its own account holding
// KEPT may look at: dumpable again where the capabilities its exec regained
// made it undumpable (never across a change of uid or gid, as a set-id
// program makes). A process that holds no other capability (an ordinary
// user's) is left as it is. Dropping needs no privilege: the kernel refusing
// it (a seccomp filter) is the one failure.
pellmora::Status cut();

}  // namespace pellmora_agent::platform::capabilities
