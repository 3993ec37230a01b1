// Configuration exchange over the pipe: the redacted views the agent sends,
// the patches clients send back, the SNMP probe result and the configuration
// fingerprint.
//
// A view never holds a secret, only whether one is stored; a patch says per
// secret whether to keep, clear or replace it. Every record writes compact JSON
// with all keys in declared order (absent optional values as null) and reads
// strictly: keys in any order, unknown keys skipped, a known key twice, a
// missing required key, a null where none is allowed, a wrong type or a number
// outside its width fail the whole record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <pellmora/json.hpp>
#include <pellmora/json_writer.hpp>

namespace pellmora_ipc::config {

namespace json = pellmora::json;

// ---- Enumerations (JSON: plain numbers from 1) ---------------------------

enum class SourceChoice : std::uint8_t { Mock = 1, Usb = 2, Snmp = 3, Unconfigured = 4 };
enum class SnmpVersionChoice : std::uint8_t { V2c = 1, V3 = 2 };
enum class SecurityLevel : std::uint8_t { NoAuthNoPriv = 1, AuthNoPriv = 2, AuthPriv = 3 };
enum class AuthProto : std::uint8_t { Md5 = 1, Sha = 2, Sha256 = 3 };
enum class PrivProto : std::uint8_t { Des = 1, Aes = 2 };
enum class ProbeOutcome : std::uint8_t {
  Reachable = 1,
  NoResponse = 2,
  AuthRefused = 3,
  NotAUps = 4,
  Unresolved = 5,
  VersionUnsupported = 6,
};
// When an applied change takes effect. Set by the agent only; never on the pipe.
enum class Application : std::uint8_t { Hot = 1, RequiresRestart = 2 };

// Readers: a whole number 0..255 that is one of the codes, else
// "unknown <Type>: <n>".
json::Read<SourceChoice> read_source_choice(const json::Value& v);
json::Read<SnmpVersionChoice> read_snmp_version_choice(const json::Value& v);
json::Read<SecurityLevel> read_security_level(const json::Value& v);
json::Read<AuthProto> read_auth_proto(const json::Value& v);
json::Read<PrivProto> read_priv_proto(const json::Value& v);
json::Read<ProbeOutcome> read_probe_outcome(const json::Value& v);

// Variant names for diagnostic text ("Mock", "NoAuthNoPriv", ...).
std::string_view to_string(SourceChoice v);
std::string_view to_string(SnmpVersionChoice v);
std::string_view to_string(SecurityLevel v);
std::string_view to_string(AuthProto v);
std::string_view to_string(PrivProto v);
std::string_view to_string(ProbeOutcome v);
std::string_view to_string(Application v);

// ---- Views -----------------------------------------------------------------

struct ShutdownView {
  bool enabled = false;
  std::optional<std::string> mains_device_id;
  std::uint32_t max_on_battery_min = 0;
  std::uint32_t countdown_s = 0;

  // Every key may be missing (false / none / 0); null only for mains_device_id.
  static json::Read<ShutdownView> read(const json::Value& v);
  void write(json::Writer& w) const;
  void write_fields(json::Writer& w) const;
  bool operator==(const ShutdownView&) const = default;
};

struct SnmpV3View {
  std::string user;
  SecurityLevel security_level = SecurityLevel::NoAuthNoPriv;
  std::optional<AuthProto> auth_proto;
  bool auth_key_set = false;
  std::optional<PrivProto> priv_proto;
  bool priv_key_set = false;

  static json::Read<SnmpV3View> read(const json::Value& v);
  void write(json::Writer& w) const;
  void write_fields(json::Writer& w) const;
  bool operator==(const SnmpV3View&) const = default;
};

struct SnmpTargetView {
  std::string host;
  std::uint16_t port = 161;
  SnmpVersionChoice version = SnmpVersionChoice::V2c;
  std::optional<std::string> name;
  bool community_set = false;
  std::optional<SnmpV3View> v3;

  static json::Read<SnmpTargetView> read(const json::Value& v);
  void write(json::Writer& w) const;
  void write_fields(json::Writer& w) const;
  bool operator==(const SnmpTargetView&) const = default;
};

struct ConfigView {
  std::string based_on;  // fingerprint of the stored configuration
  SourceChoice source = SourceChoice::Unconfigured;
  std::vector<SnmpTargetView> snmp_targets;  // a patch names a stored target by its position here
  ShutdownView shutdown;                     // missing in JSON: every field at its zero default

  static json::Read<ConfigView> read(const json::Value& v);
  void write(json::Writer& w) const;
  // The keys alone: the "config_view" response writes them right after its "t".
  void write_fields(json::Writer& w) const;
  bool operator==(const ConfigView&) const = default;
};

struct SnmpProbeResult {
  ProbeOutcome outcome = ProbeOutcome::NoResponse;
  std::optional<std::string> vendor;
  std::optional<std::string> model;
  std::optional<std::string> sysname;

