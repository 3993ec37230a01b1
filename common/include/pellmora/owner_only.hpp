// Files that hold secrets or the agent's own records (config.json,
// identity.json, buffer.db) must stay readable by the agent's account alone.
// A file found with a wider mode is replaced by a private copy rather than
// used as it is; a file another account owns is refused: that account chose
// its content.
//
// A wider file is never mended by chmod: a process of another account that
// opened it while it could still reach it keeps its descriptor, and goes on
// writing (or reading) the very file whose mode was narrowed. A fresh file
// with the same content, renamed over the name, leaves that descriptor on a
// file nobody looks at any more.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.hpp"
#include "unique_fd.hpp"

namespace pellmora::files {

// Whether a failure to make a file or folder says that no file can be made
// there by anybody: a read-only file system, a disk out of blocks, inodes or
// quota, an immutable folder. The agent goes around such a place with a
// warning (no lock file, no log file, the outbox in memory) rather than stop
// protecting for it.
inline bool no_new_files_there(int err) { return err == EROFS || err == ENOSPC || err == EDQUOT || err == EPERM; }

// Whether two stat results are one file (its device and inode).
inline bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The name of the private copy of `name` that process `pid` makes beside it
// ("config.json.new.4711"): renamed over `name` once written and flushed, so
// only a process killed in between leaves one behind.
std::string private_copy_name(std::string_view name, pid_t pid);

// Puts a fresh file of mode 0600 at `name` in the folder `folder` (a
// descriptor; O_PATH will do) holding what the open regular file `fd` holds,
// no more than its first `size` bytes (its size when it was judged): made
// beside it, written and flushed, renamed over the name, then the folder
// flushed. Answers the new file, open for reading and writing at its start.
// Fails, with the old file still at the name, where no new file can be made
// (a read-only or full disk).
pellmora::Result<pellmora::UniqueFd> replace_with_private_copy(int folder, const std::string& name, int fd, off_t size);

// What make_owner_only found and did.
struct Mended {
  std::string found;  // what was wrong: "mode 0644"
  // Why no private copy could take its place (a read-only or full disk): the
  // file is left as it is.
  std::optional<pellmora::Error> left = std::nullopt;
};

// Replaces an existing regular file of this process's user by a private copy
// when its mode lets anybody else in; a file another account owns fails
// (EPERM) and is left as it is. A symbolic link is never followed (it is left
// as it is); a missing file is nothing to do. None when nothing was wrong.
pellmora::Result<std::optional<Mended>> make_owner_only(const std::filesystem::path& path);

// make_owner_only with a WARN under `log_target` naming the file and what was
// wrong (never the content), also when no copy could take its place, which
// leaves the file in use as it is; a file another account owns is an ERROR
// and the error: the caller must not use it.
pellmora::Status keep_owner_only(const std::filesystem::path& path, std::string_view log_target);

// Who else may be making a private copy in a folder whose left-overs are removed.
enum class OtherMakers {
  // Nobody: no other agent uses the folder now (the data folder, whose lock
  // this agent holds).
  None,
  // Another agent may be in the middle of making one: only copies whose
  // process has ended are left-overs.
  Possible,
};

// Removes the private copies of the files `names` that processes killed while
// making them left in `folder` (a descriptor; O_PATH will do), shown in the
// log as `shown`: names "<name>.new.<pid>" exactly as private_copy_name makes
// them, regular files of this process's account, looked at without following
// a link. Where other makers are possible, only the copies whose pid runs no
// process now (or is this process, which makes none meanwhile). Each removal
// is an INFO under `log_target` naming the file, a removal that fails a WARN.
// Nothing else in the folder is touched: other names, other accounts' files,
// links, folders.
void remove_stale_copies(int folder, const std::filesystem::path& shown, std::span<const std::string> names,
                         OtherMakers others, std::string_view log_target);

}  // namespace pellmora::files
