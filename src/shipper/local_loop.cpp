#include "local_loop.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <set>
#include <utility>
#include <variant>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <pellmora/async/blocking.hpp>
#include <pellmora/async/first_wake.hpp>
#include <pellmora/async/spawn.hpp>
#include <pellmora/async/time.hpp>
#include <pellmora/json_tree.hpp>
#include <pellmora/json_writer.hpp>
#include <pellmora/log.hpp>
#include <pellmora_agent/source/status_flags.hpp>
#include <pellmora_agent/model/ulid.hpp>
#include "log_target.hpp"

namespace pellmora_agent::shipper {
namespace {

namespace async = pellmora::async;
namespace flags = pellmora_agent::status_flags;
// The clock of asio's timers, which tests do not fake; stamps and ages come from pellmora::Clock.
using TimerClock = std::chrono::steady_clock;

// ---- device reads -------------------------------------------------------

// Cancels what the loop left under way when it ends, however it ends, so no
// read outlives the loop that asked for it.
struct StopOnExit {
  async::CancellationToken token;
  ~StopOnExit() { token.cancel(); }
};

// A reading within `limit`; none when the source has none, runs out of time,
// fails, or `stop` fires first.
asio::awaitable<std::optional<source::Snapshot>> read_within(std::shared_ptr<source::Source> source, std::string uid,
                                                             Duration limit, async::CancellationToken stop) {
  try {
    auto read = source->snapshot(std::move(uid));
    auto limited = async::with_timeout(std::move(read), limit);
    auto raced = async::until_cancelled(stop, std::move(limited));
    auto got = co_await std::move(raced);
    if (got && *got) co_return std::move(**got);
  } catch (const std::exception& e) {
    // A source that throws is a source that could not read: the device is skipped.
    pellmora::log::debug(LOG_TARGET, "device read failed", {{"error", e.what()}});
  } catch (...) {
    pellmora::log::debug(LOG_TARGET, "device read failed", {{"error", "unknown exception"}});
  }
  co_return std::nullopt;
}

// What comes back to the loop from the work it started beside itself.
struct Listed {
  std::optional<std::vector<model::DeviceDecl>> devices;  // none: the listing failed
};
struct DeviceRead {
  std::string uid;
  std::optional<source::Snapshot> snapshot;
};
using Arrival = std::variant<Listed, DeviceRead>;

asio::awaitable<void> list_into(std::shared_ptr<source::Source> source, async::CancellationToken stop,
                                async::queue::Sender<Arrival> arrivals) {
  Listed listed;
  try {
    auto listing = source->devices();
    auto raced = async::until_cancelled(stop, std::move(listing));
    auto got = co_await std::move(raced);
    if (!got) co_return;  // the loop has ended
    listed.devices = std::move(*got);
  } catch (const std::exception& e) {
    pellmora::log::debug(LOG_TARGET, "device listing failed", {{"error", e.what()}});
  } catch (...) {
    pellmora::log::debug(LOG_TARGET, "device listing failed", {{"error", "unknown exception"}});
  }
  (void)arrivals.send(Arrival(std::move(listed)));
}

asio::awaitable<void> read_into(std::shared_ptr<source::Source> source, std::string uid, Duration limit,
                                async::CancellationToken stop, async::queue::Sender<Arrival> arrivals) {
  auto reading = read_within(std::move(source), uid, limit, std::move(stop));
  auto snapshot = co_await std::move(reading);
  DeviceRead read{std::move(uid), std::move(snapshot)};
  (void)arrivals.send(Arrival(std::move(read)));
}

// ---- waiting between passes --------------------------------------------

void log_stop(const LoopInputs& inputs) {
  if (inputs.restarting && inputs.restarting->load()) {
    pellmora::log::info(LOG_TARGET, "configuration changed; restarting the local loop");
  } else {
    pellmora::log::info(LOG_TARGET, "shutdown requested; stopping the local loop");
  }
}

// What ended one wait; several inputs may be ready at once and all of them count.
struct Wake {
  bool timer = false;
  bool cancelled = false;
  bool enrolled = false;
  bool enrollment_closed = false;
  std::optional<ShutdownAnswer> answer;
  bool answers_closed = false;
  bool reconfigured = false;
  bool reconfig_closed = false;
  bool interval_changed = false;
  bool interval_closed = false;
  bool renamed = false;
  bool names_closed = false;
  std::optional<Arrival> arrival;

