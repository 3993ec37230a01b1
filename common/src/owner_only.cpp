#include <pellmora/owner_only.hpp>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <pellmora/log.hpp>
#include <pellmora/unique_fd.hpp>

namespace pellmora::files {

pellmora::Result<std::optional<std::string>> make_owner_only(const std::filesystem::path& path) {
  // O_NONBLOCK: a FIFO put in the file's place must not hang the agent here.
  pellmora::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT || errno == ELOOP) return std::optional<std::string>{};
    return pellmora::fail_errno("opening", errno);
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return pellmora::fail_errno("fstat", errno);
  if (!S_ISREG(st.st_mode)) return std::optional<std::string>{};

  const mode_t mode = st.st_mode & 07777;
  const bool wide = (mode & ~static_cast<mode_t>(0600)) != 0;
  const bool foreign = st.st_uid != ::geteuid();
  if (!wide && !foreign) return std::optional<std::string>{};

  std::string found;
  if (wide) found = fmt::format("mode {:04o}", mode);
  if (foreign) found += fmt::format("{}owner uid {}", found.empty() ? "" : ", ", st.st_uid);
  // Owner first: changing the owner may clear set-id bits, the mode then sets all of them.
  if (foreign && ::fchown(fd.get(), ::geteuid(), ::getegid()) != 0) return pellmora::fail_errno("fchown", errno);
  if (::fchmod(fd.get(), 0600) != 0) return pellmora::fail_errno("fchmod", errno);
  return std::optional<std::string>{std::move(found)};
}

void keep_owner_only(const std::filesystem::path& path, std::string_view log_target) {
  auto made = make_owner_only(path);
  if (!made) {
    pellmora::log::error(log_target, "a private file could not be set back to owner-only access",
                         {{"path", path.string()}, {"error", made.error().render()}});
    return;
  }
  if (*made) {
    pellmora::log::warn(log_target, "a private file was open to other accounts; set back to owner-only access (0600)",
                        {{"path", path.string()}, {"found", **made}});
  }
}

}  // namespace pellmora::files
