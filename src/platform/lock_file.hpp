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
//   0600 file locked first, swapped in atomically (RENAME_EXCHANGE), after
//   which the old descriptors of others point at a file nobody looks at;
// - a lock that is held is judged by its holder as the kernel names it
//   (/proc/locks, /proc/<pid>/status): a process of root's or of the agent's
//   own account, every one of its uids, is an agent and keeps the lock; any
//   other holder is not, and its file is replaced the same way, with a
//   warning naming it.
// An agent holds its lock exclusively: a shared hold of root's is someone
// asking whether an agent runs (held_by_agent), waited out, never taken for an
// agent. A read-only file system where no lock file exists lets no agent hold
// one, and the agent goes on without it, with a warning.
// The pid written into the lock only names the holder for people; failing
// to write it (a full or read-only disk) is a warning, never a refusal.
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
  // Otherwise the pid of the agent that holds it; none when it cannot be
  // told (/proc/locks unreadable, or the holder outside the agent's sight).
  std::optional<pid_t> holder = std::nullopt;
  // No lock file exists and none can be made (a read-only file system): no
  // agent can hold this lock, and the agent goes on without it.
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
// through no link: a lock held by a process that is no agent (another
// account's) holds nothing, and the next agent takes it. A holder beyond the
// agent's sight counts as an agent.
bool held_by_agent(const std::string& path);

// Who holds a flock on the file (dev, ino), as the kernel names the
// processes in /proc/locks: the pid of a holder and whether it is an agent
// (every uid of it root's or this account's).
struct Holder {
  enum class Kind {
    Agent,
    Other,    // a process of another account, named by `uid`
    Ended,    // the process that locked it has ended, and what it handed the
              // lock to holds it on: no agent does that
    Unknown,  // none named (free by now, or held from beyond the agent's sight:
              // another pid namespace, another machine on a network file system)
  };
  Kind kind = Kind::Unknown;
  pid_t pid = 0;
  uid_t uid = 0;
};
// An unreadable /proc/locks is an error.
pellmora::Result<Holder> holder_of(dev_t dev, ino_t ino);

}  // namespace pellmora_agent::platform::lock_file
