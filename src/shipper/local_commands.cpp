/*
 * Serves UPS commands that reach the agent over the pipe and records every outcome as an audit
 * event in the outbox. handle_local_command either audits an abandoned command or hands it to
 * run_local_command, which runs execute_local_command's checks and execution, writes the audit,
 * then answers the caller. Refusals only reach handle_denied_command, which notes them in denied_
 * and denied_count_; record_denied_audits later writes that per-cycle state and resets it, so the
 * two alternate once per cycle. known_devices_, replaced by update_known_devices, is shared by
 * both paths and is empty until the first call.
 */
#include "local_commands.hpp"

#include <algorithm>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <pellmora/async/time.hpp>
#include <pellmora/log.hpp>
#include <command/command_map.hpp>
#include <pellmora_agent/model/ulid.hpp>
#include "log_target.hpp"

namespace pellmora_agent::shipper {

namespace json = pellmora::json;

namespace {

constexpr std::string_view ABANDONED = "command abandoned: the caller was no longer waiting for the answer";

// Suspends until cancelled on a timer set to the end of steady time; cancellation makes async_wait
// throw, so the throw below only satisfies the return type.
template <class T>
asio::awaitable<T> never() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
  co_await timer.async_wait(asio::use_awaitable);
  throw std::logic_error("a timer set to the end of time went off");
}

// An empty optional, whether empty from the start or reset below, goes straight to never(), so a
// closed queue is not asked again.
template <class T>
asio::awaitable<T> recv_from(std::optional<pellmora::async::queue::Receiver<T>>& rx) {
  if (rx) {
    auto next = rx->recv();
    auto got = co_await std::move(next);
    if (got) co_return std::move(*got);
    rx.reset();  // every sender is gone: this kind of message is over for good
  }
  co_return co_await never<T>();
}

}  // namespace

// Gives the audit a name even for a code the command map has no token for.
std::string audit_command_name(std::uint8_t kind) {
  const auto token = command_map::ctype_to_token(kind);
  return token ? std::string(*token) : std::string("unknown");
}

// An empty pool in the options means the process's shared blocking pool; options.pool is read
// before options_ takes the options, since outbox_ is declared first.
LocalCommands::LocalCommands(std::shared_ptr<source::Source> source, std::shared_ptr<buffer::Buffer> outbox,
                             LocalCommandOptions options)
    : source_(std::move(source)),
      outbox_(std::move(outbox), options.pool ? options.pool : pellmora::async::blocking_pool().get_executor()),
      options_(std::move(options)) {}

// Replaces the set rather than merging, so a uid missing from the latest sync stops being
// accepted; duplicate uids collapse into one.
void LocalCommands::update_known_devices(const std::vector<std::string>& uids) {
  known_devices_ = std::set<std::string>(uids.begin(), uids.end());
}

model::IngestItem LocalCommands::audit(CommandAudit type, std::uint8_t severity, const std::string& device_uid,
                                       std::int64_t ts, json::Value payload) const {
  model::IngestItem item;
  item.kind = model::item_kind::EVENT;
  // Every audit gets a fresh key from the current time, independent of `ts`, which may be an
  // earlier start time.
  item.idempotency_key = ulid::make(options_.clock.unix_millis());
  item.device_uid = device_uid;
  item.ts_device = pellmora::utc_text(ts);
  item.type = static_cast<std::uint8_t>(type);
  item.severity = severity;
  item.payload = std::move(payload);
  return item;
}

asio::awaitable<void> LocalCommands::enqueue_item(model::IngestItem item) {
  // An item that cannot be serialized never reaches the outbox; only the warning remains.
  auto value = item.to_value();
  if (!value) {
    pellmora::log::warn(LOG_TARGET, "could not serialize telemetry item; dropping",
                        {{"error", value.error().render()}});
    co_return;
  }
  // The row carries the key, kind, uid and device time beside the serialized value.
  buffer::BufferedItem row{item.idempotency_key, item.kind, item.device_uid, item.ts_device, std::move(*value)};
  auto storing = outbox_.enqueue(std::move(row));
  auto stored = co_await std::move(storing);
  if (!stored)
    pellmora::log::warn(LOG_TARGET, "failed to enqueue telemetry item", {{"error", stored.error().render()}});
}

asio::awaitable<void> LocalCommands::handle_local_command(ipc_server::backend::LocalCommand command) {
  // An abandoned command never reaches the executor and gets no reply; its audit has ok false,
  // abandoned true, warning severity and the current time.
  if (command.abandoned()) {
    pellmora::log::warn(LOG_TARGET,
                        "ipc: local command abandoned by its caller (reply channel closed) before it could run; "
                        "skipping execution and auditing the abandonment",
                        {{"device_uid", command.device_uid}, {"kind", static_cast<unsigned>(command.kind)}});
    auto item =
        audit(CommandAudit::Executed, model::severity::WARNING, command.device_uid, options_.clock.unix_seconds(),
              json::object_value({{"abandoned", json::bool_value(true)},
                                  {"command", json::string_value(audit_command_name(command.kind))},
                                  {"error", json::string_value(std::string(ABANDONED))},
                                  {"ok", json::bool_value(false)},
                                  {"source", json::string_value("local")}}));
    auto storing = enqueue_item(std::move(item));
    co_await std::move(storing);
    co_return;
  }
  auto running = run_local_command(std::move(command));
  co_await std::move(running);
}

