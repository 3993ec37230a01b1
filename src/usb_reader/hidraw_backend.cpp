#include <pellmora_agent/usb_reader/hidraw_backend.hpp>

#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <optional>
#include <system_error>

#include "log_target.hpp"
#include <pellmora/log.hpp>
#include <pellmora/unique_fd.hpp>
#include <pellmora_agent/usb_reader/hid_descriptor.hpp>

namespace pellmora_agent::usb_reader::hid {
namespace {

namespace fs = std::filesystem;
constexpr std::uint32_t BUS_USB = 0x03;
// A sysfs attribute is a page at most; anything longer is not what we expect.
constexpr std::size_t MAX_ATTRIBUTE_BYTES = 4096;
// hidrawN/device -> HID device -> USB interface -> USB device.
constexpr int MAX_USB_PARENT_HOPS = 3;

std::optional<std::string> read_attribute(const fs::path& file, std::size_t limit = MAX_ATTRIBUTE_BYTES) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data(limit + 1, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  if (in.bad()) return std::nullopt;
  data.resize(static_cast<std::size_t>(in.gcount()));
  if (data.size() > limit) return std::nullopt;
  return data;
}

// A text attribute without its line end.
std::string read_text(const fs::path& file) {
  auto text = read_attribute(file);
  if (!text) return {};
  while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
  return *text;
}

struct Uevent {
  std::uint32_t bus = 0;
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::string name;
  std::string uniq;
};

std::optional<std::uint32_t> hex_field(std::string_view s) {
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// HID_ID=0003:0000051D:00000002 (bus:vendor:product), HID_NAME=..., HID_UNIQ=...
Uevent parse_uevent(std::string_view text) {
  Uevent out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = std::min(text.find('\n', pos), text.size());
    const std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.starts_with("HID_NAME=")) {
      out.name = std::string(line.substr(9));
    } else if (line.starts_with("HID_UNIQ=")) {
      out.uniq = std::string(line.substr(9));
    } else if (line.starts_with("HID_ID=")) {
      const std::string_view id = line.substr(7);
      const auto c1 = id.find(':');
      const auto c2 = id.find(':', c1 == std::string_view::npos ? id.size() : c1 + 1);
      if (c1 == std::string_view::npos || c2 == std::string_view::npos) continue;
      auto bus = hex_field(id.substr(0, c1));
      auto vid = hex_field(id.substr(c1 + 1, c2 - c1 - 1));
      auto pid = hex_field(id.substr(c2 + 1));
      if (!bus || !vid || !pid || *vid > 0xFFFF || *pid > 0xFFFF) continue;
      out.bus = *bus;
      out.vendor_id = static_cast<std::uint16_t>(*vid);
      out.product_id = static_cast<std::uint16_t>(*pid);
    }
  }
  return out;
}

// The USB device above a HID device: the first ancestor with an idVendor
// attribute, never leaving the sysfs tree.
std::optional<fs::path> usb_parent(const fs::path& hid_device, const fs::path& sysfs_root) {
  fs::path dir = hid_device;
  for (int hop = 0; hop < MAX_USB_PARENT_HOPS; ++hop) {
    dir = dir.parent_path();
    const auto rel = dir.lexically_relative(sysfs_root);
    if (dir.empty() || rel.empty() || *rel.begin() == "..") return std::nullopt;
    std::error_code ec;
    if (fs::exists(dir / "idVendor", ec)) return dir;
  }
  return std::nullopt;
}

// A USB device's folder is named by its place on the bus: the bus number, a
// dash, then the port numbers from the root hub down, joined by dots ("1-1.4").
bool is_port_path(std::string_view name) {
  const auto dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos) return false;
  const auto digits = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(name.substr(0, dash))) return false;
  std::string_view chain = name.substr(dash + 1);
  for (;;) {
    const auto dot = chain.find('.');
    if (!digits(chain.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    chain.remove_prefix(dot + 1);
  }
}

// hidraw2 sorts before hidraw10.
std::optional<unsigned> hidraw_number(std::string_view name) {
  if (!name.starts_with("hidraw")) return std::nullopt;
  name.remove_prefix(6);
  unsigned n = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
  if (name.empty() || ec != std::errc{} || end != name.data() + name.size()) return std::nullopt;
  return n;
}

std::optional<HidDeviceInfo> describe_device(const fs::path& class_entry, const fs::path& sysfs_root,
                                             const fs::path& dev_root) {
  std::error_code ec;
  const fs::path hid_device = fs::canonical(class_entry / "device", ec);
  if (ec) return std::nullopt;
  auto uevent_text = read_attribute(hid_device / "uevent");
  if (!uevent_text) return std::nullopt;
  const Uevent uevent = parse_uevent(*uevent_text);

  HidDeviceInfo info;
  info.path = (dev_root / class_entry.filename()).string();
  info.vendor_id = uevent.vendor_id;
  info.product_id = uevent.product_id;
  info.product = uevent.name;
  info.serial = uevent.uniq;
  // The USB strings are the device's own; HID_NAME joins manufacturer and
  // product into one text, so it only stands in when there is no USB parent.
  const fs::path canonical_root = fs::weakly_canonical(sysfs_root, ec);
  if (uevent.bus == BUS_USB) {
    if (auto usb = usb_parent(hid_device, ec ? sysfs_root : canonical_root)) {
      if (const std::string name = usb->filename().string(); is_port_path(name)) info.port = name;
      info.manufacturer = read_text(*usb / "manufacturer");
      if (auto product = read_text(*usb / "product"); !product.empty()) info.product = product;
      if (auto serial = read_text(*usb / "serial"); !serial.empty()) info.serial = serial;
    }
  }
  if (auto descriptor = read_attribute(hid_device / "report_descriptor", MAX_DESCRIPTOR_SIZE))
    info.report_descriptor.assign(descriptor->begin(), descriptor->end());
  return info;
}
template <class Arg>
int ioctl_retry(int fd, unsigned long request, Arg arg) {
  int rc;
  do {
    rc = ::ioctl(fd, request, arg);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

std::unexpected<HidError> request_failed(std::string_view what, const std::string& path, int os_errno) {
  return std::unexpected(
      HidError{hid_error_kind_of_errno(os_errno),
               pellmora::Error(fmt::format("{} {}: {}", what, path, std::strerror(os_errno)), os_errno)});
}

class HidrawDevice final : public HidDevice {
 public:
  HidrawDevice(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  HidResult<std::vector<std::uint8_t>> report_descriptor() override {
    int size = 0;
    if (ioctl_retry(fd_.get(), HIDIOCGRDESCSIZE, &size) < 0) return request_failed("HIDIOCGRDESCSIZE", path_, errno);
    if (size <= 0 || static_cast<std::size_t>(size) > MAX_DESCRIPTOR_SIZE)
      return hid_fail(HidErrorKind::BadAnswer, fmt::format("{}: report descriptor size {} out of range", path_, size));
    hidraw_report_descriptor desc{};
    desc.size = static_cast<__u32>(size);
    if (ioctl_retry(fd_.get(), HIDIOCGRDESC, &desc) < 0) return request_failed("HIDIOCGRDESC", path_, errno);
    return std::vector<std::uint8_t>(desc.value, desc.value + desc.size);
  }

  HidResult<std::size_t> get_feature(std::span<std::uint8_t> report) override {
    if (report.empty() || report.size() > MAX_REPORT_BYTES)
      return hid_fail(HidErrorKind::BadAnswer, fmt::format("{}: feature buffer of {} bytes", path_, report.size()));
    const int n = ioctl_retry(fd_.get(), HIDIOCGFEATURE(report.size()), report.data());
    if (n < 0) return request_failed("HIDIOCGFEATURE", path_, errno);
    return std::min(static_cast<std::size_t>(n), report.size());
  }

  HidResult<void> set_feature(std::span<const std::uint8_t> report) override {
    if (report.empty() || report.size() > MAX_REPORT_BYTES)
      return hid_fail(HidErrorKind::BadAnswer, fmt::format("{}: feature report of {} bytes", path_, report.size()));
    std::vector<std::uint8_t> copy(report.begin(), report.end());  // the ioctl takes a writable buffer
    const int n = ioctl_retry(fd_.get(), HIDIOCSFEATURE(copy.size()), copy.data());
    if (n < 0) return request_failed("HIDIOCSFEATURE", path_, errno);
    if (static_cast<std::size_t>(n) != copy.size())
      return hid_fail(HidErrorKind::BadAnswer,
                      fmt::format("{}: feature write took {} of {} bytes", path_, n, copy.size()));
    return {};
  }

 private:
  pellmora::UniqueFd fd_;
  std::string path_;
};

}  // namespace

HidrawBackend::HidrawBackend(fs::path sysfs_root, fs::path dev_root)
    : sysfs_root_(std::move(sysfs_root)), dev_root_(std::move(dev_root)) {}

std::vector<HidDeviceInfo> HidrawBackend::enumerate() {
  std::vector<std::pair<unsigned, fs::path>> entries;
  std::error_code ec;
  for (fs::directory_iterator it(sysfs_root_ / "class" / "hidraw", ec), end; !ec && it != end; it.increment(ec)) {
    if (auto n = hidraw_number(it->path().filename().string())) entries.emplace_back(*n, it->path());
  }
  std::sort(entries.begin(), entries.end());
  std::vector<HidDeviceInfo> out;
  for (const auto& [n, entry] : entries) {
    if (auto info = describe_device(entry, sysfs_root_, dev_root_)) {
      out.push_back(std::move(*info));
    } else {
      pellmora::log::debug(LOG_TARGET, "hidraw entry skipped", {{"entry", entry.string()}});
    }
  }
  return out;
}

HidResult<std::unique_ptr<HidDevice>> HidrawBackend::open(std::string_view path) {
  const std::string p(path);
  const int fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    const bool gone = err == ENOENT || err == ENODEV || err == ENXIO;
    return hid_fail(gone ? HidErrorKind::DeviceGone : HidErrorKind::OpenFailed,
                    fmt::format("open {}: {}", p, std::strerror(err)), err);
  }
  return std::make_unique<HidrawDevice>(fd, p);
}

}  // namespace pellmora_agent::usb_reader::hid
