#include <pellmora_agent/usb_reader/recorded_backend.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "hid_test_support.hpp"
#include <pellmora/testing/scoped_env.hpp>
#include <pellmora_agent/usb_reader/hid_report.hpp>
#include <pellmora_agent/usb_reader/hidraw_backend.hpp>

namespace pellmora_agent::usb_reader::hid {
namespace {

using test::bytes_of;
using ::testing::HasSubstr;

std::string apc_file() { return test::testdata("apc-back-ups-cs-500.hidrec").string(); }
std::string unbranded_file() { return test::testdata("vid5131-pid2007-ups.hidrec").string(); }

TEST(RecordedBackend, ServesBothRecordingsAsDevices) {
  auto backend = RecordedBackend::from_files({apc_file(), unbranded_file()});
  ASSERT_TRUE(backend) << backend.error().render();
  const auto devices = (*backend)->enumerate();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].path, apc_file());
  EXPECT_EQ(devices[0].vendor_id, 0x051d);
  EXPECT_EQ(devices[0].product_id, 0x0002);
  EXPECT_EQ(devices[0].manufacturer, "American Power Conversion");
  EXPECT_EQ(devices[0].product, "Back-UPS 500");
  EXPECT_EQ(devices[0].serial, "AB0427******");
  EXPECT_EQ(devices[0].report_descriptor, test::fixture_descriptor("apc-back-ups-cs-500"));
  EXPECT_EQ(devices[1].vendor_id, 0x5131);
  EXPECT_EQ(devices[1].product, "USB UPS");
  EXPECT_EQ(devices[1].manufacturer, "");

  auto device = (*backend)->open(unbranded_file());
  ASSERT_TRUE(device);
  EXPECT_EQ(*(*device)->report_descriptor(), test::fixture_descriptor("vid5131-pid2007-ups"));
  std::vector<std::uint8_t> report(23);
  report[0] = 0x0b;
  EXPECT_EQ((*device)->get_feature(report), 23u);
  EXPECT_EQ(report, bytes_of("0b 31 05 90 01 00 28 00 00 04 00 00 01 00 00 dc 00 90 01 00 90 01 00"));

  auto gone = (*backend)->open("/nowhere.hidrec");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, HidErrorKind::DeviceGone);
}

TEST(RecordedBackend, ReportsReadLikeHidraw) {
  auto backend = RecordedBackend::from_files({apc_file()});
  ASSERT_TRUE(backend);
  auto device = *(*backend)->open(apc_file());

  // Not recorded (this UPS's report 0x0c was only captured as an input report):
  // the device answered badly.
  std::vector<std::uint8_t> report(6);
  report[0] = 0x0c;
  auto missing = device->get_feature(report);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, HidErrorKind::BadAnswer);
  EXPECT_THAT(missing.error().render(), HasSubstr("0x0c"));

  // A buffer longer than the report: only the recorded bytes come back.
  report.assign(6, 0);
  report[0] = 0x09;
  EXPECT_EQ(device->get_feature(report), 3u);
  EXPECT_EQ(report, bytes_of("09 4e 05 00 00 00"));
  // A shorter buffer is cut off, as the ioctl does.
  std::vector<std::uint8_t> small = {0x09, 0x00};
  EXPECT_EQ(device->get_feature(small), 2u);
  EXPECT_EQ(small, bytes_of("09 4e"));
}

TEST(RecordedBackend, WriteThenReadSeesTheWrite) {
  auto backend = RecordedBackend::from_files({apc_file()});
  ASSERT_TRUE(backend);
  auto device = *(*backend)->open(apc_file());
  const TopLevelCollection tlc = (*parse_report_descriptor(*device->report_descriptor())).collections[0];

  // Read-modify-write of one field, as an instant command does it.
  std::vector<std::uint8_t> report(*tlc.report_byte_length(ReportType::Feature, 0x0e));
  report[0] = 0x0e;
  ASSERT_TRUE(device->get_feature(report));
  ASSERT_TRUE(set_usage_value(tlc, ReportType::Feature, 0x85, std::nullopt, 0x67, 0x123456, report));
  ASSERT_TRUE(device->set_feature(report));

  // Seen through another handle of the same device too.
  auto again = *(*backend)->open(apc_file());
  std::vector<std::uint8_t> read(report.size());
  read[0] = 0x0e;
  ASSERT_TRUE(again->get_feature(read));
  EXPECT_EQ(read, bytes_of("0e 56 34 12"));

  // A write creates a report the recording did not hold.
  ASSERT_TRUE(device->set_feature(bytes_of("0c 50 00 00 10 0e")));
  std::vector<std::uint8_t> created(6);
  created[0] = 0x0c;
  EXPECT_EQ(again->get_feature(created), 6u);
  EXPECT_EQ(get_usage_value(tlc, ReportType::Feature, 0x85, std::nullopt, 0x68, created), 3600);
}

