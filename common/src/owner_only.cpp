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

  // Another account chose what such a file holds: it is refused, never
  // adopted by taking it over.
  if (st.st_uid != ::geteuid()) {
    return pellmora::fail(
        fmt::format("owned by uid {}, not by this process's account (uid {})", st.st_uid, ::geteuid()), EPERM);
  }
  const mode_t mode = st.st_mode & 07777;
  if ((mode & ~static_cast<mode_t>(0600)) == 0) return std::optional<std::string>{};
  if (::fchmod(fd.get(), 0600) != 0) return pellmora::fail_errno("fchmod", errno);
  return std::optional<std::string>{fmt::format("mode {:04o}", mode)};
}

pellmora::Status keep_owner_only(const std::filesystem::path& path, std::string_view log_target) {
  auto made = make_owner_only(path);
  if (!made) {
    pellmora::log::error(log_target, "a private file could not be set back to owner-only access",
                         {{"path", path.string()}, {"error", made.error().render()}});
    return std::unexpected(std::move(made.error()));
  }
  if (*made) {
    pellmora::log::warn(log_target, "a private file was open to other accounts; set back to owner-only access (0600)",
                        {{"path", path.string()}, {"found", **made}});
  }
  return {};
}

}  // namespace pellmora::files
