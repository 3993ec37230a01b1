// Private scratch folders and whole-file reads and writes for tests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace pellmora::testing {

// A fresh folder of its own (mode 0700) under `base`, removed with everything
// in it at the end of the scope.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "pellmora",
                   const std::filesystem::path& base = std::filesystem::temp_directory_path());
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  // Lets other users (a child dropped to uid 65534) pass through the folder
  // to what the test puts there for them, or also create files (sockets) in it.
  void let_others_enter() const;
  void let_others_write() const;

 private:
  std::filesystem::path path_;
};

// The whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Everything the descriptor gives until its end (a pipe whose writers have
// all closed it), which it then closes.
std::string read_to_end(int fd);
// Replaces the file's content with `text`.
void write_file(const std::filesystem::path& path, std::string_view text);

// Paths in the source tree and in the build tree of this build.
std::filesystem::path source_path(std::string_view relative);
std::filesystem::path built_path(std::string_view relative);

}  // namespace pellmora::testing
