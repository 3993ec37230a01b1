#include <pellmora_agent/source/source.hpp>

#include <cmath>
#include <string_view>

#include <pellmora/json_tree.hpp>

namespace pellmora_agent::source {

using pellmora::json::Tree;

namespace {

// A reading that is not a finite number has no JSON number form; null keeps the
// key so the cloud sees the device reported something unusable.
Tree float_or_null(double v) { return std::isfinite(v) ? Tree(v) : Tree(nullptr); }

}  // namespace

Snapshot::Snapshot() = default;
Snapshot::Snapshot(const Snapshot&) = default;
Snapshot::Snapshot(Snapshot&&) noexcept = default;
Snapshot& Snapshot::operator=(const Snapshot&) = default;
Snapshot& Snapshot::operator=(Snapshot&&) noexcept = default;
Snapshot::~Snapshot() = default;
bool Snapshot::operator==(const Snapshot&) const = default;

Tree Snapshot::to_metrics() const {
  Tree m = Tree::object();
  m["status_flags"] = status_flags;
  if (status_raw) m["status_raw"] = *status_raw;

  const std::pair<std::string_view, const std::optional<double>*> leading[] = {{"load_pct", &load_pct},
                                                                               {"battery_charge", &battery_charge}};
  for (const auto& [key, reading] : leading) {
    if (*reading) m[std::string(key)] = float_or_null(**reading);
  }
  // Runtime is whole seconds: it must read back as an integer, never as 720.0.
  if (battery_runtime_s) m["battery_runtime_s"] = *battery_runtime_s;
  const std::pair<std::string_view, const std::optional<double>*> trailing[] = {
      {"battery_voltage", &battery_voltage},   {"input_voltage", &input_voltage},
      {"output_voltage", &output_voltage},     {"input_frequency", &input_frequency},
      {"output_frequency", &output_frequency}, {"temperature", &temperature}};
  for (const auto& [key, reading] : trailing) {
    if (*reading) m[std::string(key)] = float_or_null(**reading);
  }

  // Extras come last so a device variable named like a typed key replaces it.
  for (const auto& [key, value] : extra) m[key] = value;
  return m;
}

asio::awaitable<pellmora::Status> NoDeviceCommands::accepts_device(std::string device_uid) {
  if (!source_) co_return pellmora::Status{};
  auto listing = source_->devices();
  const auto declared = co_await std::move(listing);
  for (const auto& d : declared) {
    if (d.device_uid == device_uid) co_return pellmora::Status{};
  }
  co_return pellmora::fail(std::string(command::UNKNOWN_DEVICE));
}

asio::awaitable<std::vector<std::string>> NoDeviceCommands::supported_instcmds() {
  co_return std::vector<std::string>{};
}

asio::awaitable<pellmora::Status> NoDeviceCommands::execute(std::string name) {
  co_return pellmora::fail("this source does not execute '" + name + "'");
}

asio::awaitable<pellmora::Result<std::optional<std::string>>> NoDeviceCommands::set_var(std::string name,
                                                                                        std::string /*value*/) {
  co_return pellmora::fail("this source cannot write '" + name + "'");
}

}  // namespace pellmora_agent::source
