// Files that hold secrets or the agent's own records (config.json,
// identity.json, buffer.db) must stay readable by the agent's account alone.
// A file found with a wider mode is set back rather than used as it is; a
// file another account owns is refused: that account chose its content.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace pellmora::files {

// Sets an existing regular file of this process's user back to mode 0600 when
// its mode lets anybody else in; a file another account owns fails (EPERM)
// and is left as it is. A symbolic link is never followed (it is left as it
// is); a missing file is nothing to do. Returns what was wrong ("mode 0644"),
// none when nothing was.
pellmora::Result<std::optional<std::string>> make_owner_only(const std::filesystem::path& path);

// make_owner_only with a WARN under `log_target` naming the file and what was
// wrong (never the content); a file that could not be set right, or that
// another account owns, is an ERROR and the error: the caller must not use it.
pellmora::Status keep_owner_only(const std::filesystem::path& path, std::string_view log_target);

}  // namespace pellmora::files
