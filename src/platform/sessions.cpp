#include "sessions.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <systemd/sd-login.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include <pellmora/unique_fd.hpp>

namespace pellmora_agent::platform {
namespace {

// sd-login lives in libsystemd, which brings libgcrypt, liblzma, libzstd, lz4,
// libgpg-error and libcap with it: linked the ordinary way, every client
// command of pellmora-agent would map and relocate them all. It is loaded the
// first time a session is read instead, and only the functions below are
// taken from it. A further sd-login function is one more line here, called as
// `api->sd_uid_get_state(...)` after `PELLMORA_TRY(api, sd_login());`; its
// type comes from <systemd/sd-login.h>.
#define PELLMORA_SD_LOGIN_FUNCTIONS(X) \
  X(sd_get_sessions)                   \
  X(sd_session_is_active)              \
  X(sd_session_get_uid)                \
  X(sd_session_get_type)               \
  X(sd_session_get_class)              \
  X(sd_session_get_display)            \
  X(sd_pid_get_session)                \
  X(sd_pid_get_owner_uid)              \
  X(sd_uid_get_sessions)

struct SdLogin {
#define PELLMORA_SD_LOGIN_SLOT(name) decltype(&::name) name = nullptr;
  PELLMORA_SD_LOGIN_FUNCTIONS(PELLMORA_SD_LOGIN_SLOT)
#undef PELLMORA_SD_LOGIN_SLOT
};

// libsystemd0's soname since systemd 209.
constexpr const char* SD_LOGIN_SONAME = "libsystemd.so.0";

pellmora::Result<const SdLogin*> load_sd_login() {
  static SdLogin api;
  // RTLD_NODELETE: the library stays for the life of the process.
  void* library = ::dlopen(SD_LOGIN_SONAME, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (library == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(pellmora::Error(why != nullptr ? why : "unknown loader failure")
                               .context(std::string("loading ") + SD_LOGIN_SONAME));
  }
#define PELLMORA_SD_LOGIN_RESOLVE(name)                                                               \
  api.name = reinterpret_cast<decltype(api.name)>(::dlsym(library, #name));                           \
  if (api.name == nullptr) {                                                                          \
    return std::unexpected(                                                                           \
        pellmora::Error("missing symbol " #name).context(std::string("loading ") + SD_LOGIN_SONAME)); \
  }
  PELLMORA_SD_LOGIN_FUNCTIONS(PELLMORA_SD_LOGIN_RESOLVE)
#undef PELLMORA_SD_LOGIN_RESOLVE
  return &api;
}

// The loaded functions, or why they could not be loaded; loads once per
// process, from any thread.
pellmora::Result<const SdLogin*> sd_login() {
  static std::once_flag once;
  static pellmora::Result<const SdLogin*> loaded = pellmora::fail("libsystemd was not loaded");
  std::call_once(once, [] { loaded = load_sd_login(); });
  return loaded;
}

// sd-login hands out malloc'ed strings; this takes one over.
std::string take(char* text) {
  std::string out = text != nullptr ? text : "";
  std::free(text);
  return out;
}

// A text property of a session: empty when the session does not have it.
pellmora::Result<std::string> session_text(int (*get)(const char*, char**), const std::string& id,
                                           std::string_view what) {
  char* text = nullptr;
  const int r = get(id.c_str(), &text);
  if (r == -ENODATA) return std::string{};
  if (r < 0) return pellmora::fail_errno(std::string(what) + " of session " + id, -r);
  return take(text);
}

// An account of the account database (files, LDAP, ... through NSS) by
// name or uid: `get` is getpwnam_r or getpwuid_r with its key bound. None
// when no account has it.
struct AccountEntry {
  uid_t uid = 0;
  std::string shell;
};

template <class Get>
pellmora::Result<std::optional<AccountEntry>> lookup_account(const Get& get, const std::string& key) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  for (;;) {
    const int r = get(&entry, buffer.data(), buffer.size(), &found);
    if (r == ERANGE && buffer.size() < (1U << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // getpwnam(3): these too say "no such account" on some NSS modules.
    if (r == 0 && found == nullptr) return std::nullopt;
    if (r == ENOENT || r == ESRCH || r == EBADF || r == EPERM) return std::nullopt;
    if (r != 0) return pellmora::fail_errno("looking up the account " + key, r);
    // passwd(5): an empty shell field means /bin/sh.
    const std::string shell = found->pw_shell != nullptr && found->pw_shell[0] != '\0' ? found->pw_shell : "/bin/sh";
    return AccountEntry{found->pw_uid, shell};
  }
}

pellmora::Result<std::optional<AccountEntry>> entry_named(const std::string& name) {
  return lookup_account([&name](passwd* entry, char* buffer, std::size_t size,
                                passwd** found) { return ::getpwnam_r(name.c_str(), entry, buffer, size, found); },
                        name);
}

pellmora::Result<std::optional<AccountEntry>> entry_of(uid_t uid) {
  return lookup_account([uid](passwd* entry, char* buffer, std::size_t size,
                              passwd** found) { return ::getpwuid_r(uid, entry, buffer, size, found); },
                        "of uid " + std::to_string(uid));
}

pellmora::Result<std::vector<LoginRecord>> read_login_records(const std::filesystem::path& path) {
  pellmora::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::vector<LoginRecord>{};
    return pellmora::fail_errno("opening " + path.string(), errno);
  }
  std::vector<LoginRecord> records;
  std::set<std::pair<uid_t, pid_t>> seen;
  // A login account has many records (each terminal adds one): its name is
  // looked up once.
  std::map<std::string, std::optional<uid_t>, std::less<>> accounts;
  // Records are read many at a time: a utmp may hold thousands.
  std::vector<char> buffer(64 * sizeof(utmp));
  std::size_t have = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data() + have, buffer.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return pellmora::fail_errno("reading " + path.string(), errno);
    have += static_cast<std::size_t>(n);
    std::size_t at = 0;
    for (; at + sizeof(utmp) <= have; at += sizeof(utmp)) {
      utmp record{};
      std::memcpy(&record, buffer.data() + at, sizeof record);
      if (record.ut_type != USER_PROCESS) continue;
      // ut_user is not NUL-terminated when the name fills it.
      const std::string name(record.ut_user, ::strnlen(record.ut_user, sizeof record.ut_user));
      if (name.empty()) continue;
      auto known = accounts.find(name);
      if (known == accounts.end()) {
        PELLMORA_TRY(found, entry_named(name));
        known = accounts.emplace(name, found ? std::optional<uid_t>(found->uid) : std::nullopt).first;
      }
      if (!known->second) continue;
      if (seen.emplace(*known->second, record.ut_pid).second) records.push_back({*known->second, record.ut_pid});
    }
    std::memmove(buffer.data(), buffer.data() + at, have - at);
    have -= at;
    // A torn last record (a writer in the middle of it) is not a login.
    if (n == 0) return records;
  }
}

// UID_MIN and UID_MAX as login.defs sets them: "NAME value" lines, "#"
// comments; a value that is not a number counts as unset.
UidRange read_login_uids(const std::filesystem::path& path) {
  UidRange range;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string name;
    std::string value;
    if (!(words >> name >> value) || (name != "UID_MIN" && name != "UID_MAX")) continue;
    uid_t number = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (ec != std::errc{} || end != value.data() + value.size()) continue;
    (name == "UID_MIN" ? range.min : range.max) = number;
  }
  return range;
}

// A whole small file (a few KiB: /etc/shells, a process's status); none
// when it does not exist, or names a process that has ended.
pellmora::Result<std::optional<std::string>> read_whole(const std::filesystem::path& path) {
  pellmora::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT || errno == ESRCH) return std::nullopt;
    return pellmora::fail_errno("opening " + path.string(), errno);
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ESRCH) return std::nullopt;
    if (n < 0) return pellmora::fail_errno("reading " + path.string(), errno);
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

// /etc/shells as getusershell(3) reads it: a path at the start of each
// line; "#" comments and blank lines skipped. A missing file is an error
// that the log shows, rather than a list that refuses everyone unexplained.
pellmora::Result<std::vector<std::string>> read_shells(const std::filesystem::path& path) {
  PELLMORA_TRY(text, read_whole(path));
  if (!text) return pellmora::fail_errno("opening " + path.string(), ENOENT);
  std::vector<std::string> shells;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string shell;
    if (words >> shell && shell.starts_with('/')) shells.push_back(shell);
  }
  return shells;
}

// The real uid of a process from `<proc>/<pid>/status`; none when it has
// ended (no entry, or a zombie waiting for its parent).
pellmora::Result<std::optional<uid_t>> read_process_uid(const std::filesystem::path& proc, pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const auto path = proc / std::to_string(pid) / "status";
  PELLMORA_TRY(text, read_whole(path));
  if (!text) return std::nullopt;
  std::optional<uid_t> uid;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string name;
    std::string value;
    if (!(words >> name >> value)) continue;
    if (name == "State:" && (value == "Z" || value == "X")) return std::nullopt;
    if (name != "Uid:") continue;
    uid_t number = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (ec != std::errc{} || end != value.data() + value.size()) break;
    uid = number;
  }
  if (!uid) return std::unexpected(pellmora::Error("no uid in it").context("reading " + path.string()));
  return uid;
}

class LogindSessions final : public SessionProvider {
 public:
  explicit LogindSessions(LoginFiles files) : files_(std::move(files)) {}

