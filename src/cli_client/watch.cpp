/*
 * The watch command connects a session client to the agent and prints what it reports, one line
 * per item as text or JSON, until Ctrl-C, a refused subscription, a failure before any connection,
 * or the client's event channel closing. watch wires in Ctrl-C, the real client, standard output
 * and a clock. watch_with arms the interrupt, spawns the client on two channels and runs follow.
 * follow takes events one at a time through watch_stream and WatchState::step, then prints each
 * resulting WatchItem with render_watch_line or render_watch_json. WatchState lives for the whole
 * command, across reconnections, and decides what is news: the device list, the service digest,
 * held readings and which stale ones were already reported.
 */
#include "watch.hpp"

#include <csignal>
#include <ostream>
#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/signal_set.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "shutdown_cmd.hpp"
#include "status.hpp"
#include <pellmora/async/spawn.hpp>
#include <pellmora/async/time.hpp>
#include <pellmora/clock.hpp>
#include <pellmora/json_writer.hpp>
#include <pellmora/unicode.hpp>

namespace pellmora_agent::cli_client {

namespace {

using pellmora_ipc::payload::DeviceState;
using pellmora_ipc::payload::DeviceView;
using pellmora_ipc::shutdown::ShutdownPhase;
using watch::WatchItem;

// ---- Words of the text form ---------------------------------------------------

std::string_view disconnect_words(pellmora_ipc::client::DisconnectClass cls) {
  // Classes not listed here, whatever they are, fall to the default phrase rather than failing.
  switch (cls) {
    case pellmora_ipc::client::DisconnectClass::NotRunning: return "the service is not running";
    case pellmora_ipc::client::DisconnectClass::AccessRefused: return "the endpoint is not owned by the service";
    case pellmora_ipc::client::DisconnectClass::GreetingFailed: return "incompatible protocol version";
    case pellmora_ipc::client::DisconnectClass::ClosedByAgent: return "the connection ended";
    default: return "unknown reason";
  }
}

// Event types count from 1 in the order of WORDS, so type 3 reads WORDS[2], "battery low"; type 0
// or any type past the end of the table is shown by number, as in "event type 42".
std::string event_words(std::uint8_t type) {
  static constexpr std::string_view WORDS[] = {"switched to battery",
                                               "back on mains",
                                               "battery low",
                                               "fault",
                                               "replace battery",
                                               "battery test result",
                                               "communication lost",
                                               "communication restored",
                                               "overload",
                                               "overload cleared"};
  if (type >= 1 && type <= std::size(WORDS)) return std::string(WORDS[type - 1]);
  return fmt::format("event type {}", type);
}

// Only the severities 1 to 3 have words; any other value is shown by number, as in "severity 7".
std::string severity_words(std::uint8_t severity) {
  switch (severity) {
    case 1: return "info";
    case 2: return "warning";
    case 3: return "critical";
    default: return fmt::format("severity {}", severity);
  }
}

// Samples and events keep the timestamp they carry; every other item is stamped with the time it
// is printed, so a reconnection line shows when the client noticed it.
std::int64_t shown_time(const WatchItem& item, std::int64_t now) {
  if (const auto* sample = std::get_if<WatchItem::Sample>(&item.kind)) return sample->state.ts;
  if (const auto* event = std::get_if<WatchItem::Event>(&item.kind)) return event->ts;
  return now;
}

// A device whose display name equals its uid is listed once; otherwise the name follows in
// brackets, so "ups1" unnamed and "ups2" named Rack give "watching 2 UPS: ups1, ups2 (Rack)".
std::string snapshot_text(const std::vector<DeviceView>& devices) {
  if (devices.empty()) return "the agent sees no UPS";
  std::string list;
  for (const auto& d : devices) {
    if (!list.empty()) list += ", ";
    const std::string_view name = render::display_name(d);
    list += name == d.device_uid ? d.device_uid : fmt::format("{} ({})", d.device_uid, name);
  }
  return fmt::format("watching {} UPS: {}", devices.size(), list);
}

// The cloud URL appears only when enrolled, and the warning about the source is added only when
// source_unavailable holds a text.
std::string status_text(const pellmora_ipc::payload::ServiceStatus& s) {
  std::string text =
      fmt::format("agent {}: {}; cloud {}; source {}", s.agent_version,
                  s.enrolled ? fmt::format("enrolled with {}", s.cloud_url) : std::string("not enrolled"),
                  s.cloud_reachable ? "reachable" : "not reachable", s.source);
  if (s.source_unavailable) text += fmt::format("; WARNING - source unavailable: {}", *s.source_unavailable);
  return text;
}

// Flags come first, then whichever measurements the reading has; age_s is set only by
// WatchState::step, when the reading was already old.
std::string sample_text(const WatchItem::Sample& sample) {
  std::string text = fmt::format("{}: {}", sample.device_uid, render::flag_text(sample.state.status_flags));
  const auto body = watch::sample_body(sample.state);
  if (!body.empty()) text += "; " + fmt::format("{}", fmt::join(body, ", "));
  if (sample.age_s)
    text += fmt::format("; WARNING - last reading {} ago, none newer since", render::age_text(*sample.age_s));
  return text;
}

// Phases other than Counting and Deferred are over, so only their closing sentence is shown. A
// live countdown shows the time left while the deadline is after now, otherwise "time is up", and
// then names the answers still open, which depend on can_defer.
std::string shutdown_text(const pellmora_ipc::shutdown::ShutdownNotice& n, std::int64_t now) {
  if (n.phase != ShutdownPhase::Counting && n.phase != ShutdownPhase::Deferred) {
    return fmt::format("SHUTDOWN: {}", over_sentence(n.phase));
  }
  const std::string time =
      n.deadline_ts > now
          ? "time left " + *render::runtime_human(pellmora_ipc::shutdown::countdown_seconds(n.deadline_ts, now))
          : std::string("time is up");
  const std::string_view answers =
      n.can_defer ? R"(answer with "pellmora-agent shutdown defer" or "pellmora-agent shutdown ignore")"
                  : R"(the one postponement is spent; "pellmora-agent shutdown ignore" is still available)";
  return fmt::format("SHUTDOWN: {} {}; {}", cause_sentence(n), time, answers);
}

// If what is "subscribe" and reason is "subscribe failed: timeout", the line reads "TROUBLE
// subscribe failed: timeout" instead of naming the request twice.
std::string trouble_text(const WatchItem::Trouble& t) {
  // The session client's failure texts usually name the request already.
  if (t.reason.starts_with(t.what)) return "TROUBLE " + t.reason;
  return fmt::format("TROUBLE {}: {}", t.what, t.reason);
}

// The last branch takes whatever alternative is left, which must be Trouble for trouble_text to
// accept it.
std::string item_text(const WatchItem& item, std::int64_t now) {
  return std::visit(
      [&](const auto& it) -> std::string {
        using T = std::decay_t<decltype(it)>;
        if constexpr (std::is_same_v<T, WatchItem::Connected>) {
          return fmt::format("connected to pellmora-agent {} ({} session)", it.agent_version,
                             it.privileged ? "privileged" : "unprivileged");
        } else if constexpr (std::is_same_v<T, WatchItem::Disconnected>) {
          return fmt::format(
              "DISCONNECTED - {} ({}). This stream is not live; whatever the agent reports meanwhile is lost. "
              "Reconnecting.",
              disconnect_words(it.reason), it.detail);
        } else if constexpr (std::is_same_v<T, WatchItem::Snapshot>) {
          return snapshot_text(it.devices);
        } else if constexpr (std::is_same_v<T, WatchItem::ServiceStatus>) {
          return status_text(it.status);
        } else if constexpr (std::is_same_v<T, WatchItem::Sample>) {
          return sample_text(it);
        } else if constexpr (std::is_same_v<T, WatchItem::Event>) {
          return fmt::format("{} EVENT: {} ({})", it.device_uid, event_words(it.event_type),
                             severity_words(it.severity));
        } else if constexpr (std::is_same_v<T, WatchItem::Shutdown>) {
          return shutdown_text(it.notice, now);
        } else {
          return trouble_text(it);
        }
      },
      item.kind);
}

// Each kind becomes one object whose "t" names the kind. The disconnect reason is written as the
// number of its enumerator, and devices, status, state and notice write their own fields.
void write_item(pellmora::json::Writer& w, const WatchItem& item) {
  w.begin_object();
  std::visit(
      [&](const auto& it) {
        using T = std::decay_t<decltype(it)>;
        if constexpr (std::is_same_v<T, WatchItem::Connected>) {
          w.field("t", "connected").field("agent_version", it.agent_version).field("privileged", it.privileged);
        } else if constexpr (std::is_same_v<T, WatchItem::Disconnected>) {
          w.field("t", "disconnected").field("reason", static_cast<unsigned>(it.reason)).field("detail", it.detail);
        } else if constexpr (std::is_same_v<T, WatchItem::Snapshot>) {
          w.field("t", "snapshot").key("devices").begin_array();
          for (const auto& d : it.devices) d.write(w);
          w.end_array();
        } else if constexpr (std::is_same_v<T, WatchItem::ServiceStatus>) {
          w.field("t", "service_status");
          it.status.write_fields(w);
        } else if constexpr (std::is_same_v<T, WatchItem::Sample>) {
          w.field("t", "sample").field("device_uid", it.device_uid).key("state");
          it.state.write(w);
          if (it.age_s) w.field("age_s", *it.age_s);
        } else if constexpr (std::is_same_v<T, WatchItem::Event>) {
          w.field("t", "event")
              .field("device_uid", it.device_uid)
              .field("event_type", it.event_type)
              .field("severity", it.severity)
              .field("ts", it.ts);
        } else if constexpr (std::is_same_v<T, WatchItem::Shutdown>) {
          w.field("t", "shutdown");
          it.notice.write_fields(w);
        } else {
          w.field("t", "trouble").field("what", it.what).field("reason", it.reason);
        }
      },
      item.kind);
  w.end_object();
}

}  // namespace

namespace render {

// Text form: the UTC time of the item, two spaces, then its words.
std::string render_watch_line(const WatchItem& item, std::int64_t now) {
  return pellmora::utc_text(shown_time(item, now)) + "  " + item_text(item, now);
}

// The item is wrapped as {"ts": ..., "event": {...}} so every line carries a time at the same
// place, whatever its kind.
std::string render_watch_json(const WatchItem& item, std::int64_t now) {
  std::string out;
  pellmora::json::Writer w(out);
  w.begin_object().field("ts", shown_time(item, now)).key("event");
  write_item(w, item);
  w.end_object();
  // Texts that came from a UPS are not always UTF-8; such a line cannot be JSON.
  if (!pellmora::unicode::is_valid_utf8(out)) return "{}";
  return out;
}

}  // namespace render

namespace watch {

namespace {

// Used when the client's event channel closes while the command still runs.
constexpr std::string_view CLIENT_STOPPED = "The local client stopped without saying why; this stream is over.";

std::vector<WatchItem> one(WatchItem::Kind kind) { return {WatchItem{std::move(kind)}}; }

}  // namespace

// The digest is what decides whether a status is news; tick_interval_s is not part of it, so a
// status that changes only the tick interval prints nothing.
ServiceDigest ServiceDigest::of(const pellmora_ipc::payload::ServiceStatus& s) {
  return {s.enrolled, s.cloud_reachable, s.cloud_url, s.source, s.source_unavailable, s.agent_version, s.shutdown};
}

// True before the first list is held and whenever the uids differ; vector equality also counts a
// change of order as a change.
bool WatchState::devices_changed(const std::vector<std::string>& uids) const {
  return !last_device_uids || *last_device_uids != uids;
}

// Outcomes from step_event pass through untouched. Items get their staleness filled in, and then
// every held reading that has grown old and was not yet reported is added as its own Sample line.
// Because this runs only when some event arrives, a silent UPS is reported old at the next event
// of any kind, once, until a new reading for it is held.
std::variant<std::vector<WatchItem>, CliOutcome> WatchState::step(const ClientEvent& event, std::int64_t now) {
  auto stepped = step_event(event);
  auto* items = std::get_if<std::vector<WatchItem>>(&stepped);
  if (!items) return stepped;
  // A reading that arrives already old says so on its own line.
  for (auto& item : *items) {
    auto* sample = std::get_if<WatchItem::Sample>(&item.kind);
    if (!sample) continue;
    // For a pushed sample, hold_reading has already removed the uid from told_old; adding it back
    // here when the reading is old keeps the loop below from reporting it twice.
    sample->age_s = pellmora_ipc::payload::stale_age(sample->state, tick_interval_s, now);
    if (sample->age_s) told_old.push_back(sample->device_uid);
  }
  for (const auto& [uid, state] : last_readings) {
    if (std::ranges::find(told_old, uid) != told_old.end()) continue;
    const auto age = pellmora_ipc::payload::stale_age(state, tick_interval_s, now);
    if (!age) continue;
    told_old.push_back(uid);
    items->push_back(WatchItem{WatchItem::Sample{uid, state, age}});
  }
  return stepped;
}

// The held reading is replaced, or appended for a new uid. Dropping the uid from told_old lets
// this reading be reported old once more when it ages.
void WatchState::hold_reading(const std::string& device_uid, const pellmora_ipc::payload::DeviceState& state) {
  std::erase(told_old, device_uid);
  for (auto& [uid, held] : last_readings) {
    if (uid == device_uid) {
      held = state;
      return;
    }
  }
  last_readings.emplace_back(device_uid, state);
}

// Turns one client event into zero or more items, or into the outcome that ends the command, and
// updates the state the later events are judged by.
std::variant<std::vector<WatchItem>, CliOutcome> WatchState::step_event(const ClientEvent& event) {
  using E = ClientEvent;
  using pellmora_ipc::payload::Push;
  // The tick interval is taken from every status, even one that prints nothing, since staleness in
  // step is measured against it.
  const auto status_item = [this](const pellmora_ipc::payload::ServiceStatus& status) -> std::vector<WatchItem> {
    tick_interval_s = status.tick_interval_s;
    ServiceDigest digest = ServiceDigest::of(status);
    if (last_digest && *last_digest == digest) return {};
    last_digest = std::move(digest);
    return one(WatchItem::ServiceStatus{status});
  };

  // After the first connection, disconnects become lines instead of ending the command. Clearing
  // last_disconnect makes the next drop print even if its reason repeats the previous one.
  if (const auto* connected = std::get_if<E::Connected>(&event.kind)) {
    connected_once = true;
    last_disconnect.reset();
    return one(WatchItem::Connected{connected->agent_version, connected->privileged});
  }
  if (const auto* snapshot = std::get_if<E::Snapshot>(&event.kind)) {
    std::vector<std::string> uids;
    for (const auto& d : snapshot->devices) uids.push_back(d.device_uid);
    // The list replaces what was held: a UPS that left has no reading to grow old.
    std::erase_if(last_readings,
                  [&uids](const auto& held) { return std::ranges::find(uids, held.first) == uids.end(); });
    // Devices without a reading are not held.
    for (const auto& d : snapshot->devices) {
      if (!d.state) continue;
      const auto held = std::ranges::find(last_readings, d.device_uid, &decltype(last_readings)::value_type::first);
      // Already told old with this very reading: the same reading is not news.
      if (held != last_readings.end() && held->second == *d.state) continue;
      hold_reading(d.device_uid, *d.state);
    }
    // An unchanged list prints nothing, but the readings above were still taken in.
    if (!devices_changed(uids)) return std::vector<WatchItem>{};
    last_device_uids = std::move(uids);
    return one(WatchItem::Snapshot{snapshot->devices});
  }
  if (const auto* status = std::get_if<E::ServiceStatus>(&event.kind)) return status_item(status->status);
  if (const auto* push = std::get_if<E::Push>(&event.kind)) {
    const auto& kind = push->push.kind;
    // A pushed reading is held and shown at once; its age is filled in by step.
    if (const auto* sample = std::get_if<Push::Sample>(&kind)) {
      hold_reading(sample->device_uid, sample->state);
      return one(WatchItem::Sample{sample->device_uid, sample->state, std::nullopt});
    }
    if (const auto* ev = std::get_if<Push::Event>(&kind)) {
      return one(WatchItem::Event{ev->device_uid, ev->event_type, ev->severity, ev->ts});
    }
    if (const auto* st = std::get_if<pellmora_ipc::payload::ServiceStatus>(&kind)) return status_item(*st);
    // Any push that is not a sample, an event or a service status is read as a shutdown notice.
    return one(WatchItem::Shutdown{std::get<pellmora_ipc::shutdown::ShutdownNotice>(kind)});
  }
  if (const auto* failed = std::get_if<E::RequestFailed>(&event.kind)) {
    // A refused subscription ends the command, since no push would ever arrive; any other failed
    // request becomes a Trouble line and the watch goes on.
    if (failed->kind == pellmora_ipc::client::RequestKind::Subscribe) {
      return CliOutcome::failed(fmt::format(
          "The agent accepted the connection but refused the subscription ({}), so nothing would ever arrive on this "
          "stream.",
          failed->text));
    }
    return one(WatchItem::Trouble{std::string(pellmora_ipc::client::describe(failed->kind)), failed->text});
  }
  if (const auto* gone = std::get_if<E::Disconnected>(&event.kind)) {
    // Before any connection, the disconnect decides the command's outcome, such as the service not
    // running.
    if (!connected_once) return outcome_from_disconnect(gone->cls, gone->text, gone->refused);
    // The next connection shows its UPS list and service state afresh.
    last_device_uids.reset();
    last_digest.reset();
    // What the next agent reads, and how often, is learnt anew.
    told_old.clear();
    tick_interval_s = 0;
    // Every failed reconnection reports again; one line per distinct reason is enough.
    if (last_disconnect && last_disconnect->first == gone->cls && last_disconnect->second == gone->text) {
      return std::vector<WatchItem>{};
    }
    last_disconnect = {gone->cls, gone->text};
    return one(WatchItem::Disconnected{gone->cls, gone->text});
  }
  return std::vector<WatchItem>{};
}

// Only measurements the reading has are listed, always in the order battery, runtime, load, input,
// output, temperature.
std::vector<std::string> sample_body(const DeviceState& s) {
  std::vector<std::string> body;
  if (s.battery_charge) body.push_back("battery " + render::percent(*s.battery_charge));
  if (s.battery_runtime_s) body.push_back("runtime " + *render::runtime_human(s.battery_runtime_s));
  if (s.load_pct) body.push_back("load " + render::percent(*s.load_pct));
  if (s.input_voltage) body.push_back("input " + render::volts(*s.input_voltage));
  if (s.output_voltage) body.push_back("output " + render::volts(*s.output_voltage));
  if (s.temperature) body.push_back("temperature " + render::celsius(*s.temperature));
  return body;
}

// Checking the token first makes an interrupt that has already fired win over an event already
// queued. An empty result from until_cancelled means the interrupt fired during the wait.
// Otherwise the received optional is returned, which is empty once the channel has closed.
asio::awaitable<StreamNext> watch_stream(pellmora::async::queue::Receiver<ClientEvent>& events,
                                         const pellmora::async::CancellationToken& interrupt) {
  if (interrupt.is_cancelled()) co_return Interrupted{};
  auto receive = events.recv();
  auto next = co_await pellmora::async::until_cancelled(interrupt, std::move(receive));
  if (!next) co_return Interrupted{};
  co_return std::move(*next);
}

// Ctrl-C ends the command as done, and a closed channel ends it as failed. The same now serves
// step and rendering, so a reading's age and the printed time agree.
asio::awaitable<CliOutcome> follow(pellmora::async::queue::Receiver<ClientEvent>& events,
                                   const pellmora::async::CancellationToken& interrupt, bool json, std::ostream& out,
                                   const pellmora::Clock& clock) {
  WatchState state;
  for (;;) {
    StreamNext next = co_await watch_stream(events, interrupt);
    if (std::holds_alternative<Interrupted>(next)) co_return CliOutcome::done();
    auto& event = std::get<std::optional<ClientEvent>>(next);
    if (!event) co_return CliOutcome::failed(std::string(CLIENT_STOPPED));
    const std::int64_t now = clock.unix_seconds();
    auto stepped = state.step(*event, now);
    if (auto* outcome = std::get_if<CliOutcome>(&stepped)) co_return std::move(*outcome);
    const auto& items = std::get<std::vector<WatchItem>>(stepped);
    // A step that yields nothing neither writes nor flushes.
    if (items.empty()) continue;
    for (const auto& item : items) {
      out << (json ? render::render_watch_json(item, now) : render::render_watch_line(item, now)) << '\n';
    }
    // Each line is shown as it happens, also when standard output is a pipe.
    out.flush();
  }
}

// The returned function registers SIGINT on the given executor; if that fails, watch_with reports
// the failure before any client is started. Only the first Ctrl-C is acted on, since the wait is
// not renewed.
InterruptSource ctrl_c() {
  return [](const asio::any_io_executor& executor) -> std::expected<pellmora::async::CancellationToken, std::string> {
    auto signals = std::make_shared<asio::signal_set>(executor);
    std::error_code ec;
    signals->add(SIGINT, ec);
    if (ec) {
      return std::unexpected(fmt::format(
          "Ctrl-C could not be caught ({}), so this stream could not be stopped cleanly; it was not started.",
          ec.message()));
    }
    pellmora::async::CancellationToken token;
    // The handler keeps the signal set alive until the first Ctrl-C, or until
    // the runtime is dropped with the wait still pending.
    signals->async_wait([signals, token](const std::error_code& error, int) {
      // A wait that ends with an error, for example because the signal set was cancelled, leaves
      // the token untouched.
      if (!error) token.cancel();
    });
    return token;
  };
}

// Arming the interrupt comes before spawning the client, so a failure to catch Ctrl-C leaves
// nothing running. Taking the interrupt source, client runner, stream and clock as arguments lets
// tests drive the command without signals or an agent.
asio::awaitable<CliOutcome> watch_with(bool json, const InterruptSource& interrupt, const ClientRunner& client,
                                       std::ostream& out, const pellmora::Clock& clock) {
  const auto executor = co_await asio::this_coro::executor;
  auto armed = interrupt(executor);
  if (!armed) co_return CliOutcome::failed(std::move(armed.error()));

  auto [event_tx, event_rx] = pellmora::async::queue::channel<ClientEvent>();
  // The command asks nothing of the client; it keeps the sending end so the
  // client sees an owner that is still there.
  auto [request_tx, request_rx] = pellmora::async::queue::channel<pellmora_ipc::client::ClientRequest>();
  // The client gets its own token, not the interrupt, so it is told to stop whenever follow
  // returns, for any reason.
  const pellmora::async::CancellationToken stop;
  pellmora::async::spawn_logged(executor, client(std::move(event_tx), std::move(request_rx), stop),
                                "watch session client");

  CliOutcome outcome = co_await follow(event_rx, *armed, json, out, clock);
  // Not waited for: whatever the client still does ends with the runtime.
  stop.cancel();
  co_return outcome;
}

// Wires the command to Ctrl-C, the real session client, standard output and the system clock.
asio::awaitable<CliOutcome> watch(bool json) {
  const InterruptSource interrupt = ctrl_c();
  const ClientRunner client = [](pellmora_ipc::client::EventSender events,
                                 pellmora_ipc::client::RequestReceiver requests,
                                 pellmora::async::CancellationToken cancel) {
    return pellmora_ipc::client::run_client(std::move(events), std::move(requests), std::move(cancel));
  };
  const pellmora::Clock clock;
  co_return co_await watch_with(json, interrupt, client, standard_output(), clock);
}

}  // namespace watch

}  // namespace pellmora_agent::cli_client
