#include <pellmora/owner_only.hpp>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <pellmora/log.hpp>

namespace pellmora::files {

namespace {

pellmora::Status write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return pellmora::fail_errno("writing", errno);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Copies the first `size` bytes of `from` (fewer when it ends sooner) into
// `to`, a chunk at a time: a file as large as an outbox never sits in memory
// whole, and one that another descriptor keeps growing is read no further.
pellmora::Status copy_bytes(int from, int to, off_t size) {
  char chunk[65536];
  off_t at = 0;
  while (at < size) {
    const auto want = static_cast<std::size_t>(std::min<off_t>(static_cast<off_t>(sizeof chunk), size - at));
    const ssize_t n = ::pread(from, chunk, want, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return pellmora::fail_errno("reading", errno);
    }
    if (n == 0) break;
    PELLMORA_CHECK(write_all(to, chunk, static_cast<std::size_t>(n)));
    at += n;
  }
  return {};
}

constexpr std::string_view COPY_INFIX = ".new.";

// The pid in the name of a private copy of one of `names`; none for any other
// name, one private_copy_name never makes included ("config.json.new.007").
std::optional<pid_t> copy_maker(std::string_view entry, std::span<const std::string> names) {
  for (const std::string& name : names) {
    if (!entry.starts_with(name) || !entry.substr(name.size()).starts_with(COPY_INFIX)) continue;
    const std::string_view digits = entry.substr(name.size() + COPY_INFIX.size());
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (ec != std::errc{} || end != digits.data() + digits.size() || pid <= 0) continue;
    if (private_copy_name(name, pid) == entry) return pid;
  }
  return std::nullopt;
}

// Whether process `pid` may be making a copy now: it runs, and it is not
// this process, which makes none while it removes them.
bool may_be_making(pid_t pid) { return pid != ::getpid() && (::kill(pid, 0) == 0 || errno == EPERM); }

}  // namespace

std::string private_copy_name(std::string_view name, pid_t pid) { return fmt::format("{}{}{}", name, COPY_INFIX, pid); }

pellmora::Result<pellmora::UniqueFd> replace_with_private_copy(int folder, const std::string& name, int fd,
                                                               off_t size) {
  const std::string temp = private_copy_name(name, ::getpid());
  // A file left at that name by a run of the same pid that crashed.
  ::unlinkat(folder, temp.c_str(), 0);
  pellmora::UniqueFd fresh(::openat(folder, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fresh.valid()) return pellmora::fail_errno("making a private copy of " + name, errno);
  const auto give_up = [&](pellmora::Error error) -> pellmora::Result<pellmora::UniqueFd> {
    fresh.reset();
    ::unlinkat(folder, temp.c_str(), 0);
    return std::unexpected(std::move(error).context("making a private copy of " + name));
  };
  // The umask may have narrowed the mode given to open; never widened it.
  if (::fchmod(fresh.get(), 0600) != 0) return give_up(pellmora::Error("setting mode 0600", errno));
  if (auto copied = copy_bytes(fd, fresh.get(), size); !copied) return give_up(std::move(copied.error()));
  if (::fsync(fresh.get()) != 0) return give_up(pellmora::Error("flushing", errno));
  if (::renameat(folder, temp.c_str(), folder, name.c_str()) != 0) {
    return give_up(pellmora::Error("renaming it into place", errno));
  }
  // The new name lasts a crash only once the folder is flushed; the copy is
  // in place by now whatever this answers.
  const pellmora::UniqueFd dir(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) ::fsync(dir.get());
  if (::lseek(fresh.get(), 0, SEEK_SET) != 0) return pellmora::fail_errno("reading the private copy of " + name, errno);
  return fresh;
}

pellmora::Result<std::optional<Mended>> make_owner_only(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const std::string name = path.filename().string();
  // The folder first, then the name in it: the copy goes where the file was found.
  pellmora::UniqueFd folder(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) {
    if (errno == ENOENT) return std::optional<Mended>{};
    return pellmora::fail_errno("opening", errno);
  }
  // O_NONBLOCK: a FIFO put in the file's place must not hang the agent here.
  pellmora::UniqueFd fd(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT || errno == ELOOP) return std::optional<Mended>{};
    return pellmora::fail_errno("opening", errno);
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return pellmora::fail_errno("fstat", errno);
  if (!S_ISREG(st.st_mode)) return std::optional<Mended>{};

  // Another account chose what such a file holds: it is refused, never
  // adopted by taking it over.
  if (st.st_uid != ::geteuid()) {
    return pellmora::fail(
        fmt::format("owned by uid {}, not by this process's account (uid {})", st.st_uid, ::geteuid()), EPERM);
  }
  const mode_t mode = st.st_mode & 07777;
  if ((mode & ~static_cast<mode_t>(0600)) == 0) return std::optional<Mended>{};
  Mended mended{fmt::format("mode {:04o}", mode)};
  if (auto copy = replace_with_private_copy(folder.get(), name, fd.get(), st.st_size); !copy) {
    mended.left = std::move(copy.error());
  }
  return std::optional<Mended>(std::move(mended));
}

pellmora::Status keep_owner_only(const std::filesystem::path& path, std::string_view log_target) {
  auto made = make_owner_only(path);
  if (!made) {
    pellmora::log::error(log_target, "a private file could not be kept to owner-only access",
                         {{"path", path.string()}, {"error", made.error().render()}});
    return std::unexpected(std::move(made.error()));
  }
  if (!*made) return {};
  const Mended& mended = **made;
  if (mended.left) {
    // A read-only or full disk: nobody else can reach the file any more
    // (that was judged before), and refusing it would leave the machine
    // unprotected for a harmless chmod.
    pellmora::log::warn(log_target,
                        "a private file is open to other accounts and no private copy can take its place; it is used "
                        "as it is",
                        {{"path", path.string()}, {"found", mended.found}, {"error", mended.left->render()}});
    return {};
  }
  pellmora::log::warn(log_target, "a private file was open to other accounts; replaced by a private copy (0600)",
                      {{"path", path.string()}, {"found", mended.found}});
  return {};
}

void remove_stale_copies(int folder, const std::filesystem::path& shown, std::span<const std::string> names,
                         OtherMakers others, std::string_view log_target) {
  pellmora::UniqueFd listed(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* entries = listed.valid() ? ::fdopendir(listed.get()) : nullptr;
  if (entries == nullptr) {
    const int err = errno;
    pellmora::log::warn(log_target, "a folder could not be searched for private copies left by a crash",
                        {{"path", shown.string()}, {"error", std::strerror(err)}});
    return;
  }
  const int dir = listed.release();  // closed with `entries`
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(entries)) {
    const auto maker = copy_maker(entry->d_name, names);
    if (!maker || (others == OtherMakers::Possible && may_be_making(*maker))) continue;
    struct stat st{};
    if (::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) stale.emplace_back(entry->d_name);
  }
  for (const std::string& name : stale) {
    const std::string path = (shown / name).string();
    if (::unlinkat(dir, name.c_str(), 0) == 0) {
      pellmora::log::info(log_target, "removed a private copy that an interrupted replacement left behind",
                          {{"path", path}});
      continue;
    }
    // A read-only disk: the copy harms nothing but the room it takes.
    if (const int err = errno; err != ENOENT) {
      pellmora::log::warn(log_target, "a private copy that an interrupted replacement left behind cannot be removed",
                          {{"path", path}, {"error", std::strerror(err)}});
    }
  }
  ::closedir(entries);
}

}  // namespace pellmora::files
