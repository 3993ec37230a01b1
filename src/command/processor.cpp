#include "command/processor.hpp"

#include <algorithm>
#include <cctype>

#include "buffer/ingest_item.hpp"
#include "command/verify.hpp"
#include "pellmora/async/blocking.hpp"
#include "pellmora/log.hpp"
#include "pellmora_agent/command_map.hpp"

namespace pellmora_agent::command {

namespace json = pellmora::json;
using update::object_value;
using update::string_value;

namespace {

constexpr std::string_view kTarget = "pellmora_agent::command";
constexpr std::uint8_t kDone = 3;
constexpr std::uint8_t kFailed = 4;
constexpr std::uint8_t kSetVar = 7;
constexpr std::uint8_t kUpdate = 8;

const json::Value* member(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  for (const auto& m : v.members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

model::AckRequest done(json::Value result, std::string ts) {
  return model::AckRequest{kDone, std::move(result), ts};
}

// The HTTP status of a refused acknowledgement itself; 0 when the failure came
// from elsewhere (the token request inside the call, the network).
int own_ack_status(const pellmora::Error& error) {
  return error.headline() == "POST /v1/commands/{id}/ack status" ? error.http_status() : 0;
}

}  // namespace

bool cuts_power(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return c < 0x80 ? static_cast<char>(std::tolower(c)) : static_cast<char>(c); });
  if (lower == "ups.shutdown") return true;
  for (std::string_view prefix : {"ups.shutdown.", "ups.start.", "ups.delay.", "outlet."}) {
    if (lower.starts_with(prefix)) return true;
  }
  return false;
}

CommandProcessor::CommandProcessor(std::string agent_id, std::optional<std::string> pubkey,
                                   std::shared_ptr<CommandExecutor> executor, ProcessorOptions options)
    : agent_id_(std::move(agent_id)),
      pubkey_(std::move(pubkey)),
      executor_(std::move(executor)),
      options_(std::move(options)) {
  if (!pubkey_) {
    pellmora::log::warn(kTarget,
                        "no command_signing_public_key configured; all downlink commands will be rejected as unverifiable");
  }
}

void CommandProcessor::set_pubkey(std::string key) {
  if (pubkey_ && *pubkey_ == key) return;
  pubkey_ = std::move(key);
  pellmora::log::info(kTarget, "adopted command-signing public key from cloud config");
}

CommandProcessor& CommandProcessor::with_updater(std::shared_ptr<update::AgentUpdater> updater) {
  updater_ = std::move(updater);
  return *this;
}

void CommandProcessor::update_known_devices(const std::vector<std::string>& uids) {
  known_devices_ = std::set<std::string>(uids.begin(), uids.end());
}

std::string CommandProcessor::now_text() const {
  const auto now = options_.now();
  return timefmt::rfc3339_utc(std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count());
}

asio::awaitable<std::optional<update::Pending>> CommandProcessor::read_pending_record() {
  if (!updater_) co_return std::nullopt;
  auto read = pellmora::async::run_blocking(options_.blocking(), [dir = updater_->data_dir()] { return update::read_pending(dir); });
  co_return co_await std::move(read);
}

asio::awaitable<bool> CommandProcessor::update_ack_ready() {
  if (!updater_) co_return false;
  auto pending = co_await read_pending_record();
  if (!pending) co_return false;
  if (!update::pending_written_by_this_process(updater_->data_dir())) co_return false;
  co_return updater_->installer_finished(*pending);
}

asio::awaitable<void> CommandProcessor::reconcile_pending_update(client::CloudClient& client,
                                                                 const identity::Identity& identity) {
  if (!updater_) co_return;
  const auto dir = updater_->data_dir();
  auto pending = co_await read_pending_record();
  if (!pending) co_return;
  if (update::pending_written_by_this_process(dir)) {
    if (!updater_->installer_finished(*pending)) {
      pellmora::log::debug(kTarget, "pending update was started by this process; the next agent acks it",
                           {{"command_id", pending->command_id}});
      co_return;
    }
    pellmora::log::info(kTarget, "the installer finished without restarting this agent; acking it here",
                        {{"command_id", pending->command_id}});
  }
  // The failure detail may read what the installer left on disk: the pool does it.
  auto reconciling = pellmora::async::run_blocking(options_.blocking(), [updater = updater_, pending = *pending] {
    return update::reconcile(pending, update::kAgentVersion, [&] { return updater->failure_detail(pending); });
  });
  const auto ack = co_await std::move(reconciling);
  if (ack.status == kDone && !update_applied_) {
    update_applied_ = true;
    co_await updater_->after_update_applied();
  }
  auto sent = client.ack_command(identity, pending->command_id, ack);
  auto acked = co_await std::move(sent);
  if (!acked) {
    const int status = own_ack_status(acked.error());
    // The cloud no longer knows the command (404) or has it settled (409):
    // retrying would never succeed. A 404 from the token request says
    // nothing about the command, so it keeps the record.
    if (status != 404 && status != 409) {
      pellmora::log::warn(kTarget, "could not ack the pending update yet; will retry",
                          {{"error", acked.error().render()}});
      co_return;
    }
  }
  auto cleared = pellmora::async::run_blocking(options_.blocking(), [dir] { update::clear_pending(dir); });
  co_await std::move(cleared);
}

asio::awaitable<pellmora::Status> CommandProcessor::fetch_and_process(client::CloudClient& client,
                                                                      const identity::Identity& identity,
                                                                      std::uint32_t wait) {
  co_await reconcile_pending_update(client, identity);
  auto fetched = client.get_commands(identity, wait);
  auto response = co_await std::move(fetched);
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (!response->commands.empty()) {
    pellmora::log::info(kTarget, "processing downlink commands", {{"count", response->commands.size()}});
  }
  for (const auto& command : response->commands) {
    co_await process(client, identity, command);
  }
  co_return pellmora::Status{};
}

void CommandProcessor::keep_ack(const std::string& command_id, const model::AckRequest& ack) {
  if (options_.kept_acks == 0) return;
  if (kept_acks_.insert_or_assign(command_id, ack).second) kept_order_.push_back(command_id);
  while (kept_order_.size() > options_.kept_acks) {
    kept_acks_.erase(kept_order_.front());
    kept_order_.pop_front();
  }
}

asio::awaitable<void> CommandProcessor::process(client::CloudClient& client, const identity::Identity& identity,
                                                const model::Command& command) {
  std::string ts = now_text();

  // The update this process started is still running: the agent after the
  // installer acknowledges it from update.json, so a resend gets no answer now.
  if (command.type == kUpdate && command.device_uid.empty() && updater_) {
    auto pending = co_await read_pending_record();
    if (pending && pending->command_id == command.command_id) {
      pellmora::log::info(kTarget, "update already under way; the next agent to run will ack it",
                          {{"command_id", command.command_id}});
      co_return;
    }
  }

  if (!seen_ids_.insert(command.command_id).second) {
    // Carried out before and resent because the cloud never got the answer:
    // the same answer again, and nothing carried out twice.
    if (auto kept = kept_acks_.find(command.command_id); kept != kept_acks_.end()) {
      const auto ack = kept->second;
      co_await acknowledge(client, identity, command.command_id, ack);
      co_return;
    }
    const auto ack = refuse(command, "duplicate command (already processed)", ts);
    co_await acknowledge(client, identity, command.command_id, ack);
    co_return;
  }

  bool carried_out = false;
  Outcome outcome;
  if (command.type == kUpdate && command.device_uid.empty()) {
    outcome = co_await update_path(command, ts);
  } else {
    outcome = co_await device_path(command, ts, carried_out);
  }
  if (!outcome) co_return;
  if (carried_out) keep_ack(command.command_id, *outcome);
  co_await acknowledge(client, identity, command.command_id, *outcome);
}

model::AckRequest CommandProcessor::refuse(const model::Command& command, std::string reason, std::string ts) const {
  pellmora::log::warn(kTarget, "command rejected/failed", {{"command_id", command.command_id}, {"reason", reason}});
  return model::AckRequest{kFailed, object_value({{"reason", string_value(std::move(reason))}}), ts};
}

asio::awaitable<void> CommandProcessor::acknowledge(client::CloudClient& client, const identity::Identity& identity,
                                                    const std::string& command_id, const model::AckRequest& ack) {
  auto sent = client.ack_command(identity, command_id, ack);
  auto acked = co_await std::move(sent);
  if (!acked) {
    pellmora::log::warn(kTarget, "ack failed", {{"command_id", command_id}, {"error", acked.error().render()}});
  }
}

asio::awaitable<CommandProcessor::Outcome> CommandProcessor::device_path(const model::Command& command, const std::string& ts,
                                                                         bool& carried_out) {
  if (!known_devices_.empty() && !known_devices_.contains(command.device_uid)) {
    co_return refuse(command, "unknown device", ts);
  }
  if (auto verdict = verify::verify(command, agent_id_, pubkey_, options_.now()); !verdict) {
    co_return refuse(command, std::string(verify::refusal_text(verdict.error())), ts);
  }
  if (command.type == kSetVar) co_return co_await set_var(command, ts, carried_out);
  if (command.type < 1 || command.type > 6) {
    co_return refuse(command, "unsupported command type " + std::to_string(command.type), ts);
  }
  co_return co_await instant(command, ts, carried_out);
}

asio::awaitable<CommandProcessor::Outcome> CommandProcessor::set_var(const model::Command& command, const std::string& ts,
                                                                     bool& carried_out) {
  const json::Value* var = member(command.params, "var");
  if (var == nullptr || var->kind != json::Kind::String) co_return refuse(command, "set-var: missing 'var'", ts);
  const json::Value* value = member(command.params, "value");
  if (value == nullptr || value->kind != json::Kind::String) co_return refuse(command, "set-var: missing 'value'", ts);
  if (cuts_power(var->text)) {
    co_return refuse(command, "set-var refused: '" + var->text + "' can cut the power to the loads", ts);
  }
  carried_out = true;
  auto write = executor_->set_var(var->text, value->text);
  auto written = co_await std::move(write);
  if (!written) co_return refuse(command, std::string(written.error().headline()), ts);
  if (!*written) {
    co_return refuse(command, "device did not persist the write: set '" + value->text + "', var absent on re-read", ts);
  }
  if (**written != value->text) {
    co_return refuse(command,
                     "device did not persist the write: set '" + value->text + "', read back '" + **written + "'", ts);
  }
  co_return done(object_value({{"value", string_value(value->text)}, {"var", string_value(var->text)}}), ts);
}

asio::awaitable<CommandProcessor::Outcome> CommandProcessor::instant(const model::Command& command, const std::string& ts,
                                                                     bool& carried_out) {
  const std::string name(*command_map::ctype_to_nut(command.type));
  auto listing = executor_->supported_instcmds();
  const auto supported = co_await std::move(listing);
  if (std::find(supported.begin(), supported.end(), name) == supported.end()) {
    co_return refuse(command, "device does not support '" + name + "'", ts);
  }
  carried_out = true;
  auto run = executor_->execute(name);
  auto ran = co_await std::move(run);
  if (!ran) co_return refuse(command, std::string(ran.error().headline()), ts);
  co_return done(object_value({{"executed", string_value(name)}}), ts);
}

asio::awaitable<CommandProcessor::Outcome> CommandProcessor::update_path(const model::Command& command, const std::string& ts) {
  if (auto verdict = verify::verify(command, agent_id_, pubkey_, options_.now()); !verdict) {
    co_return refuse(command, std::string(verify::refusal_text(verdict.error())), ts);
  }
  auto request = update::UpdateRequest::from_params(command.params);
  if (!request) co_return refuse(command, request.error(), ts);
  if (!update::version_is_newer(request->version, update::kAgentVersion)) {
    co_return refuse(command,
                     "update to " + request->version + " refused: not newer than " + std::string(update::kAgentVersion),
                     ts);
  }
  if (!updater_) co_return refuse(command, "this agent cannot update itself on this platform", ts);

  auto asked = updater_->blocker();
  const auto blocker = co_await std::move(asked);
  if (blocker) co_return postpone(command, *blocker, ts);
  auto starting = updater_->start(command.command_id, std::move(*request));
  auto started = co_await std::move(starting);
  if (!started) {
    switch (started.error().why) {
      case update::NotStarted::Why::Postponed: co_return postpone(command, started.error().reason, ts);
      case update::NotStarted::Why::Stopped:
        // The cloud sends the command again to the agent that runs next.
        pellmora::log::info(kTarget, "update abandoned: the agent is stopping", {{"command_id", command.command_id}});
        co_return std::nullopt;
      case update::NotStarted::Why::Failed: break;
    }
    co_return refuse(command, started.error().reason, ts);
  }
  pellmora::log::info(kTarget, "update started; the next agent to run will ack it", {{"command_id", command.command_id}});
  co_return std::nullopt;
}

model::AckRequest CommandProcessor::postpone(const model::Command& command, const std::string& blocker,
                                             std::string ts) const {
  std::string reason = "update postponed: " + blocker;
  pellmora::log::info(kTarget, "update postponed", {{"command_id", command.command_id}, {"reason", reason}});
  return model::AckRequest{
      kFailed, object_value({{"postponed", update::bool_value(true)}, {"reason", string_value(std::move(reason))}}),
      std::move(ts)};
}

}  // namespace pellmora_agent::command
