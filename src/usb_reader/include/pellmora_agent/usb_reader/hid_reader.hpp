// The HID Power Device reader: finds the UPSes among the HID devices, opens
// one, learns its feature-report layout once, and then on demand reads every
// feature report into a typed reading with status bits (poll), into named
// variables (list_vars), or writes one instant command (instcmd).
//
// Only feature reports are used: input reports are never read and no device
// event is awaited. The reader has no thread or lock of its own; its one owner
// (the usb-reader thread) calls it one request at a time. All calls block for
// the device I/O. What the usages mean is usage_map.hpp's.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "hid_backend.hpp"
#include "hid_descriptor.hpp"
#include "usage_map.hpp"

namespace pellmora_agent::usb_reader {

template <class T>
using ReaderResult = std::expected<T, ReaderError>;

// One Power Device as enumeration found it. Strings the device does not give
// are empty; ids it does not give are 0.
struct Candidate {
  std::string path{};
  std::string serial{};
  std::string manufacturer{};
  std::string product{};
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::string port{};

  bool operator==(const Candidate&) const = default;
};

// The HID devices whose report descriptor has a top-level collection on the
// Power Device page, in the backend's order. Never fails: a device that cannot
// be examined is left out. Strings are made valid UTF-8 (a bad byte becomes
// U+FFFD).
std::vector<Candidate> enumerate_power_devices(hid::HidBackend& backend);

// enumerate_power_devices as ReaderDevice records.
std::vector<ReaderDevice> scan(hid::HidBackend& backend);

// How open chooses among the candidates: "auto" (the first), "<vid>:<pid>"
// (hexadecimal, an optional '+', at most ffff each), or else a serial text
// matched exactly. Exposed for tests.
const Candidate* choose_target(const std::vector<Candidate>& candidates, std::string_view target);

class UsbReader {
 public:
  // Opens the candidate `target` chooses. NotFound when none matches; Io when
  // it cannot be opened or its descriptor cannot be read or parsed.
  static ReaderResult<UsbReader> open(hid::HidBackend& backend, std::string_view target);
  // Opens the Power Device at exactly this path (the one a source declared),
  // with the same failures as open.
  static ReaderResult<UsbReader> open_path(hid::HidBackend& backend, std::string_view path);

  UsbReader(UsbReader&&) noexcept;
  UsbReader& operator=(UsbReader&&) noexcept;
  ~UsbReader();

  // A fresh reading: measurements and status bits. NotFound when the device
  // declares no feature report or every read said the device is gone; Stale
  // when nothing could be read but the device is there.
  ReaderResult<ReaderMetrics> poll();
  // The named variables of the reports that could be read; never fails.
  std::vector<ReaderVar> list_vars();
  std::vector<std::string> list_instcmds() const;
  // "beeper.mute", "beeper.enable", "test.battery.start.quick" or
  // "test.battery.stop". Reads the report that holds the command's field,
  // changes that field only and writes the report back. BadArgument for
  // another name or a device without the usage; Io when the report cannot be
  // read, the value does not fit or the write fails.
  ReaderResult<void> instcmd(std::string_view name);

  // What open learnt, for tests and diagnosis.
  const std::vector<mapping::ValueCap>& value_caps() const;
  const std::vector<std::uint8_t>& feature_report_ids() const;
  const std::vector<mapping::StatusCollection>& status_collections() const;
  const std::set<std::uint32_t>& command_usages() const;
  // The longest feature report, report-id byte included.
  std::uint16_t feature_report_length() const;

 private:
  struct Impl;
  explicit UsbReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pellmora_agent::usb_reader
