#include <pellmora/testing/small_disk.hpp>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <pellmora/unique_fd.hpp>

namespace pellmora::testing {

namespace fs = std::filesystem;

SmallDisk::SmallDisk(const fs::path& at, std::uint64_t bytes, mode_t mode, std::uint64_t inodes) : at_(at) {
  std::error_code ec;
  fs::create_directories(at_, ec);
  char options[96];
  std::snprintf(options, sizeof options, "size=%llu,mode=%04o", static_cast<unsigned long long>(bytes),
                static_cast<unsigned>(mode));
  if (inodes > 0) {
    const std::size_t used = std::strlen(options);
    std::snprintf(options + used, sizeof options - used, ",nr_inodes=%llu", static_cast<unsigned long long>(inodes));
  }
  if (::mount("pellmora-small-disk", at_.c_str(), "tmpfs", 0, options) != 0) {
    error_ = std::strerror(errno);
    return;
  }
  mounted_ = true;
}

SmallDisk::~SmallDisk() {
  if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
}

void SmallDisk::leave_free(std::uint64_t left) const {
  const UniqueFd fd(::open((at_ / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!fd.valid()) return;
  const std::string chunk(4096, 'x');
  while (free_bytes() > left && ::write(fd.get(), chunk.data(), chunk.size()) > 0) {
  }
}

void SmallDisk::use_up_inodes() const {
  for (int n = 0; n < 1'000'000; ++n) {
    const UniqueFd fd(
        ::open((at_ / ("inode." + std::to_string(n))).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.valid() && errno != EEXIST) return;
  }
}

void SmallDisk::empty() const {
  std::error_code ec;
  fs::remove(at_ / "filler", ec);
}

std::uint64_t SmallDisk::free_bytes() const {
  struct statvfs vfs{};
  if (::statvfs(at_.c_str(), &vfs) != 0) return 0;
  return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

void SmallDisk::make_read_only() {
  if (!mounted_) return;
  if (::mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) error_ = std::strerror(errno);
}

std::string make_immutable(const fs::path& folder) {
  const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int flags = 0;
  if (!fd.valid() || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return std::strerror(errno);
  flags |= FS_IMMUTABLE_FL;
  if (::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) != 0) return std::strerror(errno);
  return {};
}

}  // namespace pellmora::testing
