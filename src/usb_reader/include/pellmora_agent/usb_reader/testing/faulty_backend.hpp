// For tests: a HidBackend around another (as a rule a RecordedBackend) whose
// devices can be made to fail the way real ones do: gone, answering badly, a
// report that cannot be read, a write that fails. It also counts the open
// device handles so a test can wait for the last one to close.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <pellmora/testing/files.hpp>
#include <pellmora_agent/usb_reader/hid_backend.hpp>
#include <pellmora_agent/usb_reader/recorded_backend.hpp>

namespace pellmora_agent::usb_reader::testing {

struct DeviceFaults {
  std::mutex mu;
  std::condition_variable changed;
  std::optional<hid::HidErrorKind> every_read;  // every feature read fails so
  std::set<std::uint8_t> unreadable;            // these report ids answer badly
  bool open_fails = false;
  bool write_fails = false;
  int open_handles = 0;
  int opens = 0;
  int reads = 0;
  int writes = 0;

  // Waits (bounded, so a broken test fails instead of hanging) until no
  // handle is open.
  bool wait_all_closed(std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, limit, [&] { return open_handles == 0; });
  }
};

class FaultyDevice final : public hid::HidDevice {
 public:
  FaultyDevice(std::unique_ptr<hid::HidDevice> inner, std::shared_ptr<DeviceFaults> faults)
      : inner_(std::move(inner)), faults_(std::move(faults)) {
    std::lock_guard lock(faults_->mu);
    ++faults_->open_handles;
    ++faults_->opens;
  }
  ~FaultyDevice() override {
    {
      std::lock_guard lock(faults_->mu);
      --faults_->open_handles;
    }
    faults_->changed.notify_all();
  }

  hid::HidResult<std::vector<std::uint8_t>> report_descriptor() override { return inner_->report_descriptor(); }

  hid::HidResult<std::size_t> get_feature(std::span<std::uint8_t> report) override {
    {
      std::lock_guard lock(faults_->mu);
      ++faults_->reads;
      if (faults_->every_read) return hid::hid_fail(*faults_->every_read, "get feature: injected failure");
      if (!report.empty() && faults_->unreadable.contains(report[0]))
        return hid::hid_fail(hid::HidErrorKind::BadAnswer, "get feature: injected failure");
    }
    return inner_->get_feature(report);
  }

  hid::HidResult<void> set_feature(std::span<const std::uint8_t> report) override {
    {
      std::lock_guard lock(faults_->mu);
      ++faults_->writes;
      if (faults_->write_fails) return hid::hid_fail(hid::HidErrorKind::BadAnswer, "set feature: injected failure");
    }
    return inner_->set_feature(report);
  }

 private:
  std::unique_ptr<hid::HidDevice> inner_;
  std::shared_ptr<DeviceFaults> faults_;
};

class FaultyBackend final : public hid::HidBackend {
 public:
  explicit FaultyBackend(std::shared_ptr<hid::HidBackend> inner,
                         std::shared_ptr<DeviceFaults> faults = std::make_shared<DeviceFaults>())
      : inner_(std::move(inner)), faults_(std::move(faults)) {}

  std::vector<hid::HidDeviceInfo> enumerate() override { return inner_->enumerate(); }

  hid::HidResult<std::unique_ptr<hid::HidDevice>> open(std::string_view path) override {
    {
      std::lock_guard lock(faults_->mu);
      if (faults_->open_fails) return hid::hid_fail(hid::HidErrorKind::OpenFailed, "open: injected failure", 13);
    }
    auto device = inner_->open(path);
    if (!device) return std::unexpected(std::move(device.error()));
    return std::make_unique<FaultyDevice>(std::move(*device), faults_);
  }

  const std::shared_ptr<DeviceFaults>& faults() const { return faults_; }
  // The wrapped backend, to look at a device without being counted.
  hid::HidBackend& inner() const { return *inner_; }

 private:
  std::shared_ptr<hid::HidBackend> inner_;
  std::shared_ptr<DeviceFaults> faults_;
};

// The recordings of src/usb_reader/testdata named in `files`, behind fault
// injection. A recording that cannot be loaded throws, which fails the test.
inline std::shared_ptr<FaultyBackend> backend_of(std::initializer_list<std::string_view> files) {
  std::vector<std::filesystem::path> paths;
  for (auto f : files) paths.push_back(pellmora::testing::source_path("src/usb_reader/testdata") / f);
  auto recorded = hid::RecordedBackend::from_files(paths);
  if (!recorded) throw std::runtime_error(recorded.error().render());
  return std::make_shared<FaultyBackend>(std::move(*recorded));
}

}  // namespace pellmora_agent::usb_reader::testing