  pellmora::Result<std::vector<std::string>> sessions() override {
    PELLMORA_TRY(api, sd_login());
    char** ids = nullptr;
    const int n = api->sd_get_sessions(&ids);
    if (n < 0) return pellmora::fail_errno("sd_get_sessions", -n);
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) out.push_back(take(ids[i]));
    std::free(ids);
    return out;
  }

  pellmora::Result<SessionInfo> describe(const std::string& id) override {
    PELLMORA_TRY(api, sd_login());
    SessionInfo info;
    info.id = id;
    const int active = api->sd_session_is_active(id.c_str());
    if (active < 0) return pellmora::fail_errno("sd_session_is_active of session " + id, -active);
    info.active = active > 0;
    const int r = api->sd_session_get_uid(id.c_str(), &info.uid);
    if (r < 0) return pellmora::fail_errno("sd_session_get_uid of session " + id, -r);
    PELLMORA_TRY(type, session_text(api->sd_session_get_type, id, "sd_session_get_type"));
    PELLMORA_TRY(klass, session_text(api->sd_session_get_class, id, "sd_session_get_class"));
    PELLMORA_TRY(display, session_text(api->sd_session_get_display, id, "sd_session_get_display"));
    info.type = std::move(type);
    info.klass = std::move(klass);
    info.display = std::move(display);
    return info;
  }

