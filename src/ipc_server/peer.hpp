// Who is at the other end of a pipe connection, as the listener learned it
// from the operating system. Owned by the connection; never changes.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

namespace pellmora::log {
class Fold;
}

namespace pellmora_agent::ipc_server {

class CountdownAnswerers;

struct PeerIdentity {
  std::string who;                          // "pid=<pid>", or "named-pipe client" when the system could not say
  bool privileged = false;                  // root, or a member of the agent's administrators' group
  std::optional<uid_t> uid = std::nullopt;  // none when the system could not say
  std::optional<pid_t> pid = std::nullopt;
  // Which unprivileged users may answer a shutdown countdown (those at the
  // machine); asked at the moment of the answer. None: no unprivileged peer may.
  std::shared_ptr<const CountdownAnswerers> answerers = nullptr;
  // Where the server folds the lines that every new connection of one user
  // could repeat (an unreadable line), keyed by uid. None: not folded.
  std::shared_ptr<pellmora::log::Fold> per_user_lines = nullptr;
  bool operator==(const PeerIdentity&) const = default;
};

}  // namespace pellmora_agent::ipc_server
