// The HID devices of this machine behind one small interface, so the reader
// runs the same on hidraw and on a recording of a real UPS.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <pellmora/error.hpp>

namespace pellmora_agent::usb_reader::hid {

struct HidDeviceInfo {
  std::string path;  // what open() takes: /dev/hidrawN, or the recording's file
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::string manufacturer;  // empty when the device gives none
  std::string product;
  std::string serial;
  // The USB port path from sysfs: bus, then the port chain through any hubs
  // ("1-1.4"). It stays the same across boots and re-plugs into the same
  // port, unlike the hidraw number. Empty off USB or when unknown.
  std::string port;
  // The report descriptor as the system keeps it (readable without opening the
  // device); empty when it could not be read. Lets a scan pick the Power
  // Devices before opening anything.
  std::vector<std::uint8_t> report_descriptor;
};

// Why a device call failed. A gone device (unplugged, or its handle no longer
// valid) is told apart from one that is there but answered badly, because the
// reader treats the first as "not found" and the second as "stale".
enum class HidErrorKind : std::uint8_t {
  DeviceGone,  // ENODEV, ESHUTDOWN, EBADF (and ENOENT/ENXIO on open)
  BadAnswer,   // any other failure of a request to a present device
  OpenFailed,  // the device node exists but cannot be opened (permissions, ...)
};

std::string_view hid_error_kind_name(HidErrorKind kind);

struct HidError {
  HidErrorKind kind = HidErrorKind::BadAnswer;
  pellmora::Error error;
  std::string render() const;
};

template <class T>
using HidResult = std::expected<T, HidError>;

// Maps an errno of a device request to the kind of failure.
HidErrorKind hid_error_kind_of_errno(int os_errno);
std::unexpected<HidError> hid_fail(HidErrorKind kind, std::string cause, int os_errno = 0);

// One opened device. Owned by one thread at a time.
class HidDevice {
 public:
  virtual ~HidDevice() = default;
  virtual HidResult<std::vector<std::uint8_t>> report_descriptor() = 0;
  // `report[0]` holds the report id on entry; on success the buffer holds the
  // report (id first) and the result is the number of bytes the device gave,
  // which may be fewer than the buffer holds.
  virtual HidResult<std::size_t> get_feature(std::span<std::uint8_t> report) = 0;
  // Sends a whole feature report, id first.
  virtual HidResult<void> set_feature(std::span<const std::uint8_t> report) = 0;
};

class HidBackend {
 public:
  virtual ~HidBackend() = default;
  // Every HID device present, in a stable order; never fails (devices that
  // cannot be examined are left out).
  virtual std::vector<HidDeviceInfo> enumerate() = 0;
  virtual HidResult<std::unique_ptr<HidDevice>> open(std::string_view path) = 0;
};

// The environment variable that replaces the machine's devices by
// recordings: files separated by ':'.
inline constexpr std::string_view HID_REPLAY_VARIABLE = "PELLMORA_HID_REPLAY";

// The recorded devices named by `replay` when it is not empty, else hidraw.
pellmora::Result<std::shared_ptr<HidBackend>> make_hid_backend(std::string_view replay);
// make_hid_backend of PELLMORA_HID_REPLAY (hidraw when it is unset or empty).
pellmora::Result<std::shared_ptr<HidBackend>> make_hid_backend_from_env();

}  // namespace pellmora_agent::usb_reader::hid
