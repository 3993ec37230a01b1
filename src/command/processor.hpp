// The agent's receiver of cloud commands: fetches what waits for this agent,
// takes each command up once (known device, good signature, before its
// deadline), carries out UPS commands through the source's executor and
// self-updates through the platform updater, and acknowledges every command
// it has finished with. It also settles a pending self-update left by the
// agent process that started the installer.
//
// Used by the cloud loop's task only, one call at a time: a debug build stops
// at once when it is reached from a second thread. File work and HTTPS run on
// the blocking pool and come back.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/any_io_executor.hpp>

#include <client/cloud_client.hpp>
#include "handled.hpp"
#include <config/identity.hpp>
#include <pellmora/async/owner_thread.hpp>
#include <pellmora/clock.hpp>
#include <pellmora/error.hpp>
#include <pellmora/log_fold.hpp>
#include "command_executor.hpp"
#include <pellmora_agent/model/cloud_api.hpp>
#include <update/update.hpp>

namespace pellmora_agent::command {

// Whether writing UPS variable `name` can switch the loads' power off.
bool cuts_power(std::string_view name);

struct ProcessorOptions {
  // Its wall time: stamps and the commands' deadlines.
  pellmora::Clock clock;
  // Where the pending-update file work runs: the agent hands over its
  // runtime's pool; left empty, the process's shared pool, made only when
  // first needed.
  asio::any_io_executor pool;

  asio::any_io_executor blocking() const { return pool ? pool : client::ClientOptions::default_pool(); }
  // Where the commands taken up are kept across restarts (handled.hpp); empty:
  // in memory only, for the processor's life.
  std::filesystem::path handled_file;
  // Commands taken up per round at most, within the round's time (the
  // budget of fetch_and_process); the rest of an answer waits in the
  // processor for the next rounds, so one long answer never holds heartbeats
  // and uploads back.
  std::size_t per_fetch = 32;
  // Commands of an answer kept waiting at most; each id beyond them is
  // declined once, unless something else answers it (a kept copy, an earlier
  // answer of this agent): acknowledged as not carried out in the rounds that
  // follow, so that none is lost without a word.
  std::size_t max_waiting = handled::Handled::MAX_ENTRIES;
};

// Ids are short in every cloud that issues them; a longer one is never kept,
// logged in full or acknowledged (its acknowledgement path would be as long).
inline constexpr std::size_t MAX_COMMAND_ID_BYTES = handled::Handled::MAX_ID_BYTES;
// Refusal reasons carry cloud texts (a variable, a value, a version): they
// are cut to this many bytes before they are logged or sent.
inline constexpr std::size_t MAX_REASON_BYTES = 1024;

// A command's parameters at most, as the agent writes them compact: set-var's
// variable and value, or the update's version, download URL and digest. A
// command with more is refused before it is carried out: its acknowledgement
// would echo them, and a cloud refuses so large an answer.
inline constexpr std::size_t MAX_PARAMS_BYTES = 2048;

// One command at its largest legal size as the cloud writes it in the
// commands answer: the texts the agent reads, each at its bound.
inline constexpr std::size_t MAX_COMMAND_TEXT_BYTES =
    96                          // the seven member names, quotes, colons, commas and braces
    + MAX_COMMAND_ID_BYTES * 6  // command_id: a longer one is never taken up; each byte at worst a \u escape
    + 1024                      // device_uid: one this agent declared ("usb:serial:" and a USB serial of at most 126
                                // UTF-16 units, an SNMP name, object id and host, ...)
    + 3                         // type: an 8-bit number
    + MAX_PARAMS_BYTES          // params
    + 2 * 64                    // not_after and issued_at: RFC 3339 with nanoseconds and an offset
    + 88;                       // signature: standard Base64 of 64 bytes
// The largest commands answer the agent reads (17,022,976 bytes, about 16 MiB;
// every other answer keeps the 1 MiB bound). A cloud may serve each command
// once, so an answer cut off at a smaller bound loses every command in it:
// 3,800 set-variable commands already make 1.1 MB. The bound fits the
// commands the agent keeps waiting, each at its largest, and the answer's
// own object around them.
inline constexpr std::size_t MAX_COMMANDS_ANSWER_BYTES = handled::Handled::MAX_ENTRIES * MAX_COMMAND_TEXT_BYTES + 4096;
static_assert(MAX_COMMANDS_ANSWER_BYTES == 17'022'976);
// Bytes alone do not bound what reading the answer costs: 17 MB of tiny
// values make a tree of gigabytes. A command holds a dozen values (itself,
// its seven members, its parameters with theirs); 32 leaves room for members
// a cloud adds, and keeps the tree of any answer read to tens of megabytes.
inline constexpr std::size_t MAX_VALUES_PER_COMMAND = 32;
inline constexpr std::size_t MAX_COMMANDS_ANSWER_VALUES = handled::Handled::MAX_ENTRIES * MAX_VALUES_PER_COMMAND + 8;

// The commands of the cloud's answers not taken up yet, in the cloud's order,
// and the agent they were fetched for. A cloud may serve each command only
// once, so they must outlive the processor: the agent run holds one for the
// whole process and hands it to the processor of each enrolled mode, and a
// restart of the mode (a configuration change) loses none of them. Reached
// from the agent's thread only, by one processor at a time.
//
// With them, the acknowledgements the cloud has not taken yet (a refused
// token, a 5xx, no connection): a cloud that serves each command once would
// otherwise never learn what became of it. They are sent again, oldest
// first, before the next fetch.
struct OwedAck {
  std::string command_id;
  model::AckRequest ack;
};
// The commands of an answer beyond those the agent keeps waiting: each is
// acknowledged as not carried out, in the rounds' time like the owed
// answers, and none is fetched again before the last of them is sent. Only
// their ids are kept (one reason and one time serve them all), so the
// answer's own bound on its values bounds them: tens of thousands at most,
// a few MB.
struct DeclinedCommands {
  std::string reason;
  // When the answer that brought them was read: they were taken up then.
  std::string ts_device;
  std::deque<std::string> ids;
  // Of the answer that brought them; said once they are all answered.
  std::size_t total = 0;
  std::size_t failed = 0;
};
struct WaitingCommands {
  std::string agent_id;
  std::deque<model::Command> commands;
  std::deque<OwedAck> acks;
  DeclinedCommands declined;
};

// The time a round gives commands and acknowledgements: once it has passed,
// the next one waits for the next round (the first always goes, so every
// round gets on). A command or an acknowledgement takes an HTTPS call and
// flushed writes, so a long answer taken at once would hold the heartbeats
// and uploads back for minutes.
using RoundBudget = std::chrono::steady_clock::duration;
inline constexpr RoundBudget NO_ROUND_BUDGET = RoundBudget::max();

class CommandProcessor {
 public:
  CommandProcessor(std::string agent_id, std::optional<std::string> pubkey, std::shared_ptr<CommandExecutor> executor,
                   ProcessorOptions options = {});

