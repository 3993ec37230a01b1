// Who is at the other end of a pipe connection, as the listener learned it
// from the operating system. Owned by the connection; never changes.
#pragma once

#include <string>

namespace pellmora_agent::ipc_server {

struct PeerIdentity {
  std::string who;          // "pid=<pid>", or "named-pipe client" when the system could not say
  bool privileged = false;  // root, or a member of the machine's admin group
  bool operator==(const PeerIdentity&) const = default;
};

}  // namespace pellmora_agent::ipc_server
