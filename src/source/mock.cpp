#include <pellmora_agent/source/mock.hpp>

#include "log_target.hpp"
#include <pellmora/json_tree.hpp>
#include <pellmora/log.hpp>
#include <pellmora/log_fold.hpp>

namespace pellmora_agent::source {

namespace {

model::DeviceDecl declaration(std::string_view uid, std::string model_name) {
  return model::DeviceDecl{
      .device_uid = std::string(uid),
      // The codes a USB UPS identified by its serial number declares.
      .source = model::SOURCE_USB,
      .identity_method = model::IDENTITY_SERIAL,
      .vendor = "MockCorp",
      .model = std::move(model_name),
      .capabilities = std::vector<std::string>{"beeper_enable"},
  };
}

std::map<std::string, model::MetricCap> online_metric_caps() {
  return {
      {"battery.charge.low", model::MetricCap{.rw = true, .type = "number", .min = 0.0, .max = 100.0}},
      {"battery.protection",
       model::MetricCap{.rw = true, .type = "string", .enum_ = std::vector<std::string>{"yes", "no"}}},
      {"output.realpower", model::MetricCap{.rw = false, .type = "number"}},
  };
}

Snapshot online_reading() {
  Snapshot s;
  s.status_flags = status_flags::ON_MAINS;
  s.load_pct = 38.0;
  s.battery_charge = 100.0;
  s.input_voltage = 230.0;
  s.extra["output.realpower"] = 42.0;
  s.extra["battery.charge.low"] = 20.0;
  s.extra["battery.protection"] = "yes";
  return s;
}

Snapshot on_battery_reading() {
  Snapshot s;
  // On battery and nothing else: the simulation never runs down, so it never
  // turns low or discharging however long it is read.
  s.status_flags = status_flags::ON_BATTERY;
  s.load_pct = 61.0;
  s.battery_charge = 44.0;
  s.battery_runtime_s = 720;
  s.input_voltage = 0.0;
  return s;
}

}  // namespace

void MockCommandLog::record(MockCommand command) {
  pellmora::MutexLock lock(mu_);
  commands_.push_back(std::move(command));
}

std::vector<MockCommand> MockCommandLog::commands() const {
  pellmora::MutexLock lock(mu_);
  return commands_;
}

std::vector<model::DeviceDecl> mock_devices() {
  auto online = declaration(MOCK_ONLINE_UID, "Mock Online UPS");
  online.metric_caps = online_metric_caps();
  return {std::move(online), declaration(MOCK_ON_BATTERY_UID, "Mock OnBattery UPS")};
}

std::optional<Snapshot> mock_snapshot(std::string_view device_uid) {
  if (device_uid == MOCK_ONLINE_UID) return online_reading();
  if (device_uid == MOCK_ON_BATTERY_UID) return on_battery_reading();
  return std::nullopt;
}

MockExecutor::MockExecutor(std::shared_ptr<MockCommandLog> log) : log_(std::move(log)) {}

asio::awaitable<pellmora::Status> MockExecutor::accepts_device(std::string device_uid) {
  if (device_uid == MOCK_ONLINE_UID || device_uid == MOCK_ON_BATTERY_UID) co_return pellmora::Status{};
  co_return pellmora::fail(std::string(command::UNKNOWN_DEVICE));
}

asio::awaitable<std::vector<std::string>> MockExecutor::supported_instcmds() {
  co_return std::vector<std::string>{"beeper.enable"};
}

asio::awaitable<pellmora::Status> MockExecutor::execute(std::string name) {
  // Logged so that a run of the real agent shows the command reached the simulated UPS.
  pellmora::log::info(MOCK_LOG_TARGET, "mock command executed", {{"name", pellmora::log::outside(name)}});
  log_->record(MockCommand{.name = std::move(name), .value = std::nullopt});
  co_return pellmora::Status{};
}

asio::awaitable<pellmora::Result<std::optional<std::string>>> MockExecutor::set_var(std::string name,
                                                                                    std::string value) {
  // Both come from whoever sent the command: bounded in the log.
  pellmora::log::info(MOCK_LOG_TARGET, "mock variable written",
                      {{"name", pellmora::log::outside(name)}, {"value", pellmora::log::outside(value)}});
  log_->record(MockCommand{.name = std::move(name), .value = value});
  co_return std::optional<std::string>{std::move(value)};
}

MockSource::MockSource() : log_(std::make_shared<MockCommandLog>()) {}

asio::awaitable<std::vector<model::DeviceDecl>> MockSource::devices() { co_return mock_devices(); }

asio::awaitable<std::optional<Snapshot>> MockSource::snapshot(std::string device_uid) {
  co_return mock_snapshot(device_uid);
}

std::shared_ptr<command::CommandExecutor> MockSource::command_executor() {
  return std::make_shared<MockExecutor>(log_);
}

}  // namespace pellmora_agent::source
