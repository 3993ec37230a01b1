/*
 * Runs the client side of a line-based connection to the agent. run_client_with loops until its
 * token is cancelled: it opens a channel, greets the agent, runs a Session until the stream ends
 * or fails, then waits a growing back-off. Within a Session, each request takes the next id and an
 * entry in the PendingTable before its line is queued in outgoing_, and flush() writes that queue.
 * Responses are matched back to their entry by id and turned into ClientEvents for the owner.
 * run() races four waits (readable input, the poll tick, the earliest pending deadline and the
 * owner's next request) and handles whichever finishes first.
 */
#include <pellmora_ipc/client.hpp>

#include <algorithm>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "log_target.hpp"
#include <pellmora/async/time.hpp>
#include <pellmora/log.hpp>
#include <pellmora_ipc/codec.hpp>
#include <pellmora_ipc/line_reader.hpp>
#include <pellmora_ipc/line_writer.hpp>

namespace pellmora_ipc::client {

namespace {

using namespace asio::experimental::awaitable_operators;
using message::ClientMessage;
using message::Request;
using message::Response;
using message::ServerMessage;
// The clock of asio's timers, which the session's ticks and deadlines are set on.
using TimerClock = std::chrono::steady_clock;

// The agent is trusted by now (owner check), but a reader stays bounded anyway.
constexpr std::size_t MAX_LINE = 16 * 1024 * 1024;

// Wraps a bare kind in a ClientEvent, so call sites pass only the variant alternative.
void emit(EventSender& events, ClientEvent::Kind kind) {
  // An owner that stopped listening is not an error: the client runs on until cancelled.
  (void)events.send(ClientEvent{std::move(kind)});
}

// An empty line counts as blank too, because find_first_not_of on an empty view returns npos; both
// "" and "\r\n" are skipped by on_line.
bool is_blank(std::string_view line) { return line.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// The four things a connected session waits for.
struct Tick {};
struct DeadlineDue {};

// Holds only references to the channel, reader, table, queues and timing, which live in
// one_connection's frame and must outlive run(). The three timers belong to the Session and run on
// the channel's executor.
class Session {
 public:
  Session(transport::Channel& channel, LineReader<transport::Channel>& reader, PendingTable& table, EventSender& events,
          RequestReceiver& requests, const Timing& timing)
      : channel_(channel),
        reader_(reader),
        table_(table),
        events_(events),
        requests_(requests),
        timing_(timing),
        tick_timer_(channel.get_executor()),
        deadline_timer_(channel.get_executor()),
        idle_timer_(channel.get_executor()) {}

  // Success when the agent ended the stream; the failure that ended it otherwise.
  asio::awaitable<std::error_code> run() {
    // Staged before the first flush, so on every new connection the ids run 1 to 4 in this order:
    // subscribe is id 1 and get_shutdown_notice is id 4. next_id_ starts again at 1 in each
    // Session.
    stage(RequestKind::Subscribe, {Request::Subscribe{}});
    stage(RequestKind::Snapshot, {Request::GetSnapshot{}});
    stage(RequestKind::ServiceStatus, {Request::GetServiceStatus{}});
    stage(RequestKind::ShutdownState, {Request::GetShutdownNotice{}});
    // If this write fails, the session ends before any waiting. The four entries are still in the
    // table, and one_connection reports them as interrupted.
    if (auto ec = co_await flush()) co_return ec;
    // The first poll comes one full period after the opening batch, because that batch already
    // asked for the snapshot, the status and the notice.
    next_tick_ = TimerClock::now() + timing_.poll_period;

    for (;;) {
      // The || operator starts all four awaitables, returns a variant indexed by the first to
      // finish and cancels the rest. Each pass therefore rebuilds every wait, and deadline()
      // recomputes the earliest due time from the table as it now stands.
      auto arm = co_await (readable() || tick() || deadline() || next_request());
      std::error_code ec;
      bool ended = false;
      // Index 0 is input, 1 the poll tick, 2 a request deadline and 3 the owner's request channel.
      switch (arm.index()) {
        case 0:
          // Every line already buffered is handled before the next wait.
          while (auto line = reader_.try_next()) {
            if (!*line) co_return line->error();
            if (!**line) {
              ended = true;
              // This break leaves only the while loop; the ended flag carries the end of stream
              // through the switch to the check after it.
              break;
            }
            on_line(***line);
          }
          break;
        case 1:
          on_tick();
          ec = co_await flush();
          break;
        // Deadline handling only emits failures and erases entries, so there is nothing to flush.
        case 2: on_deadline(); break;
        case 3: {
          auto& req = std::get<3>(arm);
          // An empty optional means the owner's request channel closed. From then on next_request
          // parks on idle_timer_ instead of calling recv again.
          if (!req) {
            requests_open_ = false;  // the owner closed its end: pushes and polls go on
            break;
          }
          on_request(std::move(*req));
          ec = co_await flush();
          break;
        }
      }
      // Only case 0 sets ended and only cases 1 and 3 set ec, so the two never collide. The end of
      // the stream returns an empty error code, which means success.
      if (ended) co_return std::error_code{};
      if (ec) co_return ec;
    }
  }

 private:
  struct Readable {};
  // Waits only for buffered input; the lines themselves are taken by the try_next loop in run(),
  // outside the race.
  asio::awaitable<Readable> readable() {
    co_await reader_.wait_ready();
    co_return Readable{};
  }

  asio::awaitable<Tick> tick() {
    // next_tick_ is an absolute time and only on_tick moves it. A pass won by another arm
    // therefore re-arms for the same moment instead of restarting the period.
    tick_timer_.expires_at(next_tick_);
    co_await tick_timer_.async_wait(asio::use_awaitable);
    co_return Tick{};
  }

  asio::awaitable<DeadlineDue> deadline() {
    // With an empty table the timer is set to time_point::max(), so this arm cannot win until a
    // later pass sees an entry. Example: with request_timeout 50 ms and one entry staged at T, the
    // timer fires at T+50 ms.
    const auto due = next_pending_deadline(table_, timing_.request_timeout);
    deadline_timer_.expires_at(due ? *due : TimerClock::time_point::max());
    co_await deadline_timer_.async_wait(asio::use_awaitable);
    co_return DeadlineDue{};
  }

  asio::awaitable<std::optional<ClientRequest>> next_request() {
    if (!requests_open_) {
      // Switched off: wait until another arm wins.
      idle_timer_.expires_at(TimerClock::time_point::max());
      // requests_open_ resets only with a new Session, so on the next connection recv is tried
      // again.
      co_await idle_timer_.async_wait(asio::use_awaitable);
    }
    co_return co_await requests_.recv();
  }

  // Enters a request into the pending table and queues its line. Writing is
  // flush()'s: no temporary ever lives inside a co_await expression (the
  // g++ 12 coroutine trap, doc/architecture.md).
  void stage(RequestKind kind, Request req, Pending extra = {}) {
    // Ids start at 1 in each Session and only grow, so a request never uses id 0.
    const std::uint64_t id = next_id_++;
    extra.kind = kind;
    // The timeout runs from staging, not from when flush() writes the line.
    extra.sent_at = TimerClock::now();
    // operator[] would overwrite an existing entry, but ids never repeat within a Session.
    table_[id] = std::move(extra);
    const ClientMessage message{ClientMessage::Request{id, std::move(req)}};
    outgoing_.push_back(message);
  }

  // Writes every staged line, in order; the first failure ends it.
  asio::awaitable<std::error_code> flush() {
    std::error_code ec;
    // Stops at the first failed write. The caller ends the session on that error, and
    // one_connection then fails every entry still in the table, including those whose lines were
    // never written.
    for (const auto& message : outgoing_) {
      ec = co_await send_message(channel_, message);
      if (ec) break;
    }
    // Cleared on success and on failure alike, so a failed batch is never written again.
    outgoing_.clear();
    co_return ec;
  }

  // Re-arms from now, not from the old due time, so a late tick does not bring a burst of ticks.
  // The poll leaves out Subscribe, which only the opening batch sends.
  void on_tick() {
    next_tick_ = TimerClock::now() + timing_.poll_period;
    stage(RequestKind::Snapshot, {Request::GetSnapshot{}});
    stage(RequestKind::ServiceStatus, {Request::GetServiceStatus{}});
    stage(RequestKind::ShutdownState, {Request::GetShutdownNotice{}});
  }

  // Fails every entry that is due, not only the one the timer was set for. Example: with a 50 ms
  // timeout, entries staged at T and T+10 ms both go when the timer wakes at T+60 ms. An answer
  // that arrives later finds no entry.
  void on_deadline() {
    const auto now = TimerClock::now();
    for (auto it = table_.begin(); it != table_.end();) {
      // Strictly less keeps the entry, so an entry that is exactly at its deadline fails.
      if (now - it->second.sent_at < timing_.request_timeout) {
        ++it;
        continue;
      }
      emit(events_,
           ClientEvent::RequestFailed{it->second.kind, it->second.device_uid,
                                      fmt::format("{}: no answer within the timeout", describe(it->second.kind)),
                                      it->second.command_code, std::nullopt, true});
      // erase returns the next iterator, which keeps the walk valid while removing entries.
      it = table_.erase(it);
    }
  }

  // Turns each owner request into one or two staged requests. Only SendCommand and TestSnmpTarget
  // store extra data in Pending, so their answers can name the device and code, or the host and
  // port. Refresh stages neither Subscribe nor ShutdownState.
  void on_request(ClientRequest request) {
    using R = ClientRequest;
    std::visit(
        [&](auto& r) {
          using T = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<T, R::Refresh>) {
            stage(RequestKind::Snapshot, {Request::GetSnapshot{}});
            stage(RequestKind::ServiceStatus, {Request::GetServiceStatus{}});
          } else if constexpr (std::is_same_v<T, R::SendCommand>) {
            Pending extra;
            extra.device_uid = r.device_uid;
            extra.command_code = r.code;
            stage(RequestKind::Command, {Request::SendCommand{r.device_uid, r.code}}, std::move(extra));
          } else if constexpr (std::is_same_v<T, R::Enroll>) {
            stage(RequestKind::Enroll, {Request::Enroll{std::move(r.blob)}});
          } else if constexpr (std::is_same_v<T, R::GetConfigView>) {
            stage(RequestKind::ConfigView, {Request::GetConfigView{}});
          } else if constexpr (std::is_same_v<T, R::SetConfig>) {
            stage(RequestKind::SetConfig, {Request::SetConfig{std::move(r.patch)}});
          } else if constexpr (std::is_same_v<T, R::TestSnmpTarget>) {
            Pending extra;
            extra.target_host = r.target.host;
            extra.target_port = r.target.port;
            stage(RequestKind::TestSnmp, {Request::TestSnmpTarget{std::move(r.target), std::move(r.based_on)}},
                  std::move(extra));
          } else if constexpr (std::is_same_v<T, R::AnswerShutdown>) {
            // Defer and ignore share the ShutdownAnswer kind, and a plain Ok for that kind emits
            // no event.
            if (r.defer) {
              stage(RequestKind::ShutdownAnswer, {Request::ShutdownDefer{r.episode}});
            } else {
              stage(RequestKind::ShutdownAnswer, {Request::ShutdownIgnore{r.episode}});
            }
          }
        },
        request.kind);
  }

  void on_line(const std::string& line) {
    // A line that fails to decode is logged and dropped, and the session goes on.
    if (is_blank(line)) return;
    auto decoded = codec::decode_line<ServerMessage>(line);
    if (!decoded) {
      pellmora::log::warn(LOG_TARGET, "undecodable line from the agent", {{"error", decoded.error().message()}});
      return;
    }
    // Pushes go straight to the owner. Message kinds other than Push and Response are ignored once
    // the session runs.
    if (auto* push = std::get_if<ServerMessage::Push>(&decoded->kind)) {
      emit(events_, ClientEvent::Push{std::move(push->push)});
    } else if (auto* response = std::get_if<ServerMessage::Response>(&decoded->kind)) {
      on_response(response->id, std::move(response->res));
    }
  }

  // The entry is removed before the body is handled, so a second answer with the same id finds no
  // entry. An unknown id leaves kind, uid and code empty or zero.
  void on_response(std::uint64_t id, Response res) {
    std::optional<Pending> entry;
    if (auto it = table_.find(id); it != table_.end()) {
      entry = std::move(it->second);
      table_.erase(it);
    }
    const auto kind = entry ? std::optional<RequestKind>(entry->kind) : std::nullopt;
    const auto uid = entry ? entry->device_uid : std::nullopt;
    // The code is 0 for every entry that is not a command.
    const std::uint8_t code = entry ? entry->command_code : 0;

    std::visit(
        [&](auto& body) {
          using B = std::decay_t<decltype(body)>;
          if constexpr (std::is_same_v<B, Response::Ok>) {
            // Comparing an optional with a value is false when the optional is empty. A plain Ok
            // for Subscribe or ShutdownAnswer, or for no entry at all, therefore emits nothing.
            if (kind == RequestKind::Command)
              emit(events_, ClientEvent::CommandDone{uid.value_or(""), entry->command_code});
            if (kind == RequestKind::Enroll) emit(events_, ClientEvent::Enrolled{});
            if (kind == RequestKind::SetConfig) emit(events_, ClientEvent::ConfigSaved{});
          } else if constexpr (std::is_same_v<B, Response::OkWithWarning>) {
            if (kind == RequestKind::Enroll) {
              emit(events_, ClientEvent::Enrolled{std::move(body.message)});
            } else if (kind == RequestKind::SetConfig) {
              emit(events_, ClientEvent::ConfigSaved{std::move(body.message)});
            } else {
              pellmora::log::warn(LOG_TARGET, "ok with warning for a request that has no handler for it",
                                  {{"kind", kind ? to_string(*kind) : "none"}, {"message", body.message}});
            }
          } else if constexpr (std::is_same_v<B, payload::SnapshotPayload>) {
            // Snapshot, status, config view and notice answers are forwarded whatever the entry,
            // even with none. A snapshot that comes after its entry timed out still reaches the
            // owner.
            emit(events_, ClientEvent::Snapshot{std::move(body.devices)});
          } else if constexpr (std::is_same_v<B, payload::ServiceStatus>) {
            emit(events_, ClientEvent::ServiceStatus{std::move(body)});
          } else if constexpr (std::is_same_v<B, config::ConfigView>) {
            emit(events_, ClientEvent::ConfigView{std::move(body)});
          } else if constexpr (std::is_same_v<B, Response::ShutdownNotice>) {
            emit(events_, ClientEvent::ShutdownNotice{std::move(body.notice)});
          } else if constexpr (std::is_same_v<B, config::SnmpProbeResult>) {
            // The probe event needs the host and port stored by on_request, so it is only built
            // when a TestSnmp entry matched.
            if (kind == RequestKind::TestSnmp) {
              emit(events_,
                   ClientEvent::SnmpProbe{entry->target_host.value_or(""), entry->target_port, std::move(body)});
            } else {
              unexpected_or_unmatched(id, kind, Response{std::move(body)});
            }
          } else if constexpr (std::is_same_v<B, Response::ConfigRaw>) {
            // No client event carries a raw config, so it is only logged.
            unexpected_or_unmatched(id, kind, Response{std::move(body)});
          } else if constexpr (std::is_same_v<B, Response::Denied>) {
            // Without an entry there is no kind to build the text from, so the denial is only
            // logged.
            if (!kind) return unexpected_or_unmatched(id, kind, Response{body});
            emit(events_, ClientEvent::RequestFailed{*kind, uid, deny_text(body.reason, *kind), code, body.reason});
          } else if constexpr (std::is_same_v<B, Response::Error>) {
            if (!kind) return unexpected_or_unmatched(id, kind, Response{std::move(body)});
            emit(events_, ClientEvent::RequestFailed{*kind, uid, std::move(body.message), code});
          }
        },
        res.kind);
  }

  // An id that matched but got a body its kind does not expect is logged at debug; an id with no
  // entry is logged as a warning.
  void unexpected_or_unmatched(std::uint64_t id, std::optional<RequestKind> kind, const Response& res) {
    if (kind) {
      pellmora::log::debug(LOG_TARGET, "unexpected response variant",
                           {{"response", message::to_string(res)}, {"kind", to_string(*kind)}});
    } else {
      pellmora::log::warn(LOG_TARGET, "unmatched response id", {{"id", id}, {"response", message::to_string(res)}});
    }
  }

  transport::Channel& channel_;
  LineReader<transport::Channel>& reader_;
  PendingTable& table_;
  EventSender& events_;
  RequestReceiver& requests_;
  const Timing& timing_;
  asio::steady_timer tick_timer_;
  asio::steady_timer deadline_timer_;
  asio::steady_timer idle_timer_;
  // Lines staged since the last flush, kept in staging order.
  std::vector<ClientMessage> outgoing_;
  // Absolute time of the next poll; set by run() and on_tick only.
  TimerClock::time_point next_tick_{};
  std::uint64_t next_id_ = 1;
  bool requests_open_ = true;
};

// Greets the agent. Returns the welcome, or the Disconnected event that ends the attempt.
asio::awaitable<std::expected<ServerMessage::Welcome, ClientEvent::Disconnected>> greet(
    transport::Channel& channel, LineReader<transport::Channel>& reader, const Timing& timing) {
  const ClientMessage hello{ClientMessage::Hello{}};
  // An agent that turns the connection away writes why and closes at once,
  // perhaps before the greeting arrives: its line is read even when sending
  // the greeting failed.
  const auto unsent = co_await send_message(channel, hello);
  // When the hello failed to send, the send error's class and text replace whatever the caller
  // passed.
  const auto gone = [&unsent](DisconnectClass cls, std::string text) {
    if (unsent) return ClientEvent::Disconnected{classify(unsent), io_error_text(unsent)};
    return ClientEvent::Disconnected{cls, std::move(text)};
  };
  // An empty result here means greeting_timeout passed with no complete line.
  auto first = co_await pellmora::async::with_timeout(reader.next(), timing.greeting_timeout);
  if (!first) {
    // Silence says nothing of the agent's version: it is not answering.
    auto silent = gone(DisconnectClass::OtherFailure, std::string(NO_WELCOME_IN_TIME));
    // Marked unanswered only when the hello did go out.
    silent.unanswered = !unsent;
    co_return std::unexpected(std::move(silent));
  }
  auto& line = *first;
  // A read error keeps its own class, unless the send had already failed.
  if (!line) co_return std::unexpected(gone(classify(line.error()), io_error_text(line.error())));
  if (!*line) co_return std::unexpected(gone(DisconnectClass::GreetingFailed, std::string(ENDED_BEFORE_WELCOME)));
  auto decoded = codec::decode_line<ServerMessage>(**line);
  // Checked before the send result, so the reason the agent wrote wins over a broken-pipe error
  // from the hello.
  if (decoded) {
    if (auto why = message::refusal_of(*decoded)) {
      co_return std::unexpected(ClientEvent::Disconnected{DisconnectClass::ClosedByAgent, std::move(*why), true});
    }
  }
  // The arguments are ignored here, since gone falls back to the send error's class and text.
  if (unsent) co_return std::unexpected(gone(classify(unsent), {}));
  // A line that does not decode, a blank line and any message that is not a Welcome all leave
  // welcome null, and each is reported as an incompatible protocol.
  auto* welcome = decoded ? std::get_if<ServerMessage::Welcome>(&decoded->kind) : nullptr;
  if (welcome == nullptr || welcome->protocol_version != message::PROTOCOL_VERSION) {
    co_return std::unexpected(
        ClientEvent::Disconnected{DisconnectClass::GreetingFailed, std::string(INCOMPATIBLE_PROTOCOL)});
  }
  co_return std::move(*welcome);
}

// One pass of the reconnect loop: open, greet, run the session. Returns
// whether a welcome arrived.
asio::awaitable<bool> one_connection(EventSender& events, RequestReceiver& requests, const Opener& opener,
                                     const Timing& timing) {
  // An opener failure counts as no welcome, so the back-off keeps growing.
  auto channel = opener(co_await asio::this_coro::executor);
  if (!channel) {
    emit(events, ClientEvent::Disconnected{classify(channel.error()), channel.error().message()});
    co_return false;
  }
  // The same reader is handed to the Session, so anything it buffered after the welcome line is
  // not lost.
  LineReader reader(*channel, MAX_LINE);
  auto welcome = co_await greet(*channel, reader, timing);
  if (!welcome) {
    emit(events, std::move(welcome.error()));
    co_return false;
  }
  emit(events, ClientEvent::Connected{welcome->privileged, std::move(welcome->agent_version)});

  PendingTable table;
  Session session(*channel, reader, table, events, requests, timing);
  const std::error_code ended = co_await session.run();
  // Entries left in the table never got an answer. Each becomes a RequestFailed marked unanswered,
  // and all of them are emitted before the Disconnected event.
  for (auto& [id, entry] : table) {
    emit(events, ClientEvent::RequestFailed{entry.kind, entry.device_uid,
                                            fmt::format("{}: the connection was interrupted", describe(entry.kind)),
                                            entry.command_code, std::nullopt, true});
  }
  table.clear();
  // An empty code means the agent ended the stream.
  if (!ended) {
    emit(events, ClientEvent::Disconnected{DisconnectClass::ClosedByAgent, std::string(CONNECTION_CLOSED)});
  } else {
    emit(events, ClientEvent::Disconnected{classify(ended), io_error_text(ended)});
  }
  // Returns true even when the session failed: a welcome arrived, so the caller restarts the
  // back-off.
  co_return true;
}

}  // namespace

// Phrases used as the prefix of failure texts. The trailing return covers values outside the
// listed enumerators.
std::string_view describe(RequestKind kind) {
  switch (kind) {
    case RequestKind::Snapshot: return "reading the UPS state";
    case RequestKind::ServiceStatus: return "reading the diagnostics";
    case RequestKind::Subscribe: return "subscribing to updates";
    case RequestKind::Command: return "sending a command to the UPS";
    case RequestKind::Enroll: return "connecting to the cloud";
    case RequestKind::ConfigView: return "reading the configuration";
    case RequestKind::SetConfig: return "saving the configuration";
    case RequestKind::TestSnmp: return "testing the SNMP target";
    case RequestKind::ShutdownAnswer: return "answering the automatic shutdown";
    case RequestKind::ShutdownState: return "checking the automatic shutdown";
  }
  return "a request";
}

// Enumerator names for log fields.
std::string_view to_string(RequestKind kind) {
  switch (kind) {
    case RequestKind::Snapshot: return "Snapshot";
    case RequestKind::ServiceStatus: return "ServiceStatus";
    case RequestKind::Subscribe: return "Subscribe";
    case RequestKind::Command: return "Command";
    case RequestKind::Enroll: return "Enroll";
    case RequestKind::ConfigView: return "ConfigView";
    case RequestKind::SetConfig: return "SetConfig";
    case RequestKind::TestSnmp: return "TestSnmp";
    case RequestKind::ShutdownAnswer: return "ShutdownAnswer";
    case RequestKind::ShutdownState: return "ShutdownState";
  }
  return "Unknown";
}

// Doubles the base for each attempt, capping the shift at 16 so a huge attempt count cannot
// overflow, then clamps to backoff_cap. With the defaults the test relies on (500 ms base, 15 s
// cap), attempt 4 gives 500 ms × 16 = 8 s, and attempt 5 gives 16 s, clamped to 15 s.
std::chrono::steady_clock::duration backoff_after(std::uint32_t attempt, const Timing& timing) {
  const auto shifted = timing.backoff_base * (std::int64_t{1} << std::min<std::uint32_t>(attempt, 16));
  return std::min<TimerClock::duration>(shifted, timing.backoff_cap);
}

// A missing socket file or a refused connection means no agent is listening. Permission errors
// mean access was refused, and every other code is OtherFailure.
DisconnectClass classify(const std::error_code& ec) {
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::connection_refused)
    return DisconnectClass::NotRunning;
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted)
    return DisconnectClass::AccessRefused;
  return DisconnectClass::OtherFailure;
}

