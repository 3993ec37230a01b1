#include <pellmora_ipc/message.hpp>

#include <gtest/gtest.h>

#include "message_samples.hpp"

namespace pellmora_ipc::message {
namespace {

TEST(MessageText, RequestForms) {
  struct Case {
    Request request;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Request{Request::GetSnapshot{}}, "GetSnapshot"},
      {Request{Request::SendCommand{"usb:serial:1", 4}}, R"(SendCommand { device_uid: "usb:serial:1", kind: 4 })"},
      {Request{Request::ShutdownIgnore{9}}, "ShutdownIgnore { episode: 9 }"},
      {Request{Request::Enroll{"UPS1SECRETCODE"}}, "Enroll { blob: <redacted> }"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_string(c.request), c.text);
}

TEST(MessageText, SecretsNeverShow) {
  for (const auto& r : samples::every_request()) {
    const std::string text = to_string(r);
    EXPECT_TRUE(text.starts_with(r.name())) << text;
    for (const char* secret : {"secret", "UPS1ABCDEFGHIJ"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
  }
  const std::string set_config = to_string(samples::every_request()[7]);
  EXPECT_NE(set_config.find("Set(<redacted>)"), std::string::npos) << set_config;
}

TEST(MessageText, ResponseForms) {
  struct Case {
    Response response;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Response{Response::Ok{}}, "Ok"},
      {Response{Response::OkWithWarning{"restart \"needed\""}}, R"(OkWithWarning { message: "restart \"needed\"" })"},
      {Response{Response::Denied{DenyReason::NotPrivileged}}, "Denied { reason: NotPrivileged }"},
      {Response{Response::ShutdownNotice{}}, "ShutdownNotice { notice: none }"},
      {Response{Response::Error{"no"}}, R"(Error { message: "no" })"},
      {Response{Response::ConfigRaw{"{}"}}, R"(ConfigRaw { json: "{}" })"},
      {Response{payload::SnapshotPayload{}}, "Snapshot(SnapshotPayload { devices: [] })"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_string(c.response), c.text);
  for (const auto& r : samples::every_response()) {
    EXPECT_TRUE(to_string(r).starts_with(r.name())) << to_string(r);
  }
  EXPECT_TRUE(to_string(Response{samples::config_view()}).starts_with("ConfigView(ConfigView {"));
  EXPECT_TRUE(
      to_string(Response{Response::ShutdownNotice{samples::notice()}})
          .starts_with("ShutdownNotice { notice: ShutdownNotice { episode: 18446744073709551615, phase: Deferred"));
}

TEST(MessageText, DenyReasonNames) {
  EXPECT_EQ(to_string(DenyReason::NotPrivileged), "NotPrivileged");
  EXPECT_EQ(to_string(DenyReason::ProtocolMismatch), "ProtocolMismatch");
  EXPECT_EQ(to_string(DenyReason::Malformed), "Malformed");
}

}  // namespace
}  // namespace pellmora_ipc::message
