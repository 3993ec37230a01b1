#include "snmp_source.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <expected>
#include <functional>
#include <limits>
#include <utility>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include <pellmora/async/oneshot.hpp>
#include <pellmora/async/time.hpp>
#include <pellmora/log.hpp>
#include <pellmora/unicode.hpp>
#include <pellmora_agent/source/status_flags.hpp>
#include "log_target.hpp"

namespace pellmora_agent::snmp_source {

namespace flags = pellmora_agent::status_flags;
using model::DeviceDecl;
using source::Snapshot;
using namespace mib;

namespace mib {

const snmp::Oid& sys_object_id() {
  static const auto SYS_OBJECT_ID = oid("1.3.6.1.2.1.1.2.0");
  return SYS_OBJECT_ID;
}
const snmp::Oid& sys_descr() {
  static const auto SYS_DESCR = oid("1.3.6.1.2.1.1.1.0");
  return SYS_DESCR;
}
const snmp::Oid& sys_name() {
  static const auto SYS_NAME = oid("1.3.6.1.2.1.1.5.0");
  return SYS_NAME;
}
const snmp::Oid& ups_ident_manufacturer() {
  static const auto UPS_IDENT_MANUFACTURER = oid("1.3.6.1.2.1.33.1.1.1.0");
  return UPS_IDENT_MANUFACTURER;
}
const snmp::Oid& ups_ident_model() {
  static const auto UPS_IDENT_MODEL = oid("1.3.6.1.2.1.33.1.1.2.0");
  return UPS_IDENT_MODEL;
}
const snmp::Oid& ups_output_source() {
  static const auto UPS_OUTPUT_SOURCE = oid("1.3.6.1.2.1.33.1.4.1.0");
  return UPS_OUTPUT_SOURCE;
}
const snmp::Oid& ups_battery_status() {
  static const auto UPS_BATTERY_STATUS = oid("1.3.6.1.2.1.33.1.2.1.0");
  return UPS_BATTERY_STATUS;
}
const snmp::Oid& ups_alarm_descr() {
  static const auto UPS_ALARM_DESCR = oid("1.3.6.1.2.1.33.1.6.2.1.2");
  return UPS_ALARM_DESCR;
}
const snmp::Oid& ups_well_known_alarms() {
  static const auto UPS_WELL_KNOWN_ALARMS = oid("1.3.6.1.2.1.33.1.6.3");
  return UPS_WELL_KNOWN_ALARMS;
}

}  // namespace mib

namespace {

constexpr std::string_view DEFAULT_COMMUNITY = "public";
// How long after a request's time-out a listing still looks for its answer:
// an answer that came in time may be taken in a moment later on a busy
// machine, and the try, not the listing, decides whether it came in time.
constexpr std::chrono::milliseconds ANSWER_GRACE{500};
// A walk of the alarm table that never ends is an agent fault; no UPS has
// anywhere near this many alarms at once.
constexpr std::size_t MAX_ALARM_ROWS = 256;

class SystemResolver final : public HostResolver {
 public:
  pellmora::Result<std::vector<snmp::SocketAddress>> resolve(const std::string& host,
                                                             std::uint16_t port) const override {
    return snmp::resolve(host, port);
  }
};

bool unreachable(const snmp::ClientError& error) {
  return error.kind == snmp::Failure::TimedOut || error.kind == snmp::Failure::SendFailed ||
         error.kind == snmp::Failure::ReceiveFailed;
}

std::optional<std::string> non_empty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

// Agents fill sysName with placeholders ("N/A", "----") when nobody named
// them; such a name would merge unrelated UPSes under one uid.
bool usable_sysname(std::string_view name) {
  if (name.size() < 2) return false;
  std::size_t pos = 0;
  const char32_t first = pellmora::unicode::decode_next(name, pos);
  bool all_same = true;
  while (pos < name.size()) {
    if (pellmora::unicode::decode_next(name, pos) != first) {
      all_same = false;
      break;
    }
  }
  if (all_same) return false;
  std::string lower(name);
  std::ranges::transform(lower, lower.begin(),
                         [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  return lower != "n/a" && lower != "none" && lower != "null" && lower != "unknown";
}

std::optional<ResolvedTarget> resolve_target(const config::SnmpTarget& target, const HostResolver& resolver) {
  if (target.version == config::SnmpVersion::V3) {
    pellmora::log::warn(LOG_TARGET, "skipping SNMPv3 target: only SNMP v2c polling is implemented",
                        {{"host", target.host}});
    return std::nullopt;
  }
  auto addresses = resolver.resolve(target.host, target.port);
  if (!addresses || addresses->empty()) {
    pellmora::log::warn(LOG_TARGET, "could not resolve SNMP target; skipping", {{"host", target.host}});
    return std::nullopt;
  }
  return ResolvedTarget{target.host, target.community.value_or(std::string(DEFAULT_COMMUNITY)), addresses->front(),
                        target.port};
}

std::optional<snmp::Client> client_for(const asio::any_io_executor& executor, const ResolvedTarget& target,
                                       std::chrono::milliseconds timeout, unsigned retries) {
  auto client = make_client(executor, target.addr, target.community, timeout, retries);
  if (!client) {
    pellmora::log::warn(LOG_TARGET, "SNMP client init failed",
                        {{"addr", target.addr.to_string()}, {"error", client.error().render()}});
    return std::nullopt;
  }
  return std::move(*client);
}

// The text of one identification object: absent when the agent has no
// such object or sends another kind; an error when the target did not answer.
struct Unanswered {};
asio::awaitable<std::expected<std::optional<std::string>, Unanswered>> ident_text(snmp::Client& client,
                                                                                  const snmp::Oid& name) {
  auto answer = co_await client.get(name);
  if (answer) co_return value_as_string(*answer);
  if (unreachable(answer.error())) co_return std::unexpected(Unanswered{});
  co_return std::nullopt;
}

// Reads the identification objects one after another; none when the target
// does not answer, at the first request or at a later one: a sysName that
// was lost on the way would give the UPS another uid until the next
// identification, and one unanswered request is all a silent target costs.
// The source learns when the first request goes out and when it is answered.
struct TryNotes {
  std::function<void()> asked;
  std::function<void()> answered;
};
asio::awaitable<std::optional<DeviceDecl>> identify(ResolvedTarget target, std::chrono::milliseconds timeout,
                                                    unsigned retries, TryNotes notes) {
  const auto executor = co_await asio::this_coro::executor;
  auto client = client_for(executor, target, timeout, retries);
  if (!client) co_return std::nullopt;

  std::optional<std::string> sysoid;
  notes.asked();
  auto answer = co_await client->get(sys_object_id());
  if (answer) {
    if (const auto* id = std::get_if<snmp::Oid>(&*answer)) sysoid = id->to_string();
  } else if (unreachable(answer.error())) {
    co_return std::nullopt;
  }
  notes.answered();
  auto vendor = co_await ident_text(*client, ups_ident_manufacturer());
  if (!vendor) co_return std::nullopt;
  auto model = co_await ident_text(*client, ups_ident_model());
  if (!model) co_return std::nullopt;
  if (!*model || (*model)->empty()) {
    model = co_await ident_text(*client, sys_descr());
    if (!model) co_return std::nullopt;
  }
  auto sysname = co_await ident_text(*client, sys_name());
  if (!sysname) co_return std::nullopt;
  co_return SnmpSource::decl(target, std::move(*vendor), std::move(*model), std::move(*sysname), std::move(sysoid));
}

std::optional<double> as_double(std::optional<std::int64_t> v, double divisor = 1.0) {
  if (!v) return std::nullopt;
  return static_cast<double>(*v) / divisor;
}

// Minutes to whole seconds; a negative estimate means "unknown" on some
// agents and reads as zero, and an absurd one saturates instead of wrapping.
std::optional<std::uint32_t> runtime_seconds(std::optional<std::int64_t> minutes) {
  if (!minutes) return std::nullopt;
  if (*minutes <= 0) return 0u;
  constexpr std::int64_t I64_MAX = std::numeric_limits<std::uint32_t>::max();
  if (*minutes > I64_MAX / 60) return static_cast<std::uint32_t>(I64_MAX);
  return static_cast<std::uint32_t>(*minutes * 60);
}

}  // namespace

std::shared_ptr<HostResolver> system_resolver() { return std::make_shared<SystemResolver>(); }

// ---------------------------------------------------------------- values

snmp::Oid oid(std::string_view text) {
  auto parsed = snmp::Oid::parse(text);
  if (!parsed) {
    std::fprintf(stderr, "valid hardcoded OID expected: %.*s\n", static_cast<int>(text.size()), text.data());
    std::abort();
  }
  return std::move(*parsed);
}

std::optional<std::string> value_as_string(const snmp::Value& value) {
  const auto* octets = std::get_if<snmp::OctetString>(&value);
  if (!octets) return std::nullopt;
  const std::string_view raw(reinterpret_cast<const char*>(octets->bytes.data()), octets->bytes.size());
  std::string text;
  text.reserve(raw.size());
  std::size_t pos = 0;
  while (pos < raw.size()) {
    const auto bad = pellmora::unicode::first_invalid_utf8(raw.substr(pos));
    if (!bad) {
      text.append(raw.substr(pos));
      break;
    }
    text.append(raw.substr(pos, *bad));
    text.append("\xEF\xBF\xBD");  // U+FFFD for the byte that starts no valid sequence
    pos += *bad + 1;
  }
  return std::string(pellmora::unicode::trim(text));
}

std::optional<std::int64_t> value_as_int(const snmp::Value& value) {
  if (const auto* v = std::get_if<snmp::Integer>(&value)) return v->value;
  if (const auto* v = std::get_if<snmp::Counter32>(&value)) return v->value;
  if (const auto* v = std::get_if<snmp::Gauge32>(&value)) return v->value;
  if (const auto* v = std::get_if<snmp::TimeTicks>(&value)) return v->value;
  if (const auto* v = std::get_if<snmp::Counter64>(&value)) {
    // Above the signed range no UPS reading makes sense; refusing it keeps
    // the conversion exact.
    if (v->value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v->value);
  }
  return std::nullopt;
}

pellmora::Result<snmp::Client> make_client(const asio::any_io_executor& executor, const snmp::SocketAddress& addr,
                                           const std::string& community, std::chrono::milliseconds timeout,
                                           unsigned retries) {
  snmp::ClientOptions options;
  options.target = addr;
  options.community = community;
  options.bind = addr.any_of_same_family();
  options.timeout = timeout;
  options.retries = retries;
  return snmp::Client::create(executor, std::move(options));
}

asio::awaitable<std::optional<snmp::Value>> get_value(snmp::Client& client, const snmp::Oid& name) {
  auto answer = co_await client.get(name);
  if (!answer) co_return std::nullopt;
  co_return std::move(*answer);
}

asio::awaitable<std::optional<std::int64_t>> get_int(snmp::Client& client, const snmp::Oid& name) {
  auto value = co_await get_value(client, name);
  if (!value) co_return std::nullopt;
  co_return value_as_int(*value);
}

asio::awaitable<std::optional<std::string>> get_string(snmp::Client& client, const snmp::Oid& name) {
  auto value = co_await get_value(client, name);
  if (!value) co_return std::nullopt;
  co_return value_as_string(*value);
}

std::vector<std::uint32_t> alarm_codes(std::span<const snmp::VarBind> rows) {
  const auto& prefix = ups_well_known_alarms().arcs;
  std::vector<std::uint32_t> codes;
  for (const auto& row : rows) {
    const auto* id = std::get_if<snmp::Oid>(&row.value);
    if (!id || id->arcs.size() != prefix.size() + 1) continue;
    if (!std::equal(prefix.begin(), prefix.end(), id->arcs.begin())) continue;
    codes.push_back(id->arcs.back());
  }
  return codes;
}

std::uint32_t status_flags_from(std::optional<std::int64_t> output_source, std::optional<std::int64_t> battery_status,
                                std::span<const std::uint32_t> alarms) {
  std::uint32_t f = 0;
  if (output_source) {
    switch (*output_source) {
      case 2: f |= flags::OUTPUT_OFF; break;
      case 3:
      case 6:
      case 7: f |= flags::ON_MAINS; break;  // normal, booster, reducer
      case 4: f |= flags::BYPASS; break;
      case 5: f |= flags::ON_BATTERY | flags::DISCHARGING; break;
      default: break;
    }
  }
  if (battery_status) {
    if (*battery_status == 3) f |= flags::LOW_BATTERY;
    if (*battery_status == 4) f |= flags::LOW_BATTERY | flags::FAULT;  // depleted
  }
  for (const auto code : alarms) {
    switch (code) {
      case 1: f |= flags::REPLACE_BATTERY; break;
      case 2: f |= flags::ON_BATTERY | flags::DISCHARGING; break;
      case 3: f |= flags::LOW_BATTERY; break;
      case 4: f |= flags::LOW_BATTERY | flags::FAULT; break;
      case 5:
      case 6:
      case 7:
      case 17:
      case 18: f |= flags::FAULT; break;
      case 8: f |= flags::OVERLOAD; break;
      case 9: f |= flags::BYPASS; break;
      default: break;
    }
  }
  // An alarm that says "on battery" outranks an output source still
  // reporting normal: the two never hold at once.
  if (f & flags::ON_BATTERY) f &= ~flags::ON_MAINS;
  return f;
}

// ---------------------------------------------------------------- SnmpSource

namespace {

// Each target's host-and-port stand-in, which it carries until it is identified.
std::vector<DeviceDecl> stand_ins(const std::vector<ResolvedTarget>& targets) {
  std::vector<DeviceDecl> decls;
  for (const auto& target : targets) {
    decls.push_back(SnmpSource::decl(target, std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  }
  return decls;
}

}  // namespace

SnmpSource::SnmpSource(std::vector<ResolvedTarget> targets, std::chrono::milliseconds timeout, unsigned retries,
                       pellmora::Clock clock)
    : targets_(std::move(targets)),
      timeout_(timeout),
      retries_(retries),
      clock_(std::move(clock)),
      names_(pellmora::async::watch::channel(std::vector<DeviceDecl>{}).first) {
  pellmora::MutexLock lock(mu_);
  cache_.decls = stand_ins(targets_);
  cache_.targets.resize(targets_.size());
}

std::shared_ptr<SnmpSource> SnmpSource::with_params(const config::SnmpConfig& config, std::chrono::milliseconds timeout,
                                                    unsigned retries, SourceEnv env) {
  if (!env.resolver) env.resolver = system_resolver();
  std::vector<ResolvedTarget> targets;
  for (const auto& target : config.targets) {
    if (auto resolved = resolve_target(target, *env.resolver)) targets.push_back(std::move(*resolved));
  }
  if (targets.empty()) {
    pellmora::log::error(LOG_TARGET,
                         "source=snmp but no usable SNMP targets remain after resolution (all unresolved or "
                         "v3-only); the agent will ship no SNMP telemetry");
  }
  return std::shared_ptr<SnmpSource>(new SnmpSource(std::move(targets), timeout, retries, std::move(env.clock)));
}

DeviceDecl SnmpSource::decl(const ResolvedTarget& target, std::optional<std::string> vendor,
                            std::optional<std::string> model, std::optional<std::string> sysname,
                            std::optional<std::string> sysoid) {
  DeviceDecl d;
  d.source = model::SOURCE_SNMP;
  const std::string trimmed = sysname ? std::string(pellmora::unicode::trim(*sysname)) : std::string();
  if (usable_sysname(trimmed)) {
    d.device_uid = "snmp:sysname:" + trimmed;
    d.identity_method = model::IDENTITY_SNMP_SYSNAME;
  } else if (sysoid && !sysoid->empty()) {
    d.device_uid = fmt::format("snmp:sysoid:{}@{}", *sysoid, target.host);
    d.identity_method = model::IDENTITY_SNMP_SYSOID;
  } else {
    d.device_uid = fmt::format("snmp:host:{}:{}", target.host, target.port);
    d.identity_method = model::IDENTITY_SNMP_HOST;
  }
  d.vendor = non_empty(std::move(vendor));
  d.model = non_empty(std::move(model));
  // The client's texts arrive trimmed; a caller's untrimmed name is kept in
  // the same form as the uid shows it.
  d.ip = target.host;
  d.sysname = non_empty(trimmed);
  return d;
}

asio::awaitable<std::vector<DeviceDecl>> SnmpSource::devices() {
  const auto executor = co_await asio::this_coro::executor;
  std::vector<std::size_t> starting;
  struct Wait {
    std::size_t position = 0;
    pellmora::async::oneshot::Receiver<bool> settled;
  };
  std::vector<Wait> waits;
  {
    pellmora::MutexLock lock(mu_);
    const auto now = clock_.steady();
    for (std::size_t i = 0; i < targets_.size(); ++i) {
      auto& target = cache_.targets[i];
      const bool fresh = target.identified_at && now - *target.identified_at < TTL;
      if (!fresh && !target.trying) {
        target.trying = true;
        target.asked_at.reset();
        target.answered = false;
        starting.push_back(i);
      }
      // A card that did not answer its last try (switched off, or on a
      // switch that lost its power) would hold every listing for its whole
      // try: its new try goes on beside the listing instead.
      if (target.trying && !target.silent) {
        auto [tx, rx] = pellmora::async::oneshot::channel<bool>();
        target.waiters.push_back(std::move(tx));
        waits.push_back({i, std::move(rx)});
      }
    }
  }

  // Each identification runs on its own and settles the cache itself, so
  // that one whose caller gave up still counts, and a second caller waits for
  // it instead of asking the target again. It settles when the last holder of
  // `settles` lets go: after its handler ran, or when its executor shut down
  // with the task unfinished (the target then counts as unanswered), so that
  // no caller ever waits for a try that will not end.
  for (const auto i : starting) {
    auto result = std::make_shared<std::optional<DeviceDecl>>();
    const std::shared_ptr<void> settles(
        nullptr, [self = shared_from_this(), i, result](void*) { self->settle(i, std::move(*result)); });
    TryNotes notes{[self = shared_from_this(), i] { self->note_asked(i); },
                   [self = shared_from_this(), i] { self->note_answer(i); }};
    asio::co_spawn(
        executor, identify(targets_[i], timeout_, retries_, std::move(notes)),
        [settles, result, host = targets_[i].host](std::exception_ptr failure, std::optional<DeviceDecl> decl) {
          if (failure) {
            // Unreachable in practice (the steps catch their own
            // failures); the target then counts as unanswered.
            pellmora::log::warn(LOG_TARGET, "SNMP identification failed", {{"host", host}});
            return;
          }
          *result = std::move(decl);
        });
  }

  // A target that answers at all answers a request within one attempt's
  // time-out; one that has not answered the first by then (and a grace) is
  // not waited for.
  for (auto& wait : waits) {
    for (;;) {
      const auto by = first_answer_by(wait.position);
      if (!by) {
        (void)co_await wait.settled.recv();
        break;
      }
      const auto left = *by - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      auto settling = pellmora::async::with_timeout(wait.settled.recv(), left);
      if (co_await std::move(settling)) break;
    }
  }

  // What a listing answers is given out, stand-ins of the targets it did
  // not wait for included: the caller may declare them to the cloud.
  pellmora::MutexLock lock(mu_);
  for (auto& target : cache_.targets) target.given = true;
  publish();
  co_return cache_.decls;
}

void SnmpSource::note_asked(std::size_t position) {
  pellmora::MutexLock lock(mu_);
  cache_.targets[position].asked_at = std::chrono::steady_clock::now();
}

void SnmpSource::note_answer(std::size_t position) {
  pellmora::MutexLock lock(mu_);
  cache_.targets[position].answered = true;
}

std::optional<std::chrono::steady_clock::time_point> SnmpSource::first_answer_by(std::size_t position) const {
  pellmora::MutexLock lock(mu_);
  const auto& target = cache_.targets[position];
  if (!target.trying) return std::chrono::steady_clock::time_point{};
  if (target.answered) return std::nullopt;
  // A try that has not asked yet (its client is being made) gets the time-out from now.
  return target.asked_at.value_or(std::chrono::steady_clock::now()) + timeout_ + ANSWER_GRACE;
}

void SnmpSource::settle(std::size_t position, std::optional<DeviceDecl> identified) {
  std::vector<pellmora::async::oneshot::Sender<bool>> waiters;
  {
    pellmora::MutexLock lock(mu_);
    auto& target = cache_.targets[position];
    target.silent = !identified && !target.answered;
    if (identified) {
      cache_.decls[position] = std::move(*identified);
      target.identified_at = clock_.steady();
    } else if (target.identified_at) {
      // A UPS that stops answering keeps the identity it had, so its history
      // does not move to a new uid while the network is down; it is asked
      // again when that identity's time is up.
      target.identified_at = clock_.steady();
    }
    // A target never identified keeps its stand-in and is tried again on the
    // next listing.
    target.trying = false;
    target.given = true;
    waiters.swap(target.waiters);
    // The new name is told the moment it can be read.
    publish();
  }
  for (auto& waiter : waiters) (void)waiter.send(true);
}

void SnmpSource::publish() {
  std::vector<DeviceDecl> given;
  cache_.index.clear();
  for (std::size_t i = 0; i < cache_.decls.size(); ++i) {
    if (!cache_.targets[i].given) continue;
    cache_.index[cache_.decls[i].device_uid] = i;  // the later of two equal uids wins
    given.push_back(cache_.decls[i]);
  }
  if (names_.borrow() != given) names_.send_replace(std::move(given));
}

std::optional<source::Source::Names> SnmpSource::names() { return names_.subscribe(); }

std::optional<std::size_t> SnmpSource::position_of(const std::string& device_uid) const {
  pellmora::MutexLock lock(mu_);
  const auto it = cache_.index.find(device_uid);
  if (it == cache_.index.end() || it->second >= targets_.size()) return std::nullopt;
  return it->second;
}

asio::awaitable<std::optional<Snapshot>> SnmpSource::snapshot(std::string device_uid) {
  const auto position = position_of(device_uid);
  if (!position) co_return std::nullopt;
  auto reading = read(targets_[*position]);
  auto snapshot = co_await std::move(reading);
  // A target renamed while it was read (a card back from silence, named by
  // the try that went on beside this reading) is read again under its name:
  // this reading never goes out under the uid it has left.
  if (position_of(device_uid) != position) co_return std::nullopt;
  co_return snapshot;
}

asio::awaitable<std::optional<Snapshot>> SnmpSource::read(const ResolvedTarget& target) {
  const auto executor = co_await asio::this_coro::executor;
  auto client = client_for(executor, target, timeout_, retries_);
  if (!client) co_return std::nullopt;

  const auto sysoid = co_await get_value(*client, sys_object_id());
  const bool has_sysoid = sysoid.has_value();
  const auto output_source = co_await get_int(*client, ups_output_source());
  if (!has_sysoid && !output_source) co_return std::nullopt;
  const auto battery_status = co_await get_int(*client, ups_battery_status());
  std::vector<std::uint32_t> alarms;
  if (auto rows = co_await client->walk(ups_alarm_descr(), MAX_ALARM_ROWS)) alarms = alarm_codes(*rows);

  Snapshot s;
  s.status_flags = status_flags_from(output_source, battery_status, alarms);

  static const snmp::Oid LOAD = oid("1.3.6.1.2.1.33.1.4.4.1.5.1");
  static const snmp::Oid CHARGE = oid("1.3.6.1.2.1.33.1.2.4.0");
  static const snmp::Oid MINUTES = oid("1.3.6.1.2.1.33.1.2.3.0");
  static const snmp::Oid BATTERY_VOLTAGE = oid("1.3.6.1.2.1.33.1.2.5.0");
  static const snmp::Oid TEMPERATURE = oid("1.3.6.1.2.1.33.1.2.7.0");
  static const snmp::Oid INPUT_VOLTAGE = oid("1.3.6.1.2.1.33.1.3.3.1.3.1");
  static const snmp::Oid INPUT_FREQUENCY = oid("1.3.6.1.2.1.33.1.3.3.1.2.1");
  static const snmp::Oid OUTPUT_VOLTAGE = oid("1.3.6.1.2.1.33.1.4.4.1.2.1");
  static const snmp::Oid OUTPUT_FREQUENCY = oid("1.3.6.1.2.1.33.1.4.2.0");

  s.load_pct = as_double(co_await get_int(*client, LOAD));
  s.battery_charge = as_double(co_await get_int(*client, CHARGE));
  s.battery_runtime_s = runtime_seconds(co_await get_int(*client, MINUTES));
  s.battery_voltage = as_double(co_await get_int(*client, BATTERY_VOLTAGE), 10.0);  // the MIB counts 0.1 V
  s.temperature = as_double(co_await get_int(*client, TEMPERATURE));
  s.input_voltage = as_double(co_await get_int(*client, INPUT_VOLTAGE));
  s.input_frequency = as_double(co_await get_int(*client, INPUT_FREQUENCY), 10.0);  // 0.1 Hz
  s.output_voltage = as_double(co_await get_int(*client, OUTPUT_VOLTAGE));
  s.output_frequency = as_double(co_await get_int(*client, OUTPUT_FREQUENCY), 10.0);
  co_return s;
}

}  // namespace pellmora_agent::snmp_source