  static json::Read<SnmpProbeResult> read(const json::Value& v);
  void write(json::Writer& w) const;
  // The keys alone: the "snmp_probe" response writes them right after its "t".
  void write_fields(json::Writer& w) const;
  bool operator==(const SnmpProbeResult&) const = default;

  // One English sentence about the tested target, for the command line and
  // the settings window.
  std::string user_message(std::string_view host, std::uint16_t port) const;
};

// ---- Patches ---------------------------------------------------------------

// What to do with one stored secret. JSON: {"t":"keep"}, {"t":"clear"},
// {"t":"set","value":"..."}.
struct SecretPatch {
  struct Keep {
    bool operator==(const Keep&) const = default;
  };
  struct Clear {
    bool operator==(const Clear&) const = default;
  };
  struct Set {
    std::string value;  // never shown in any text form
    bool operator==(const Set&) const = default;
  };
  std::variant<Keep, Clear, Set> kind;

  static SecretPatch keep() { return {Keep{}}; }
  static SecretPatch clear() { return {Clear{}}; }
  static SecretPatch set(std::string value) { return {Set{std::move(value)}}; }
  bool is_keep() const { return std::holds_alternative<Keep>(kind); }
  bool is_clear() const { return std::holds_alternative<Clear>(kind); }
  // The new secret of a Set, nullptr otherwise.
  const std::string* set_value() const {
    const auto* s = std::get_if<Set>(&kind);
    return s ? &s->value : nullptr;
  }

  static json::Read<SecretPatch> read(const json::Value& v);
  void write(json::Writer& w) const;
  void write_fields(json::Writer& w) const;
  bool operator==(const SecretPatch&) const = default;
};

struct ShutdownPatch {
  bool enabled = false;
  std::optional<std::string> mains_device_id;
  std::uint32_t max_on_battery_min = 0;
  std::uint32_t countdown_s = 0;

  static json::Read<ShutdownPatch> read(const json::Value& v);
  void write(json::Writer& w) const;
  void write_fields(json::Writer& w) const;
  bool operator==(const ShutdownPatch&) const = default;
};

struct SnmpV3Patch {
  std::string user;
  SecurityLevel security_level = SecurityLevel::NoAuthNoPriv;
  std::optional<AuthProto> auth_proto;
  SecretPatch auth_key;  // missing in JSON: Keep
  std::optional<PrivProto> priv_proto;
  SecretPatch priv_key;  // missing in JSON: Keep

  static json::Read<SnmpV3Patch> read(const json::Value& v);
  void write(json::Writer& w) const;
  void write_fields(json::Writer& w) const;
  bool operator==(const SnmpV3Patch&) const = default;
};

struct SnmpTargetPatch {
  // Position of the stored target this entry edits (decides what Keep keeps);
  // absent for a new target.
  std::optional<std::uint32_t> from;
  std::string host;
  std::uint16_t port = 161;
  SnmpVersionChoice version = SnmpVersionChoice::V2c;
  std::optional<std::string> name;
  SecretPatch community;  // missing in JSON: Keep
  std::optional<SnmpV3Patch> v3;

  static json::Read<SnmpTargetPatch> read(const json::Value& v);
  void write(json::Writer& w) const;
  void write_fields(json::Writer& w) const;
  bool operator==(const SnmpTargetPatch&) const = default;
};

struct ConfigPatch {
  std::string based_on;                                      // the view's fingerprint
  std::optional<SourceChoice> source;                        // absent: unchanged
  std::optional<std::vector<SnmpTargetPatch>> snmp_targets;  // absent: unchanged; present: the whole new list
  std::optional<ShutdownPatch> shutdown;                     // absent: unchanged; present: all four replaced

  static json::Read<ConfigPatch> read(const json::Value& v);
  void write(json::Writer& w) const;
  void write_fields(json::Writer& w) const;
  bool operator==(const ConfigPatch&) const = default;
};

// ---- Diagnostic text forms ---------------------------------------------------
//
// "Name { field: value, ... }" with fields in declared order, texts quoted,
// enumerations by variant name, an absent optional as none. A SecretPatch shows
// only as Keep, Clear or Set(<redacted>), at any depth, so these texts are safe
// for logs.
std::string to_string(const ShutdownView& v);
std::string to_string(const SnmpV3View& v);
std::string to_string(const SnmpTargetView& v);
std::string to_string(const ConfigView& v);
std::string to_string(const SnmpProbeResult& v);
std::string to_string(const SecretPatch& v);
std::string to_string(const ShutdownPatch& v);
std::string to_string(const SnmpV3Patch& v);
std::string to_string(const SnmpTargetPatch& v);
std::string to_string(const ConfigPatch& v);

// ---- Fingerprint -------------------------------------------------------------

// 16 lowercase hex digits: the first 8 bytes of the SHA-256 of `text`, taken as
// given (no trimming or normalisation). The agent feeds it the compact,
// key-sorted JSON of the stored source, SNMP settings and shutdown settings.
std::string fingerprint(std::string_view text);

}  // namespace pellmora_ipc::config
