// The seam between the code that reads UPSes and the rest of the agent: the
// device source, one reading of one UPS (Snapshot) with its metrics object,
// and the executor that refuses every command when a source has none.
//
// A source is shared (std::shared_ptr) by the local sampling loop, the cloud
// loop and the enrollment code, which call it concurrently; every source must
// accept that.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include <pellmora/async/watch.hpp>
#include <pellmora/json_tree_fwd.hpp>
#include <command/command_executor.hpp>
#include <pellmora_agent/model/device_decl.hpp>
#include "status_flags.hpp"

namespace pellmora_agent::source {

// One reading of one UPS. Only what the device delivered is set; the status
// word is always there (0 when nothing is known).
struct Snapshot {
  // Out of line: copying or destroying the extras needs the whole of
  // nlohmann/json.hpp, which only source.cpp includes.
  Snapshot();
  Snapshot(const Snapshot&);
  Snapshot(Snapshot&&) noexcept;
  Snapshot& operator=(const Snapshot&);
  Snapshot& operator=(Snapshot&&) noexcept;
  ~Snapshot();

  std::uint32_t status_flags = 0;
  std::optional<std::string> status_raw;  // the status as the device put it, for display and diagnosis
  std::optional<double> load_pct;
  std::optional<double> battery_charge;
  std::optional<std::uint32_t> battery_runtime_s;
  std::optional<double> battery_voltage;
  std::optional<double> input_voltage;
  std::optional<double> output_voltage;
  std::optional<double> input_frequency;
  std::optional<double> output_frequency;
  std::optional<double> temperature;  // in the unit its source delivers
  // Device variables beyond the typed readings, by variable name ("output.realpower").
  std::map<std::string, pellmora::json::Tree> extra;

  // The flat metrics object a snapshot ingest item carries. Keys: status_flags
  // (integer), status_raw, the present readings (battery_runtime_s as an
  // integer, the others as floats, a non-finite reading as null), then every
  // extra entry, which wins over a typed key of the same name. The object's
  // keys are sorted.
  pellmora::json::Tree to_metrics() const;

  bool operator==(const Snapshot&) const;
};

class Source {
 public:
  virtual ~Source() = default;

  // The UPSes this source can read now (possibly none). Never fails: a source
  // logs its own trouble and yields what it can.
  virtual asio::awaitable<std::vector<model::DeviceDecl>> devices() = 0;

  // The declarations as they stand, for a caller that reads each UPS the
  // moment it is named rather than when a whole listing has answered: it
  // changes whenever the source names a UPS anew, also by an identification
  // that no listing waited for, and holds only uids the source has given
  // for good (never a stand-in that is about to give way to a name).
  // None for a source whose listing names every UPS as soon as it answers.
  using Names = pellmora::async::watch::Receiver<std::vector<model::DeviceDecl>>;
  virtual std::optional<Names> names() { return std::nullopt; }

  // A reading of the UPS with this uid; none when the source has no such UPS
  // or cannot read it now.
  virtual asio::awaitable<std::optional<Snapshot>> snapshot(std::string device_uid) = 0;

  // A new executor for UPS commands, owned by the caller; none when this source
  // carries out no commands (the caller then uses NoDeviceCommands).
  virtual std::shared_ptr<command::CommandExecutor> command_executor() { return nullptr; }

  // Why this source produces nothing; none for a working source.
  virtual std::optional<std::string> unavailable() const { return std::nullopt; }
};

// The executor for sources that offer none: refuses every command, touches nothing.
class NoDeviceCommands final : public command::CommandExecutor {
 public:
  // With the source it stands in for, a command for a uid that source does
  // not declare is turned away as "unknown device" before anything else.
  explicit NoDeviceCommands(std::shared_ptr<Source> source = nullptr) : source_(std::move(source)) {}

  // Any uid without a source; with one, a uid it declares now.
  asio::awaitable<pellmora::Status> accepts_device(std::string device_uid) override;
  asio::awaitable<std::vector<std::string>> supported_instcmds() override;
  // Fails with "this source does not execute '<name>'".
  asio::awaitable<pellmora::Status> execute(std::string name) override;
  // Fails with "this source cannot write '<name>'"; the value is not used.
  asio::awaitable<pellmora::Result<std::optional<std::string>>> set_var(std::string name, std::string value) override;

 private:
  std::shared_ptr<Source> source_;
};

}  // namespace pellmora_agent::source
