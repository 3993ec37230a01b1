// Files that only the agent's own account may read (config.json holds SNMP
// communities, identity.json the cloud credentials), written so that a crash
// at any moment leaves either the old file or the new one, never a torn one.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <pellmora/error.hpp>
#include <pellmora/unique_fd.hpp>

namespace pellmora_agent::config::files {

// More than any file the agent writes for itself ever holds.
inline constexpr std::size_t MAX_TEXT_FILE_BYTES = 1024 * 1024;

// What open_trusted does with a file of the agent's own that group or others
// may write, in a folder none of them can pass through.
enum class Wider {
  // Read as it is and left so: a reader changes no modes (a client command,
  // a read while the agent runs, after its start checks mended the file).
  Read,
  // Replaced by a fresh 0600 copy of what it holds, with a warning naming it,
  // and the copy answered: the start of an agent, before anything reads it.
  Replace,
};

// A file the agent reads by a configured path, opened once: never through a
// symbolic link and never waiting (a FIFO or a device in its place opens at
// once), then judged as opened. It must be a regular file with one name (no
// other name through which another account could change it), owned by root or
// the agent's own account, and writable by no other account, unless no other
// account could have reached it: in a folder that none can pass through, a
// wider file is read or replaced as `wider` says (a copy that cannot be made,
// on a read-only or full disk, is a warning, and the file is read as it is).
// None when nothing is there (ENOENT), its folder included; a refusal is one
// sentence naming the path and the mend. The name is never looked up a second
// time.
pellmora::Result<std::optional<pellmora::UniqueFd>> open_trusted(const std::filesystem::path& path,
                                                                 Wider wider = Wider::Read);

// Whether no other account can pass through some folder from `folder` (a
// descriptor, O_PATH will do) up to the root: one of root's or the agent's
// own that grants no search to group or others. Walked through "..", so it is
// the folder's one real place, whatever links led there.
bool closed_to_others(int folder);

// The whole of such a file, at most `max_bytes`, which must be valid UTF-8.
// A missing file fails with errno ENOENT.
pellmora::Result<std::string> read_utf8(const std::filesystem::path& path, std::size_t max_bytes = MAX_TEXT_FILE_BYTES);

// Whether a failed read_utf8 found nothing at all at `path`: no such file, or
// one the process cannot even examine. A refused file is never "nothing".
bool found_nothing(const pellmora::Error& error, const std::filesystem::path& path);

// Creates `dir` and every missing folder above it with mode 0700 (umask
// cannot narrow or widen it). Existing folders are left as they are.
pellmora::Status create_private_dirs(const std::filesystem::path& dir);

// Writes `data` into `temp` (created exclusively with mode 0600, never through
// a symbolic link, a leftover file of that name replaced), flushes it, renames
// it over `target` and flushes the folder. The temporary file is removed when
// creating, writing or flushing it fails; a failed rename leaves it in place.
pellmora::Status write_replacing(const std::filesystem::path& target, const std::filesystem::path& temp,
                                 std::string_view data);

// Like write_replacing, but the file is moved into place only when `target`
// does not exist: an existing file is never replaced, also when two writers
// race (the loser gets an error with errno EEXIST). The temporary file has a
// name of its own per call, so racing writers never share one.
pellmora::Status write_new(const std::filesystem::path& target, std::string_view data);

}  // namespace pellmora_agent::config::files