  pellmora::Result<std::optional<std::string>> session_of(pid_t pid) override {
    PELLMORA_TRY(api, sd_login());
    char* session = nullptr;
    const int r = api->sd_pid_get_session(pid, &session);
    // ENODATA: a process outside every session; older libsystemd said ENXIO or ENOMEDIUM.
    if (r == -ENODATA || r == -ENXIO || r == -ENOMEDIUM) return std::nullopt;
    // The process ended between the scan and this question.
    if (r == -ENOENT) return pellmora::fail_errno("sd_pid_get_session of pid " + std::to_string(pid), ESRCH);
    if (r < 0) return pellmora::fail_errno("sd_pid_get_session of pid " + std::to_string(pid), -r);
    return take(session);
  }

  pellmora::Result<std::optional<uid_t>> owner_of(pid_t pid) override {
    PELLMORA_TRY(api, sd_login());
    uid_t uid = 0;
    const int r = api->sd_pid_get_owner_uid(pid, &uid);
    if (r == -ENODATA || r == -ENXIO || r == -ENOMEDIUM) return std::nullopt;
    if (r == -ENOENT) return pellmora::fail_errno("sd_pid_get_owner_uid of pid " + std::to_string(pid), ESRCH);
    if (r < 0) return pellmora::fail_errno("sd_pid_get_owner_uid of pid " + std::to_string(pid), -r);
    return uid;
  }

  pellmora::Result<std::vector<std::string>> sessions_of_user(uid_t uid) override {
    PELLMORA_TRY(api, sd_login());
    char** ids = nullptr;
    // 0: the open sessions, active or not; closing ones left out.
    const int n = api->sd_uid_get_sessions(uid, 0, &ids);
    // A user logind has never seen has no record at all.
    if (n == -ENOENT || n == -ENXIO) return std::vector<std::string>{};
    if (n < 0) return pellmora::fail_errno("sd_uid_get_sessions of uid " + std::to_string(uid), -n);
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) out.push_back(take(ids[i]));
    std::free(ids);
    return out;
  }

  bool running() override {
    // What sd_booted() and logind's own clients look at: systemd is the init
    // system, and logind has made its seats folder. A container may have the
    // folder without either running.
    return ::access("/run/systemd/system/", F_OK) == 0 && ::access("/run/systemd/seats/", F_OK) == 0;
  }

  pellmora::Result<std::vector<LoginRecord>> login_records() override { return read_login_records(files_.utmp); }

  pellmora::Result<std::optional<FileStamp>> login_records_stamp() override {
    struct stat st{};
    if (::stat(files_.utmp.c_str(), &st) != 0) {
      if (errno == ENOENT) return FileStamp{};
      return pellmora::fail_errno("examining " + files_.utmp.string(), errno);
    }
    const auto ns = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
    return FileStamp{st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
  }

  UidRange login_uids() override { return read_login_uids(files_.login_defs); }

  pellmora::Result<std::optional<std::string>> login_shell(uid_t uid) override {
    PELLMORA_TRY(found, entry_of(uid));
    if (!found) return std::nullopt;
    return std::move(found->shell);
  }

  pellmora::Result<std::vector<std::string>> listed_shells() override { return read_shells(files_.shells); }

  pellmora::Result<std::optional<uid_t>> process_uid(pid_t pid) override { return read_process_uid(files_.proc, pid); }

 private:
  LoginFiles files_;
};

}  // namespace

std::shared_ptr<SessionProvider> logind_sessions(LoginFiles files) {
  return std::make_shared<LogindSessions>(std::move(files));
}

}  // namespace pellmora_agent::platform
