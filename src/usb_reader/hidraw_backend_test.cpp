#include <pellmora_agent/usb_reader/hidraw_backend.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <fstream>

#include "hid_test_support.hpp"
#include <pellmora/testing/files.hpp>

namespace pellmora_agent::usb_reader::hid {
namespace {

namespace fs = std::filesystem;
using pellmora::testing::TempDir;
using ::testing::HasSubstr;

void write(const fs::path& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// Builds the sysfs shape of one hidraw node: the class link, the HID device
// with its uevent and report descriptor, and (optionally) the USB device two
// levels above it with its string attributes.
struct FakeHidraw {
  std::string node;        // hidrawN
  std::string device_dir;  // under devices/, the HID device
  std::string uevent;
  std::string descriptor;
  std::vector<std::pair<std::string, std::string>> usb_attributes;  // empty: no USB parent
};

void build(const fs::path& root, const FakeHidraw& f) {
  const fs::path hid = root / "devices" / f.device_dir;
  write(hid / "uevent", f.uevent);
  write(hid / "report_descriptor", f.descriptor);
  const fs::path node_dir = hid / "hidraw" / f.node;
  fs::create_directories(node_dir);
  fs::create_directory_symlink("../..", node_dir / "device");
  fs::create_directories(root / "class" / "hidraw");
  fs::create_directory_symlink(node_dir, root / "class" / "hidraw" / f.node);
  if (!f.usb_attributes.empty()) {
    const fs::path usb = hid.parent_path().parent_path();
    write(usb / "idVendor", "051d\n");
    for (const auto& [name, value] : f.usb_attributes) write(usb / name, value);
  }
}

TEST(HidrawBackend, EnumeratesAFakeSysfsTree) {
  TempDir tmp;
  const fs::path root = tmp.path() / "sys";
  const std::string descriptor("\x05\x84\x09\x04\xa1\x01\xc0", 7);
  build(root,
        {"hidraw10",
         "pci0000:00/usb1/1-1/1-1:1.0/0003:051D:0002.0001",
         "DRIVER=hid-generic\nHID_ID=0003:0000051D:00000002\nHID_NAME=American Power Conversion Back-UPS 500\n"
         "HID_PHYS=usb-0000:00:14.0-1/input0\nHID_UNIQ=AB0427\nMODALIAS=hid:b0003g0001v0000051Dp00000002\n",
         descriptor,
         {{"manufacturer", "American Power Conversion\n"}, {"product", "Back-UPS 500\n"}, {"serial", "AB0427  \n"}}});
  // Bluetooth: no USB parent, the uevent strings stand in.
  build(root, {"hidraw3",
               "virtual/bt/0005:0764:0501.0002",
               "HID_ID=0005:00000764:00000501\nHID_NAME=CyberPower UPS\nHID_UNIQ=aa:bb:cc\n",
               descriptor,
               {}});
  // USB without manufacturer and serial attributes: product from USB, serial from HID_UNIQ;
  // behind a hub, on its port 4.
  build(root, {"hidraw4",
               "pci0000:00/usb2/2-1/2-1.4/2-1.4:1.0/0003:5131:2007.0003",
               "HID_ID=0003:00005131:00002007\nHID_NAME=USB UPS\nHID_UNIQ=\n",
               descriptor,
               {{"product", "UPS\n"}}});
  // A dangling entry and a foreign name are skipped.
  fs::create_directory_symlink(root / "devices" / "gone", root / "class" / "hidraw" / "hidraw7");
  fs::create_directories(root / "class" / "hidraw" / "uhid");

  HidrawBackend backend(root, tmp.path() / "dev");
  const auto devices = backend.enumerate();
  ASSERT_EQ(devices.size(), 3u);

  EXPECT_EQ(devices[0].path, (tmp.path() / "dev" / "hidraw3").string());
  EXPECT_EQ(devices[0].vendor_id, 0x0764);
  EXPECT_EQ(devices[0].product_id, 0x0501);
  EXPECT_EQ(devices[0].manufacturer, "");
  EXPECT_EQ(devices[0].product, "CyberPower UPS");
  EXPECT_EQ(devices[0].serial, "aa:bb:cc");
  EXPECT_EQ(devices[0].port, "");  // not on USB

  EXPECT_EQ(devices[1].path, (tmp.path() / "dev" / "hidraw4").string());
  EXPECT_EQ(devices[1].vendor_id, 0x5131);
  EXPECT_EQ(devices[1].product, "UPS");
  EXPECT_EQ(devices[1].serial, "");
  EXPECT_EQ(devices[1].port, "2-1.4");

  EXPECT_EQ(devices[2].path, (tmp.path() / "dev" / "hidraw10").string());
  EXPECT_EQ(devices[2].vendor_id, 0x051d);
  EXPECT_EQ(devices[2].product_id, 0x0002);
  EXPECT_EQ(devices[2].manufacturer, "American Power Conversion");
  EXPECT_EQ(devices[2].product, "Back-UPS 500");
  EXPECT_EQ(devices[2].serial, "AB0427  ");  // only the line end goes; the reader trims
  EXPECT_EQ(devices[2].port, "1-1");
  EXPECT_EQ(devices[2].report_descriptor, std::vector<std::uint8_t>(descriptor.begin(), descriptor.end()));
}

TEST(HidrawBackend, NoHidrawClassGivesNoDevices) {
  TempDir tmp;
  EXPECT_TRUE(HidrawBackend(tmp.path(), tmp.path()).enumerate().empty());
}

TEST(HidrawBackend, OpenAndRequestFailuresAreTyped) {
  TempDir tmp;
  HidrawBackend backend(tmp.path(), tmp.path());
  auto missing = backend.open((tmp.path() / "hidraw0").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, HidErrorKind::DeviceGone);
  EXPECT_EQ(missing.error().error.os_errno(), ENOENT);

  // A node that opens but is no hidraw device: every ioctl fails with
  // ENOTTY, which is a device answering badly, not a device gone.
  write(tmp.path() / "not-hidraw", "x");
  auto device = backend.open((tmp.path() / "not-hidraw").string());
  ASSERT_TRUE(device) << device.error().render();
  std::vector<std::uint8_t> report = {0x0c, 0, 0};
  auto read = (*device)->get_feature(report);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, HidErrorKind::BadAnswer);
  EXPECT_THAT(read.error().render(), HasSubstr("HIDIOCGFEATURE"));
  EXPECT_EQ((*device)->set_feature(report).error().kind, HidErrorKind::BadAnswer);
  EXPECT_EQ((*device)->report_descriptor().error().kind, HidErrorKind::BadAnswer);
  std::vector<std::uint8_t> empty;
  EXPECT_FALSE((*device)->get_feature(empty));
}

TEST(HidrawBackend, ErrnoToKind) {
  const std::pair<int, HidErrorKind> cases[] = {
      {ENODEV, HidErrorKind::DeviceGone}, {ESHUTDOWN, HidErrorKind::DeviceGone}, {EBADF, HidErrorKind::DeviceGone},
      {EIO, HidErrorKind::BadAnswer},     {EPIPE, HidErrorKind::BadAnswer},      {ETIMEDOUT, HidErrorKind::BadAnswer}};
  for (auto [err, kind] : cases) EXPECT_EQ(hid_error_kind_of_errno(err), kind) << err;
}

}  // namespace
}  // namespace pellmora_agent::usb_reader::hid
