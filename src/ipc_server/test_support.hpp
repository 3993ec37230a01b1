// Test helpers of the pipe server: a backend with scripted answers that
// records every call.
#pragma once

#include <cstdint>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ipc_backend.hpp"
#include <pellmora/async/broadcast.hpp>
#include <pellmora/testing/run.hpp>
#include <platform/sessions.hpp>

namespace pellmora_agent::ipc_server::testing {

namespace ipc = pellmora_ipc;

// Each override appends its name and arguments to `calls`, then returns the matching scripted
// field as it stands at that moment, so a test may change an answer between two calls.
class FakeBackend final : public IpcBackend {
 public:
  // Only the sending half of a 256-slot broadcast channel is kept; receivers come from
  // `subscribe_pushes`, and `push` reports how many it reached.
  FakeBackend() : pushes_(pellmora::async::broadcast::channel<ipc::payload::Push>(256).first) {}

  // Scripted answers.
  ipc::payload::SnapshotPayload snapshot_answer;
  // Default-constructed unless a test sets it; the plain outcomes start empty.
  BackendOutcome command_answer;
  WarnedOutcome enroll_answer;
  // Starts as a success holding an empty view, not as an error.
  BackendResult<ipc::config::ConfigView> view_answer = ipc::config::ConfigView{};
  WarnedOutcome set_config_answer;
  BackendResult<ipc::config::SnmpProbeResult> probe_answer = ipc::config::SnmpProbeResult{};
  BackendOutcome shutdown_answer;
  // Starts as a success with no notice pending.
  BackendResult<std::optional<ipc::shutdown::ShutdownNotice>> notice_answer = std::nullopt;

  // When set, snapshot() sends this push while it is being served.
  std::optional<int> push_during_snapshot;

  // Every call, in order, as "name args".
  std::vector<std::string> calls;

  // Sends a sample push for device "ups-<n>"; returns the receivers reached.
  std::size_t push(int n) { return pushes_.send(sample(n)); }
  // Counts live receivers, so a test can see whether the server took or released a subscription.
  std::size_t subscribers() const { return pushes_.receiver_count(); }
  // `sample(3)` gives device "ups-3" with `ts` 3 and `status_flags` 1, so a received push can be
  // matched to its `n`.
  static ipc::payload::Push sample(int n) {
    ipc::payload::DeviceState state;
    state.ts = n;
    state.status_flags = 1;
    return ipc::payload::Push{ipc::payload::Push::Sample{fmt::format("ups-{}", n), state}};
  }

  pellmora::async::broadcast::Receiver<ipc::payload::Push> subscribe_pushes() const override {
    return pushes_.subscribe();
  }
  // The call is recorded and any scripted push is sent before the answer returns, so a subscriber
  // meets a push that arrives while a snapshot is being served.
  asio::awaitable<ipc::payload::SnapshotPayload> snapshot() override {
    calls.push_back("snapshot");
    if (push_during_snapshot) push(*push_during_snapshot);
    co_return snapshot_answer;
  }
  asio::awaitable<ipc::payload::ServiceStatus> service_status() override {
    calls.push_back("service_status");
    co_return ipc::payload::ServiceStatus{};
  }
  asio::awaitable<std::string> config_raw() override {
    calls.push_back("config_raw");
    co_return std::string(R"({"source":"mock"})");
  }
  asio::awaitable<BackendOutcome> send_command(const std::string& device_uid, std::uint8_t kind) override {
    // Recorded as, for example, "send_command ups-1 2" for kind 2.
    calls.push_back(fmt::format("send_command {} {}", device_uid, kind));
    co_return command_answer;
  }
  asio::awaitable<void> audit_denied_command(const std::string& device_uid, std::uint8_t kind) override {
    calls.push_back(fmt::format("audit_denied_command {} {}", device_uid, kind));
    co_return;
  }
  asio::awaitable<WarnedOutcome> enroll(const std::string& blob) override {
    calls.push_back("enroll " + blob);
    co_return enroll_answer;
  }
  asio::awaitable<BackendResult<ipc::config::ConfigView>> config_view() override {
    calls.push_back("config_view");
    co_return view_answer;
  }
  // Only the call is recorded, not the patch.
  asio::awaitable<WarnedOutcome> set_config(const ipc::config::ConfigPatch&) override {
    calls.push_back("set_config");
    co_return set_config_answer;
  }
  asio::awaitable<BackendResult<ipc::config::SnmpProbeResult>> test_snmp_target(const ipc::config::SnmpTargetPatch&,
                                                                                const std::string& based_on) override {
    // Of the arguments, only `based_on` is recorded; the target patch is not.
    calls.push_back("test_snmp_target " + based_on);
    co_return probe_answer;
  }
  asio::awaitable<BackendOutcome> answer_shutdown(std::uint64_t episode, bool defer) override {
    // Episode 5 without deferral is recorded as "answer_shutdown 5 ignore".
    calls.push_back(fmt::format("answer_shutdown {} {}", episode, defer ? "defer" : "ignore"));
    co_return shutdown_answer;
  }
  asio::awaitable<BackendResult<std::optional<ipc::shutdown::ShutdownNotice>>> shutdown_notice() override {
    calls.push_back("shutdown_notice");
    co_return notice_answer;
  }

