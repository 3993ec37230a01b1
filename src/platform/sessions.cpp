#include "platform/sessions.hpp"

#include <systemd/sd-login.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace pellmora_agent::platform {
namespace {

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

class LogindSessions final : public SessionProvider {
 public:
  pellmora::Result<std::vector<std::string>> sessions() override {
    char** ids = nullptr;
    const int n = sd_get_sessions(&ids);
    if (n < 0) return pellmora::fail_errno("sd_get_sessions", -n);
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) out.push_back(take(ids[i]));
    std::free(ids);
    return out;
  }

  pellmora::Result<SessionInfo> describe(const std::string& id) override {
    SessionInfo info;
    info.id = id;
    const int active = sd_session_is_active(id.c_str());
    if (active < 0) return pellmora::fail_errno("sd_session_is_active of session " + id, -active);
    info.active = active > 0;
    const int r = sd_session_get_uid(id.c_str(), &info.uid);
    if (r < 0) return pellmora::fail_errno("sd_session_get_uid of session " + id, -r);
    PELLMORA_TRY(type, session_text(sd_session_get_type, id, "sd_session_get_type"));
    PELLMORA_TRY(klass, session_text(sd_session_get_class, id, "sd_session_get_class"));
    PELLMORA_TRY(display, session_text(sd_session_get_display, id, "sd_session_get_display"));
    info.type = std::move(type);
    info.klass = std::move(klass);
    info.display = std::move(display);
    return info;
  }

  pellmora::Result<std::optional<std::string>> session_of(pid_t pid) override {
    char* session = nullptr;
    const int r = sd_pid_get_session(pid, &session);
    // ENODATA: a process outside every session; older libsystemd said ENXIO or ENOMEDIUM.
    if (r == -ENODATA || r == -ENXIO || r == -ENOMEDIUM) return std::nullopt;
    // The process ended between the scan and this question.
    if (r == -ENOENT) return pellmora::fail_errno("sd_pid_get_session of pid " + std::to_string(pid), ESRCH);
    if (r < 0) return pellmora::fail_errno("sd_pid_get_session of pid " + std::to_string(pid), -r);
    return take(session);
  }

  pellmora::Result<std::optional<uid_t>> owner_of(pid_t pid) override {
    uid_t uid = 0;
    const int r = sd_pid_get_owner_uid(pid, &uid);
    if (r == -ENODATA || r == -ENXIO || r == -ENOMEDIUM) return std::nullopt;
    if (r == -ENOENT) return pellmora::fail_errno("sd_pid_get_owner_uid of pid " + std::to_string(pid), ESRCH);
    if (r < 0) return pellmora::fail_errno("sd_pid_get_owner_uid of pid " + std::to_string(pid), -r);
    return uid;
  }

  pellmora::Result<std::vector<std::string>> sessions_of_user(uid_t uid) override {
    char** ids = nullptr;
    // 0: the open sessions, active or not; closing ones left out.
    const int n = sd_uid_get_sessions(uid, 0, &ids);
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
};

}  // namespace

std::shared_ptr<SessionProvider> logind_sessions() { return std::make_shared<LogindSessions>(); }

}  // namespace pellmora_agent::platform
