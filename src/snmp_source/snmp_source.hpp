// The device source for UPSes reached over the network with SNMP v2c and the
// standard UPS MIB (RFC 1628). Each configured target is one UPS.
//
// The source owns no socket between calls: every identification and every
// reading makes its own client and drops it at the end, so a target that
// disappears costs nothing while nobody asks for it. An identification that
// succeeded holds for 300 seconds; a target that has not been identified yet
// (a UPS card that boots later than the server) is tried again on every
// device listing, so that it gets its real uid soon after it answers.
// A listing waits for a target only while it answers: a silent card never
// holds back the list of the others. Every identification that names a
// target anew, whether a listing waited for it or not, is published at once
// (names()), so a caller need wait for no listing to read a UPS that has
// just been named. A target is named and read only under a uid the source
// has given it for good: none while its first identification is under way
// (its host-and-port stand-in may give way to its name any moment), and a
// reading is answered only while its uid still names its target. Readings
// never touch the cache, they only look uids up in it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>

#include <config/snmp_config.hpp>
#include <pellmora/async/oneshot.hpp>
#include <pellmora/async/watch.hpp>
#include <pellmora/clock.hpp>
#include <pellmora/error.hpp>
#include <pellmora/thread_safety.hpp>
#include <pellmora_agent/model/device_decl.hpp>
#include <pellmora_agent/source/source.hpp>
#include <snmp/ber.hpp>
#include <snmp/client.hpp>

namespace pellmora_agent::snmp_source {

// Host name resolution; blocks the calling thread. An empty answer is an error.
class HostResolver {
 public:
  virtual ~HostResolver() = default;
  virtual pellmora::Result<std::vector<snmp::SocketAddress>> resolve(const std::string& host,
                                                                     std::uint16_t port) const = 0;
};

// The system resolver (getaddrinfo), in its order.
std::shared_ptr<HostResolver> system_resolver();

// One usable target, made once when the source is built.
struct ResolvedTarget {
  std::string host;          // as configured: used in uids and as the declaration's ip
  std::string community;     // the configured one, else "public"; never logged
  snmp::SocketAddress addr;  // the first address the host resolved to
  std::uint16_t port = 161;  // as configured

  bool operator==(const ResolvedTarget&) const = default;
};

// What the source knows of one target.
struct TargetCache {
  // Since when its declaration comes from an identification that succeeded;
  // absent while it has only its host-and-port stand-in. A later try that
  // finds the target silent keeps the declaration and restarts the time.
  std::optional<std::chrono::steady_clock::time_point> identified_at;
  // An identification of it is under way; callers wait for that one.
  bool trying = false;
  // When the try under way sent its first request (on the timers' clock,
  // which tests do not fake), and whether the target has answered it.
  std::optional<std::chrono::steady_clock::time_point> asked_at;
  bool answered = false;
  // The last try that ended had no answer at all: listings do not wait for
  // the next one, which updates the cache when it ends.
  bool silent = false;
  // Its declaration has been given out: a try of it has ended, or a listing
  // answered with it. Until then its stand-in may yet give way to the name
  // its first try finds, so it is neither named nor read.
  bool given = false;
  std::vector<pellmora::async::oneshot::Sender<bool>> waiters;
};

// The identifications so far.
struct DeviceCache {
  std::vector<model::DeviceDecl> decls;                // one per resolved target, in target order
  std::vector<TargetCache> targets;                    // in target order
  std::unordered_map<std::string, std::size_t> index;  // uid -> position, of the targets given out
};

// What the source takes from its surroundings; an empty member means the real one.
struct SourceEnv {
  pellmora::Clock clock;  // its steady time ages the identification cache
  std::shared_ptr<HostResolver> resolver;
};

class SnmpSource final : public source::Source, public std::enable_shared_from_this<SnmpSource> {
 public:
  // How long an identification that succeeded stays valid.
  static constexpr std::chrono::seconds TTL{300};

  // Resolves the targets at once on the calling thread and starts with an
  // empty cache. Never fails: v3 targets and hosts that do not resolve are
  // logged and left out for the life of the source.
  static std::shared_ptr<SnmpSource> with_params(const config::SnmpConfig& config, std::chrono::milliseconds timeout,
                                                 unsigned retries, SourceEnv env = {});

  // One declaration per resolved target, in target order. A target
  // identified less than 300 seconds ago is answered from the cache; every
  // other one is identified (all at the same time), at most one
  // identification per target under way. The listing waits for a try while
  // its target answers: not at all when the target's last try had no answer,
  // and no longer than one request's time-out (and half a second's grace) for
  // the answer to the try's first request. A try it
  // does not wait for goes on and updates the cache when it ends; meanwhile
  // the target keeps the declaration it had (at first its host-and-port
  // stand-in).
  asio::awaitable<std::vector<model::DeviceDecl>> devices() override;
  // The UPS-MIB reading of the target behind the uid; none for a uid the
  // source has not given out (a target whose first identification is still
  // under way), for one that names another target by the time the reading
  // ends (renamed meanwhile), or for a target that answers neither
  // sysObjectID nor upsOutputSource.
  asio::awaitable<std::optional<source::Snapshot>> snapshot(std::string device_uid) override;
  // The declarations given out, in target order: every target's once a
  // listing has answered, before that those whose first try has ended. They
  // change the moment an identification ends with a declaration other than
  // the one its target had, or a target is given out.
  std::optional<Names> names() override;

