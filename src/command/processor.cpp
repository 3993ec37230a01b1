#include "processor.hpp"

#include <algorithm>
#include <cctype>
#include <map>

#include "log_target.hpp"
#include "verify.hpp"
#include <pellmora/async/blocking.hpp>
#include <pellmora/json_writer.hpp>
#include <pellmora/log.hpp>
#include <pellmora/log_fold.hpp>
#include <pellmora/unicode.hpp>
#include <pellmora/version.hpp>
#include "command_map.hpp"

namespace pellmora_agent::command {

namespace json = pellmora::json;
using pellmora::json::object_value;
using pellmora::json::string_value;

namespace {

const json::Value* member(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  for (const auto& m : v.members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

model::AckRequest done(json::Value result, std::string ts) {
  return model::AckRequest{model::AckStatus::Done, std::move(result), ts};
}

// At most `limit` bytes of `text`, cut before a UTF-8 sequence that would not
// fit, with the number of bytes left out.
std::string bounded(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "... (" + std::to_string(text.size() - end) + " more bytes)";
}

// The HTTP status of a refused acknowledgement itself; 0 when the failure came
// from elsewhere (the token request inside the call, the network).
int own_ack_status(const pellmora::Error& error) {
  return error.code() == pellmora::Error::Code::Refused ? error.http_status() : 0;
}

// The cloud no longer knows the command (404), has it settled (409), or
// refuses this answer as it is (400, 413, 422): an acknowledgement sent
// again unchanged would never be taken.
bool ack_is_final(const pellmora::Error& error) {
  const int status = own_ack_status(error);
  return status == 400 || status == 404 || status == 409 || status == 413 || status == 422;
}

// An answer sent again (its first sending's answer lost on the way) that the
// cloud turns away as settled: the first one landed, nothing failed.
bool cloud_had_it(const pellmora::Error& error) { return own_ack_status(error) == 409; }

constexpr std::string_view CLOUD_HAD_IT = "acknowledgement sent again; the cloud already had it";

// Whether the parameters, written compact, stay within the agent's budget.
bool params_within_budget(const json::Value& params) {
  std::string text;
  json::Writer writer(text);
  json::write_value(writer, params);
  return text.size() <= MAX_PARAMS_BYTES;
}

std::string params_over_budget() { return "parameters exceed " + std::to_string(MAX_PARAMS_BYTES) + " bytes"; }

}  // namespace

class CommandProcessor::RoundTime {
 public:
  RoundTime(const pellmora::Clock& clock, RoundBudget budget)
      : clock_(clock), start_(clock.steady()), budget_(budget) {}

  // Takes the next item when the round has time for it; the first one always.
  bool take() {
    if (taken_ && budget_ != NO_ROUND_BUDGET && clock_.steady() - start_ >= budget_) return false;
    taken_ = true;
    return true;
  }

 private:
  const pellmora::Clock& clock_;
  pellmora::Clock::SteadyTime start_;
  RoundBudget budget_;
  bool taken_ = false;
};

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
      options_(std::move(options)),
      waiting_(std::make_shared<WaitingCommands>(WaitingCommands{agent_id_, {}, {}, {}})) {}

void CommandProcessor::set_pubkey(std::string key) {
  owner_.check();
  if (pubkey_ && *pubkey_ == key) return;
  pubkey_ = std::move(key);
  pellmora::log::info(LOG_TARGET, "adopted command-signing public key from cloud config");
}

CommandProcessor& CommandProcessor::with_updater(std::shared_ptr<update::AgentUpdater> updater) {
  owner_.check();
  updater_ = std::move(updater);
  return *this;
}

CommandProcessor& CommandProcessor::with_waiting(std::shared_ptr<WaitingCommands> waiting) {
  owner_.check();
  if (!waiting || waiting == waiting_) return *this;
  if (waiting->agent_id != agent_id_) {
    if (!waiting->commands.empty() || !waiting->acks.empty() || !waiting->declined.ids.empty()) {
      pellmora::log::warn(LOG_TARGET, "commands fetched for another agent id were not taken up; dropping them",
                          {{"agent_id", pellmora::log::outside(waiting->agent_id)},
                           {"count", waiting->commands.size()},
                           {"acks", waiting->acks.size() + waiting->declined.ids.size()}});
    }
    waiting->commands.clear();
    waiting->acks.clear();
    waiting->declined = {};
    waiting->agent_id = agent_id_;
  }
  // Those this processor holds (none, unless it fetched already) go behind.
  for (auto& command : waiting_->commands) waiting->commands.push_back(std::move(command));
  waiting_->commands.clear();
  for (auto& owed : waiting_->acks) waiting->acks.push_back(std::move(owed));
  waiting_->acks.clear();
  if (auto& mine = waiting_->declined; !mine.ids.empty()) {
    auto& theirs = waiting->declined;
    if (theirs.ids.empty()) {
      theirs = std::move(mine);
    } else {
      for (auto& id : mine.ids) theirs.ids.push_back(std::move(id));
      theirs.total += mine.total;
      theirs.failed += mine.failed;
    }
    mine = {};
  }
  waiting_ = std::move(waiting);
  return *this;
}

void CommandProcessor::update_known_devices(const std::vector<std::string>& uids) {
  owner_.check();
  known_devices_ = std::set<std::string>(uids.begin(), uids.end());
}

std::int64_t CommandProcessor::now_seconds() const { return options_.clock.unix_seconds(); }

asio::awaitable<void> CommandProcessor::load_handled() {
  if (handled_loaded_) co_return;
  handled_loaded_ = true;
  if (options_.handled_file.empty()) co_return;
  // Reading and parsing both stay off this thread: the file is bounded, but
  // still large enough to hold the loop up.
  auto reading = pellmora::async::run_blocking(
      options_.blocking(), [file = options_.handled_file, now = now_seconds()] { return handled::load(file, now); });
  auto loaded = co_await std::move(reading);
  const std::string path = options_.handled_file.string();
  switch (loaded.problem) {
    case handled::Loaded::Problem::None: handled_ = std::move(loaded.handled); break;
    case handled::Loaded::Problem::Unreadable:
      pellmora::log::warn(LOG_TARGET, "could not read the handled commands; starting without them",
                          {{"path", path}, {"error", loaded.detail}});
      break;
    case handled::Loaded::Problem::Damaged:
      pellmora::log::warn(LOG_TARGET, "the handled commands file is damaged; starting without it",
                          {{"path", path}, {"error", loaded.detail}});
      break;
    case handled::Loaded::Problem::Oversize:
      pellmora::log::warn(
          LOG_TARGET,
          "the handled commands file is larger than this agent ever writes; not read, starting "
          "without it",
          {{"path", path},
           {"size", loaded.detail},
           {"limit", loaded.limit},
           {"kept_as", loaded.aside.empty() ? std::string("(could not be moved)") : loaded.aside.string()}});
      break;
  }
}

asio::awaitable<pellmora::Status> CommandProcessor::keep_handled(handled::Entry entry) {
  const std::string id = entry.command_id;
  const bool new_entry = handled_.find(id) == nullptr;
  handled_.keep(std::move(entry));
  auto saving = save_handled();
  auto saved = co_await std::move(saving);
  if (!saved && new_entry) handled_.forget(id);
  co_return saved;
}

asio::awaitable<void> CommandProcessor::forget_handled(const std::string& command_id) {
  handled_.forget(command_id);
  auto saving = save_handled();
  if (auto saved = co_await std::move(saving); !saved) {
    pellmora::log::warn(LOG_TARGET, "could not drop a command from the handled commands; a resend is refused",
                        {{"path", options_.handled_file.string()}, {"error", saved.error().render()}});
  }
}

asio::awaitable<pellmora::Status> CommandProcessor::save_handled() {
  handled_.prune(now_seconds());
  if (options_.handled_file.empty()) co_return pellmora::Status{};
  auto writing = pellmora::async::run_blocking(
      options_.blocking(),
      [file = options_.handled_file, text = handled_.serialize()] { return handled::save(file, text); });
  co_return co_await std::move(writing);
}

model::AckRequest CommandProcessor::not_recorded(const model::Command& command, const pellmora::Error& error,
                                                 std::string ts) {
  std::erase(seen_order_, command.command_id);
  seen_ids_.erase(command.command_id);
  return refuse(command, "the agent could not record the command, so it did not carry it out: " + error.render(),
                std::move(ts));
}

void CommandProcessor::remember_seen(const std::string& command_id) {
  if (!seen_ids_.insert(command_id).second) return;
  seen_order_.push_back(command_id);
  if (seen_order_.size() > MAX_SEEN) {
    seen_ids_.erase(seen_order_.front());
    seen_order_.pop_front();
  }
}

std::string CommandProcessor::now_text() const { return pellmora::utc_text(now_seconds()); }

asio::awaitable<std::optional<update::Pending>> CommandProcessor::read_pending_record() {
  if (!updater_) co_return std::nullopt;
  auto read = pellmora::async::run_blocking(options_.blocking(),
                                            [dir = updater_->data_dir()] { return update::read_pending(dir); });
  co_return co_await std::move(read);
}

asio::awaitable<bool> CommandProcessor::update_ack_ready() {
  owner_.check();
  if (!updater_) co_return false;
  auto pending = co_await read_pending_record();
  if (!pending) co_return false;
  if (!update::pending_written_by_this_process(updater_->data_dir())) co_return false;
  co_return updater_->installer_finished(*pending);
}

asio::awaitable<void> CommandProcessor::reconcile_pending_update(client::CloudClient& client,
                                                                 const identity::Identity& identity) {
  owner_.check();
  if (!updater_) co_return;
  const auto dir = updater_->data_dir();
  auto pending = co_await read_pending_record();
  if (!pending) co_return;
  if (update::pending_written_by_this_process(dir)) {
    if (!updater_->installer_finished(*pending)) {
      pellmora::log::debug(LOG_TARGET, "pending update was started by this process; the next agent acks it",
                           {{"command_id", pending->command_id}});
      co_return;
    }
    pellmora::log::info(LOG_TARGET, "the installer finished without restarting this agent; acking it here",
                        {{"command_id", pending->command_id}});
  }
  // The failure detail may read what the installer left on disk: the pool does it.
  auto reconciling = pellmora::async::run_blocking(options_.blocking(), [updater = updater_, pending = *pending] {
    return update::reconcile(pending, pellmora::BUILD_VERSION, [&] { return updater->failure_detail(pending); });
  });
  const auto ack = co_await std::move(reconciling);
  if (ack.status == model::AckStatus::Done && !update_applied_) {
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
      pellmora::log::warn(LOG_TARGET, "could not ack the pending update yet; will retry",
                          {{"error", acked.error().render()}});
      co_return;
    }
  }
  auto cleared = pellmora::async::run_blocking(options_.blocking(), [dir] { update::clear_pending(dir); });
  co_await std::move(cleared);
}

asio::awaitable<pellmora::Status> CommandProcessor::fetch_and_process(client::CloudClient& client,
                                                                      const identity::Identity& identity,
                                                                      std::uint32_t wait, RoundBudget budget) {
  owner_.check();
  co_await reconcile_pending_update(client, identity);
  RoundTime time(options_.clock, budget);
  auto paying = send_owed_acks(client, identity, time);
  if (!co_await std::move(paying)) co_return pellmora::Status{};
  // Held here: the list stays this round's even if another one were handed over meanwhile.
  const std::shared_ptr<WaitingCommands> store = waiting_;
  auto& waiting = store->commands;
  // Declined commands not answered yet (the cloud refused the answers for a
  // while) keep the fetch back too: served again, one would be answered twice.
  const bool fetching = waiting.empty() && store->declined.ids.empty();
  if (fetching) {
    auto fetched = client.get_commands(identity, wait, MAX_COMMANDS_ANSWER_BYTES, MAX_COMMANDS_ANSWER_VALUES);
    auto response = co_await std::move(fetched);
    if (!response) co_return std::unexpected(std::move(response.error()));
    auto& commands = response->commands;
    if (!commands.empty()) {
      pellmora::log::info(LOG_TARGET, "processing downlink commands", {{"count", commands.size()}});
    }
    const std::size_t keep_at_most = std::max<std::size_t>(options_.max_waiting, 1);
    const std::size_t kept = std::min(commands.size(), keep_at_most);
    // What answers an id beyond the kept ones besides a refusal: the commands
    // taken up before, and the update under way.
    std::optional<update::Pending> under_way;
    if (kept < commands.size()) {
      auto loading = load_handled();
      co_await std::move(loading);
      auto reading = read_pending_record();
      under_way = co_await std::move(reading);
    }
    for (std::size_t i = 0; i < kept; ++i) waiting.push_back(std::move(commands[i]));
    if (kept < commands.size()) {
      // The rest are declined: each is acknowledged as not carried out, in
      // the rounds' time like every acknowledgement; said once here for all.
      // An id is declined only when nothing else answers it: a copy of an id
      // the answer already holds is that command's duplicate, answered once
      // by the first copy (a refusal sent first would be the cloud's record of
      // a command then carried out); one this agent took up before has its
      // answer, or the agent after the installer gives it.
      auto& declined = store->declined;
      declined.reason = "too many commands at once: the agent keeps at most " + std::to_string(options_.max_waiting) +
                        " waiting; this one was not carried out";
      declined.ts_device = now_text();
      std::set<std::string_view> answered;
      for (const auto& command : waiting) answered.insert(command.command_id);
      // A map, not the list's own search: tens of thousands of ids may lie beyond the bound.
      std::map<std::string_view, const model::AckRequest*> answers_kept;
      for (const auto& entry : handled_.entries()) {
        if (entry.ack) answers_kept.emplace(entry.command_id, &*entry.ack);
      }
      std::size_t unanswerable = 0, duplicates = 0, taken_before = 0;
      for (std::size_t i = kept; i < commands.size(); ++i) {
        const std::string& command_id = commands[i].command_id;
        // Never acknowledged, as when it is taken up (see process): its path would be as long.
        if (command_id.size() > MAX_COMMAND_ID_BYTES) {
          ++unanswerable;
          continue;
        }
        if (!answered.insert(command_id).second) {
          ++duplicates;
          continue;
        }
        if (under_way && under_way->command_id == command_id) {
          ++taken_before;
          continue;
        }
        if (const auto kept_answer = answers_kept.find(command_id); kept_answer != answers_kept.end()) {
          ++taken_before;
          owe_ack(command_id, *kept_answer->second);
          continue;
        }
        declined.ids.push_back(command_id);
      }
      declined.total = declined.ids.size();
      declined.failed = 0;
      pellmora::log::warn(LOG_TARGET,
                          "more commands at once than the agent keeps waiting; the rest are declined and each is "
                          "acknowledged as not carried out",
                          {{"kept", kept},
                           {"declined", declined.total},
                           {"id_too_long", unanswerable},
                           {"duplicate", duplicates},
                           {"taken_up_before", taken_before}});
      auto declining = send_owed_acks(client, identity, time);
      if (!co_await std::move(declining)) co_return pellmora::Status{};
    }
  }
  std::size_t taken = 0;
  for (; taken < std::max<std::size_t>(options_.per_fetch, 1) && !waiting.empty() && time.take(); ++taken) {
    const model::Command command = std::move(waiting.front());
    waiting.pop_front();
    co_await process(client, identity, command);
  }
  // Said for the answer that brought them, not again each round.
  if (fetching && !waiting.empty()) {
    pellmora::log::info(LOG_TARGET, "more commands than one round takes; the rest wait for the next round",
                        {{"taken", taken}, {"left", waiting.size()}});
  }
  co_return pellmora::Status{};
}

asio::awaitable<void> CommandProcessor::process(client::CloudClient& client, const identity::Identity& identity,
                                                const model::Command& command) {
  owner_.check();
  std::string ts = now_text();
  if (command.command_id.size() > MAX_COMMAND_ID_BYTES) {
    pellmora::log::warn(LOG_TARGET, "command rejected/failed",
                        {{"command_id", bounded(command.command_id, 32)},
                         {"reason", "command_id longer than " + std::to_string(MAX_COMMAND_ID_BYTES) + " bytes"}});
    co_return;
  }
  auto loading = load_handled();
  co_await std::move(loading);

  // The update this process started is still running: the agent after the
  // installer acknowledges it from update.json, so a resend gets no answer now.
  if (command_map::is(command.type, command_map::CloudCommand::Update) && command.device_uid.empty() && updater_) {
    auto pending = co_await read_pending_record();
    if (pending && pending->command_id == command.command_id) {
      pellmora::log::info(LOG_TARGET, "update already under way; the next agent to run will ack it",
                          {{"command_id", command.command_id}});
      co_return;
    }
  }

  const handled::Entry* kept = handled_.find(command.command_id);
  const bool seen = seen_ids_.contains(command.command_id);
  remember_seen(command.command_id);
  if (seen || kept) {
    // Carried out before (by this process or one before it) and resent
    // because the cloud never got the answer: the same answer again, and
    // nothing carried out twice.
    if (kept && kept->ack) {
      const auto ack = *kept->ack;
      co_await acknowledge(client, identity, command.command_id, ack, true);
      co_return;
    }
    const auto ack = refuse(command, "duplicate command (already processed)", ts);
    co_await acknowledge(client, identity, command.command_id, ack);
    co_return;
  }

  bool carried_out = false;
  Outcome outcome;
  if (command_map::is(command.type, command_map::CloudCommand::Update) && command.device_uid.empty()) {
    outcome = co_await update_path(command, ts);
  } else {
    outcome = co_await device_path(command, ts, carried_out);
  }
  if (!outcome) co_return;
  if (carried_out) {
    if (const auto* entry = handled_.find(command.command_id)) {
      auto keeping = keep_handled({command.command_id, entry->not_after, *outcome});
      if (auto kept_answer = co_await std::move(keeping); !kept_answer) {
        // The command itself stays recorded: a resend is refused, never run again.
        pellmora::log::warn(LOG_TARGET, "could not record the answer of a handled command; a resend gets a refusal",
                            {{"path", options_.handled_file.string()}, {"error", kept_answer.error().render()}});
      }
    }
  }
  co_await acknowledge(client, identity, command.command_id, *outcome);
}

asio::awaitable<pellmora::Status> CommandProcessor::keep_verified(const model::Command& command) {
  // Only a command the cloud signed is kept: nobody without its key can grow
  // the file. A verified command's not_after reads; it stays kept until then.
  const auto until = verify::parse_rfc3339(pellmora::unicode::trim(command.not_after));
  auto keeping = keep_handled({command.command_id, until ? until->seconds : now_seconds(), std::nullopt});
  co_return co_await std::move(keeping);
}

model::AckRequest CommandProcessor::refuse(const model::Command& command, std::string reason, std::string ts) const {
  reason = bounded(reason, MAX_REASON_BYTES);
  refusals_.emit(reason, pellmora::log::Level::Warn, LOG_TARGET, "command rejected/failed",
                 {{"command_id", command.command_id}, {"reason", pellmora::log::outside(reason)}});
  return model::AckRequest{model::AckStatus::Failed, object_value({{"reason", string_value(std::move(reason))}}), ts};
}

asio::awaitable<void> CommandProcessor::acknowledge(client::CloudClient& client, const identity::Identity& identity,
                                                    const std::string& command_id, const model::AckRequest& ack,
                                                    bool again) {
  auto sent = client.ack_command(identity, command_id, ack);
  auto acked = co_await std::move(sent);
  if (acked) co_return;
  if (again && cloud_had_it(acked.error())) {
    pellmora::log::info(LOG_TARGET, CLOUD_HAD_IT, {{"command_id", command_id}});
    co_return;
  }
  const bool owed = !ack_is_final(acked.error());
  pellmora::log::warn(LOG_TARGET, "ack failed",
                      {{"command_id", command_id}, {"error", acked.error().render()}, {"sent_again", owed}});
  if (owed) owe_ack(command_id, ack);
}

void CommandProcessor::owe_ack(const std::string& command_id, const model::AckRequest& ack) {
  auto& owed = waiting_->acks;
  // As many as the commands the agent keeps: beyond that the oldest goes.
  if (owed.size() >= std::max<std::size_t>(options_.max_waiting, 1)) {
    pellmora::log::warn(LOG_TARGET, "too many acknowledgements owed; the oldest is given up",
                        {{"command_id", owed.front().command_id}});
    owed.pop_front();
  }
  owed.push_back({command_id, ack});
}

asio::awaitable<bool> CommandProcessor::send_owed_acks(client::CloudClient& client, const identity::Identity& identity,
                                                       RoundTime& time) {
  // Held here, as in the fetch: this round's list even if another is handed over.
  const std::shared_ptr<WaitingCommands> store = waiting_;
  auto& owed = store->acks;
  auto& declined = store->declined;
  // Said at most once a minute: a cloud that stays away would otherwise add a line a round.
  const auto not_sent = [&](const pellmora::Error& error) {
    refusals_.emit("owed acknowledgements", pellmora::log::Level::Warn, LOG_TARGET,
                   "owed acknowledgements not sent yet; will retry",
                   {{"count", owed.size() + declined.ids.size()}, {"error", error.render()}});
  };
  while (!owed.empty()) {
    if (!time.take()) co_return false;
    const OwedAck next = owed.front();
    auto sent = client.ack_command(identity, next.command_id, next.ack);
    auto acked = co_await std::move(sent);
    if (!acked && !ack_is_final(acked.error())) {
      not_sent(acked.error());
      co_return true;
    }
    if (acked) {
      pellmora::log::info(LOG_TARGET, "owed acknowledgement sent", {{"command_id", next.command_id}});
    } else if (cloud_had_it(acked.error())) {
      pellmora::log::info(LOG_TARGET, CLOUD_HAD_IT, {{"command_id", next.command_id}});
    } else {
      pellmora::log::warn(LOG_TARGET, "ack failed",
                          {{"command_id", next.command_id}, {"error", acked.error().render()}, {"sent_again", false}});
    }
    if (!owed.empty() && owed.front().command_id == next.command_id) owed.pop_front();
  }
  while (!declined.ids.empty()) {
    if (!time.take()) co_return false;
    const std::string command_id = declined.ids.front();
    const model::AckRequest ack{model::AckStatus::Failed, object_value({{"reason", string_value(declined.reason)}}),
                                declined.ts_device};
    auto sent = client.ack_command(identity, command_id, ack);
    auto acked = co_await std::move(sent);
    if (!acked && !ack_is_final(acked.error())) {
      not_sent(acked.error());
      co_return true;
    }
    if (!acked) {
      ++declined.failed;
      pellmora::log::warn(LOG_TARGET, "ack failed",
                          {{"command_id", command_id}, {"error", acked.error().render()}, {"sent_again", false}});
    }
    if (!declined.ids.empty() && declined.ids.front() == command_id) declined.ids.pop_front();
    if (declined.ids.empty()) {
      pellmora::log::info(LOG_TARGET, "every declined command has its answer",
                          {{"declined", declined.total}, {"not_taken", declined.failed}});
    }
  }
  co_return true;
}

asio::awaitable<CommandProcessor::Outcome> CommandProcessor::device_path(const model::Command& command,
                                                                         const std::string& ts, bool& carried_out) {
  if (!known_devices_.empty() && !known_devices_.contains(command.device_uid)) {
    co_return refuse(command, "unknown device", ts);
  }
  // Before the first device sync every uid gets past the list; the source
  // still turns away one that is not its own, so a command reaches only the UPS it names.
  auto claiming = executor_->accepts_device(command.device_uid);
  if (auto own = co_await std::move(claiming); !own) co_return refuse(command, std::string(own.error().headline()), ts);
  if (auto verdict = verify::verify(command, agent_id_, pubkey_, options_.clock.wall()); !verdict) {
    co_return refuse(command, std::string(verify::refusal_text(verdict.error())), ts);
  }
  // Recorded before anything is carried out: a command whose record did not
  // reach the disk could run again after a restart, so it does not run now.
  auto keeping = keep_verified(command);
  if (auto recorded = co_await std::move(keeping); !recorded) co_return not_recorded(command, recorded.error(), ts);
  if (command_map::is(command.type, command_map::CloudCommand::SetVar)) {
    co_return co_await set_var(command, ts, carried_out);
  }
  const auto name = command_map::ctype_to_instant_command(command.type);
  if (!name) co_return refuse(command, "unsupported command type " + std::to_string(command.type), ts);
  if (!params_within_budget(command.params)) co_return refuse(command, params_over_budget(), ts);
  const std::string instant_command(*name);
  auto running = instant(command, instant_command, ts, carried_out);
  co_return co_await std::move(running);
}

asio::awaitable<CommandProcessor::Outcome> CommandProcessor::set_var(const model::Command& command,
                                                                     const std::string& ts, bool& carried_out) {
  const json::Value* var = member(command.params, "var");
  if (var == nullptr || var->kind != json::Kind::String) co_return refuse(command, "set-var: missing 'var'", ts);
  const json::Value* value = member(command.params, "value");
  if (value == nullptr || value->kind != json::Kind::String) co_return refuse(command, "set-var: missing 'value'", ts);
  if (cuts_power(var->text)) {
    co_return refuse(command, "set-var refused: '" + var->text + "' can cut the power to the loads", ts);
  }
  // Its acknowledgement echoes the value: one over the budget is not written.
  if (!params_within_budget(command.params)) co_return refuse(command, params_over_budget(), ts);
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

asio::awaitable<CommandProcessor::Outcome> CommandProcessor::instant(const model::Command& command,
                                                                     const std::string& name, const std::string& ts,
                                                                     bool& carried_out) {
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

asio::awaitable<CommandProcessor::Outcome> CommandProcessor::update_path(const model::Command& command,
                                                                         const std::string& ts) {
  if (auto verdict = verify::verify(command, agent_id_, pubkey_, options_.clock.wall()); !verdict) {
    co_return refuse(command, std::string(verify::refusal_text(verdict.error())), ts);
  }
  // Recorded before anything is carried out: a command whose record did not
  // reach the disk could run again after a restart, so it does not run now.
  auto keeping = keep_verified(command);
  if (auto recorded = co_await std::move(keeping); !recorded) co_return not_recorded(command, recorded.error(), ts);
  if (!params_within_budget(command.params)) co_return refuse(command, params_over_budget(), ts);
  auto request = update::UpdateRequest::from_params(command.params);
  if (!request) co_return refuse(command, request.error(), ts);
  // Compared with this build; the cloud is told the release, as its records name versions.
  if (!update::version_is_newer(request->version, pellmora::BUILD_VERSION)) {
    co_return refuse(
        command, "update to " + request->version + " refused: not newer than " + std::string(pellmora::RELEASE), ts);
  }
  if (!updater_) co_return refuse(command, "this agent cannot update itself on this platform", ts);
  // One update at a time. update.json carries the update under way to its
  // acknowledgement (it is cleared once the cloud has that): a second
  // installer would race the first, and its record would take the first
  // one's place, which then would never be acknowledged.
  auto reading = read_pending_record();
  if (const auto under_way = co_await std::move(reading)) {
    co_return refuse(command, "an update is already running", ts);
  }

  auto asked = updater_->blocker();
  const auto blocker = co_await std::move(asked);
  if (blocker) {
    auto forgetting = forget_handled(command.command_id);
    co_await std::move(forgetting);
    co_return postpone(command, *blocker, ts);
  }
  auto starting = updater_->start(command.command_id, std::move(*request));
  auto started = co_await std::move(starting);
  if (!started) {
    switch (started.error().why) {
      case update::NotStarted::Why::Postponed: {
        // Nothing was installed: the agent that runs next may take it up again.
        auto forgetting = forget_handled(command.command_id);
        co_await std::move(forgetting);
        co_return postpone(command, started.error().reason, ts);
      }
      case update::NotStarted::Why::Stopped: {
        // The cloud sends the command again to the agent that runs next.
        pellmora::log::info(LOG_TARGET, "update abandoned: the agent is stopping",
                            {{"command_id", command.command_id}});
        auto forgetting = forget_handled(command.command_id);
        co_await std::move(forgetting);
        co_return std::nullopt;
      }
      case update::NotStarted::Why::Failed: break;
    }
    co_return refuse(command, started.error().reason, ts);
  }
  pellmora::log::info(LOG_TARGET, "update started; the next agent to run will ack it",
                      {{"command_id", command.command_id}});
  co_return std::nullopt;
}

model::AckRequest CommandProcessor::postpone(const model::Command& command, const std::string& blocker,
                                             std::string ts) const {
  std::string reason = "update postponed: " + blocker;
  pellmora::log::info(LOG_TARGET, "update postponed", {{"command_id", command.command_id}, {"reason", reason}});
  return model::AckRequest{
      model::AckStatus::Failed,
      object_value({{"postponed", pellmora::json::bool_value(true)}, {"reason", string_value(std::move(reason))}}),
      std::move(ts)};
}

}  // namespace pellmora_agent::command
