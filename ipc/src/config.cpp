#include <pellmora_ipc/config.hpp>

#include <span>
#include <type_traits>
#include <utility>

#include <pellmora/sha256.hpp>

namespace pellmora_ipc::config {

namespace {

using json::Object;
using json::Read;
using json::Value;

// ---- Reading helpers ---------------------------------------------------------

// A one-byte enumeration whose codes run from 1 to `last`.
template <class E>
Read<E> read_code(const Value& v, std::string_view type_name, std::uint8_t last) {
  PELLMORA_JTRY(n, json::as_unsigned<std::uint8_t>(v));
  if (n < 1 || n > last) return std::unexpected(json::unknown_enum(type_name, n, v.offset));
  return static_cast<E>(n);
}

template <class F>
using ReadResult = typename std::invoke_result_t<F, const Value&>::value_type;

// A required key: missing or null fails, then `read` judges the value.
template <class F>
Read<ReadResult<F>> need(const Object& o, std::string_view key, F&& read) {
  PELLMORA_JTRY(v, o.need_non_null(key));
  return read(*v);
}

// An optional key: missing and null both mean absent.
template <class F>
Read<std::optional<ReadResult<F>>> opt(const Object& o, std::string_view key, F&& read) {
  using T = ReadResult<F>;
  PELLMORA_JTRY(v, o.find(key));
  if (v == nullptr || v->is_null()) return std::optional<T>{};
  PELLMORA_JTRY(value, read(*v));
  return std::optional<T>{std::move(value)};
}

// A key that takes `fallback` when missing; null is still refused (by `read`).
template <class F>
Read<ReadResult<F>> or_default(const Object& o, std::string_view key, ReadResult<F> fallback, F&& read) {
  PELLMORA_JTRY(v, o.find(key));
  if (v == nullptr) return fallback;
  return read(*v);
}

Read<std::uint16_t> read_u16(const Value& v) { return json::as_unsigned<std::uint16_t>(v); }
Read<std::uint32_t> read_u32(const Value& v) { return json::as_unsigned<std::uint32_t>(v); }
Read<std::string> read_string(const Value& v) { return json::as_string(v); }
Read<bool> read_bool(const Value& v) { return json::as_bool(v); }

// A secret field left out means Keep; null or a bare string fails as a type error.
Read<SecretPatch> secret_or_keep(const Object& o, std::string_view key) {
  return or_default(o, key, SecretPatch::keep(), SecretPatch::read);
}

// ---- Writing helpers ---------------------------------------------------------

template <class E>
void write_code(json::Writer& w, std::string_view key, E e) {
  w.key(key).number(static_cast<std::uint64_t>(e));
}

template <class E>
void write_code(json::Writer& w, std::string_view key, const std::optional<E>& e) {
  if (e) {
    write_code(w, key, *e);
  } else {
    w.key(key).null();
  }
}

template <class R>
void write_object(json::Writer& w, const R& record) {
  w.begin_object();
  record.write_fields(w);
  w.end_object();
}

template <class R>
void write_optional(json::Writer& w, std::string_view key, const std::optional<R>& record) {
  w.key(key);
  if (record) {
    record->write(w);
  } else {
    w.null();
  }
}

// ---- Diagnostic text ---------------------------------------------------------

// Builds "Name { a: 1, b: 2 }".
class TextForm {
 public:
  explicit TextForm(std::string_view name) : out_(name) { out_ += " {"; }
  TextForm& field(std::string_view name, std::string_view rendered) {
    out_ += first_ ? " " : ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    out_ += rendered;
    return *this;
  }
  std::string done() {
    out_ += first_ ? "}" : " }";
    return std::move(out_);
  }