  // A key from the cloud's settings (only when the configuration names none).
  void set_pubkey(std::string key);
  CommandProcessor& with_updater(std::shared_ptr<update::AgentUpdater> updater);
  // Takes the commands left waiting by an earlier processor up first, and
  // leaves those it does not take there. Commands fetched for another agent
  // id are dropped (their cloud would not take this agent's answers).
  CommandProcessor& with_waiting(std::shared_ptr<WaitingCommands> waiting);
  // The uids of the last successful device sync.
  void update_known_devices(const std::vector<std::string>& uids);

  // Whether a pending update written by this process has its installer ended,
  // so a fetch now would acknowledge it.
  asio::awaitable<bool> update_ack_ready();

  // Reconciles a pending update, sends the acknowledgements owed, then takes
  // up to `per_fetch` commands: those still waiting from an earlier answer,
  // or else those of a new GET /v1/commands?wait=N (a cloud may serve each
  // command only once, so what is not taken now waits here). Acknowledgements
  // and commands stop once `budget` has passed on the clock's steady scale;
  // what is left waits for the next call. Fails only when the fetch fails.
  asio::awaitable<pellmora::Status> fetch_and_process(client::CloudClient& client, const identity::Identity& identity,
                                                      std::uint32_t wait, RoundBudget budget = NO_ROUND_BUDGET);
  // How many commands wait for the next round: no fetch until they are taken.
  std::size_t left_for_next_fetch() const {
    owner_.check();
    return waiting_->commands.size();
  }
  // How many acknowledgements wait to be sent, again or for the first time
  // (the commands declined): the next round sends them first, whatever else
  // it has to do.
  std::size_t acks_owed() const {
    owner_.check();
    return waiting_->acks.size() + waiting_->declined.ids.size();
  }
  // Acknowledges a pending update left by an earlier agent process (or by this
  // one once its installer ended); never fails, keeps the record on failure.
  asio::awaitable<void> reconcile_pending_update(client::CloudClient& client, const identity::Identity& identity);

