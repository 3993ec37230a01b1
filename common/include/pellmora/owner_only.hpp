// Files that hold secrets or the agent's own records (config.json,
// identity.json, buffer.db) must stay readable by the agent's account alone.
// A file found with a wider mode, or owned by another account (copied in by
// hand, restored from a backup, edited by a tool that kept its own owner), is
// set back rather than used as it is.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace pellmora::files {

// Sets an existing regular file back to mode 0600, owned by this process's
// user and group, when its mode lets anybody else in or another account owns
// it. A symbolic link is never followed (it is left as it is); a missing file
// is nothing to do. Returns what was wrong ("mode 0644, owner uid 1000"),
// none when nothing was.
pellmora::Result<std::optional<std::string>> make_owner_only(const std::filesystem::path& path);

// make_owner_only with a WARN under `log_target` naming the file and what was
// wrong (never the content); a file that could not be set right is an ERROR.
void keep_owner_only(const std::filesystem::path& path, std::string_view log_target);

}  // namespace pellmora::files