 private:
  std::string out_;
  bool first_ = true;
};

// Texts keep the JSON escapes, so a log line never breaks on a control character.
std::string quoted(std::string_view s) {
  std::string out;
  json::append_string(out, s);
  return out;
}

// Through a string_view: with a std::string argument the call would also find
// std::quoted by argument-dependent lookup wherever <iomanip> is visible.
std::string text_of(const std::string& s) { return quoted(std::string_view(s)); }
std::string text_of(bool b) { return b ? "true" : "false"; }
std::string text_of(std::uint16_t n) { return std::to_string(n); }
std::string text_of(std::uint32_t n) { return std::to_string(n); }
template <class E>
  requires std::is_enum_v<E>
std::string text_of(E e) {
  return std::string(to_string(e));
}
template <class R>
  requires requires(const R& r) { to_string(r); } && (!std::is_enum_v<R>)
std::string text_of(const R& r) {
  return to_string(r);
}
template <class T>
std::string text_of(const std::vector<T>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ", ";
    out += text_of(items[i]);
  }
  out += "]";
  return out;
}
template <class T>
std::string text_of(const std::optional<T>& v) {
  return v ? text_of(*v) : "none";
}

}  // namespace

// ---- Enumerations ------------------------------------------------------------

Read<SourceChoice> read_source_choice(const Value& v) { return read_code<SourceChoice>(v, "SourceChoice", 4); }
Read<SnmpVersionChoice> read_snmp_version_choice(const Value& v) {
  return read_code<SnmpVersionChoice>(v, "SnmpVersionChoice", 2);
}
Read<SecurityLevel> read_security_level(const Value& v) { return read_code<SecurityLevel>(v, "SecurityLevel", 3); }
Read<AuthProto> read_auth_proto(const Value& v) { return read_code<AuthProto>(v, "AuthProto", 3); }
Read<PrivProto> read_priv_proto(const Value& v) { return read_code<PrivProto>(v, "PrivProto", 2); }
Read<ProbeOutcome> read_probe_outcome(const Value& v) { return read_code<ProbeOutcome>(v, "ProbeOutcome", 6); }

std::string_view to_string(SourceChoice v) {
  switch (v) {
    case SourceChoice::Mock: return "Mock";
    case SourceChoice::Usb: return "Usb";
    case SourceChoice::Snmp: return "Snmp";
    case SourceChoice::Unconfigured: return "Unconfigured";
  }
  return "?";
}

std::string_view to_string(SnmpVersionChoice v) {
  switch (v) {
    case SnmpVersionChoice::V2c: return "V2c";
    case SnmpVersionChoice::V3: return "V3";
  }
  return "?";
}

std::string_view to_string(SecurityLevel v) {
  switch (v) {
    case SecurityLevel::NoAuthNoPriv: return "NoAuthNoPriv";
    case SecurityLevel::AuthNoPriv: return "AuthNoPriv";
    case SecurityLevel::AuthPriv: return "AuthPriv";
  }
  return "?";
}

std::string_view to_string(AuthProto v) {
  switch (v) {
    case AuthProto::Md5: return "Md5";
    case AuthProto::Sha: return "Sha";
    case AuthProto::Sha256: return "Sha256";
  }
  return "?";
}

std::string_view to_string(PrivProto v) {
  switch (v) {
    case PrivProto::Des: return "Des";
    case PrivProto::Aes: return "Aes";
  }
  return "?";
}

std::string_view to_string(ProbeOutcome v) {
  switch (v) {
    case ProbeOutcome::Reachable: return "Reachable";
    case ProbeOutcome::NoResponse: return "NoResponse";
    case ProbeOutcome::AuthRefused: return "AuthRefused";
    case ProbeOutcome::NotAUps: return "NotAUps";
    case ProbeOutcome::Unresolved: return "Unresolved";
    case ProbeOutcome::VersionUnsupported: return "VersionUnsupported";
  }
  return "?";
}

std::string_view to_string(Application v) {
  switch (v) {
    case Application::Hot: return "Hot";
    case Application::RequiresRestart: return "RequiresRestart";
  }
  return "?";
}

// ---- ShutdownView --------------------------------------------------------------