  // Takes up one command already fetched (the fetch's inner step).
  asio::awaitable<void> process(client::CloudClient& client, const identity::Identity& identity,
                                const model::Command& command);

  const std::optional<std::string>& pubkey() const {
    owner_.check();
    return pubkey_;
  }

 private:
  // Done or failed with its result; none: nothing to acknowledge (an update started).
  using Outcome = std::optional<model::AckRequest>;
  struct Refused {
    std::string reason;
  };

  asio::awaitable<Outcome> device_path(const model::Command& command, const std::string& ts, bool& carried_out);
  asio::awaitable<Outcome> update_path(const model::Command& command, const std::string& ts);
  asio::awaitable<Outcome> set_var(const model::Command& command, const std::string& ts, bool& carried_out);
  // A UPS command of the command table, by its instant-command name.
  asio::awaitable<Outcome> instant(const model::Command& command, const std::string& name, const std::string& ts,
                                   bool& carried_out);
  model::AckRequest refuse(const model::Command& command, std::string reason, std::string ts) const;
  // A command that passed its checks but whose record could not be written:
  // not carried out, and free to be taken up when the cloud sends it again.
  model::AckRequest not_recorded(const model::Command& command, const pellmora::Error& error, std::string ts);
  model::AckRequest postpone(const model::Command& command, const std::string& blocker, std::string ts) const;
  // Sends an acknowledgement; one the cloud did not take for a passing
  // reason is owed, and sent again before the next fetch. `again`: the
  // answer was sent before, so a 409 says the cloud has it already.
  asio::awaitable<void> acknowledge(client::CloudClient& client, const identity::Identity& identity,
                                    const std::string& command_id, const model::AckRequest& ack, bool again = false);
  // The round's time for acknowledgements and commands.
  class RoundTime;
  // Sends the owed acknowledgements, oldest first, then those of the
  // commands declined, until one fails for a passing reason (the rest wait
  // with it). False: the round's time ran out with some still owed.
  asio::awaitable<bool> send_owed_acks(client::CloudClient& client, const identity::Identity& identity,
                                       RoundTime& time);
  void owe_ack(const std::string& command_id, const model::AckRequest& ack);
  asio::awaitable<std::optional<update::Pending>> read_pending_record();
  // Reads the kept commands once, before the first command is taken up.
  asio::awaitable<void> load_handled();
  // Keeps a command that passed its checks (and its answer once carried out),
  // on disk before anything is carried out. On failure the entry is dropped
  // again, so memory and file agree.
  asio::awaitable<pellmora::Status> keep_handled(handled::Entry entry);
  asio::awaitable<pellmora::Status> keep_verified(const model::Command& command);
  // An update that did not start (postponed, or the agent stopping) is not
  // kept: the agent that runs next may take it up.
  asio::awaitable<void> forget_handled(const std::string& command_id);
  asio::awaitable<pellmora::Status> save_handled();
  void remember_seen(const std::string& command_id);
  std::string now_text() const;
  std::int64_t now_seconds() const;

  std::string agent_id_;
  std::optional<std::string> pubkey_;
  std::shared_ptr<CommandExecutor> executor_;
  // Every id taken up by this processor, the refused ones included; the
  // oldest go first beyond MAX_SEEN (a refused command that comes back after
  // that is checked again, and refused again).
  std::set<std::string> seen_ids_;
  std::deque<std::string> seen_order_;
  static constexpr std::size_t MAX_SEEN = 4096;
  std::set<std::string> known_devices_;
  std::shared_ptr<update::AgentUpdater> updater_;
  bool update_applied_ = false;
  ProcessorOptions options_;
  // Commands that passed their checks, with the answers of those carried out,
  // for a resend whose first acknowledgement the cloud never got.
  handled::Handled handled_;
  bool handled_loaded_ = false;
  // Commands of an answer not taken up yet; never null.
  std::shared_ptr<WaitingCommands> waiting_;
  pellmora::async::OwnerThread owner_{"the command processor (CommandProcessor)"};
  // Refusals for one reason fold into one line a minute: a cloud that sends
  // the same bad command again and again cannot fill the day's log.
  mutable pellmora::log::Fold refusals_;
};

}  // namespace pellmora_agent::command