TEST(RecordedBackend, ParsesCommentsAndSplitDescriptors) {
  auto rec = parse_recording(
      "# a UPS\n"
      "vid 0x0764   # hex with 0x\n"
      "pid 501\n"
      "serial AB#12  \r\n"
      "descriptor 05 84 09 04\n"
      "\n"
      "descriptor a1 01 c0\n"
      "feature 0x22 22 01 02\n",
      "t.hidrec");
  ASSERT_TRUE(rec) << rec.error().render();
  EXPECT_EQ(rec->info.vendor_id, 0x0764);
  EXPECT_EQ(rec->info.product_id, 0x0501);
  EXPECT_EQ(rec->info.serial, "AB#12");
  EXPECT_EQ(rec->info.report_descriptor, bytes_of("05 84 09 04 a1 01 c0"));
  EXPECT_EQ(rec->features.at(0x22), bytes_of("22 01 02"));
}

TEST(RecordedBackend, BadLinesNameFileAndLine) {
  const std::string head = "vid 051d\npid 0002\ndescriptor a1 01 c0\n";
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {head + "colour blue\n", "t.hidrec:4: unknown item \"colour\""},
      {"vid 1ffff\n", "t.hidrec:1: vid must be"},
      {"vid\n", "t.hidrec:1: vid must be"},
      {head + "descriptor 05 zz\n", "t.hidrec:4: descriptor takes hexadecimal bytes"},
      {head + "descriptor\n", "t.hidrec:4: descriptor takes"},
      {head + "feature 0c\n", "t.hidrec:4: feature takes a report id and"},
      {head + "feature 0c 0d 01\n", "t.hidrec:4: feature 0c: the report must start with its id"},
      {head + "feature 100 00 01\n", "t.hidrec:4: feature takes hexadecimal"},
      {head + "feature 0c 0c 01\n# fine\nfeature 0c 0c 02\n", "t.hidrec:6: feature 0c is recorded twice"},
      {"pid 0002\ndescriptor a1 01 c0\n", "t.hidrec: no vid line"},
      {"vid 051d\npid 0002\n", "t.hidrec: no descriptor line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto rec = parse_recording(c.text, "t.hidrec");
    ASSERT_FALSE(rec);
    EXPECT_THAT(rec.error().render(), HasSubstr(c.message));
  }
}

TEST(RecordedBackend, FactoryFollowsTheReplayVariable) {
  auto missing = make_hid_backend("/no/such/file.hidrec");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().render(), HasSubstr("/no/such/file.hidrec"));

  auto two = make_hid_backend(apc_file() + ":" + unbranded_file());
  ASSERT_TRUE(two) << two.error().render();
  EXPECT_EQ((*two)->enumerate().size(), 2u);
  EXPECT_FALSE(make_hid_backend(":"));

  auto from_env = [] {
    pellmora::testing::ScopedEnv replay(std::string(HID_REPLAY_VARIABLE).c_str(), apc_file().c_str());
    return make_hid_backend_from_env();
  }();
  ASSERT_TRUE(from_env);
  EXPECT_NE(std::dynamic_pointer_cast<RecordedBackend>(*from_env), nullptr);

  auto hidraw = make_hid_backend_from_env();
  ASSERT_TRUE(hidraw);
  EXPECT_NE(std::dynamic_pointer_cast<HidrawBackend>(*hidraw), nullptr);
}

}  // namespace
}  // namespace pellmora_agent::usb_reader::hid
