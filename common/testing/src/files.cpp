#include <pellmora/testing/files.hpp>

#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace pellmora::testing {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view prefix, const fs::path& base) {
  std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
  // Without a folder no test can go on; stopping here says where it failed.
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

void TempDir::let_others_enter() const {
  fs::permissions(path_, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
}

void TempDir::let_others_write() const { fs::permissions(path_, fs::perms::all, fs::perm_options::replace); }

std::string read_to_end(int fd) {
  std::string text;
  std::array<char, 4096> buf{};
  for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) text.append(buf.data(), std::size_t(n));
  ::close(fd);
  return text;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

fs::path source_path(std::string_view relative) { return fs::path(PELLMORA_SOURCE_DIR) / relative; }
fs::path built_path(std::string_view relative) { return fs::path(PELLMORA_BINARY_DIR) / relative; }

}  // namespace pellmora::testing
