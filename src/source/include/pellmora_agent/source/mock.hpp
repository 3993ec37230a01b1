// The simulated source: two fixed UPSes, one on mains and one on battery, whose
// readings never change, and an executor that accepts every command without a
// device. It lets the whole agent run on a machine without a UPS.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pellmora/thread_safety.hpp>
#include "source.hpp"

namespace pellmora_agent::source {

inline constexpr std::string_view MOCK_ONLINE_UID = "mock-online";
inline constexpr std::string_view MOCK_ON_BATTERY_UID = "mock-onbattery";

// One command that reached the simulated UPS: an instant command (no value) or
// a variable write (with the value written).
struct MockCommand {
  std::string name;
  std::optional<std::string> value;

  bool operator==(const MockCommand&) const = default;
};

// Every command the executors of one simulated source received, in arrival
// order. The simulated UPSes answer nothing differently because of it; it is
// there so tests can see that a command travelled all the way to the device.
class MockCommandLog {
 public:
  void record(MockCommand command);
  std::vector<MockCommand> commands() const;

 private:
  mutable pellmora::Mutex mu_;
  std::vector<MockCommand> commands_ PELLMORA_GUARDED_BY(mu_);
};

class MockExecutor final : public command::CommandExecutor {
 public:
  explicit MockExecutor(std::shared_ptr<MockCommandLog> log = std::make_shared<MockCommandLog>());

  // Exactly "mock-online" or "mock-onbattery"; any other uid fails with "unknown device".
  asio::awaitable<pellmora::Status> accepts_device(std::string device_uid) override;
  // The one name "beeper.enable".
  asio::awaitable<std::vector<std::string>> supported_instcmds() override;
  // Succeeds whatever the name, also for names not in supported_instcmds():
  // a caller that wants to refuse unsupported commands checks the list first.
  asio::awaitable<pellmora::Status> execute(std::string name) override;
  // Succeeds and reports `value` itself as read back.
  asio::awaitable<pellmora::Result<std::optional<std::string>>> set_var(std::string name, std::string value) override;

  const std::shared_ptr<MockCommandLog>& log() const { return log_; }

 private:
  std::shared_ptr<MockCommandLog> log_;
};

class MockSource final : public Source {
 public:
  MockSource();

  // "mock-online" then "mock-onbattery", built afresh on every call.
  asio::awaitable<std::vector<model::DeviceDecl>> devices() override;
  // The fixed reading for exactly "mock-online" or "mock-onbattery"; none otherwise.
  asio::awaitable<std::optional<Snapshot>> snapshot(std::string device_uid) override;
  // A new MockExecutor; all executors of this source share one command log.
  std::shared_ptr<command::CommandExecutor> command_executor() override;

  const std::shared_ptr<MockCommandLog>& command_log() const { return log_; }

 private:
  std::shared_ptr<MockCommandLog> log_;
};

// The fixed declarations and readings, without a coroutine frame around them.
std::vector<model::DeviceDecl> mock_devices();
std::optional<Snapshot> mock_snapshot(std::string_view device_uid);

}  // namespace pellmora_agent::source