 private:
  // The broadcast sender that both `push` and `subscribe_pushes` use.
  pellmora::async::broadcast::Sender<ipc::payload::Push> pushes_;
};

// logind as each test tells it.
class FakeSessions final : public platform::SessionProvider {
 public:
  // What `running()` reports.
  bool logind = true;
  std::vector<platform::SessionInfo> listed;
  std::optional<pellmora::Error> user_listing_fails;
  std::vector<platform::LoginRecord> records;  // utmp's
  std::optional<pellmora::Error> records_fail;
  platform::UidRange login_range;       // login.defs'
  // A uid missing here makes `login_shell` answer nothing, not an error.
  std::map<uid_t, std::string> shells;  // the account database's; no entry: no such account
  std::vector<std::string> login_shells = {"/bin/sh", "/bin/bash", "/usr/bin/bash"};  // /etc/shells
  std::map<pid_t, uid_t> processes;                  // the running ones, by the uid they run as
  // Returned as is by `login_records_stamp`.
  std::optional<platform::FileStamp> records_stamp;  // none: the fake cannot tell a change
  // `login_records` appends the calling thread's id on each call, even one that fails, so a test
  // can check which thread read the records and how often.
  std::vector<std::thread::id> records_read_on;      // a thread per read of the records
  // Set: a user's sessions are told only once it is ready (a slow account database).
  std::shared_future<void> answer_when;

  // The ids of `listed`, in its order, whatever their state.
  pellmora::Result<std::vector<std::string>> sessions() override {
    std::vector<std::string> ids;
    for (const auto& s : listed) ids.push_back(s.id);
    return ids;
  }
  // A session not in `listed` fails with ENXIO, and the message names that session.
  pellmora::Result<platform::SessionInfo> describe(const std::string& id) override {
    for (const auto& s : listed) {
      if (s.id == id) return s;
    }
    return pellmora::fail_errno("sd_session_is_active of session " + id, ENXIO);
  }
  // No process ever maps to a session or to an owner.
  pellmora::Result<std::optional<std::string>> session_of(pid_t) override { return std::nullopt; }
  pellmora::Result<std::optional<uid_t>> owner_of(pid_t) override { return std::nullopt; }
  // Blocks on `answer_when` first, so a scripted failure is delayed as well; a set
  // `user_listing_fails` takes precedence over `listed`.
  pellmora::Result<std::vector<std::string>> sessions_of_user(uid_t uid) override {
    if (answer_when.valid()) answer_when.wait();
    if (user_listing_fails) return std::unexpected(*user_listing_fails);
    std::vector<std::string> ids;
    for (const auto& s : listed) {
      if (s.uid == uid) ids.push_back(s.id);
    }
    return ids;
  }
  bool running() override { return logind; }
  // The thread is recorded before any failure is returned.
  pellmora::Result<std::vector<platform::LoginRecord>> login_records() override {
    records_read_on.push_back(std::this_thread::get_id());
    if (records_fail) return std::unexpected(*records_fail);
    return records;
  }
  pellmora::Result<std::optional<platform::FileStamp>> login_records_stamp() override { return records_stamp; }
  platform::UidRange login_uids() override { return login_range; }
  // A lookup in `shells`; a miss is nothing, not an error.
  pellmora::Result<std::optional<std::string>> login_shell(uid_t uid) override {
    const auto it = shells.find(uid);
    return it == shells.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  pellmora::Result<std::vector<std::string>> listed_shells() override { return login_shells; }
  // A lookup in `processes`; a pid missing from it answers nothing.
  pellmora::Result<std::optional<uid_t>> process_uid(pid_t pid) override {
    const auto it = processes.find(pid);
    return it == processes.end() ? std::nullopt : std::optional<uid_t>(it->second);
  }
};

// Steps of a test on a context the server's loops share.
using pellmora::testing::run_op;
using pellmora::testing::run_until;

}  // namespace pellmora_agent::ipc_server::testing
