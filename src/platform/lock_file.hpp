// The agent's locks (one agent per data folder, one per socket path): an
// exclusive flock on a file in a folder no other account can write, held for
// as long as the agent uses what it guards.
//
// flock needs no more than a descriptor opened for reading, so a lock file
// that another account could ever read is one it could hold, and with it keep
// every agent from starting. No other account holds one of these locks:
// - a new lock file is made 0600 (O_EXCL), and is locked as the inode the path
//   names, never through a link;
// - a lock file whose mode lets others read it (an administrator's
//   `chmod -R a+rX`) may already be open in another account's process, so
//   changing its mode is not enough: it is replaced, while held, by a fresh
//   0600 file locked first, swapped in atomically (RENAME_EXCHANGE; a plain
//   rename over it where the file system has no exchange), after which the
//   old descriptors of others point at a file nobody looks at;
// - a lock that is held is an agent's only when a process of this program,
//   every uid of it root's or the agent's own account, is seen holding it
//   exclusively through a descriptor of that very file (its /proc/<pid>/fd
//   and fdinfo): nothing another account can forge or skew, nor a client of
//   this program give by bearing the same name. Every process of this
//   program keeps no capability beyond the service's (capabilities.hpp), so
//   the sandboxed service may look at the descriptors of each, an agent of
//   root's started by hand included; a process it may not look at is no
//   agent (an agent of an older build started by hand with every capability
//   is the one left unseen). Neither the pid written in the file nor the
//   file's mode decides. The pid written is looked at first, then the few
//   processes of this program's name and of root's or this account; any
//   other holder is no agent, and its file is replaced the same way, with a
//   warning. /proc/locks is never read: it skips lines while others churn
//   their locks, names the locker rather than the holder, hides lockers in
//   other pid namespaces and costs the square of every lock on the machine.
// An agent holds its lock exclusively: a shared hold is someone asking
// whether an agent runs (held_by_agent), waited out, never taken for an
// agent. Where no lock file exists and none can be made (a read-only file
// system, a disk out of room or inodes), no agent can hold one either, and
// the agent goes on without it, with a warning.
// The pid written into the lock names the holder for people and is where
// another agent looks first; failing to write it (a full or read-only disk)
// is a warning, never a refusal.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include <pellmora/error.hpp>
#include <pellmora/unique_fd.hpp>

namespace pellmora_agent::platform::lock_file {

// What a lock guards, for the sentences that refuse a file at its name:
// "…, so the agent cannot lock {locks} with it; {withheld} until …" and
// "…, so that account could hold the lock and keep {keeps}; …".
struct Guarded {
  std::string locks = "its data folder";
  std::string keeps = "every agent from starting";
  std::string withheld = "the agent does not start";
};

// The outcome of an attempt: the lock held, or the agent that holds it.
struct Claim {
  pellmora::UniqueFd fd;  // valid: the lock is ours while this lives
  // Otherwise the pid of the agent that holds it.
  std::optional<pid_t> holder = std::nullopt;
  // No lock file exists and none can be made (a read-only file system, no
  // room on the disk): no agent can hold this lock, and the agent goes on
  // without it.
  bool without_lock = false;
  bool held() const { return fd.valid() || without_lock; }
};

// Takes the lock on the file `name` in the folder `folder` (a descriptor of
// a folder no other account can write), shown as `shown`: made when missing,
// replaced when others could have opened it or another account holds it. A
// file at the name that is not a regular file of the agent's own account is
// refused with one sentence naming the mend.
pellmora::Result<Claim> take(int folder, const std::string& name, const std::string& shown, const Guarded& guarded);

// Whether an agent holds the lock at `path` now, asked without waiting and
// through no link: a lock held by anything but an agent (another account's
// process, one beyond the agent's sight) holds nothing, and the next agent
// takes it.
bool held_by_agent(const std::string& path);

}  // namespace pellmora_agent::platform::lock_file
