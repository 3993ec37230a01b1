/*
 * Names the HID error kinds, maps OS error numbers onto them, and builds the HID backend. With no
 * replay list, the backend is the hidraw one. Otherwise it is a RecordedBackend loaded from the
 * files the colon-separated list names. make_hid_backend_from_env reads that list from the
 * environment variable that HID_REPLAY_VARIABLE names.
 */
#include <pellmora_agent/usb_reader/hid_backend.hpp>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <pellmora_agent/usb_reader/hidraw_backend.hpp>
#include <pellmora_agent/usb_reader/recorded_backend.hpp>

namespace pellmora_agent::usb_reader::hid {

std::string_view hid_error_kind_name(HidErrorKind kind) {
  switch (kind) {
    case HidErrorKind::DeviceGone: return "device gone";
    case HidErrorKind::BadAnswer: return "device answered badly";
    case HidErrorKind::OpenFailed: return "device cannot be opened";
  }
  // Reached only for a value outside the enumerators.
  return "unknown";
}

std::string HidError::render() const { return std::string(hid_error_kind_name(kind)) + ": " + error.render(); }

HidErrorKind hid_error_kind_of_errno(int os_errno) {
  switch (os_errno) {
    // These errors mean the device or its handle is no longer there; every other errno counts as a
    // bad answer.
    case ENODEV:
    case ESHUTDOWN:
    case EBADF: return HidErrorKind::DeviceGone;
    default: return HidErrorKind::BadAnswer;
  }
}

std::unexpected<HidError> hid_fail(HidErrorKind kind, std::string cause, int os_errno) {
  return std::unexpected(HidError{kind, pellmora::Error(std::move(cause), os_errno)});
}

pellmora::Result<std::shared_ptr<HidBackend>> make_hid_backend(std::string_view replay) {
  if (replay.empty()) return std::make_shared<HidrawBackend>();
  std::vector<std::filesystem::path> files;
  std::size_t start = 0;
  // Splits on ':' and skips empty names, so "a::b:" gives a and b. The loop runs once more with
  // start equal to the size, where colon is clamped to the size and nothing is added.
  while (start <= replay.size()) {
    const std::size_t colon = std::min(replay.find(':', start), replay.size());
    if (colon > start) files.emplace_back(replay.substr(start, colon - start));
    start = colon + 1;
  }
  // A list made only of colons names no file and is refused.
  if (files.empty()) return pellmora::fail(std::string(HID_REPLAY_VARIABLE) + " names no file");
  auto backend = RecordedBackend::from_files(files);
  if (!backend) return std::unexpected(std::move(backend.error()).context("loading the recorded HID devices"));
  return std::shared_ptr<HidBackend>(std::move(*backend));
}

pellmora::Result<std::shared_ptr<HidBackend>> make_hid_backend_from_env() {
  const char* replay = std::getenv(std::string(HID_REPLAY_VARIABLE).c_str());
  return make_hid_backend(replay ? std::string_view(replay) : std::string_view{});
}

}  // namespace pellmora_agent::usb_reader::hid
