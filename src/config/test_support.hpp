// Helpers shared by the tests of this folder: a private scratch folder, whole
// file reads and writes (from the shared test kit), a table-backed environment.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "config.hpp"
#include <pellmora/testing/files.hpp>
#include <pellmora/testing/scoped_env.hpp>

namespace pellmora_agent::config::testing {

using pellmora::testing::read_file;
using pellmora::testing::ScopedEnv;
using pellmora::testing::TempDir;
using pellmora::testing::write_file;

// Permission bits of a path (not following a final symbolic link).
inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return 0xFFFFFFFFu;
  return st.st_mode & 07777;
}

inline EnvLookup env_of(std::map<std::string, std::string, std::less<>> table) {
  return [table = std::move(table)](std::string_view name) -> std::optional<std::string> {
    auto it = table.find(name);
    if (it == table.end()) return std::nullopt;
    return it->second;
  };
}

// Sets the umask for one scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

}  // namespace pellmora_agent::config::testing