Read<ShutdownView> ShutdownView::read(const Value& v) {
  PELLMORA_JTRY(o, Object::of(v, "struct ShutdownView"));
  ShutdownView out;
  // Every key may be missing; the reader leaves zero limits alone (the settings
  // form substitutes the defaults when it prepares a view for editing).
  PELLMORA_JTRY(enabled, or_default(o, "enabled", false, read_bool));
  PELLMORA_JTRY(mains, opt(o, "mains_device_id", read_string));
  PELLMORA_JTRY(cap, or_default(o, "max_on_battery_min", std::uint32_t{0}, read_u32));
  PELLMORA_JTRY(countdown, or_default(o, "countdown_s", std::uint32_t{0}, read_u32));
  out.enabled = enabled;
  out.mains_device_id = std::move(mains);
  out.max_on_battery_min = cap;
  out.countdown_s = countdown;
  return out;
}

void ShutdownView::write(json::Writer& w) const { write_object(w, *this); }

void ShutdownView::write_fields(json::Writer& w) const {
  w.field("enabled", enabled)
      .field("mains_device_id", mains_device_id)
      .field("max_on_battery_min", max_on_battery_min)
      .field("countdown_s", countdown_s);
}

// ---- SnmpV3View ----------------------------------------------------------------

Read<SnmpV3View> SnmpV3View::read(const Value& v) {
  PELLMORA_JTRY(o, Object::of(v, "struct SnmpV3View"));
  PELLMORA_JTRY(user, o.get_string("user"));
  PELLMORA_JTRY(level, need(o, "security_level", read_security_level));
  PELLMORA_JTRY(auth_proto, opt(o, "auth_proto", read_auth_proto));
  PELLMORA_JTRY(auth_key_set, o.get_bool("auth_key_set"));
  PELLMORA_JTRY(priv_proto, opt(o, "priv_proto", read_priv_proto));
  PELLMORA_JTRY(priv_key_set, o.get_bool("priv_key_set"));
  return SnmpV3View{std::move(user), level, auth_proto, auth_key_set, priv_proto, priv_key_set};
}

void SnmpV3View::write(json::Writer& w) const { write_object(w, *this); }

void SnmpV3View::write_fields(json::Writer& w) const {
  w.field("user", user);
  write_code(w, "security_level", security_level);
  write_code(w, "auth_proto", auth_proto);
  w.field("auth_key_set", auth_key_set);
  write_code(w, "priv_proto", priv_proto);
  w.field("priv_key_set", priv_key_set);
}

// ---- SnmpTargetView ------------------------------------------------------------

Read<SnmpTargetView> SnmpTargetView::read(const Value& v) {
  PELLMORA_JTRY(o, Object::of(v, "struct SnmpTargetView"));
  PELLMORA_JTRY(host, o.get_string("host"));
  PELLMORA_JTRY(port, need(o, "port", read_u16));
  PELLMORA_JTRY(version, need(o, "version", read_snmp_version_choice));
  PELLMORA_JTRY(name, opt(o, "name", read_string));
  PELLMORA_JTRY(community_set, o.get_bool("community_set"));
  PELLMORA_JTRY(v3, opt(o, "v3", SnmpV3View::read));
  return SnmpTargetView{std::move(host), port, version, std::move(name), community_set, std::move(v3)};
}

void SnmpTargetView::write(json::Writer& w) const { write_object(w, *this); }

void SnmpTargetView::write_fields(json::Writer& w) const {
  w.field("host", host).field("port", port);
  write_code(w, "version", version);
  w.field("name", name).field("community_set", community_set);
  write_optional(w, "v3", v3);
}

// ---- ConfigView ----------------------------------------------------------------

Read<ConfigView> ConfigView::read(const Value& v) {
  PELLMORA_JTRY(o, Object::of(v, "struct ConfigView"));
  PELLMORA_JTRY(based_on, o.get_string("based_on"));
  PELLMORA_JTRY(source, need(o, "source", read_source_choice));
  PELLMORA_JTRY(targets, need(o, "snmp_targets", [](const Value& list) {
                  return json::read_array<SnmpTargetView>(list, SnmpTargetView::read);
                }));
  PELLMORA_JTRY(shutdown, or_default(o, "shutdown", ShutdownView{}, ShutdownView::read));
  return ConfigView{std::move(based_on), source, std::move(targets), std::move(shutdown)};
}

