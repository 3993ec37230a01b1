#include <pellmora_ipc/codec.hpp>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "message_samples.hpp"
#include <pellmora/testing/files.hpp>
#include <pellmora/testing/scoped_env.hpp>

namespace pellmora_ipc::codec {
namespace {

using namespace pellmora_ipc::message;

std::string encode_ok(const auto& message) {
  auto line = encode_line(message);
  EXPECT_TRUE(line.has_value()) << (line ? "" : line.error().render());
  return line.value_or("");
}

ServerMessage response(std::uint64_t id, Response res) {
  return ServerMessage{ServerMessage::Response{id, std::move(res)}};
}

// ---- Golden lines ------------------------------------------------------------

TEST(CodecGolden, Greeting) {
  EXPECT_EQ(encode_ok(ClientMessage{ClientMessage::Hello{PROTOCOL_VERSION}}) + "\n",
            "{\"t\":\"hello\",\"protocol_version\":1}\n");
}

TEST(CodecGolden, GetSnapshotRequest) {
  EXPECT_EQ(encode_ok(ClientMessage{ClientMessage::Request{7, Request{Request::GetSnapshot{}}}}),
            R"({"t":"request","id":7,"req":{"t":"get_snapshot"}})");
}

TEST(CodecGolden, ServiceStatusResponseCarriesTheRecordBesideItsTag) {
  payload::ServiceStatus s;
  s.agent_version = "0.5.3";
  s.source = "mock";
  EXPECT_EQ(encode_ok(response(3, Response{s})),
            R"({"t":"response","id":3,"res":{"t":"service_status","agent_version":"0.5.3","agent_id":null,)"
            R"("enrolled":false,"cloud_url":"","cloud_reachable":false,"last_ship_ts":null,"buffer_depth":0,)"
            R"("source":"mock","source_unavailable":null,"tick_interval_s":0,)"
            R"("branding":{"product_name":null,"accent_color":null},"shutdown":null}})");
}

TEST(CodecGolden, ShutdownNoticeAnswerWithoutNotice) {
  EXPECT_EQ(encode_ok(response(4, Response{Response::ShutdownNotice{}})),
            R"({"t":"response","id":4,"res":{"t":"shutdown_notice","notice":null}})");
}

TEST(CodecGolden, OtherShapes) {
  EXPECT_EQ(encode_ok(ServerMessage{ServerMessage::Welcome{1, "0.5.3", false}}),
            R"({"t":"welcome","protocol_version":1,"agent_version":"0.5.3","privileged":false})");
  EXPECT_EQ(encode_ok(response(0, Response{Response::Denied{DenyReason::ProtocolMismatch}})),
            R"({"t":"response","id":0,"res":{"t":"denied","reason":2}})");
  EXPECT_EQ(encode_ok(ServerMessage{ServerMessage::Push{payload::Push{payload::Push::Event{"u", 1, 2, 3}}}}),
            R"({"t":"push","push":{"t":"event","device_uid":"u","event_type":1,"severity":2,"ts":3}})");
  EXPECT_EQ(encode_ok(ClientMessage{ClientMessage::Request{9, Request{Request::ShutdownDefer{12}}}}),
            R"({"t":"request","id":9,"req":{"t":"shutdown_defer","episode":12}})");
  EXPECT_EQ(encode_ok(ClientMessage{ClientMessage::Request{1, Request{Request::SendCommand{"u", 3}}}}),
            R"({"t":"request","id":1,"req":{"t":"send_command","device_uid":"u","kind":3}})");
}

// ---- Round trips ---------------------------------------------------------------

template <class Message>
void expect_round_trips(const std::vector<Message>& messages) {
  for (const auto& m : messages) {
    const std::string line = encode_ok(m);
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_TRUE(line.starts_with(R"({"t":")")) << line;
    auto back = decode_line<Message>(line);
    ASSERT_TRUE(back.has_value()) << line << "\n" << back.error().message();
    EXPECT_EQ(*back, m) << line;
    EXPECT_EQ(encode_ok(*back), line);
  }
}

TEST(CodecRoundTrip, EveryClientMessageKind) { expect_round_trips(samples::every_client_message()); }
TEST(CodecRoundTrip, EveryServerMessageKind) { expect_round_trips(samples::every_server_message()); }

// Python's json module, an independent reader, takes every line we write and,
// re-writing it compactly in the order it read the keys, gives back our bytes:
// same values, same key order, "t" first. Debian's interpreter, the one the
// set-up installs, rather than the first python3 on PATH: a version manager's
// shim there costs a third of a second of CPU for every start.
TEST(CodecRoundTrip, IndependentReaderAcceptsEveryLine) {
  const pellmora::testing::TempDir dir("pellmora-codec");
  const auto in = dir / "lines.jsonl";
  const auto out = dir / "rewritten.jsonl";
  std::vector<std::string> lines;
  for (const auto& m : samples::every_client_message()) lines.push_back(encode_ok(m));
  for (const auto& m : samples::every_server_message()) lines.push_back(encode_ok(m));
  {
    std::ofstream f(in, std::ios::binary);
    for (const auto& l : lines) f << l << '\n';
  }
  const std::string script =
      "import json,sys\n"
      "out=open(sys.argv[2],'w',encoding='utf-8',newline='\\n')\n"
      "for line in open(sys.argv[1],encoding='utf-8',newline='\\n'):\n"
      "    v=json.loads(line)\n"
      "    assert isinstance(v,dict) and next(iter(v))=='t', line\n"
      "    out.write(json.dumps(v,separators=(',',':'),ensure_ascii=False,allow_nan=False)+'\\n')\n";
  const std::string command = "/usr/bin/python3 -c \"$PELLMORA_PY\" '" + in.string() + "' '" + out.string() + "'";
  const pellmora::testing::ScopedEnv py("PELLMORA_PY", script.c_str());
  ASSERT_EQ(std::system(command.c_str()), 0) << "python3 refused a line";

  std::ifstream f(out, std::ios::binary);
  std::string rewritten;
  for (const auto& l : lines) {
    ASSERT_TRUE(std::getline(f, rewritten));
    EXPECT_EQ(rewritten, l);
  }
}

TEST(CodecEncode, RefusesTextThatIsNotUtf8) {
  auto r = encode_line(ServerMessage{ServerMessage::Welcome{1, std::string("0.5\xFF"), false}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().os_errno(), EINVAL);
  EXPECT_NE(r.error().render().find("invalid data"), std::string::npos);
}

// ---- Decoding rules --------------------------------------------------------------

struct DecodeCase {
  const char* name;
  std::string line;
  std::string error;  // empty: decodes
};

template <class Message>
void expect_decodes(const std::vector<DecodeCase>& cases) {
  for (const auto& c : cases) {
    auto r = decode_line<Message>(c.line);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << (r ? "" : r.error().message());
      continue;
    }
    if (r.has_value()) {
      ADD_FAILURE() << c.name << ": decoded although it should fail with \"" << c.error << "\"";
      continue;
    }
    EXPECT_NE(r.error().what.find(c.error), std::string::npos)
        << c.name << ": error \"" << r.error().what << "\" lacks \"" << c.error << "\"";
    EXPECT_NE(r.error().message().find(" at byte "), std::string::npos) << c.name;
  }
}

TEST(CodecDecode, LineShapeRules) {
  expect_decodes<ClientMessage>({
      {"spaces before, CR after", " \t {\"t\":\"hello\",\"protocol_version\":1}\r", ""},
      {"empty line", "", "unexpected end of input"},
      {"blank line", "  \t ", "unexpected end of input"},
      {"second object", R"({"t":"hello","protocol_version":1}{"t":"hello","protocol_version":1})",
       "trailing characters"},
      {"not an object", R"("hello")", "invalid type: string"},
      {"null", "null", "invalid type: null"},
      {"number", "1", "invalid type: number"},
      {"truncated", R"({"t":"hello","protocol_version":1)", "unexpected end of input"},
      {"raw line break inside a string", "{\"t\":\"request\",\"id\":1,\"req\":{\"t\":\"enroll\",\"blob\":\"a\nb\"}}",
       "control character"},
  });
}

TEST(CodecDecode, TagRules) {
  expect_decodes<ClientMessage>({
      {"tag last", R"({"protocol_version":1,"t":"hello"})", ""},
      {"unknown keys, also in a kind without keys",
       R"({"x":{"deep":[1]},"t":"request","id":2,"req":{"extra":null,"t":"subscribe","id":"x"}})", ""},
      {"no tag", R"({"protocol_version":1})", "missing key `t`"},
      {"tag twice", R"({"t":"hello","t":"hello","protocol_version":1})", "duplicate key `t`"},
      {"outer tag as number", R"({"t":0,"protocol_version":1})", "invalid type: number"},
      {"outer tag unknown", R"({"t":"welcome","protocol_version":1})", "expected one of: hello, request"},
      {"request tag unknown", R"({"t":"request","id":1,"req":{"t":"reboot"}})",
       "expected one of: subscribe, get_snapshot, get_service_status, get_config_raw, send_command, enroll, "
       "get_config_view, set_config, test_snmp_target, shutdown_defer, shutdown_ignore, get_shutdown_notice"},
      {"request tag null", R"({"t":"request","id":1,"req":{"t":null}})", "invalid type: null"},
  });
  expect_decodes<ServerMessage>({
      {"response tag unknown", R"({"t":"response","id":1,"res":{"t":"maybe"}})",
       "expected one of: ok, ok_with_warning, snapshot, service_status, config_raw, config_view, snmp_probe, "
       "shutdown_notice, denied, error"},
      {"push tag unknown", R"({"t":"push","push":{"t":"alarm"}})",
       "expected one of: sample, event, service_status, shutdown"},
  });
}

TEST(CodecDecode, KeyRules) {
  expect_decodes<ServerMessage>({
      {"notice missing", R"({"t":"response","id":1,"res":{"t":"shutdown_notice"}})", ""},
      {"notice null", R"({"t":"response","id":1,"res":{"t":"shutdown_notice","notice":null}})", ""},
      {"res missing", R"({"t":"response","id":1})", "missing key `res`"},
      {"res null", R"({"t":"response","id":1,"res":null})", "null"},
      {"id twice", R"({"t":"response","id":1,"id":1,"res":{"t":"ok"}})", "duplicate key `id`"},
      {"message null", R"({"t":"response","id":1,"res":{"t":"error","message":null}})", "null"},
      {"message missing", R"({"t":"response","id":1,"res":{"t":"ok_with_warning"}})", "missing key `message`"},
      {"privileged as number", R"({"t":"welcome","protocol_version":1,"agent_version":"0.5.3","privileged":1})",
       "invalid type: number"},
      {"agent_version missing", R"({"t":"welcome","protocol_version":1,"privileged":true})",
       "missing key `agent_version`"},
      {"json as object", R"({"t":"response","id":1,"res":{"t":"config_raw","json":{}}})", "invalid type: object"},
      {"bad record inside",
       R"({"t":"response","id":1,"res":{"t":"snapshot","devices":[{"device_uid":"u","source":-1}]}})", "negative"},
      {"bad config view inside",
       R"({"t":"response","id":1,"res":{"t":"config_view","based_on":"x","source":0,"snmp_targets":[]}})",
       "unknown SourceChoice: 0"},
      {"push missing", R"({"t":"push"})", "missing key `push`"},
  });
  expect_decodes<ClientMessage>({
      {"episode missing", R"({"t":"request","id":1,"req":{"t":"shutdown_ignore"}})", "missing key `episode`"},
      {"based_on missing",
       R"({"t":"request","id":1,"req":{"t":"test_snmp_target","target":{"host":"h","port":161,"version":1}}})",
       "missing key `based_on`"},
      {"patch with bad secret",
       R"({"t":"request","id":1,"req":{"t":"set_config","patch":{"based_on":"x","snmp_targets":[{"host":"h","port":161,"version":1,"community":null}]}}})",
       "null"},
      {"blob as number", R"({"t":"request","id":1,"req":{"t":"enroll","blob":5}})", "invalid type: number"},
  });
}

TEST(CodecDecode, NumberRules) {
  auto with_id = [](std::string id) { return R"({"t":"response","id":)" + id + R"(,"res":{"t":"ok"}})"; };
  auto with_reason = [](std::string r) { return R"({"t":"response","id":0,"res":{"t":"denied","reason":)" + r + "}}"; };
  auto with_kind = [](std::string k) {
    return R"({"t":"request","id":1,"req":{"t":"send_command","device_uid":"u","kind":)" + k + "}}";
  };
  expect_decodes<ServerMessage>({
      {"id max", with_id("18446744073709551615"), ""},
      {"id -1", with_id("-1"), "negative"},
      {"id 1.5", with_id("1.5"), "fraction"},
      {"id 1e2", with_id("1e2"), "fraction or exponent"},
      {"id 2^64", with_id("18446744073709551616"), "out of range"},
      {"id as string", with_id("\"7\""), "invalid type: string"},
      {"reason 3", with_reason("3"), ""},
      {"reason 0", with_reason("0"), "unknown DenyReason: 0"},
      {"reason 4", with_reason("4"), "unknown DenyReason: 4"},
      {"reason 256", with_reason("256"), "out of range"},
      {"reason as string", with_reason("\"1\""), "invalid type: string"},
      {"protocol version 2^32",
       R"({"t":"welcome","protocol_version":4294967296,"agent_version":"","privileged":false})", "out of range"},
  });
  expect_decodes<ClientMessage>({
      {"kind 255", with_kind("255"), ""},
      {"kind 256", with_kind("256"), "out of range"},
      {"protocol version -0 reads as 0", R"({"t":"hello","protocol_version":-0})", ""},
      {"protocol version 1.0", R"({"t":"hello","protocol_version":1.0})", "fraction"},
  });
}

std::string nested(std::size_t levels) {
  // The message's own object is level 1; the rest are arrays under an unknown key.
  return R"({"t":"hello","protocol_version":1,"x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') +
         "}";
}

TEST(CodecDecode, NestingFailsAtTheHundredTwentyEighthLevel) {
  expect_decodes<ClientMessage>({
      {"127 levels", nested(127), ""},
      {"128 levels", nested(128), "nesting too deep"},
      {"10000 levels", nested(10000), "nesting too deep"},
  });
}

// Requests without fields, in the form this tree's clients write them and in
// the forms any other client may: the same message, or the same refusal.
TEST(CodecDecode, RequestsWithoutFieldsReadTheSameInEveryForm) {
  auto request = [](std::uint64_t id, Request::Kind kind) {
    return ClientMessage{ClientMessage::Request{id, Request{std::move(kind)}}};
  };
  struct Case {
    const char* name;
    std::string line;
    std::optional<ClientMessage> message;  // nullopt: refused with `error`
    std::string error;
  };
  const Case cases[] = {
      {"status poll", R"({"t":"request","id":7,"req":{"t":"get_service_status"}})",
       request(7, Request::GetServiceStatus{}), ""},
      {"subscribe", R"({"t":"request","id":1,"req":{"t":"subscribe"}})", request(1, Request::Subscribe{}), ""},
      {"snapshot", R"({"t":"request","id":2,"req":{"t":"get_snapshot"}})", request(2, Request::GetSnapshot{}), ""},
      {"raw configuration", R"({"t":"request","id":3,"req":{"t":"get_config_raw"}})",
       request(3, Request::GetConfigRaw{}), ""},
      {"configuration view", R"({"t":"request","id":4,"req":{"t":"get_config_view"}})",
       request(4, Request::GetConfigView{}), ""},
      {"notice", R"({"t":"request","id":5,"req":{"t":"get_shutdown_notice"}})",
       request(5, Request::GetShutdownNotice{}), ""},
      {"id 0", R"({"t":"request","id":0,"req":{"t":"subscribe"}})", request(0, Request::Subscribe{}), ""},
      {"id max", R"({"t":"request","id":18446744073709551615,"req":{"t":"subscribe"}})",
       request(UINT64_MAX, Request::Subscribe{}), ""},
      {"white space", R"( {"t" : "request", "id":9,"req":{"t":"get_service_status"}} )",
       request(9, Request::GetServiceStatus{}), ""},
      {"keys reordered", R"({"req":{"t":"get_service_status"},"id":9,"t":"request"})",
       request(9, Request::GetServiceStatus{}), ""},
      {"escaped tag", R"({"t":"request","id":9,"req":{"t":"get_service\u005fstatus"}})",
       request(9, Request::GetServiceStatus{}), ""},
      {"extra key", R"({"t":"request","id":9,"req":{"t":"get_service_status","x":1}})",
       request(9, Request::GetServiceStatus{}), ""},
      {"id with a leading zero", R"({"t":"request","id":09,"req":{"t":"get_service_status"}})", std::nullopt,
       "invalid number"},
      {"id 2^64", R"({"t":"request","id":18446744073709551616,"req":{"t":"subscribe"}})", std::nullopt, "out of range"},
      {"id negative", R"({"t":"request","id":-1,"req":{"t":"subscribe"}})", std::nullopt, "negative"},
      {"id missing", R"({"t":"request","id":,"req":{"t":"subscribe"}})", std::nullopt, "syntax error"},
      {"kind with a field, written without it", R"({"t":"request","id":1,"req":{"t":"shutdown_ignore"}})", std::nullopt,
       "missing key `episode`"},
      {"kind unknown", R"({"t":"request","id":1,"req":{"t":"status"}})", std::nullopt, "expected one of"},
      {"trailing text", R"({"t":"request","id":1,"req":{"t":"subscribe"}}x)", std::nullopt, "trailing characters"},
      {"id twice", R"({"t":"request","id":1,"id":1,"req":{"t":"subscribe"}})", std::nullopt, "duplicate key `id`"},
  };
  for (const auto& c : cases) {
    auto r = decode_line<ClientMessage>(c.line);
    if (c.message) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, *c.message) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_NE(r.error().what.find(c.error), std::string::npos) << c.name << ": " << r.error().what;
    }
  }
}

TEST(CodecDecode, ErrorsNeverQuoteTheLine) {
  const std::string secret = "UPS1SECRETCODE";
  const std::string lines[] = {
      R"({"t":"request","id":1,"req":{"t":")" + secret + R"("}})",
      R"({"t":"request","id":1,"req":{"t":"enroll","blob":")" + secret + R"(" }} x)",
      R"({"t":"request","id":")" + secret + R"(","req":{"t":"subscribe"}})",
      R"({"t":"request","id":1,"req":{"t":"enroll","blob":")" + secret + "\\x\"}}",
  };
  for (const auto& line : lines) {
    auto r = decode_line<ClientMessage>(line);
    ASSERT_FALSE(r.has_value()) << line;
    EXPECT_EQ(r.error().message().find("SECRET"), std::string::npos) << r.error().message();
  }
}

}  // namespace
}  // namespace pellmora_ipc::codec
