// HidBackend over Linux hidraw: sysfs for enumeration, /dev/hidrawN ioctls
// for the descriptor and feature reports.
#pragma once

#include <filesystem>
#include <memory>

#include "hid_backend.hpp"

namespace pellmora_agent::usb_reader::hid {

class HidrawBackend final : public HidBackend {
 public:
  // The roots are parameters so enumeration can be tested on a fake tree.
  explicit HidrawBackend(std::filesystem::path sysfs_root = "/sys", std::filesystem::path dev_root = "/dev");
  std::vector<HidDeviceInfo> enumerate() override;
  HidResult<std::unique_ptr<HidDevice>> open(std::string_view path) override;

 private:
  std::filesystem::path sysfs_root_;
  std::filesystem::path dev_root_;
};

}  // namespace pellmora_agent::usb_reader::hid