void ConfigView::write(json::Writer& w) const { write_object(w, *this); }

void ConfigView::write_fields(json::Writer& w) const {
  w.field("based_on", based_on);
  write_code(w, "source", source);
  w.key("snmp_targets").begin_array();
  for (const auto& t : snmp_targets) t.write(w);
  w.end_array();
  w.key("shutdown");
  shutdown.write(w);
}

// ---- SnmpProbeResult -------------------------------------------------------------

Read<SnmpProbeResult> SnmpProbeResult::read(const Value& v) {
  PELLMORA_JTRY(o, Object::of(v, "struct SnmpProbeResult"));
  PELLMORA_JTRY(outcome, need(o, "outcome", read_probe_outcome));
  PELLMORA_JTRY(vendor, opt(o, "vendor", read_string));
  PELLMORA_JTRY(model, opt(o, "model", read_string));
  PELLMORA_JTRY(sysname, opt(o, "sysname", read_string));
  return SnmpProbeResult{outcome, std::move(vendor), std::move(model), std::move(sysname)};
}

void SnmpProbeResult::write(json::Writer& w) const { write_object(w, *this); }

void SnmpProbeResult::write_fields(json::Writer& w) const {
  write_code(w, "outcome", outcome);
  w.field("vendor", vendor).field("model", model).field("sysname", sysname);
}

std::string SnmpProbeResult::user_message(std::string_view host, std::uint16_t port) const {
  switch (outcome) {
    case ProbeOutcome::Reachable: {
      // A present but empty vendor or model still counts, so both empty give " ".
      std::string description;
      if (vendor) description += *vendor;
      if (vendor && model) description += ' ';
      if (model) description += *model;
      if (description.empty()) description = "a device";
      std::string out = "Answers: " + description;
      if (sysname) out += " (" + *sysname + ")";
      return out + ".";
    }
    case ProbeOutcome::NoResponse:
      return std::string(host) + ":" + std::to_string(port) +
             " does not answer. Check the address, the port and the firewall; a wrong community also leaves an "
             "SNMPv2c agent silent.";
    case ProbeOutcome::AuthRefused: return "The device answers but refuses the credentials.";
    case ProbeOutcome::NotAUps: return "It answers, but exposes no UPS data.";
    case ProbeOutcome::Unresolved: return "Host name cannot be resolved: " + std::string(host) + ".";
    case ProbeOutcome::VersionUnsupported:
      return "This agent does not query SNMPv3 yet: the target can be saved, but it will not be read.";
  }
  return {};
}

// ---- SecretPatch -----------------------------------------------------------------

Read<SecretPatch> SecretPatch::read(const Value& v) {
  PELLMORA_JTRY(o, Object::of(v, "struct SecretPatch"));
  PELLMORA_JTRY(tag_value, o.need_non_null("t"));
  PELLMORA_JTRY(tag, json::as_string(*tag_value));
  if (tag == "keep") return keep();
  if (tag == "clear") return clear();
  if (tag == "set") {
    PELLMORA_JTRY(value, o.get_string("value"));
    return set(std::move(value));
  }
  // The tag is not echoed: whatever a client put there could be a secret.
  return json::read_error("unknown tag, expected one of `keep`, `clear`, `set`", tag_value->offset);
}

void SecretPatch::write(json::Writer& w) const { write_object(w, *this); }

void SecretPatch::write_fields(json::Writer& w) const {
  if (is_keep()) {
    w.field("t", "keep");
  } else if (is_clear()) {
    w.field("t", "clear");
  } else {
    w.field("t", "set").field("value", *set_value());
  }
}

// ---- ShutdownPatch ---------------------------------------------------------------

Read<ShutdownPatch> ShutdownPatch::read(const Value& v) {
  PELLMORA_JTRY(o, Object::of(v, "struct ShutdownPatch"));
  PELLMORA_JTRY(enabled, o.get_bool("enabled"));
  PELLMORA_JTRY(mains, opt(o, "mains_device_id", read_string));
  PELLMORA_JTRY(cap, need(o, "max_on_battery_min", read_u32));
  PELLMORA_JTRY(countdown, need(o, "countdown_s", read_u32));
  return ShutdownPatch{enabled, std::move(mains), cap, countdown};
}

