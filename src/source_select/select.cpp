/*
 * Turns a configured source kind into a live Source and logs the choice, or falls back to an
 * UnavailableSource that carries a sentence explaining why nothing will be measured. held_of pulls
 * an override and the stored kind out of a loaded configuration, and unavailable_reason builds the
 * sentence from the kind, the configuration path and that override. from_kind dispatches to the
 * mock, USB or SNMP builder and ties the two helpers together for Unset. UnavailableSource answers
 * devices() with an empty list and snapshot() with nothing, and reports its reason.
 */
#include "select.hpp"

#include <pellmora/log.hpp>
#include <pellmora_agent/source/mock.hpp>
#include <pellmora_agent/source/usb.hpp>
#include <snmp_source/snmp_source.hpp>
#include "log_target.hpp"

namespace pellmora_agent::source {

namespace {

// Logs the reason at error level before moving it into the source, so the log record's "reason"
// field and the source's unavailable() carry the same text.
std::shared_ptr<Source> unavailable_source(SourceKind kind, std::string reason) {
  pellmora::log::error(LOG_TARGET, "no telemetry source", {{"source", source_kind_name(kind)}, {"reason", reason}});
  return std::make_shared<UnavailableSource>(std::move(reason));
}

}  // namespace

std::optional<Held> held_of(const config::AgentConfig& config) {
  // An empty result means this run reads the stored source. Otherwise the override text (for
  // example "UPS_SOURCE=unset") is paired with what the file stores, so the reason can tell the
  // two apart.
  auto by = config::source_override_text(config);
  if (!by) return std::nullopt;
  return Held{std::move(*by), config.stored_source};
}

std::optional<std::string> unavailable_reason(SourceKind kind, const std::filesystem::path& config_path,
                                              const std::optional<Held>& held) {
  // Any named kind reads something, whether it came from an override or from the file, so only
  // Unset gets a sentence.
  if (kind != SourceKind::Unset) return std::nullopt;
  if (held && held->stored != SourceKind::Unset) {
    // The override wins over what is stored for this run: advising to store
    // a source would change nothing.
    return "The agent was started with " + held->by + ", which holds over the source stored in " +
           config_path.string() + ": it produces no measurements until the service is started without it.";
  }
  if (held) {
    // Started without the override it would still read nothing: a source
    // must be stored as well.
    return "No source is stored in " + config_path.string() + ", and the agent was started with " + held->by +
           ": it produces no measurements. Choose one with \"pellmora-agent config set --set-source usb\" (or "
           "snmp), then start the service without " +
           held->by + ".";
  }
  // The command, not the file: an edit by hand is lost to the agent's next save.
  return "The configuration does not say which UPS to read: the agent produces no measurements. Choose one with "
         "\"pellmora-agent config set --set-source usb\" (or snmp); it is stored as \"source\" in " +
         config_path.string() + ".";
}

std::shared_ptr<Source> from_kind(SourceKind kind, const std::filesystem::path& config_path,
                                  const config::SnmpConfig& snmp, const std::optional<Held>& held) {
  switch (kind) {
    case SourceKind::Mock: pellmora::log::info(LOG_TARGET, "source = mock"); return std::make_shared<MockSource>();
    case SourceKind::Usb: return build_usb_source();
    case SourceKind::Snmp: return build_snmp_source(snmp);
    case SourceKind::Unset: break;
  }
  // Reached when the switch breaks, which for the listed kinds means Unset. Dereferencing the
  // optional relies on unavailable_reason always giving a sentence for Unset.
  return unavailable_source(SourceKind::Unset, *unavailable_reason(SourceKind::Unset, config_path, held));
}

std::shared_ptr<Source> build_usb_source() {
  pellmora::log::info(LOG_TARGET, "source = usb (Linux hidraw)");
  return std::make_shared<usb::UsbSource>();
}

std::shared_ptr<Source> build_snmp_source(const config::SnmpConfig& snmp) {
  // The target count is logged as a field, so an empty target list still shows up as "0".
  pellmora::log::info(LOG_TARGET, "source = snmp (RFC-1628)", {{"targets", snmp.targets.size()}});
  return snmp_source::SnmpSource::with_params(snmp, std::chrono::seconds(2), 1);
}

UnavailableSource::UnavailableSource(std::string reason) : reason_(std::move(reason)) {}

asio::awaitable<std::vector<model::DeviceDecl>> UnavailableSource::devices() {
  co_return std::vector<model::DeviceDecl>{};
}

asio::awaitable<std::optional<Snapshot>> UnavailableSource::snapshot(std::string /*device_uid*/) {
  co_return std::nullopt;
}

// Always holds a value, so any caller checking unavailable() sees this source as unavailable.
std::optional<std::string> UnavailableSource::unavailable() const { return reason_; }

}  // namespace pellmora_agent::source
