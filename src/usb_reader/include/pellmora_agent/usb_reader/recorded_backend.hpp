// HidBackend over recordings of real UPSes, so the agent and its tests run
// without the hardware.
//
// A recording is a text file, one item a line; '#' at the start of a line or
// after white space starts a comment:
//   vid 051d
//   pid 0002
//   manufacturer American Power Conversion
//   product Back-UPS 500
//   serial AB0427
//   descriptor 05 84 09 04 a1 01 ...     (hex; several lines are concatenated)
//   feature 0c 0c 64 00 00 14 0a         (report id, then the report as read, id first)
// A feature read of an id without a line fails as a device that answered
// badly; a write replaces the stored report, so a later read sees it.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "hid_backend.hpp"

namespace pellmora_agent::usb_reader::hid {

struct Recording {
  HidDeviceInfo info;  // path = the file it came from
  std::map<std::uint8_t, std::vector<std::uint8_t>> features;
};

// Parses one recording; errors name the file and the line.
pellmora::Result<Recording> parse_recording(std::string_view text, std::string_view file_name);
pellmora::Result<Recording> load_recording(const std::filesystem::path& file);

class RecordedBackend final : public HidBackend {
 public:
  explicit RecordedBackend(std::vector<Recording> devices);
  // One device per file.
  static pellmora::Result<std::shared_ptr<RecordedBackend>> from_files(const std::vector<std::filesystem::path>& files);

  std::vector<HidDeviceInfo> enumerate() override;
  HidResult<std::unique_ptr<HidDevice>> open(std::string_view path) override;

  struct State;  // one device's reports, shared with its open handles

 private:
  std::vector<std::shared_ptr<State>> devices_;
};

}  // namespace pellmora_agent::usb_reader::hid