void ShutdownPatch::write(json::Writer& w) const { write_object(w, *this); }

void ShutdownPatch::write_fields(json::Writer& w) const {
  w.field("enabled", enabled)
      .field("mains_device_id", mains_device_id)
      .field("max_on_battery_min", max_on_battery_min)
      .field("countdown_s", countdown_s);
}

// ---- SnmpV3Patch -----------------------------------------------------------------

Read<SnmpV3Patch> SnmpV3Patch::read(const Value& v) {
  PELLMORA_JTRY(o, Object::of(v, "struct SnmpV3Patch"));
  PELLMORA_JTRY(user, o.get_string("user"));
  PELLMORA_JTRY(level, need(o, "security_level", read_security_level));
  PELLMORA_JTRY(auth_proto, opt(o, "auth_proto", read_auth_proto));
  PELLMORA_JTRY(auth_key, secret_or_keep(o, "auth_key"));
  PELLMORA_JTRY(priv_proto, opt(o, "priv_proto", read_priv_proto));
  PELLMORA_JTRY(priv_key, secret_or_keep(o, "priv_key"));
  return SnmpV3Patch{std::move(user), level, auth_proto, std::move(auth_key), priv_proto, std::move(priv_key)};
}

void SnmpV3Patch::write(json::Writer& w) const { write_object(w, *this); }

void SnmpV3Patch::write_fields(json::Writer& w) const {
  w.field("user", user);
  write_code(w, "security_level", security_level);
  write_code(w, "auth_proto", auth_proto);
  w.key("auth_key");
  auth_key.write(w);
  write_code(w, "priv_proto", priv_proto);
  w.key("priv_key");
  priv_key.write(w);
}

// ---- SnmpTargetPatch -------------------------------------------------------------

Read<SnmpTargetPatch> SnmpTargetPatch::read(const Value& v) {
  PELLMORA_JTRY(o, Object::of(v, "struct SnmpTargetPatch"));
  PELLMORA_JTRY(from, opt(o, "from", read_u32));
  PELLMORA_JTRY(host, o.get_string("host"));
  PELLMORA_JTRY(port, need(o, "port", read_u16));
  PELLMORA_JTRY(version, need(o, "version", read_snmp_version_choice));
  PELLMORA_JTRY(name, opt(o, "name", read_string));
  PELLMORA_JTRY(community, secret_or_keep(o, "community"));
  PELLMORA_JTRY(v3, opt(o, "v3", SnmpV3Patch::read));
  return SnmpTargetPatch{from, std::move(host), port, version, std::move(name), std::move(community), std::move(v3)};
}

void SnmpTargetPatch::write(json::Writer& w) const { write_object(w, *this); }

void SnmpTargetPatch::write_fields(json::Writer& w) const {
  w.field("from", from).field("host", host).field("port", port);
  write_code(w, "version", version);
  w.field("name", name);
  w.key("community");
  community.write(w);
  write_optional(w, "v3", v3);
}

// ---- ConfigPatch -----------------------------------------------------------------

Read<ConfigPatch> ConfigPatch::read(const Value& v) {
  PELLMORA_JTRY(o, Object::of(v, "struct ConfigPatch"));
  PELLMORA_JTRY(based_on, o.get_string("based_on"));
  PELLMORA_JTRY(source, opt(o, "source", read_source_choice));
  PELLMORA_JTRY(targets, opt(o, "snmp_targets", [](const Value& list) {
                  return json::read_array<SnmpTargetPatch>(list, SnmpTargetPatch::read);
                }));
  PELLMORA_JTRY(shutdown, opt(o, "shutdown", ShutdownPatch::read));
  return ConfigPatch{std::move(based_on), source, std::move(targets), std::move(shutdown)};
}

void ConfigPatch::write(json::Writer& w) const { write_object(w, *this); }

