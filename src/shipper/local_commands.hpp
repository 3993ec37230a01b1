// UPS commands from pipe clients, carried out by the cloud session between
// its rounds: a privileged client's command is checked against the devices
// known to the cloud and those the device source calls its own now, executed
// with a 7-second limit, answered, and recorded as an audit event in the
// outbox; a command refused to an unprivileged client is only recorded. A command whose caller stopped
// waiting is audited as abandoned and never executed.
//
// Used by the cloud loop's task only; outbox writes run on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/any_io_executor.hpp>

#include <buffer/async_buffer.hpp>
#include <buffer/buffer.hpp>
#include <ipc_server/backend.hpp>
#include <pellmora/async/queue.hpp>
#include <pellmora/clock.hpp>
#include <pellmora_agent/model/cloud_api.hpp>
#include <pellmora_agent/source/source.hpp>

namespace pellmora_agent::shipper {

inline constexpr std::chrono::seconds LOCAL_COMMAND_LIMIT{7};
// Refusal audits written in one cycle at most; the refusals beyond them are
// counted in the cycle's one warning instead.
inline constexpr std::size_t MAX_REFUSAL_AUDITS_PER_CYCLE = 16;

// The audit event types and severities of device commands.
enum class CommandAudit : std::uint8_t {
  Executed = model::event_type::COMMAND_HANDLED,
  Refused = model::event_type::COMMAND_REFUSED,
};

struct LocalCommandOptions {
  std::chrono::steady_clock::duration limit = LOCAL_COMMAND_LIMIT;
  // Where the outbox writes run: the agent hands over its runtime's pool;
  // left empty, the process's shared pool, made only when first needed.
  asio::any_io_executor pool;
  pellmora::Clock clock;
};

class LocalCommands {
 public:
  LocalCommands(std::shared_ptr<source::Source> source, std::shared_ptr<buffer::Buffer> outbox,
                LocalCommandOptions options = {});

  // The uids of the last successful device sync; none before the first.
  void update_known_devices(const std::vector<std::string>& uids);

  // Serves one command: skipped and audited when its caller has gone,
  // otherwise run (run_local_command).
  asio::awaitable<void> handle_local_command(ipc_server::backend::LocalCommand command);
  // Executes, audits (type 12, severity 1), then answers the caller.
  asio::awaitable<void> run_local_command(ipc_server::backend::LocalCommand command);
  // The checks in order, then the execution under the time limit.
  asio::awaitable<ipc_server::backend::Outcome> execute_local_command(const std::string& device_uid, std::uint8_t kind);

  // Notes one refused command; the audits of a cycle are written together by
  // record_denied_audits: one for each refusal on a known UPS, and one per
  // command for every UPS name the agent does not know (the first such name
  // stands for them), so names made up by an unprivileged client cannot
  // turn into a row each.
  void handle_denied_command(const ipc_server::backend::DeniedCommand& denied);
  // Writes the cycle's refusal audits (type 13, severity 2), at most
  // MAX_REFUSAL_AUDITS_PER_CYCLE, in the order their first refusal came.
  // Refusals without an audit of their own, `dropped` (those the pipe
  // dropped on a full queue) included, are counted in one warning.
  asio::awaitable<void> record_denied_audits(std::uint64_t dropped = 0);

  // Stores one ingest item in the outbox; a failure is logged and loses that item.
  asio::awaitable<void> enqueue_item(model::IngestItem item);

 private:
  model::IngestItem audit(CommandAudit type, std::uint8_t severity, const std::string& device_uid, std::int64_t ts,
                          pellmora::json::Value payload) const;

  std::shared_ptr<source::Source> source_;
  buffer::AsyncBuffer outbox_;
  LocalCommandOptions options_;
  std::set<std::string> known_devices_;
  struct RefusalGroup {
    bool made_up = false;  // stands for every refusal of its command on an unknown name
    std::string command;
    std::string device_uid;  // the uid the audit names
  };
  std::vector<RefusalGroup> denied_;  // this cycle's audits to write, at most the bound
  std::uint64_t denied_count_ = 0;    // this cycle's refusals
};

// The next message of a queue; never completes without a receiver. A closed
// queue drops the receiver and never completes either, so the loop goes on
// without that kind of message.
asio::awaitable<ipc_server::backend::LocalCommand> recv_local_command(
    std::optional<pellmora::async::queue::Receiver<ipc_server::backend::LocalCommand>>& rx);
asio::awaitable<ipc_server::backend::DeniedCommand> recv_denied_command(
    std::optional<pellmora::async::queue::Receiver<ipc_server::backend::DeniedCommand>>& rx);

// The token of a command code for the audit ("beeper_enable"), "unknown" outside 1 to 6.
std::string audit_command_name(std::uint8_t kind);

}  // namespace pellmora_agent::shipper
