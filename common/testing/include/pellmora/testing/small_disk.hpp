// A small file system of a test's own: a tmpfs mounted over a folder (tests
// run as root), which the test fills to a given free space, empties again or
// makes read-only; unmounted at the end of the scope.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace pellmora::testing {

class SmallDisk {
 public:
  // Mounts `bytes` of tmpfs at `at` (made when missing), its top folder with
  // `mode`, and room for `inodes` files and folders when given (the top
  // folder takes one). error() says why it could not.
  SmallDisk(const std::filesystem::path& at, std::uint64_t bytes, mode_t mode = 0700, std::uint64_t inodes = 0);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  // Empty once mounted and, after make_read_only, remounted.
  const std::string& error() const { return error_; }
  const std::filesystem::path& path() const { return at_; }

  // Writes a filler file until at most `left` bytes are free (0: full).
  void leave_free(std::uint64_t left) const;
  // Makes empty files until no inode is left: a disk out of inodes, with
  // blocks to spare.
  void use_up_inodes() const;
  // Removes the filler.
  void empty() const;
  // What an ordinary account may still write.
  std::uint64_t free_bytes() const;
  // Remounts it read-only, with what it holds by then.
  void make_read_only();

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
  std::string error_;
};

// Sets the immutable flag (chattr +i) on a folder, so that not even root
// makes a name in it; only for a folder on a SmallDisk, whose unmounting is
// the end of it. The error, empty when it was set.
std::string make_immutable(const std::filesystem::path& folder);

}  // namespace pellmora::testing
