// The records in which the agent shows its UPSes and itself to pipe clients:
// readings, devices, the device list, the service status and the unsolicited
// pushes a subscribed client receives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <pellmora/json.hpp>
#include <pellmora/json_writer.hpp>
#include "branding.hpp"
#include "shutdown.hpp"
#include "status_flags.hpp"

namespace pellmora_ipc::payload {

namespace json = pellmora::json;

// One set of readings of one UPS. A reading the UPS does not report is none.
struct DeviceState {
  std::int64_t ts = 0;  // seconds since the Unix epoch
  std::uint32_t status_flags = 0;
  std::optional<double> load_pct;
  std::optional<double> battery_charge;
  std::optional<std::uint32_t> battery_runtime_s;
  std::optional<double> battery_voltage;
  std::optional<double> input_voltage;
  std::optional<double> output_voltage;
  std::optional<double> input_frequency;
  std::optional<double> output_frequency;
  std::optional<double> temperature;

  bool operator==(const DeviceState&) const = default;

  static json::Read<DeviceState> read(const json::Value& v);
  // A reading that is not finite is written as null (JSON has no NaN).
  void write(json::Writer& w) const;
};

// How a UPS is read, as DeviceView::source carries it (passed on unvalidated).
inline constexpr std::uint8_t SOURCE_USB = 1;
inline constexpr std::uint8_t SOURCE_SNMP = 2;

// One UPS as the clients see it.
struct DeviceView {
  std::string device_uid;
  std::optional<std::string> vendor;
  std::optional<std::string> model;
  std::optional<std::string> serial;
  std::uint8_t source = SOURCE_USB;
  std::vector<std::string> capabilities;  // command tokens such as "beeper_enable"
  std::optional<DeviceState> state;       // none until the first reading

  bool operator==(const DeviceView&) const = default;

  static json::Read<DeviceView> read(const json::Value& v);
  void write(json::Writer& w) const;
};

// Every UPS the agent knows, in the agent's order.
struct SnapshotPayload {
  std::vector<DeviceView> devices;

  bool operator==(const SnapshotPayload&) const = default;

  // Also reads the keys beside a response tag ("t" is a key it skips).
  static json::Read<SnapshotPayload> read(const json::Value& v);
  void write(json::Writer& w) const;
  void write_fields(json::Writer& w) const;
};

// The agent's own status.
struct ServiceStatus {
  std::string agent_version;
  std::optional<std::string> agent_id;  // none while not enrolled
  bool enrolled = false;
  std::string cloud_url;  // empty when none is configured
  bool cloud_reachable = false;
  std::optional<std::int64_t> last_ship_ts;
  std::uint64_t buffer_depth = 0;
  std::string source;  // "unset", "mock", "usb" or "snmp"
  std::optional<std::string> source_unavailable;
  std::uint64_t tick_interval_s = 0;
  branding::Brand branding;  // missing in JSON: the default brand
  std::optional<shutdown::ShutdownStatus> shutdown;
  // Why an enrolled agent runs without its cloud link; the key is written
  // only when set, so readers that predate it see the status they know.
  std::optional<std::string> cloud_error;
  // Why the last upload of queued telemetry failed, while it has not gone
  // through since; written only when set, like cloud_error. Heartbeats may
  // succeed meanwhile, so cloud_reachable alone does not tell.
  std::optional<std::string> upload_error;
  // Why the outbox cannot be written, while it cannot (a full disk): power
  // events wait in memory meanwhile. Written only when set, like cloud_error.
  std::optional<std::string> outbox_error;
  // What holds `source` over the stored configuration's for this run, spelled
  // as the agent was given it ("UPS_SOURCE=unset", "--source snmp"): a saved
  // source is not read while it holds. Written only when set, like cloud_error.
  std::optional<std::string> source_override;
  // The source the configuration file stores, named as `source` names
  // sources ("unset": none), beside source_override while that holds: what
  // the agent reads once started without the override. Written only when
  // set; an agent that predates it leaves clients not knowing.
  std::optional<std::string> stored_source;

  bool operator==(const ServiceStatus&) const = default;

  static json::Read<ServiceStatus> read(const json::Value& v);
  void write(json::Writer& w) const;
  void write_fields(json::Writer& w) const;
};

// An unsolicited message to a subscribed client. JSON: "t" with the kind's
// tag, then the kind's keys in the same object.
struct Push {
  // A new reading.
  struct Sample {
    std::string device_uid;
    DeviceState state;
    bool operator==(const Sample&) const = default;
  };
  // A power event; the numbers' meaning belongs to the agent's event detection.
  struct Event {
    std::string device_uid;
    std::uint8_t event_type = 0;
    std::uint8_t severity = 0;
    std::int64_t ts = 0;
    bool operator==(const Event&) const = default;
  };
  using Kind = std::variant<Sample, Event, ServiceStatus, shutdown::ShutdownNotice>;
  static constexpr std::string_view TAGS[] = {"sample", "event", "service_status", "shutdown"};

  Kind kind;

  bool operator==(const Push&) const = default;
  std::string_view tag() const { return TAGS[kind.index()]; }

  static json::Read<Push> read(const json::Value& v);
  void write(json::Writer& w) const;
};

// The tray's one-word state for all UPSes together; a larger value is more
// serious. No JSON form.
enum class Health : std::uint8_t {
  Unknown = 1,
  Online = 2,
  OnBattery = 3,
  Alarm = 4,
  Unreachable = 5,
};

std::string_view to_string(Health health);

// How old a reading is, in seconds, once it is older than three sampling
// intervals (`tick_interval_s` of the service status): a UPS that stopped
// answering keeps its last reading, which must then not pass for current.
// None while the reading is recent enough, and when the interval (0) or the
// reading's time (0) is unknown.
std::optional<std::int64_t> stale_age(const DeviceState& state, std::uint64_t tick_interval_s, std::int64_t now);

// Diagnostic text forms.
std::string to_string(const DeviceState& state);
std::string to_string(const DeviceView& view);
std::string to_string(const SnapshotPayload& snapshot);
std::string to_string(const ServiceStatus& status);
std::string to_string(const Push& push);

}  // namespace pellmora_ipc::payload
