// The agent's configuration: the config.json model with its defaults, loading
// with the UPS_* environment overrides, and the one writer of config.json.
#pragma once

#include <pellmora_ipc/branding.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "snmp_config.hpp"
#include <pellmora/error.hpp>
#include <pellmora/json.hpp>
#include <shutdown/decide.hpp>

namespace pellmora_agent::config {

using shutdown::decide::ShutdownSettings;

// Looks an environment variable up: nothing when it is not set (or its value is
// not valid UTF-8). Tests pass their own table.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
// The process environment.
EnvLookup process_env();

enum class SourceKind : std::uint8_t { Unset, Mock, Usb, Snmp };

// "unset", "mock", "usb", "snmp": the spelling in config.json and UPS_SOURCE.
std::string_view source_name(SourceKind kind);
// Trims white space and folds ASCII case; nothing for anything else.
std::optional<SourceKind> parse_source_kind(std::string_view text);

// A source the command line offers for --source, with its help text.
struct OfferedSource {
  SourceKind kind;
  std::string_view name;
  std::string_view help;
};
const std::array<OfferedSource, 3>& offered_sources();

// The brand the cloud chose, stored untouched under "branding"; the desktop
// programs clean and validate both texts where they show them.
using Brand = pellmora_ipc::branding::Brand;
pellmora::json::Read<Brand> read_brand(const pellmora::json::Value& v);
nlohmann::json to_tree(const Brand& b);

struct AgentConfig {
  std::string cloud_url;
  std::filesystem::path identity_path;
  SourceKind source = SourceKind::Unset;
  // The source named on the command line (--source): it wins over the file's
  // for the whole run, re-reads of the file included. Never stored.
  std::optional<SourceKind> source_override;
  // UPS_SOURCE named a source this run reads over the file's. Never stored.
  bool source_from_env = false;
  // The source the file names, whatever holds over it for this run: what
  // the agent reads once started without the override.
  SourceKind stored_source = SourceKind::Unset;
  std::string log_level = "info";
  std::optional<std::filesystem::path> log_dir;
  std::optional<std::string> hostname;
  std::optional<std::string> command_signing_public_key;
  std::optional<std::filesystem::path> buffer_path;
  std::uint64_t max_events = 10000;
  std::uint64_t max_samples = 5000;
  bool ipc_enabled = true;
  std::optional<std::filesystem::path> ipc_socket_path;
  SnmpConfig snmp;
  std::optional<Brand> branding;
  ShutdownSettings shutdown;

  friend bool operator==(const AgentConfig&, const AgentConfig&) = default;

  // The defaults; identity_path follows the data folder as it is now.
  static AgentConfig defaults();

  // Loads `path` (or the default file) and applies the UPS_* overrides.
  static pellmora::Result<AgentConfig> load(const std::optional<std::filesystem::path>& path);
  static pellmora::Result<AgentConfig> load_with_env(const std::optional<std::filesystem::path>& path,
                                                     const EnvLookup& lookup);

  std::filesystem::path resolved_log_dir() const;
  std::filesystem::path resolved_buffer_path() const;
  // `hostname` as stored, else the machine's name trimmed, else "unknown".
  std::string resolved_hostname() const;
  // The same with the machine's name asked from `machine_name` (tests).
  std::string resolved_hostname(const std::function<std::optional<std::string>()>& machine_name) const;

  // Writes "cloud_url" into the stored file, nothing else: the source stays
  // as stored, whatever the run was started with.
  static pellmora::Status persist_enrollment(const std::filesystem::path& path, std::string_view cloud_url);
};

// What holds the source over the file's, as the agent was given it:
// "--source snmp" (the command line wins), "UPS_SOURCE=unset"; none when the
// stored source is the one read.
std::optional<std::string> source_override_text(const AgentConfig& c);

// Reads a configuration object; missing keys take their defaults.
pellmora::json::Read<AgentConfig> read_agent_config(const pellmora::json::Value& v);
// The same from text; errors give the line and column.
pellmora::Result<AgentConfig> parse_agent_config(std::string_view text);

// One line of JSON with all fifteen keys in declared order. Fails only for a
// path that is not valid UTF-8.
pellmora::Result<std::string> to_compact_json(const AgentConfig& c);

// /var/lib/pellmora, or PELLMORA_DATA_DIR when it is set and not empty.
std::filesystem::path platform_data_dir();
std::filesystem::path platform_config_path();

// The whole file as UTF-8 text with one leading byte-order mark removed; the
// file is judged as files::read_utf8 judges it, and its size is bounded.
pellmora::Result<std::string> read_config_text(const std::filesystem::path& path);

// A path for messages: bytes that are not UTF-8 become U+FFFD.
std::string display_path(const std::filesystem::path& path);

// Sets the top-level keys of `update` (a JSON object) in the stored object and
// replaces the file atomically; keys it does not name survive. A stored file
// that cannot be read or is not an object is never overwritten.
pellmora::Status persist_merge(const std::filesystem::path& path, const nlohmann::json& update);

// The temporary file persist_merge writes before it renames: the last
// extension replaced by "json.tmp" (config.json -> config.json.tmp).
std::filesystem::path temporary_path_for(const std::filesystem::path& path);

}  // namespace pellmora_agent::config
