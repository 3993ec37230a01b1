// The SNMP agents the agent polls, as stored under "snmp" in config.json.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <pellmora/error.hpp>
#include <pellmora/json.hpp>

namespace pellmora::json {
class Writer;
}

namespace pellmora_agent::config {

// Variants in declared order: the pipe's view records number them this way.
enum class SnmpVersion : std::uint8_t { V2c, V3 };
enum class SnmpSecurityLevel : std::uint8_t { NoAuthNoPriv, AuthNoPriv, AuthPriv };
enum class SnmpAuthProto : std::uint8_t { Md5, Sha, Sha256 };
enum class SnmpPrivProto : std::uint8_t { Des, Aes };

// The one spelling the agent writes ("2c", "authpriv", "sha256", ...).
std::string_view written_name(SnmpVersion v);
std::string_view written_name(SnmpSecurityLevel v);
std::string_view written_name(SnmpAuthProto v);
std::string_view written_name(SnmpPrivProto v);
// The variant's own name ("V2c", "AuthPriv", ...), for diagnostic text.
std::string_view variant_name(SnmpVersion v);
std::string_view variant_name(SnmpSecurityLevel v);
std::string_view variant_name(SnmpAuthProto v);
std::string_view variant_name(SnmpPrivProto v);

struct SnmpV3 {
  std::string user;
  SnmpSecurityLevel security_level = SnmpSecurityLevel::NoAuthNoPriv;
  std::optional<SnmpAuthProto> auth_proto;
  std::optional<std::string> auth_key;  // secret
  std::optional<SnmpPrivProto> priv_proto;
  std::optional<std::string> priv_key;  // secret

  friend bool operator==(const SnmpV3&, const SnmpV3&) = default;
};

struct SnmpTarget {
  std::string host;
  std::uint16_t port = 161;
  SnmpVersion version = SnmpVersion::V2c;
  std::optional<std::string> community;  // secret
  std::optional<SnmpV3> v3;
  std::optional<std::string> name;

  friend bool operator==(const SnmpTarget&, const SnmpTarget&) = default;
};

struct SnmpConfig {
  std::vector<SnmpTarget> targets;

  friend bool operator==(const SnmpConfig&, const SnmpConfig&) = default;

  // For the snmp source: at least one target, then the per-target rules.
  pellmora::Status validate() const;
  // The per-target rules; the first broken one is the error's only line.
  pellmora::Status validate_targets() const;

  // The first target that breaks a per-target rule: where it stands, the key
  // it names ("snmp.targets[1]", "snmp.targets[1].v3") and what is wrong
  // there; validate_targets() gives "<field>: <message>".
  struct TargetProblem {
    std::size_t index = 0;
    std::string field;
    std::string message;
  };
  std::optional<TargetProblem> first_target_problem() const;
};

// Readers. Nothing is validated while reading; a key given twice is refused.
pellmora::json::Read<SnmpConfig> read_snmp_config(const pellmora::json::Value& v);
pellmora::json::Read<SnmpTarget> read_snmp_target(const pellmora::json::Value& v);
pellmora::json::Read<SnmpV3> read_snmp_v3(const pellmora::json::Value& v);
// A JSON array of target objects (the UPS_SNMP_TARGETS value).
pellmora::json::Read<std::vector<SnmpTarget>> read_snmp_targets(const pellmora::json::Value& v);

// Declaration-order form, compact, secrets as stored.
void write_snmp_config(pellmora::json::Writer& w, const SnmpConfig& c);
void write_snmp_target(pellmora::json::Writer& w, const SnmpTarget& t);
// Value form: the same keys in a tree whose objects keep them in ascending order.
nlohmann::json to_tree(const SnmpConfig& c);
nlohmann::json to_tree(const SnmpTarget& t);

// Diagnostic text: type name and fields in declared order, secrets never shown.
std::string to_string(const SnmpTarget& t);
std::string to_string(const SnmpV3& v3);

}  // namespace pellmora_agent::config