  void merge(Wake&& other) {
    timer |= other.timer;
    cancelled |= other.cancelled;
    enrolled |= other.enrolled;
    enrollment_closed |= other.enrollment_closed;
    if (other.answer) answer = std::move(other.answer);
    answers_closed |= other.answers_closed;
    reconfigured |= other.reconfigured;
    reconfig_closed |= other.reconfig_closed;
    interval_changed |= other.interval_changed;
    interval_closed |= other.interval_closed;
    renamed |= other.renamed;
    names_closed |= other.names_closed;
    if (other.arrival) arrival = std::move(other.arrival);
  }
};

asio::awaitable<Wake> at_time(TimerClock::time_point at) {
  asio::steady_timer timer(co_await asio::this_coro::executor, at);
  co_await timer.async_wait(asio::use_awaitable);
  Wake w;
  w.timer = true;
  co_return w;
}

// An input that is not there: it waits until the race is decided elsewhere.
asio::awaitable<Wake> never() {
  asio::steady_timer timer(co_await asio::this_coro::executor, TimerClock::time_point::max());
  co_await timer.async_wait(asio::use_awaitable);
  co_return Wake{};
}

// A watched value: a change sets one flag of the wake, its sender going away the other.
template <class Rx>
asio::awaitable<Wake> on_change(Rx* rx, bool Wake::* changed_flag, bool Wake::* closed_flag) {
  if (!rx) co_return co_await never();
  auto changed = co_await rx->changed();
  Wake w;
  w.*(changed ? changed_flag : closed_flag) = true;
  co_return w;
}

asio::awaitable<Wake> on_answer(AnswerRx* rx) {
  if (!rx) co_return co_await never();
  auto got = co_await rx->recv();
  Wake w;
  if (got) {
    w.answer = std::move(*got);
  } else {
    w.answers_closed = true;
  }
  co_return w;
}

// The loop holds a sender of its own arrivals: this input never closes.
asio::awaitable<Wake> on_arrival(async::queue::Receiver<Arrival>& rx) {
  auto got = co_await rx.recv();
  Wake w;
  w.arrival = std::move(got);
  co_return w;
}

// What the loop listens to while it waits.
struct WakeInputs {
  EnrollmentRx* enrollment = nullptr;
  AnswerRx* answers = nullptr;
  ReconfigRx* reconfig = nullptr;
  pellmora::async::watch::Receiver<Duration>* interval = nullptr;
  source::Source::Names* names = nullptr;
  async::queue::Receiver<Arrival>* arrivals = nullptr;
};

// Waits for the first of the inputs, with what every input that finished
// alongside it took (async::first_wake).
asio::awaitable<Wake> next_wake(TimerClock::time_point at, const async::CancellationToken& token,
                                const WakeInputs& in) {
  auto waking =
      async::first_wake(token, at_time(at), on_change(in.enrollment, &Wake::enrolled, &Wake::enrollment_closed),
                        on_answer(in.answers), on_change(in.reconfig, &Wake::reconfigured, &Wake::reconfig_closed),
                        on_change(in.interval, &Wake::interval_changed, &Wake::interval_closed),
                        on_change(in.names, &Wake::renamed, &Wake::names_closed), on_arrival(*in.arrivals));
  co_return co_await std::move(waking);
}

// The next arrival already queued, if any.
std::optional<Arrival> queued(async::queue::Receiver<Arrival>& rx) {
  auto got = rx.try_recv();
  if (!got) return std::nullopt;
  return std::move(*got);
}

// ---- items ---------------------------------------------------------------

// Stores one item in the telemetry's outbox, on its pool when it has one;
// failures are logged and lose that item.
asio::awaitable<void> store(Telemetry& telemetry, model::IngestItem item) {
  if (!telemetry.pool) {
    enqueue_into(*telemetry.outbox, std::move(item));
    co_return;
  }
  auto storing = async::run_blocking(telemetry.pool, [outbox = telemetry.outbox, item = std::move(item)]() mutable {
    enqueue_into(*outbox, std::move(item));
  });
  co_await std::move(storing);
}

pellmora::json::Value parse_own(const std::string& text) {
  return *pellmora::json::parse(text);  // our own writer's text always parses
}

}  // namespace

// ---- pure helpers --------------------------------------------------------

bool Telemetry::snapshot_due(const std::string& device_uid, pellmora::Clock::SteadyTime now, Duration period) {
  auto held = last_snapshot.find(device_uid);
  if (held != last_snapshot.end() && now - held->second < period) return false;
  last_snapshot[device_uid] = now;
  return true;
}

Duration enrolled_sample_interval(Duration cloud_interval, const LoopTiming& timing) {
  return std::clamp(cloud_interval, timing.min_interval, timing.max_interval);
}

Duration LocalState::sample_interval() const {
  if (!telemetry) return timing.unenrolled_interval;
  return enrolled_sample_interval(telemetry->interval.borrow(), timing);
}

std::vector<StatusEvent> detect_status_events(std::uint32_t previous, std::uint32_t current) {
  auto set = [&](std::uint32_t bit) { return (previous & bit) == 0 && (current & bit) != 0; };
  auto cleared = [&](std::uint32_t bit) { return (previous & bit) != 0 && (current & bit) == 0; };
  namespace type = model::event_type;
  namespace severity = model::severity;
  std::vector<StatusEvent> events;
  if (set(flags::ON_BATTERY)) events.push_back({type::ON_BATTERY, severity::WARNING});
  if (cleared(flags::ON_BATTERY)) events.push_back({type::BACK_ON_MAINS, severity::INFO});
  if (set(flags::LOW_BATTERY)) events.push_back({type::LOW_BATTERY, severity::CRITICAL});
  if (set(flags::REPLACE_BATTERY)) events.push_back({type::REPLACE_BATTERY, severity::WARNING});
  if (set(flags::OVERLOAD)) events.push_back({type::OVERLOAD, severity::WARNING});
  if (cleared(flags::OVERLOAD)) events.push_back({type::OVERLOAD_CLEARED, severity::INFO});
  if (set(flags::FAULT)) events.push_back({type::FAULT, severity::CRITICAL});
  return events;
}

std::vector<DeviceView> device_views(const std::vector<model::DeviceDecl>& devices) {
  std::vector<DeviceView> views;
  views.reserve(devices.size());
  for (const auto& d : devices) {
    DeviceView v;
    v.device_uid = d.device_uid;
    v.vendor = d.vendor;
    v.model = d.model;
    v.serial = d.serial_raw;
    v.source = d.source;
    v.capabilities = d.capabilities.value_or(std::vector<std::string>{});
    views.push_back(std::move(v));
  }
  return views;
}

DeviceState device_state(const source::Snapshot& s, std::int64_t ts) {
  DeviceState state;
  state.ts = ts;
  state.status_flags = s.status_flags;
  state.load_pct = s.load_pct;
  state.battery_charge = s.battery_charge;
  state.battery_runtime_s = s.battery_runtime_s;
  state.battery_voltage = s.battery_voltage;
  state.input_voltage = s.input_voltage;
  state.output_voltage = s.output_voltage;
  state.input_frequency = s.input_frequency;
  state.output_frequency = s.output_frequency;
  state.temperature = s.temperature;
  return state;
}

model::IngestItem snapshot_item(const std::string& device_uid, const source::Snapshot& snapshot, std::int64_t now) {
  model::IngestItem item;
  item.kind = model::item_kind::SNAPSHOT;
  item.idempotency_key = ulid::make(now * 1000);
  item.device_uid = device_uid;
  item.ts_device = pellmora::utc_text(now);
  item.metrics = parse_own(pellmora::json::dump_compact(snapshot.to_metrics()));
  return item;
}

model::IngestItem status_event_item(const std::string& device_uid, StatusEvent event, std::uint32_t from,
                                    std::uint32_t to, std::int64_t now) {
  std::string payload;
  pellmora::json::Writer w(payload);
  w.begin_object();
  w.field("from", from);
  w.field("to", to);
  w.end_object();

  model::IngestItem item;
  item.kind = model::item_kind::EVENT;
  item.idempotency_key = ulid::make(now * 1000);
  item.device_uid = device_uid;
  item.ts_device = pellmora::utc_text(now);
  item.type = event.type;
  item.severity = event.severity;
  item.payload = parse_own(payload);
  return item;
}

// ---- reads and passes ----------------------------------------------------

asio::awaitable<void> LocalState::apply(const std::string& uid, const source::Snapshot& snapshot,
                                        pellmora::Clock::SteadyTime pass, SharedState& shared, Protector& protector) {
  // Readings of one pass come in one by one, each when its UPS answered: the
  // time shows when. Snapshots are paced by the passes, whose starts lie at
  // least an interval apart however long each UPS took to answer.
  const std::int64_t now = timing.clock.unix_seconds();
  const std::uint32_t current = snapshot.status_flags;
  shared.set_device_state(uid, device_state(snapshot, now));
  protector.feed(uid, current);

  // A device the cloud switched off is still read, shown and protected; only its items stay home.
  const bool to_outbox = telemetry && !telemetry->disabled.borrow().contains(uid);
  if (to_outbox) {
    const auto period = std::chrono::duration_cast<std::chrono::seconds>(telemetry->interval.borrow());
    if (telemetry->snapshot_due(uid, pass, period)) {
      auto storing = store(*telemetry, snapshot_item(uid, snapshot, now));
      co_await std::move(storing);
    }
  }

  if (auto previous = last_flags.find(uid); previous != last_flags.end()) {
    for (const auto event : detect_status_events(previous->second, current)) {
      shared.push_event(uid, event.type, event.severity, now);
      if (to_outbox) {
        auto storing = store(*telemetry, status_event_item(uid, event, previous->second, current, now));
        co_await std::move(storing);
      }
    }
  }
  last_flags[uid] = current;
}

asio::awaitable<Awaited> local_loop(std::optional<Telemetry> telemetry, std::shared_ptr<source::Source> source,
                                    LoopInputs inputs, std::shared_ptr<SharedState> shared,
                                    async::CancellationToken cancel, Protector& protector,
                                    std::optional<AnswerRx>& answers, LoopTiming timing) {
  LocalState state{{}, std::move(telemetry), std::move(timing)};
  // Replaces what an earlier loop left: pipe clients ask this protector from now on.
  shared->set_shutdown_notice_source(protector.notice_rx());

  // The listing and the reads run beside the loop and send what they got
  // back; they stop when the loop ends, however it ends.
  const auto executor = co_await asio::this_coro::executor;
  const StopOnExit beside{cancel.child()};
  auto arrivals = async::queue::channel<Arrival>();
  auto& arrival_tx = arrivals.first;
  auto& arrival_rx = arrivals.second;

  // The reads under way, by uid: one a pass asked for gives a full reading
  // and carries that pass's start, which paces the snapshots; a re-read
  // only feeds the supervisor.
  struct Reading {
    bool for_pass = false;
    pellmora::Clock::SteadyTime pass{};
  };
  std::map<std::string, Reading> reading;
  auto pass_began = state.timing.clock.steady();  // the start of the latest pass
  std::set<std::string> asked;                    // the uids the latest pass has asked for
  auto start_read = [&](const std::string& uid, bool for_pass) {
    // A pass reads each UPS once, however often it learns of it.
    if (for_pass && !asked.insert(uid).second) return;
    auto [held, started] = reading.try_emplace(uid, Reading{for_pass, pass_began});
    if (!started) {
      // Under way already: its answer serves this request too.
      if (for_pass && !held->second.for_pass) held->second = Reading{true, pass_began};
      return;
    }
    async::spawn_logged(executor, read_into(source, uid, state.timing.read_limit, beside.token, arrival_tx),
                        "read device");
  };

  bool listing = false;             // a pass's listing is under way
  std::vector<std::string> listed;  // the uids of the latest listing, in its order
  bool fresh_look = false;          // a pass is asked for while one lists
  bool interval_closed = false;     // the cloud session has gone: the interval stays
  auto names = source->names();     // a source that names its UPSes one by one
  // What the UPSes are now: shown to pipe clients, and each UPS newly named
  // is read at once.
  auto take_listing = [&](const std::vector<model::DeviceDecl>& devices) {
    shared->set_devices(device_views(devices));
    listed.clear();
    for (const auto& d : devices) listed.push_back(d.device_uid);
    for (const auto& uid : listed) start_read(uid, true);
  };
  auto pass_end = TimerClock::now();
  auto next_pass = pass_end;  // the first pass at once
  // Fixed when it is set: answers and other wakes in between never move it,
  // or a client answering faster than the period would hold the countdown's
  // end back until the next pass.
  std::optional<TimerClock::time_point> reread_at;

  for (;;) {
    if (cancel.is_cancelled()) {
      // A stop that came during a pass ends the loop here; it says so like any other stop.
      log_stop(inputs);
      co_return Awaited{Awaited::Cancelled{}};
    }
    if (!listing && TimerClock::now() >= next_pass) {
      listing = true;
      next_pass = TimerClock::time_point::max();  // set when the listing comes back
      pass_began = state.timing.clock.steady();
      asked.clear();
      // The UPSes listed last are read at once, beside the listing: one that
      // waits for a slow card's identification holds back no other reading.
      for (const auto& uid : listed) start_read(uid, true);
      async::spawn_logged(executor, list_into(source, beside.token, arrival_tx), "list devices");
    }
    if (protector.supervisor().episode.idle()) {
      reread_at.reset();
    } else if (!reread_at) {
      reread_at = TimerClock::now() + state.timing.reread_period;
    }
    const auto wake_at = reread_at ? std::min(next_pass, *reread_at) : next_pass;

    WakeInputs in;
    in.enrollment = inputs.enrollment;
    in.answers = answers ? &*answers : nullptr;
    in.reconfig = inputs.reconfig;
    in.interval = state.telemetry && !interval_closed ? &state.telemetry->interval : nullptr;
    in.names = names ? &*names : nullptr;
    in.arrivals = &arrival_rx;
    Wake woke = co_await next_wake(wake_at, cancel, in);

    // An answer is applied even when something else ends the wait with it.
    if (woke.answer) protector.answer(std::move(*woke.answer));
    if (woke.answers_closed) answers.reset();
    if (woke.enrollment_closed) inputs.enrollment = nullptr;
    if (woke.reconfig_closed) inputs.reconfig = nullptr;
    if (woke.interval_closed) interval_closed = true;
    if (woke.names_closed) names.reset();
    // A new interval counts from the end of the pass before: the first
    // settings of a start shorten the wait that began with the default.
    if (woke.interval_changed && !listing) next_pass = pass_end + state.sample_interval();

    if (woke.cancelled) {
      log_stop(inputs);
      co_return Awaited{Awaited::Cancelled{}};
    }
    if (woke.enrolled && inputs.enrollment) {
      if (auto url = inputs.enrollment->borrow()) {
        pellmora::log::info(LOG_TARGET, "enrolled from the local endpoint; resuming", {{"cloud_url", *url}});
        co_return Awaited{Awaited::Enrolled{*url}};
      }
      // A signal without an address asks for a fresh look.
      if (listing) {
        fresh_look = true;
      } else {
        next_pass = TimerClock::now();
      }
    }
    if (woke.reconfigured) {
      pellmora::log::info(LOG_TARGET, "configuration changed; rebuilding the device source");
      co_return Awaited{Awaited::Reconfigured{}};
    }

    // Time passes for the supervisor on every wake of the loop's own, pass or
    // re-read, before anything is read: the expiry never waits for a UPS.
    if (woke.timer) {
      const auto now = TimerClock::now();
      const bool reread_due = reread_at && now >= *reread_at;
      auto ticking = protector.tick();
      co_await std::move(ticking);
      if (reread_due) {
        reread_at.reset();  // the next one counts from here
        if (auto uid = protector.supervisor().armed_device()) start_read(*uid, false);
      }
    }

    // A UPS the source has just named is read now, not at the next pass.
    if (woke.renamed && names) take_listing(names->borrow_and_update());

    // What the listing and the reads sent: the one that woke the loop and any queued behind it.
    for (auto arrival = std::move(woke.arrival); arrival; arrival = queued(arrival_rx)) {
      if (auto* got = std::get_if<Listed>(&*arrival)) {
        listing = false;
        // Counted from the end of the listing, so listings never overlap;
        // the reads run on, and one still under way from an earlier pass
        // serves this one.
        pass_end = TimerClock::now();
        next_pass = std::exchange(fresh_look, false) ? pass_end : pass_end + state.sample_interval();
        if (!got->devices) continue;
        // A source that names its UPSes one by one may have named one since
        // this listing answered: its names are the newer.
        take_listing(names ? names->borrow_and_update() : *got->devices);
        continue;
      }
      auto& done = std::get<DeviceRead>(*arrival);
      Reading read;
      if (const auto held = reading.find(done.uid); held != reading.end()) {
        read = held->second;
        reading.erase(held);
      }
      if (!done.snapshot) continue;  // skipped: its shown state stays as it was
      if (read.for_pass && std::ranges::find(listed, done.uid) != listed.end()) {
        auto applying = state.apply(done.uid, *done.snapshot, read.pass, *shared, protector);
        co_await std::move(applying);
      } else {
        protector.feed(done.uid, done.snapshot->status_flags);
      }
    }
  }
}

}  // namespace pellmora_agent::shipper