asio::awaitable<void> LocalCommands::run_local_command(ipc_server::backend::LocalCommand command) {
  // Taken before execution, so the audit's time is when the command began, not up to the limit
  // later.
  const std::int64_t started = options_.clock.unix_seconds();
  auto executing = execute_local_command(command.device_uid, command.kind);
  auto result = co_await std::move(executing);

  json::Value error;  // null on success
  if (!result) error = json::string_value(result.error());
  // The audit is written before the reply, so the caller's answer waits for the outbox write,
  // whether it succeeds or fails.
  auto item = audit(CommandAudit::Executed, model::severity::INFO, command.device_uid, started,
                    json::object_value({{"command", json::string_value(audit_command_name(command.kind))},
                                        {"error", std::move(error)},
                                        {"ok", json::bool_value(result.has_value())},
                                        {"source", json::string_value("local")}}));
  auto storing = enqueue_item(std::move(item));
  co_await std::move(storing);
  // A caller that has gone meanwhile simply gets nothing.
  (void)command.reply.send(std::move(result));
}

asio::awaitable<ipc_server::backend::Outcome> LocalCommands::execute_local_command(const std::string& device_uid,
                                                                                   std::uint8_t kind) {
  // The checks run in this order: a known command code, a device from the last sync, a source that
  // can execute, the device still claimed by it, and the command in its supported list; the first
  // failure's text becomes both the answer and the audit's error.
  const auto name = command_map::ctype_to_instant_command(kind);
  if (!name) co_return std::unexpected(std::string("unknown command"));
  if (!known_devices_.contains(device_uid)) co_return std::unexpected(std::string("unknown device"));
  // A new executor per command, released when the command is done.
  auto executor = source_ ? source_->command_executor() : nullptr;
  if (!executor) co_return std::unexpected(std::string("this source cannot execute commands"));
  // The list is as old as the last device sync: a UPS swapped since then
  // keeps its place in it, and a command for it must not reach the new one.
  auto claiming = executor->accepts_device(device_uid);
  // Only the headline of the executor's error is passed on.
  if (auto own = co_await std::move(claiming); !own) co_return std::unexpected(std::string(own.error().headline()));

  auto listing = executor->supported_instcmds();
  const auto supported = co_await std::move(listing);
  // The command name must match an entry of the supported list exactly.
  if (std::find(supported.begin(), supported.end(), *name) == supported.end()) {
    co_return std::unexpected(std::string("this UPS does not support that command"));
  }
  auto execution = executor->execute(std::string(*name));
  auto limited = pellmora::async::with_timeout(std::move(execution), options_.limit);
  // An empty result means the limit passed; a result holding an error means the device itself
  // answered with a failure.
  auto ran = co_await std::move(limited);
  if (!ran) co_return std::unexpected(std::string("timeout: the device did not answer the command in time"));
  if (!*ran) co_return std::unexpected(std::string(ran->error().headline()));
  co_return ipc_server::backend::Outcome{};
}

void LocalCommands::handle_denied_command(const ipc_server::backend::DeniedCommand& denied) {
  // Every refusal is counted, even beyond the bound, so the cycle's warning can tell how many got
  // no audit.
  ++denied_count_;
  // Once MAX_REFUSAL_AUDITS_PER_CYCLE groups are held, further refusals are only counted.
  if (denied_.size() >= MAX_REFUSAL_AUDITS_PER_CYCLE) return;
  std::string command = audit_command_name(denied.kind);
  // A refusal on a UPS of this machine is an attempt worth its own record; a
  // name the agent does not know costs a client nothing to make up, so those
  // fold into one audit per command.
  const bool made_up = !known_devices_.contains(denied.device_uid);
  // Example: refusals of beeper_enable on made-up names "a", "b" and "c" yield one group naming
  // "a", while repeated refusals on a known UPS each get a group of their own.
  if (made_up && std::any_of(denied_.begin(), denied_.end(),
                             [&](const RefusalGroup& g) { return g.made_up && g.command == command; })) {
    return;
  }
  denied_.push_back(RefusalGroup{made_up, std::move(command), denied.device_uid});
}

asio::awaitable<void> LocalCommands::record_denied_audits(std::uint64_t dropped) {
  // The state is emptied first, so the next cycle starts fresh even when writes below fail, since
  // those failures are only logged.
  auto cycle = std::exchange(denied_, {});
  const std::uint64_t refused = std::exchange(denied_count_, 0) + dropped;
  // Cannot go below zero, because every group comes from a counted refusal; example: 20 refusals,
  // 2 dropped and 16 groups give 6 in the warning.
  const std::uint64_t left_out = refused - cycle.size();
  if (left_out > 0) {
    pellmora::log::warn(LOG_TARGET, "refused device commands left without an audit of their own",
                        {{"count", left_out}, {"audited", cycle.size()}});
  }
  // All audits of the cycle share the time of writing, not the times of the refusals.
  const std::int64_t now = options_.clock.unix_seconds();
  for (const auto& refusal : cycle) {
    // The record holds exactly these three keys: the cloud refuses any other.
    auto item = audit(CommandAudit::Refused, model::severity::WARNING, refusal.device_uid, now,
                      json::object_value({{"command", json::string_value(refusal.command)},
                                          {"reason", json::string_value("not_privileged")},
                                          {"source", json::string_value("local")}}));
    // Written one after another, in the order their first refusal came.
    auto storing = enqueue_item(std::move(item));
    co_await std::move(storing);
  }
}

// Typed entry points over recv_from for the two pipe queues.
asio::awaitable<ipc_server::backend::LocalCommand> recv_local_command(
    std::optional<pellmora::async::queue::Receiver<ipc_server::backend::LocalCommand>>& rx) {
  return recv_from(rx);
}

asio::awaitable<ipc_server::backend::DeniedCommand> recv_denied_command(
    std::optional<pellmora::async::queue::Receiver<ipc_server::backend::DeniedCommand>>& rx) {
  return recv_from(rx);
}

}  // namespace pellmora_agent::shipper