void ConfigPatch::write_fields(json::Writer& w) const {
  w.field("based_on", based_on);
  write_code(w, "source", source);
  w.key("snmp_targets");
  if (snmp_targets) {
    w.begin_array();
    for (const auto& t : *snmp_targets) t.write(w);
    w.end_array();
  } else {
    w.null();
  }
  write_optional(w, "shutdown", shutdown);
}

// ---- Diagnostic text forms -------------------------------------------------------

std::string to_string(const ShutdownView& v) {
  return TextForm("ShutdownView")
      .field("enabled", text_of(v.enabled))
      .field("mains_device_id", text_of(v.mains_device_id))
      .field("max_on_battery_min", text_of(v.max_on_battery_min))
      .field("countdown_s", text_of(v.countdown_s))
      .done();
}

std::string to_string(const SnmpV3View& v) {
  return TextForm("SnmpV3View")
      .field("user", text_of(v.user))
      .field("security_level", text_of(v.security_level))
      .field("auth_proto", text_of(v.auth_proto))
      .field("auth_key_set", text_of(v.auth_key_set))
      .field("priv_proto", text_of(v.priv_proto))
      .field("priv_key_set", text_of(v.priv_key_set))
      .done();
}

std::string to_string(const SnmpTargetView& v) {
  return TextForm("SnmpTargetView")
      .field("host", text_of(v.host))
      .field("port", text_of(v.port))
      .field("version", text_of(v.version))
      .field("name", text_of(v.name))
      .field("community_set", text_of(v.community_set))
      .field("v3", text_of(v.v3))
      .done();
}

std::string to_string(const ConfigView& v) {
  return TextForm("ConfigView")
      .field("based_on", text_of(v.based_on))
      .field("source", text_of(v.source))
      .field("snmp_targets", text_of(v.snmp_targets))
      .field("shutdown", text_of(v.shutdown))
      .done();
}

std::string to_string(const SnmpProbeResult& v) {
  return TextForm("SnmpProbeResult")
      .field("outcome", text_of(v.outcome))
      .field("vendor", text_of(v.vendor))
      .field("model", text_of(v.model))
      .field("sysname", text_of(v.sysname))
      .done();
}

std::string to_string(const SecretPatch& v) {
  if (v.is_keep()) return "Keep";
  if (v.is_clear()) return "Clear";
  return "Set(<redacted>)";
}

std::string to_string(const ShutdownPatch& v) {
  return TextForm("ShutdownPatch")
      .field("enabled", text_of(v.enabled))
      .field("mains_device_id", text_of(v.mains_device_id))
      .field("max_on_battery_min", text_of(v.max_on_battery_min))
      .field("countdown_s", text_of(v.countdown_s))
      .done();
}

std::string to_string(const SnmpV3Patch& v) {
  return TextForm("SnmpV3Patch")
      .field("user", text_of(v.user))
      .field("security_level", text_of(v.security_level))
      .field("auth_proto", text_of(v.auth_proto))
      .field("auth_key", to_string(v.auth_key))
      .field("priv_proto", text_of(v.priv_proto))
      .field("priv_key", to_string(v.priv_key))
      .done();
}

std::string to_string(const SnmpTargetPatch& v) {
  return TextForm("SnmpTargetPatch")
      .field("from", text_of(v.from))
      .field("host", text_of(v.host))
      .field("port", text_of(v.port))
      .field("version", text_of(v.version))
      .field("name", text_of(v.name))
      .field("community", to_string(v.community))
      .field("v3", text_of(v.v3))
      .done();
}

std::string to_string(const ConfigPatch& v) {
  return TextForm("ConfigPatch")
      .field("based_on", text_of(v.based_on))
      .field("source", text_of(v.source))
      .field("snmp_targets", text_of(v.snmp_targets))
      .field("shutdown", text_of(v.shutdown))
      .done();
}

// ---- Fingerprint -----------------------------------------------------------------

std::string fingerprint(std::string_view text) {
  const pellmora::Sha256Digest digest = pellmora::sha256(text);
  return pellmora::to_hex(std::span<const std::uint8_t>(digest.data(), 8));
}

}  // namespace pellmora_ipc::config
