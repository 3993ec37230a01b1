// Choosing the one device source an agent mode reads, from the source kind the
// configuration names, and the source that stands in when none is named.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <config/config.hpp>
#include <config/snmp_config.hpp>
#include <pellmora_agent/source/source.hpp>

namespace pellmora_agent::source {

// Which source the configuration names ("unset", "mock", "usb", "snmp" in
// config.json): the configuration model's own kind, now that selection sits
// above both the configuration and the sources.
using SourceKind = config::SourceKind;

// "unset", "mock", "usb" or "snmp".
inline std::string_view source_kind_name(SourceKind kind) { return config::source_name(kind); }

// What holds the source over the stored configuration's for this run, and
// what the configuration file stores meanwhile.
struct Held {
  std::string by;                         // as the agent was given it: "UPS_SOURCE=unset", "--source snmp"
  SourceKind stored = SourceKind::Unset;  // Unset: the file names no source
};
// The override of a loaded configuration; none when it reads the stored source.
std::optional<Held> held_of(const config::AgentConfig& config);

// Why the configuration yields no measurements: none for a named source; for
// Unset one sentence that asks for the "source" key in the configuration file
// at `config_path`. When an override ("UPS_SOURCE=unset") holds over a stored
// source, the sentence names the override instead: storing a source changes
// nothing while it holds. When it holds and none is stored, it asks for both.
std::optional<std::string> unavailable_reason(SourceKind kind, const std::filesystem::path& config_path,
                                              const std::optional<Held>& held = std::nullopt);

// A new source for the kind, logging the choice first (target
// "pellmora_agent::source"). Never fails: no configured source, or one this
// build lacks, gives an UnavailableSource that says why. `snmp` is read only
// for the SNMP source.
std::shared_ptr<Source> from_kind(SourceKind kind, const std::filesystem::path& config_path,
                                  const config::SnmpConfig& snmp = {}, const std::optional<Held>& held = std::nullopt);

// The builders of the sources that live in other areas. Until an area is part
// of the build its builder logs "no telemetry source" and gives an
// UnavailableSource with the sentence "source = <kind> is not available in this
// build"; each area replaces its own builder when it joins.
std::shared_ptr<Source> build_usb_source();
// The SNMP source over the configured targets: 2-second requests, one retry.
std::shared_ptr<Source> build_snmp_source(const config::SnmpConfig& snmp);

// The source of a configuration that names none: no devices, no readings, no
// executor, and the reason as its unavailability.
class UnavailableSource final : public Source {
 public:
  explicit UnavailableSource(std::string reason);

  asio::awaitable<std::vector<model::DeviceDecl>> devices() override;
  asio::awaitable<std::optional<Snapshot>> snapshot(std::string device_uid) override;
  std::optional<std::string> unavailable() const override;

 private:
  const std::string reason_;
};

}  // namespace pellmora_agent::source