DisconnectClass classify(const transport::OpenError& error) {
  // An untrusted channel counts as refused access whatever its error code.
  if (error.untrusted) return DisconnectClass::AccessRefused;
  return classify(error.code);
}

// Any reason other than the two named, such as Malformed, reads as an invalid request.
std::string deny_text(message::DenyReason reason, RequestKind kind) {
  switch (reason) {
    case message::DenyReason::NotPrivileged: return fmt::format("{}: not enough privileges", describe(kind));
    case message::DenyReason::ProtocolMismatch: return fmt::format("{}: incompatible protocol version", describe(kind));
    default: return fmt::format("{}: invalid request", describe(kind));
  }
}

// Returns the earliest sent_at plus the timeout over all entries, or nothing for an empty table.
// It walks the whole table and is recomputed on every pass of run().
std::optional<std::chrono::steady_clock::time_point> next_pending_deadline(
    const PendingTable& table, std::chrono::steady_clock::duration timeout) {
  std::optional<TimerClock::time_point> earliest;
  for (const auto& [id, entry] : table) {
    const auto due = entry.sent_at + timeout;
    if (!earliest || due < *earliest) earliest = due;
  }
  return earliest;
}

asio::awaitable<void> run_client(EventSender events, RequestReceiver requests,
                                 pellmora::async::CancellationToken cancel) {
  // Uses the default socket path and leaves Timing to its default argument.
  co_await run_client_with(std::move(events), std::move(requests), std::move(cancel),
                           [](const asio::any_io_executor& ex) { return transport::open_channel(ex); });
}

