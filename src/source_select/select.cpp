#include "select.hpp"

#include <pellmora/log.hpp>
#include <pellmora_agent/source/mock.hpp>
#include <pellmora_agent/source/usb.hpp>
#include <snmp_source/snmp_source.hpp>
#include "log_target.hpp"

namespace pellmora_agent::source {

namespace {

std::shared_ptr<Source> unavailable_source(SourceKind kind, std::string reason) {
  pellmora::log::error(LOG_TARGET, "no telemetry source", {{"source", source_kind_name(kind)}, {"reason", reason}});
  return std::make_shared<UnavailableSource>(std::move(reason));
}

}  // namespace

std::optional<std::string> unavailable_reason(SourceKind kind, const std::filesystem::path& config_path,
                                              const std::optional<std::string>& held_by) {
  if (kind != SourceKind::Unset) return std::nullopt;
  if (held_by) {
    // Whatever is stored, the override wins for this run: advising to store
    // a source would change nothing.
    return "The agent was started with " + *held_by + ", which holds over the source stored in " +
           config_path.string() + ": it produces no measurements until the service is started without it.";
  }
  // The command, not the file: an edit by hand is lost to the agent's next save.
  return "The configuration does not say which UPS to read: the agent produces no measurements. Choose one with "
         "\"pellmora-agent config set --set-source usb\" (or snmp); it is stored as \"source\" in " +
         config_path.string() + ".";
}

std::shared_ptr<Source> from_kind(SourceKind kind, const std::filesystem::path& config_path,
                                  const config::SnmpConfig& snmp, const std::optional<std::string>& held_by) {
  switch (kind) {
    case SourceKind::Mock: pellmora::log::info(LOG_TARGET, "source = mock"); return std::make_shared<MockSource>();
    case SourceKind::Usb: return build_usb_source();
    case SourceKind::Snmp: return build_snmp_source(snmp);
    case SourceKind::Unset: break;
  }
  return unavailable_source(SourceKind::Unset, *unavailable_reason(SourceKind::Unset, config_path, held_by));
}

std::shared_ptr<Source> build_usb_source() {
  pellmora::log::info(LOG_TARGET, "source = usb (Linux hidraw)");
  return std::make_shared<usb::UsbSource>();
}

std::shared_ptr<Source> build_snmp_source(const config::SnmpConfig& snmp) {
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

std::optional<std::string> UnavailableSource::unavailable() const { return reason_; }

}  // namespace pellmora_agent::source
