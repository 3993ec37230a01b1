/*
 * Converts the agent's payload records to and from JSON and renders each as readable text: device
 * readings, device views, snapshots, service status and pushed messages. Each reader requires an
 * object and pulls every key through the object helpers, which refuse missing, null, mistyped and
 * out-of-range values. Writers emit keys in a fixed order so a written record reads back equal.
 * Push is a tagged variant: its tag selects the kind's reader and is written as the first key,
 * followed by that kind's own keys. stale_age decides from a reading's timestamp whether a device
 * has gone quiet.
 */
#include <pellmora_ipc/payload.hpp>

#include <limits>

#include "record_kit.hpp"

namespace pellmora_ipc::payload {

// ---- DeviceState ---------------------------------------------------------

json::Read<DeviceState> DeviceState::read(const json::Value& v) {
  // Only ts and status_flags must be present; each reading may be missing or null and then stays
  // empty, and status_flags must fit 32 unsigned bits.
  PELLMORA_JTRY(o, json::Object::of(v, "struct DeviceState"));
  DeviceState s;
  PELLMORA_JTRY(ts, o.get_i64("ts"));
  PELLMORA_JTRY(status_flags, o.get_unsigned<std::uint32_t>("status_flags"));
  PELLMORA_JTRY(load_pct, o.opt_f64("load_pct"));
  PELLMORA_JTRY(battery_charge, o.opt_f64("battery_charge"));
  PELLMORA_JTRY(battery_runtime_s, o.opt_unsigned<std::uint32_t>("battery_runtime_s"));
  PELLMORA_JTRY(battery_voltage, o.opt_f64("battery_voltage"));
  PELLMORA_JTRY(input_voltage, o.opt_f64("input_voltage"));
  PELLMORA_JTRY(output_voltage, o.opt_f64("output_voltage"));
  PELLMORA_JTRY(input_frequency, o.opt_f64("input_frequency"));
  PELLMORA_JTRY(output_frequency, o.opt_f64("output_frequency"));
  PELLMORA_JTRY(temperature, o.opt_f64("temperature"));
  s.ts = ts;
  s.status_flags = status_flags;
  s.load_pct = load_pct;
  s.battery_charge = battery_charge;
  s.battery_runtime_s = battery_runtime_s;
  s.battery_voltage = battery_voltage;
  s.input_voltage = input_voltage;
  s.output_voltage = output_voltage;
  s.input_frequency = input_frequency;
  s.output_frequency = output_frequency;
  s.temperature = temperature;
  return s;
}

void DeviceState::write(json::Writer& w) const {
  // Every key is written even when empty, so absent readings appear as null; as the tests check, a
  // non-finite reading comes back empty after a write and read.
  w.begin_object()
      .field("ts", ts)
      .field("status_flags", status_flags)
      .field("load_pct", load_pct)
      .field("battery_charge", battery_charge)
      .field("battery_runtime_s", battery_runtime_s)
      .field("battery_voltage", battery_voltage)
      .field("input_voltage", input_voltage)
      .field("output_voltage", output_voltage)
      .field("input_frequency", input_frequency)
      .field("output_frequency", output_frequency)
      .field("temperature", temperature)
      .end_object();
}

// status_flags is shown in hex with a 0x prefix, so 17 shows as 0x11.
std::string to_string(const DeviceState& s) {
  return kit::TextForm("DeviceState")
      .number("ts", s.ts)
      .raw("status_flags", fmt::format("{:#x}", s.status_flags))
      .number("load_pct", s.load_pct)
      .number("battery_charge", s.battery_charge)
      .number("battery_runtime_s", s.battery_runtime_s)
      .number("battery_voltage", s.battery_voltage)
      .number("input_voltage", s.input_voltage)
      .number("output_voltage", s.output_voltage)
      .number("input_frequency", s.input_frequency)
      .number("output_frequency", s.output_frequency)
      .number("temperature", s.temperature)
      .str();
}

// ---- DeviceView ----------------------------------------------------------

json::Read<DeviceView> DeviceView::read(const json::Value& v) {
  PELLMORA_JTRY(o, json::Object::of(v, "struct DeviceView"));
  DeviceView d;
  PELLMORA_JTRY(device_uid, o.get_string("device_uid"));
  PELLMORA_JTRY(vendor, o.opt_string("vendor"));
  PELLMORA_JTRY(model, o.opt_string("model"));
  PELLMORA_JTRY(serial, o.opt_string("serial"));
  // source is range-checked to a byte but not checked against known sources: 7 reads, 256 is
  // refused.
  PELLMORA_JTRY(source, o.get_unsigned<std::uint8_t>("source"));
  // find tells an absent key from a present one, so only a present value reaches read_array, where
  // any non-string element fails the whole read.
  PELLMORA_JTRY(caps_v, o.find("capabilities"));
  if (caps_v != nullptr) {  // missing means none; null is refused by read_array
    PELLMORA_JTRY(caps, json::read_array<std::string>(*caps_v, json::as_string));
    d.capabilities = std::move(caps);
  }
  // A missing or null state leaves it empty; a present one must be a complete DeviceState.
  PELLMORA_JTRY(state, kit::opt_record<DeviceState>(o, "state"));
  d.device_uid = std::move(device_uid);
  d.vendor = std::move(vendor);
  d.model = std::move(model);
  d.serial = std::move(serial);
  d.source = source;
  d.state = std::move(state);
  return d;
}

void DeviceView::write(json::Writer& w) const {
  w.begin_object()
      .field("device_uid", device_uid)
      .field("vendor", vendor)
      .field("model", model)
      .field("serial", serial)
      .field("source", source);
  // Unlike the reader, the writer always emits capabilities, as [] when empty, and state, as null
  // when absent, so every written view carries all seven keys.
  w.key("capabilities").begin_array();
  for (const auto& c : capabilities) w.string(c);
  w.end_array();
  w.key("state");
  if (state) {
    state->write(w);
  } else {
    w.null();
  }
  w.end_object();
}

std::string to_string(const DeviceView& d) {
  return kit::TextForm("DeviceView")
      .text("device_uid", d.device_uid)
      .text("vendor", d.vendor)
      .text("model", d.model)
      .text("serial", d.serial)
      .number("source", d.source)
      .raw("capabilities", kit::list_text(d.capabilities, kit::TextForm::quoted))
      .raw("state", d.state ? to_string(*d.state) : "none")
      .str();
}

// ---- SnapshotPayload -----------------------------------------------------

json::Read<SnapshotPayload> SnapshotPayload::read(const json::Value& v) {
  PELLMORA_JTRY(o, json::Object::of(v, "struct SnapshotPayload"));
  // devices must be present and not null; an empty list is accepted, and one bad device fails the
  // whole snapshot.
  PELLMORA_JTRY(list, o.need_non_null("devices"));
  PELLMORA_JTRY(devices, json::read_array<DeviceView>(*list, DeviceView::read));
  return SnapshotPayload{std::move(devices)};
}

void SnapshotPayload::write(json::Writer& w) const {
  w.begin_object();
  write_fields(w);
  w.end_object();
}

// Writes only the devices key into an object the caller has opened.
void SnapshotPayload::write_fields(json::Writer& w) const {
  w.key("devices").begin_array();
  for (const auto& d : devices) d.write(w);
  w.end_array();
}

std::string to_string(const SnapshotPayload& s) {
  return kit::TextForm("SnapshotPayload")
      .raw("devices", kit::list_text(s.devices, [](const DeviceView& d) { return to_string(d); }))
      .str();
}

// ---- ServiceStatus -------------------------------------------------------

json::Read<ServiceStatus> ServiceStatus::read(const json::Value& v) {
  PELLMORA_JTRY(o, json::Object::of(v, "struct ServiceStatus"));
  ServiceStatus s;
  PELLMORA_JTRY(agent_version, o.get_string("agent_version"));
  PELLMORA_JTRY(agent_id, o.opt_string("agent_id"));
  PELLMORA_JTRY(enrolled, o.get_bool("enrolled"));
  PELLMORA_JTRY(cloud_url, o.get_string("cloud_url"));
  PELLMORA_JTRY(cloud_reachable, o.get_bool("cloud_reachable"));
  // last_ship_ts is an optional signed 64-bit value; a fractional number is refused.
  PELLMORA_JTRY(last_ship_ts, kit::opt_signed<std::int64_t>(o, "last_ship_ts"));
  PELLMORA_JTRY(buffer_depth, o.get_unsigned<std::uint64_t>("buffer_depth"));
  PELLMORA_JTRY(source, o.get_string("source"));
  PELLMORA_JTRY(source_unavailable, o.opt_string("source_unavailable"));
  // The full unsigned 64-bit range is accepted here; stale_age handles intervals too large to
  // triple.
  PELLMORA_JTRY(tick_interval_s, o.get_unsigned<std::uint64_t>("tick_interval_s"));
  PELLMORA_JTRY(branding_v, o.find("branding"));
  if (branding_v != nullptr) {  // missing means the default brand; null is refused by Brand::read
    PELLMORA_JTRY(brand, branding::Brand::read(*branding_v));
    s.branding = std::move(brand);
  }
  PELLMORA_JTRY(shutdown, kit::opt_record<shutdown::ShutdownStatus>(o, "shutdown"));
  // Each trailing key is an optional string that stays empty when absent.
  PELLMORA_JTRY(cloud_error, o.opt_string("cloud_error"));
  s.cloud_error = std::move(cloud_error);
  PELLMORA_JTRY(upload_error, o.opt_string("upload_error"));
  s.upload_error = std::move(upload_error);
  PELLMORA_JTRY(outbox_error, o.opt_string("outbox_error"));
  s.outbox_error = std::move(outbox_error);
  PELLMORA_JTRY(source_override, o.opt_string("source_override"));
  s.source_override = std::move(source_override);
  PELLMORA_JTRY(stored_source, o.opt_string("stored_source"));
  s.stored_source = std::move(stored_source);
  s.agent_version = std::move(agent_version);
  s.agent_id = std::move(agent_id);
  s.enrolled = enrolled;
  s.cloud_url = std::move(cloud_url);
  s.cloud_reachable = cloud_reachable;
  s.last_ship_ts = last_ship_ts;
  s.buffer_depth = buffer_depth;
  s.source = std::move(source);
  s.source_unavailable = std::move(source_unavailable);
  s.tick_interval_s = tick_interval_s;
  s.shutdown = std::move(shutdown);
  return s;
}

void ServiceStatus::write(json::Writer& w) const {
  w.begin_object();
  write_fields(w);
  w.end_object();
}

// Written without braces so Push::write can put its tag first in the same object. The first twelve
// keys are always present, with branding always an object and shutdown null when empty. The five
// trailing keys are written only when set.
void ServiceStatus::write_fields(json::Writer& w) const {
  w.field("agent_version", agent_version)
      .field("agent_id", agent_id)
      .field("enrolled", enrolled)
      .field("cloud_url", cloud_url)
      .field("cloud_reachable", cloud_reachable)
      .field("last_ship_ts", last_ship_ts)
      .field("buffer_depth", buffer_depth)
      .field("source", source)
      .field("source_unavailable", source_unavailable)
      .field("tick_interval_s", tick_interval_s);
  w.key("branding");
  branding.write(w);
  w.key("shutdown");
  if (shutdown) {
    shutdown->write(w);
  } else {
    w.null();
  }
  if (cloud_error) w.field("cloud_error", *cloud_error);
  if (upload_error) w.field("upload_error", *upload_error);
  if (outbox_error) w.field("outbox_error", *outbox_error);
  if (source_override) w.field("source_override", *source_override);
  if (stored_source) w.field("stored_source", *stored_source);
}

std::string to_string(const ServiceStatus& s) {
  return kit::TextForm("ServiceStatus")
      .text("agent_version", s.agent_version)
      .text("agent_id", s.agent_id)
      .boolean("enrolled", s.enrolled)
      .text("cloud_url", s.cloud_url)
      .boolean("cloud_reachable", s.cloud_reachable)
      .number("last_ship_ts", s.last_ship_ts)
      .number("buffer_depth", s.buffer_depth)
      .text("source", s.source)
      .text("source_unavailable", s.source_unavailable)
      .number("tick_interval_s", s.tick_interval_s)
      .raw("branding", branding::to_string(s.branding))
      .raw("shutdown", s.shutdown ? shutdown::to_string(*s.shutdown) : "none")
      .str();
}

// ---- Push ------------------------------------------------------------------

namespace {

json::Read<Push::Sample> read_sample(const json::Object& o) {
  PELLMORA_JTRY(device_uid, o.get_string("device_uid"));
  PELLMORA_JTRY(state, kit::get_record<DeviceState>(o, "state"));
  return Push::Sample{std::move(device_uid), std::move(state)};
}

// event_type and severity are read as bytes, so 300 is refused; their values are not checked
// against known kinds.
json::Read<Push::Event> read_event(const json::Object& o) {
  PELLMORA_JTRY(device_uid, o.get_string("device_uid"));
  PELLMORA_JTRY(event_type, o.get_unsigned<std::uint8_t>("event_type"));
  PELLMORA_JTRY(severity, o.get_unsigned<std::uint8_t>("severity"));
  PELLMORA_JTRY(ts, o.get_i64("ts"));
  return Push::Event{std::move(device_uid), event_type, severity, ts};
}

// Lifts a kind reader's success into a Push and passes any error through, so every switch branch
// returns the same type.
template <class T>
json::Read<Push> as_push(json::Read<T>&& r) {
  if (!r) return std::unexpected(std::move(r).error());
  return Push{std::move(*r)};
}

}  // namespace

json::Read<Push> Push::read(const json::Value& v) {
  PELLMORA_JTRY(o, json::Object::of(v, "enum Push"));
  // read_tag finds the tag wherever it sits and gives its position in TAGS; the switch follows
  // that order: sample, event, service_status, then shutdown. A missing, repeated, non-string or
  // unknown tag fails here, and the error does not repeat an unknown tag's text.
  PELLMORA_JTRY(index, kit::read_tag(o, "Push", TAGS));
  switch (index) {
    // Sample and event are read from the object already opened, while the two whole-record kinds
    // re-read v through their own readers.
    case 0: return as_push(read_sample(o));
    case 1: return as_push(read_event(o));
    // The record readers skip "t" like any key they do not know.
    case 2: return as_push(ServiceStatus::read(v));
    default: return as_push(shutdown::ShutdownNotice::read(v));
  }
}

void Push::write(json::Writer& w) const {
  // ServiceStatus and ShutdownNotice contribute through write_fields, adding no braces of their
  // own, so the tag and their keys share one object.
  w.begin_object().field("t", tag());
  std::visit(
      [&w]<class K>(const K& k) {
        if constexpr (std::is_same_v<K, Sample>) {
          w.field("device_uid", k.device_uid).key("state");
          k.state.write(w);
        } else if constexpr (std::is_same_v<K, Event>) {
          w.field("device_uid", k.device_uid)
              .field("event_type", k.event_type)
              .field("severity", k.severity)
              .field("ts", k.ts);
        } else {
          k.write_fields(w);
        }
      },
      kind);
  w.end_object();
}

std::string to_string(const Push& p) {
  return std::visit(
      []<class K>(const K& k) -> std::string {
        if constexpr (std::is_same_v<K, Push::Sample>) {
          return kit::TextForm("Sample").text("device_uid", k.device_uid).raw("state", to_string(k.state)).str();
        } else if constexpr (std::is_same_v<K, Push::Event>) {
          return kit::TextForm("Event")
              .text("device_uid", k.device_uid)
              .number("event_type", k.event_type)
              .number("severity", k.severity)
              .number("ts", k.ts)
              .str();
        } else if constexpr (std::is_same_v<K, ServiceStatus>) {
          return "ServiceStatus(" + to_string(k) + ")";
        } else {
          return "Shutdown(" + shutdown::to_string(k) + ")";
        }
      },
      p.kind);
}

std::string_view to_string(Health health) {
  switch (health) {
    case Health::Unknown: return "Unknown";
    case Health::Online: return "Online";
    case Health::OnBattery: return "OnBattery";
    case Health::Alarm: return "Alarm";
    case Health::Unreachable: return "Unreachable";
  }
  // Reached only for a value outside the listed enumerators, such as one cast from a raw number.
  return "Health(?)";
}

// Gives the reading's age in seconds once it is older than three tick intervals, and nothing
// otherwise. A zero interval or a non-positive timestamp gives no answer. Example: interval 15
// sets a limit of 45, so a reading at 100 is fresh at now 145 but returns 46 at now 146.
std::optional<std::int64_t> stale_age(const DeviceState& state, std::uint64_t tick_interval_s, std::int64_t now) {
  if (tick_interval_s == 0 || state.ts <= 0) return std::nullopt;
  // Saturating: an interval too large to triple never makes a reading stale.
  constexpr std::uint64_t MAX_INTERVAL = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 3;
  if (tick_interval_s > MAX_INTERVAL) return std::nullopt;
  const std::int64_t limit = static_cast<std::int64_t>(tick_interval_s) * 3;
  // A reading dated after now counts as fresh; because ts is positive and now is not below it, now
  // - ts cannot overflow.
  if (now < state.ts || now - state.ts <= limit) return std::nullopt;
  return now - state.ts;
}

}  // namespace pellmora_ipc::payload
