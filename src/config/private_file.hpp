// Files that only the agent's own account may read (config.json holds SNMP
// communities, identity.json the cloud credentials), written so that a crash
// at any moment leaves either the old file or the new one, never a torn one.
#pragma once

#include <filesystem>
#include <string_view>

#include <pellmora/error.hpp>

namespace pellmora_agent::config::files {

// The whole file, which must be valid UTF-8.
pellmora::Result<std::string> read_utf8(const std::filesystem::path& path);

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