asio::awaitable<void> run_client_with(EventSender events, RequestReceiver requests,
                                      pellmora::async::CancellationToken cancel, Opener opener, Timing timing) {
  // Consecutive connection attempts without a welcome; it picks the next delay.
  std::uint32_t attempt = 0;
  for (;;) {
    // Checked before each attempt, so a token that fired before the first attempt ends the loop at
    // once.
    if (cancel.is_cancelled()) co_return;
    // The token ends a connection wherever it stands (greeting, waiting for
    // the agent, writing), so a closing window never waits out the agent's
    // budgets. Nothing more is reported then: the owner is going away.
    auto connection = one_connection(events, requests, opener, timing);
    // An empty result means the token fired first.
    const auto welcomed = co_await pellmora::async::until_cancelled(cancel, std::move(connection));
    if (!welcomed) co_return;
    // Only a welcomed connection resets the count. Example with default timing: three failed opens
    // in a row wait 500 ms, then 1 s, then 2 s.
    if (*welcomed) attempt = 0;
    const auto delay = backoff_after(attempt, timing);
    // Saturates instead of wrapping back to 0.
    if (attempt != UINT32_MAX) ++attempt;
    // A false result means the sleep was cut short by the token.
    if (!co_await pellmora::async::sleep_for(delay, cancel)) co_return;
  }
}

}  // namespace pellmora_ipc::client