  const std::vector<ResolvedTarget>& targets() const { return targets_; }

  // The declaration of a target from what its identification read; each text
  // is optional. The uid comes from sysName when it looks like a real name,
  // else from sysObjectID and the host, else from host and port.
  static model::DeviceDecl decl(const ResolvedTarget& target, std::optional<std::string> vendor,
                                std::optional<std::string> model, std::optional<std::string> sysname,
                                std::optional<std::string> sysoid);

 private:
  SnmpSource(std::vector<ResolvedTarget> targets, std::chrono::milliseconds timeout, unsigned retries,
             pellmora::Clock clock);

  // Takes the end of an identification of the target at `position` into
  // the cache and wakes whoever waits for it.
  void settle(std::size_t position, std::optional<model::DeviceDecl> identified);
  // The try under way of the target at `position` sends its first request,
  // or has had an answer.
  void note_asked(std::size_t position);
  void note_answer(std::size_t position);
  // Until when a listing waits for the answer to the first request of that
  // try; none once the target has answered (the listing then waits for the
  // end of the try), a time already past once the try has ended.
  std::optional<std::chrono::steady_clock::time_point> first_answer_by(std::size_t position) const;
  // Indexes the declarations given out and names them when they changed.
  void publish() PELLMORA_REQUIRES(mu_);
  // The position of the target a uid given out names now.
  std::optional<std::size_t> position_of(const std::string& device_uid) const;
  // The UPS-MIB reading of one target.
  asio::awaitable<std::optional<source::Snapshot>> read(const ResolvedTarget& target);

  std::vector<ResolvedTarget> targets_;
  std::chrono::milliseconds timeout_;
  unsigned retries_;
  pellmora::Clock clock_;
  mutable pellmora::Mutex mu_;  // never held across a network exchange
  DeviceCache cache_ PELLMORA_GUARDED_BY(mu_);
  // Always the declarations cache_ gives out: sent under mu_, so a
  // receiver's latest value is never older than a listing's answer.
  pellmora::async::watch::Sender<std::vector<model::DeviceDecl>> names_;
};

// ---- Shared with the probe -------------------------------------------------

// A client for one address with a community, binding the unspecified address
// of the same family; fails when the socket cannot be made.
pellmora::Result<snmp::Client> make_client(const asio::any_io_executor& executor, const snmp::SocketAddress& addr,
                                           const std::string& community, std::chrono::milliseconds timeout,
                                           unsigned retries);

// A constant object identifier of this program; one that does not parse is a
// programming error and ends the process.
snmp::Oid oid(std::string_view text);

// The standard objects the source reads and the target probe asks for: the
// system group of SNMPv2-MIB and the UPS-MIB's identity, status and alarms.
namespace mib {
const snmp::Oid& sys_object_id();
const snmp::Oid& sys_descr();
const snmp::Oid& sys_name();
const snmp::Oid& ups_ident_manufacturer();
const snmp::Oid& ups_ident_model();
const snmp::Oid& ups_output_source();
const snmp::Oid& ups_battery_status();
const snmp::Oid& ups_alarm_descr();
const snmp::Oid& ups_well_known_alarms();
}  // namespace mib

// OCTET STRING only: its bytes as UTF-8 (invalid sequences become U+FFFD),
// trimmed of white space at both ends; may be empty. None for other kinds.
std::optional<std::string> value_as_string(const snmp::Value& value);
// Integer sign-extended; Counter32, Gauge32, TimeTicks unsigned; Counter64.
// None for every other kind.
std::optional<std::int64_t> value_as_int(const snmp::Value& value);

// One get; none on any error.
asio::awaitable<std::optional<snmp::Value>> get_value(snmp::Client& client, const snmp::Oid& name);
asio::awaitable<std::optional<std::int64_t>> get_int(snmp::Client& client, const snmp::Oid& name);
asio::awaitable<std::optional<std::string>> get_string(snmp::Client& client, const snmp::Oid& name);

// The upsWellKnownAlarms codes among the values of the upsAlarmDescr column,
// in walk order.
std::vector<std::uint32_t> alarm_codes(std::span<const snmp::VarBind> rows);
// The status-flag set from upsOutputSource, upsBatteryStatus and the alarm codes.
std::uint32_t status_flags_from(std::optional<std::int64_t> output_source, std::optional<std::int64_t> battery_status,
                                std::span<const std::uint32_t> alarms);

}  // namespace pellmora_agent::snmp_source
