/*
 * Tests the JSON form of the configuration records exchanged over IPC: the enum readers, the
 * ConfigView the agent reports, the SnmpProbeResult of a probe and the ConfigPatch a client sends
 * back, plus their diagnostic text and the fingerprint function. Most tests go through the helpers
 * written, read_text and read_error. These serialise a record with its own write method, or parse
 * text and pass the value to the record's static read. Table-driven tests name each row with
 * SCOPED_TRACE so a failing row can be identified, and they match errors by substring, not by full
 * text.
 */
#include <pellmora_ipc/config.hpp>

#include <functional>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pellmora/json_tree.hpp>

namespace pellmora_ipc::config {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Serialises a record through its own write method into a fresh string. The Writer is built on
// out, so out holds the whole text once write returns.
template <class T>
std::string written(const T& record) {
  std::string out;
  json::Writer w(out);
  record.write(w);
  return out;
}

// Parses first and, on a syntax error, returns that parse error unchanged. A caller therefore gets
// one error type whether the JSON or the record was bad, and only a parsed value reaches T::read.
template <class T>
json::Read<T> read_text(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error());
  return T::read(*v);
}

// The reader's error text, or "" when the read succeeded.
template <class T>
std::string read_error(std::string_view text) {
  auto r = read_text<T>(text);
  // The what text is taken only on failure, so a success never touches error().
  return r ? std::string() : r.error().what;
}

// ---- Enumerations ------------------------------------------------------------

TEST(ConfigEnums, ReadersTakeOnlyTheirCodes) {
  using Reader = std::function<json::Read<int>(const json::Value&)>;
  // Wraps each enum reader so readers of different enum types share one Reader signature and can
  // sit in one table. A success is cast to int for comparison, and a failure passes its error
  // through untouched.
  auto as_int = [](auto read) -> Reader {
    return [read](const json::Value& v) -> json::Read<int> {
      auto r = read(v);
      if (!r) return std::unexpected(r.error());
      return static_cast<int>(*r);
    };
  };
  struct Case {
    const char* type;
    Reader read;
    const char* input;
    int code;           // expected code when `error` is empty
    const char* error;  // expected error text (substring)
  };
  const Reader source = as_int(read_source_choice);
  const Reader version = as_int(read_snmp_version_choice);
  const Reader level = as_int(read_security_level);
  const Reader auth = as_int(read_auth_proto);
  const Reader priv = as_int(read_priv_proto);
  const Reader outcome = as_int(read_probe_outcome);
  // The SourceChoice rows probe each boundary. 1 and 4 read, while 0, 5 and 255 are unknown codes.
  // 256 fails earlier as out of range, and -1, 1.0, 1e0, a quoted number and null fail on form or
  // type before any code check. The other enums are checked at their first code past the end, and
  // AuthProto also at 0.
  const Case cases[] = {
      {"SourceChoice", source, "1", 1, ""},
      {"SourceChoice", source, "4", 4, ""},
      {"SourceChoice", source, "0", 0, "unknown SourceChoice: 0"},
      {"SourceChoice", source, "5", 0, "unknown SourceChoice: 5"},
      {"SourceChoice", source, "255", 0, "unknown SourceChoice: 255"},
      {"SourceChoice", source, "256", 0, "out of range"},
      {"SourceChoice", source, "-1", 0, "negative"},
      {"SourceChoice", source, "1.0", 0, "fraction or exponent"},
      {"SourceChoice", source, "1e0", 0, "fraction or exponent"},
      {"SourceChoice", source, "\"1\"", 0, "invalid type: string"},
      {"SourceChoice", source, "null", 0, "invalid type: null"},
      {"SnmpVersionChoice", version, "2", 2, ""},
      {"SnmpVersionChoice", version, "3", 0, "unknown SnmpVersionChoice: 3"},
      {"SecurityLevel", level, "3", 3, ""},
      {"SecurityLevel", level, "4", 0, "unknown SecurityLevel: 4"},
      {"AuthProto", auth, "3", 3, ""},
      {"AuthProto", auth, "0", 0, "unknown AuthProto: 0"},
      {"PrivProto", priv, "2", 2, ""},
      {"PrivProto", priv, "3", 0, "unknown PrivProto: 3"},
      {"ProbeOutcome", outcome, "6", 6, ""},
      {"ProbeOutcome", outcome, "7", 0, "unknown ProbeOutcome: 7"},
  };
  // Each row parses its input first; every input is valid JSON, so a parse failure is a broken
  // row, and ASSERT ends the test there.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.input);
    auto v = json::parse(c.input);
    ASSERT_TRUE(v);
    auto r = c.read(*v);
    // An empty error text selects the success branch. The streamed r.error() is evaluated only
    // when the assertion fails, so it is never read from a successful result.
    if (std::string_view(c.error).empty()) {
      ASSERT_TRUE(r) << r.error().what;
      EXPECT_EQ(*r, c.code);
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().what, HasSubstr(c.error));
    }
  }
}

// ---- ConfigView ----------------------------------------------------------------

ConfigView sample_view() {
  // Builds a view that exercises each optional. The first target has a name and a community but no
  // v3 block. The second has neither name nor community, plus a v3 block with the auth key set and
  // the priv key unset. Shutdown is enabled with a device id.
  ConfigView view;
  view.based_on = "0123456789abcdef";
  view.source = SourceChoice::Snmp;
  // Positional order is host, port, version, name, community_set, v3, the same order the writer
  // emits the keys in.
  view.snmp_targets.push_back(SnmpTargetView{"10.0.0.5", 161, SnmpVersionChoice::V2c, "Rack A", true, std::nullopt});
  view.snmp_targets.push_back(
      SnmpTargetView{"ups.lan", 1161, SnmpVersionChoice::V3, std::nullopt, false,
                     SnmpV3View{"monitor", SecurityLevel::AuthPriv, AuthProto::Sha256, true, PrivProto::Aes, false}});
  // Positional order is enabled, mains_device_id, max_on_battery_min, countdown_s.
  view.shutdown = ShutdownView{true, "usb:serial:AB12", 10, 60};
  return view;
}

TEST(ConfigView, WritesEveryKeyInDeclaredOrder) {
  // Compares exact text, so a reordered key, a dropped null or added spacing fails. Unset
  // optionals are written as null, not left out, and enums as numeric codes: Snmp 3, V2c 1, V3 2,
  // AuthPriv 3, Sha256 3, Aes 2.
  EXPECT_EQ(
      written(sample_view()),
      R"({"based_on":"0123456789abcdef","source":3,"snmp_targets":[)"
      R"({"host":"10.0.0.5","port":161,"version":1,"name":"Rack A","community_set":true,"v3":null},)"
      R"({"host":"ups.lan","port":1161,"version":2,"name":null,"community_set":false,)"
      R"("v3":{"user":"monitor","security_level":3,"auth_proto":3,"auth_key_set":true,"priv_proto":2,"priv_key_set":false}}],)"
      R"("shutdown":{"enabled":true,"mains_device_id":"usb:serial:AB12","max_on_battery_min":10,"countdown_s":60}})");

  // A default-built view still writes every key. No targets gives an empty array, and the
  // untouched shutdown block writes as disabled with a null device and zero limits. The 10 and 60
  // of the default configuration in the fingerprint test do not appear here.
  ConfigView empty;
  empty.based_on = "1d5de58b45b589dc";
  empty.source = SourceChoice::Unconfigured;
  EXPECT_EQ(written(empty),
            R"({"based_on":"1d5de58b45b589dc","source":4,"snmp_targets":[],)"
            R"("shutdown":{"enabled":false,"mains_device_id":null,"max_on_battery_min":0,"countdown_s":0}})");
}

TEST(ConfigView, ReadsBackWhatWasWritten) {
  auto view = sample_view();
  // Clearing both protocol choices checks that null auth_proto and priv_proto also round-trip. The
  // default ConfigView in the loop covers the all-empty case.
  view.snmp_targets[1].v3->auth_proto.reset();
  view.snmp_targets[1].v3->priv_proto.reset();
  for (const auto& v : {sample_view(), view, ConfigView{}}) {
    auto back = read_text<ConfigView>(written(v));
    ASSERT_TRUE(back) << back.error().message();
    // On a mismatch the expected view is printed through to_string, so the failing record can be
    // read without decoding JSON.
    EXPECT_EQ(*back, v) << to_string(v);
  }
}

// write_fields emits only the members, without braces, so a response can open its own object and
// put its tag key first.
TEST(ConfigView, FieldsSitBesideTheResponseTag) {
  std::string out;
  json::Writer w(out);
  // The caller opens the object and writes the tag. write_fields adds the members, and end_object
  // must follow to close the object.
  w.begin_object().field("t", "config_view");
  sample_view().write_fields(w);
  w.end_object();
  EXPECT_THAT(out, ::testing::StartsWith(R"({"t":"config_view","based_on":"0123456789abcdef","source":3,)"));
  // The record reader takes the response object as it is: "t" is just a key it does not know.
  auto back = read_text<ConfigView>(out);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, sample_view());
}

TEST(ConfigView, ReadingRules) {
  // Shared prefix holding a valid based_on and source, so each row differs from a readable view
  // only in the part it names.
  const std::string head = R"("based_on":"f","source":2,)";
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // substring of the expected error; empty: reads
  };
  // The success rows show that keys may come in any order, that an absent or empty shutdown block
  // reads, and that unknown keys are skipped at any depth even when repeated. A repeated known key
  // is an error, as source twice and host twice show. Unlike in a patch, a null shutdown is
  // refused, and the error names the struct that was expected.
  const std::vector<Case> cases = {
      {"keys in any order", R"({"snmp_targets":[],"source":2,"based_on":"f"})", ""},
      {"shutdown missing", "{" + head + R"("snmp_targets":[]})", ""},
      {"shutdown empty object", "{" + head + R"("snmp_targets":[],"shutdown":{}})", ""},
      {"unknown keys at every depth, also repeated",
       "{" + head +
           R"("x":1,"x":[{}],"snmp_targets":[{"host":"h","port":161,"version":2,"community_set":false,"extra":null,)"
           R"("v3":{"user":"u","security_level":1,"auth_key_set":false,"priv_key_set":false,"new":"x"}}],)"
           R"("shutdown":{"later":true}})",
       ""},
      {"missing based_on", R"({"source":2,"snmp_targets":[]})", "missing key `based_on`"},
      {"missing snmp_targets", "{" + std::string(R"("based_on":"f","source":2)") + "}", "missing key `snmp_targets`"},
      {"null source", R"({"based_on":"f","source":null,"snmp_targets":[]})", "null"},
      {"source 0", R"({"based_on":"f","source":0,"snmp_targets":[]})", "unknown SourceChoice: 0"},
      {"source 5", R"({"based_on":"f","source":5,"snmp_targets":[]})", "unknown SourceChoice: 5"},
      {"source twice", R"({"based_on":"f","source":2,"source":2,"snmp_targets":[]})", "duplicate key `source`"},
      {"based_on a number", R"({"based_on":1,"source":2,"snmp_targets":[]})", "invalid type: number"},
      {"targets an object", "{" + head + R"("snmp_targets":{}})", "expected an array"},
      {"target not an object", "{" + head + R"("snmp_targets":[1]})", "struct SnmpTargetView"},
      {"shutdown null", "{" + head + R"("snmp_targets":[],"shutdown":null})", "struct ShutdownView"},
      {"shutdown enabled null", "{" + head + R"("snmp_targets":[],"shutdown":{"enabled":null}})", "invalid type: null"},
      {"shutdown limit negative", "{" + head + R"("snmp_targets":[],"shutdown":{"countdown_s":-1}})", "negative"},
      {"shutdown limit past 32 bits", "{" + head + R"("snmp_targets":[],"shutdown":{"max_on_battery_min":4294967296}})",
       "out of range"},
      {"version 3", "{" + head + R"("snmp_targets":[{"host":"h","port":161,"version":3,"community_set":false}]})",
       "unknown SnmpVersionChoice: 3"},
      {"port 65536", "{" + head + R"("snmp_targets":[{"host":"h","port":65536,"version":1,"community_set":false}]})",
       "out of range"},
      {"port as string",
       "{" + head + R"("snmp_targets":[{"host":"h","port":"161","version":1,"community_set":false}]})",
       "invalid type: string"},
      {"community_set missing", "{" + head + R"("snmp_targets":[{"host":"h","port":161,"version":1}]})",
       "missing key `community_set`"},
      {"host twice",
       "{" + head + R"("snmp_targets":[{"host":"h","host":"i","port":161,"version":1,"community_set":false}]})",
       "duplicate key `host`"},
      {"v3 without user",
       "{" + head +
           R"("snmp_targets":[{"host":"h","port":161,"version":2,"community_set":false,)"
           R"("v3":{"security_level":1,"auth_key_set":false,"priv_key_set":false}}]})",
       "missing key `user`"},
      {"v3 auth_key_set null",
       "{" + head +
           R"("snmp_targets":[{"host":"h","port":161,"version":2,"community_set":false,)"
           R"("v3":{"user":"u","security_level":1,"auth_key_set":null,"priv_key_set":false}}]})",
       "invalid type: null"},
      {"v3 auth_proto 4",
       "{" + head +
           R"("snmp_targets":[{"host":"h","port":161,"version":2,"community_set":false,)"
           R"("v3":{"user":"u","security_level":2,"auth_proto":4,"auth_key_set":false,"priv_key_set":false}}]})",
       "unknown AuthProto: 4"},
      {"not an object", "[]", "expected struct ConfigView"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_text<ConfigView>(c.text);
    if (c.error.empty()) {
      // EXPECT on the success branch lets the remaining rows run after a failure.
      EXPECT_TRUE(r) << r.error().message();
    } else {
      // A refused row must fail. ASSERT stops here because r.error() on the next line is only
      // valid on failure.
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().what, HasSubstr(c.error));
    }
  }
}

TEST(ConfigView, MissingPartsReadAsAbsentOrZero) {
  // No shutdown block and an empty one both read as disabled, no device, zero limits:
  // the reader does not put the shutdown defaults in.
  for (const char* text : {R"({"based_on":"f","source":4,"snmp_targets":[]})",
                           R"({"based_on":"f","source":4,"snmp_targets":[],"shutdown":{}})"}) {
    auto r = read_text<ConfigView>(text);
    ASSERT_TRUE(r) << r.error().message();
    // Source code 4 reads as Unconfigured.
    EXPECT_EQ(r->source, SourceChoice::Unconfigured);
    EXPECT_EQ(r->shutdown, (ShutdownView{false, std::nullopt, 0, 0}));
  }
  // "v3" null and "v3" missing both mean no SNMPv3 block; "auth_proto" null means none.
  for (const char* v3 : {"", R"(,"v3":null)"}) {
    // Port 0 reads, and version 1 maps to V2c. Both texts must give the same record.
    auto r = read_text<SnmpTargetView>(
        std::string(R"({"host":"h","port":0,"version":1,"name":null,"community_set":true)") + v3 + "}");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, (SnmpTargetView{"h", 0, SnmpVersionChoice::V2c, std::nullopt, true, std::nullopt}));
  }
  // The SnmpV3View reader accepts an empty user and leaves priv_proto unset when its key is
  // absent. Security level 1 maps to NoAuthNoPriv.
  auto v3 = read_text<SnmpV3View>(
      R"({"user":"","security_level":1,"auth_proto":null,"auth_key_set":false,"priv_key_set":true})");
  ASSERT_TRUE(v3) << v3.error().message();
  EXPECT_EQ(*v3, (SnmpV3View{"", SecurityLevel::NoAuthNoPriv, std::nullopt, false, std::nullopt, true}));
}

// ---- SnmpProbeResult -------------------------------------------------------------

TEST(SnmpProbeResult, WritesReadsAndRefuses) {
  // Outcome codes appear in the text: Reachable is 1 and NoResponse 2. Unset vendor, model and
  // sysname are written as null.
  SnmpProbeResult full{ProbeOutcome::Reachable, "APC", "Smart-UPS 1500", "ups-1"};
  EXPECT_EQ(written(full), R"({"outcome":1,"vendor":"APC","model":"Smart-UPS 1500","sysname":"ups-1"})");
  SnmpProbeResult bare{ProbeOutcome::NoResponse, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(written(bare), R"({"outcome":2,"vendor":null,"model":null,"sysname":null})");
  for (const auto& r : {full, bare}) {
    auto back = read_text<SnmpProbeResult>(written(r));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, r);
  }
  // Only outcome is required. The response tag t and an unknown nested object are skipped, and
  // code 6 reads as VersionUnsupported with every optional empty.
  auto minimal = read_text<SnmpProbeResult>(R"({"t":"snmp_probe","outcome":6,"later":{}})");
  ASSERT_TRUE(minimal) << minimal.error().message();
  EXPECT_EQ(*minimal, (SnmpProbeResult{ProbeOutcome::VersionUnsupported, std::nullopt, std::nullopt, std::nullopt}));

  // Refusals cover a missing outcome, outcome 0, a model of the wrong type and a repeated sysname.
  // Each is matched by substring through read_error.
  EXPECT_THAT(read_error<SnmpProbeResult>(R"({"vendor":"x"})"), HasSubstr("missing key `outcome`"));
  EXPECT_THAT(read_error<SnmpProbeResult>(R"({"outcome":0})"), HasSubstr("unknown ProbeOutcome: 0"));
  EXPECT_THAT(read_error<SnmpProbeResult>(R"({"outcome":1,"model":7})"), HasSubstr("invalid type: number"));
  EXPECT_THAT(read_error<SnmpProbeResult>(R"({"outcome":1,"sysname":"a","sysname":"b"})"),
              HasSubstr("duplicate key `sysname`"));
}

TEST(SnmpProbeResult, UserMessages) {
  const std::optional<std::string> none;
  struct Case {
    SnmpProbeResult result;
    std::string expected;
  };
  // The Reachable rows show how the answer is built. Vendor and model are joined by one space, a
  // lone vendor or model stands alone, neither gives "a device", and a sysname is appended in
  // parentheses. The empty-string rows pin exact output. Empty vendor and model still join into
  // "Answers:  .", an empty vendor with no model falls back to "a device", and an empty sysname
  // still adds "()".
  const Case cases[] = {
      {{ProbeOutcome::Reachable, "APC", "Smart-UPS 1500", none}, "Answers: APC Smart-UPS 1500."},
      {{ProbeOutcome::Reachable, "APC", "Smart-UPS 1500", "rack-ups"}, "Answers: APC Smart-UPS 1500 (rack-ups)."},
      {{ProbeOutcome::Reachable, "Eaton", none, none}, "Answers: Eaton."},
      {{ProbeOutcome::Reachable, none, "5PX", none}, "Answers: 5PX."},
      {{ProbeOutcome::Reachable, none, none, none}, "Answers: a device."},
      {{ProbeOutcome::Reachable, none, none, "ups-7"}, "Answers: a device (ups-7)."},
      {{ProbeOutcome::Reachable, "", "", none}, "Answers:  ."},
      {{ProbeOutcome::Reachable, "", none, none}, "Answers: a device."},
      {{ProbeOutcome::Reachable, "APC", none, ""}, "Answers: APC ()."},
      {{ProbeOutcome::NoResponse, none, none, none},
       "ups.example:8161 does not answer. Check the address, the port and the firewall; a wrong community also leaves "
       "an SNMPv2c agent silent."},
      {{ProbeOutcome::AuthRefused, "APC", none, none}, "The device answers but refuses the credentials."},
      {{ProbeOutcome::NotAUps, none, none, "switch"}, "It answers, but exposes no UPS data."},
      {{ProbeOutcome::Unresolved, none, none, none}, "Host name cannot be resolved: ups.example."},
      {{ProbeOutcome::VersionUnsupported, none, none, none},
       "This agent does not query SNMPv3 yet: the target can be saved, but it will not be read."},
  };
  // In these rows only NoResponse and Unresolved mention the host, and only NoResponse the port.
  // AuthRefused and NotAUps ignore the vendor and sysname they carry.
  for (const auto& c : cases) {
    SCOPED_TRACE(to_string(c.result));
    // Every row is rendered for host ups.example and port 8161, which is why those values appear
    // in the expected text.
    EXPECT_EQ(c.result.user_message("ups.example", 8161), c.expected);
  }
  // The port in decimal without leading zeros, 0 and the top of the range included.
  const SnmpProbeResult silent{ProbeOutcome::NoResponse, none, none, none};
  EXPECT_THAT(silent.user_message("10.0.0.1", 0), ::testing::StartsWith("10.0.0.1:0 does not answer."));
  // The host is printed as given, with no brackets around an IPv6 literal, so "::1" and 65535 give
  // "::1:65535".
  EXPECT_THAT(silent.user_message("::1", 65535), ::testing::StartsWith("::1:65535 does not answer."));
}

// ---- Patches -----------------------------------------------------------------------

ConfigPatch sample_patch() {
  ConfigPatch patch;
  patch.based_on = "0123456789abcdef";
  patch.source = SourceChoice::Snmp;
  // The first target carries from 0 and the second no from. The community is kept on one and
  // cleared on the other. The v3 block sets the auth key to a value ending in a newline and the
  // priv key to an empty string, covering escaping and the empty set value.
  patch.snmp_targets = std::vector<SnmpTargetPatch>{
      SnmpTargetPatch{0, "10.0.0.5", 161, SnmpVersionChoice::V2c, "Rack A", SecretPatch::keep(), std::nullopt},
      SnmpTargetPatch{std::nullopt, "ups.lan", 1161, SnmpVersionChoice::V3, std::nullopt, SecretPatch::clear(),
                      SnmpV3Patch{"monitor", SecurityLevel::AuthPriv, AuthProto::Sha, SecretPatch::set("auth-secret\n"),
                                  PrivProto::Des, SecretPatch::set("")}},
  };
  // Positional order is enabled, mains_device_id, max_on_battery_min, countdown_s.
  patch.shutdown = ShutdownPatch{true, "snmp:sysname:ups-1", 5, 120};
  return patch;
}

TEST(ConfigPatch, WritesEveryKeyInDeclaredOrder) {
  // Secrets are written as tagged objects: keep and clear carry only t, while set also carries its
  // value. from is a number or null. Sha writes as 2 and Des as 1.
  EXPECT_EQ(
      written(sample_patch()),
      R"({"based_on":"0123456789abcdef","source":3,"snmp_targets":[)"
      R"({"from":0,"host":"10.0.0.5","port":161,"version":1,"name":"Rack A","community":{"t":"keep"},"v3":null},)"
      R"({"from":null,"host":"ups.lan","port":1161,"version":2,"name":null,"community":{"t":"clear"},)"
      R"("v3":{"user":"monitor","security_level":3,"auth_proto":2,"auth_key":{"t":"set","value":"auth-secret\n"},)"
      R"("priv_proto":1,"priv_key":{"t":"set","value":""}}}],)"
      R"("shutdown":{"enabled":true,"mains_device_id":"snmp:sysname:ups-1","max_on_battery_min":5,"countdown_s":120}})");

  // A patch that changes only the source still writes the other keys, as null.
  ConfigPatch source_only;
  source_only.based_on = "1d5de58b45b589dc";
  source_only.source = SourceChoice::Usb;
  EXPECT_EQ(written(source_only), R"({"based_on":"1d5de58b45b589dc","source":2,"snmp_targets":null,"shutdown":null})");
  // An empty list is not the same as no list: it removes every stored target.
  source_only.snmp_targets.emplace();
  EXPECT_EQ(written(source_only), R"({"based_on":"1d5de58b45b589dc","source":2,"snmp_targets":[],"shutdown":null})");
}

// Round trips cover a full patch, a default patch whose optionals are all null, and one with a
// present but empty target list. After reading, that empty list must still differ from no list.
TEST(ConfigPatch, ReadsBackWhatWasWritten) {
  ConfigPatch nothing;
  ConfigPatch empty_list;
  empty_list.snmp_targets.emplace();
  for (const auto& p : {sample_patch(), nothing, empty_list}) {
    auto back = read_text<ConfigPatch>(written(p));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, p) << to_string(p);
  }
  // A target patch is also read on its own, outside a ConfigPatch. This one has no from, a cleared
  // community and two set secrets.
  auto lone = sample_patch().snmp_targets->at(1);
  auto back = read_text<SnmpTargetPatch>(written(lone));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, lone);
}

TEST(ConfigPatch, AbsentAndNullMeanUnchanged) {
  // Both texts must equal the default patch: null and a missing key mean the same. An empty
  // based_on string is still accepted.
  for (const char* text :
       {R"({"based_on":""})", R"({"based_on":"","source":null,"snmp_targets":null,"shutdown":null})"}) {
    auto r = read_text<ConfigPatch>(text);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, ConfigPatch{});
  }
  // An empty array, by contrast, reads as a present list with no entries.
  auto cleared = read_text<ConfigPatch>(R"({"based_on":"x","snmp_targets":[]})");
  ASSERT_TRUE(cleared);
  ASSERT_TRUE(cleared->snmp_targets.has_value());
  EXPECT_TRUE(cleared->snmp_targets->empty());
}

TEST(SnmpTargetPatch, SecretsDefaultToKeepOnlyWhenLeftOut) {
  // With community, auth_key and priv_key all left out, each secret reads as keep, while
  // auth_proto and priv_proto stay empty. Version 2 maps to V3 here as in the views.
  auto r = read_text<SnmpTargetPatch>(R"({"host":"h","port":0,"version":2,"v3":{"user":"u","security_level":1}})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (SnmpTargetPatch{std::nullopt, "h", 0, SnmpVersionChoice::V3, std::nullopt, SecretPatch::keep(),
                                 SnmpV3Patch{"u", SecurityLevel::NoAuthNoPriv, std::nullopt, SecretPatch::keep(),
                                             std::nullopt, SecretPatch::keep()}}));

  // Key order inside a secret object does not matter: value before t still reads as set.
  auto set_empty =
      read_text<SnmpTargetPatch>(R"({"host":"h","port":161,"version":1,"community":{"value":"","t":"set"}})");
  ASSERT_TRUE(set_empty) << set_empty.error().message();
  // set_value returns a pointer that is non-null only for a set secret. Checking it first keeps
  // the dereference on the next line valid.
  ASSERT_NE(set_empty->community.set_value(), nullptr);
  EXPECT_EQ(*set_empty->community.set_value(), "");  // the agent refuses it, not the reader
}

TEST(SnmpTargetPatch, ReadingRules) {
  const std::string base = R"("host":"h","port":161,"version":1)";
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // substring of the expected error; empty: reads
  };
  // Secret values in these rows contain the word public, so the leak check in the loop can catch
  // an echoed value. A clear secret with a stray value reads. A null or bare-string secret, a
  // numeric or unknown tag, and a set with a missing or non-string value all fail. from accepts
  // 4294967295 but not 4294967296.
  const std::vector<Case> cases = {
      {"extra keys from a newer client", "{" + base + R"(,"later":{"a":[1]},"later":2})", ""},
      {"from at the top of 32 bits", "{" + base + R"(,"from":4294967295})", ""},
      {"clear with stray keys", "{" + base + R"(,"community":{"t":"clear","value":"x"}})", ""},
      {"community null", "{" + base + R"(,"community":null})", "invalid type: null"},
      {"community bare string", "{" + base + R"(,"community":"public"})", "invalid type: string"},
      {"secret tag unknown", "{" + base + R"(,"community":{"t":"replace","value":"public"}})",
       "expected one of `keep`, `clear`, `set`"},
      {"secret tag as index", "{" + base + R"(,"community":{"t":2,"value":"public"}})", "invalid type: number"},
      {"secret tag missing", "{" + base + R"(,"community":{"value":"public"}})", "missing key `t`"},
      {"secret tag twice", "{" + base + R"(,"community":{"t":"keep","t":"keep"}})", "duplicate key `t`"},
      {"set without value", "{" + base + R"(,"community":{"t":"set"}})", "missing key `value`"},
      {"set value null", "{" + base + R"(,"community":{"t":"set","value":null}})", "invalid type: null"},
      {"set value number", "{" + base + R"(,"community":{"t":"set","value":123}})", "invalid type: number"},
      {"version as string", R"({"host":"h","port":161,"version":"2"})", "invalid type: string"},
      {"version 3", R"({"host":"h","port":161,"version":3})", "unknown SnmpVersionChoice: 3"},
      {"port -1", R"({"host":"h","port":-1,"version":1})", "negative"},
      {"port 65536", R"({"host":"h","port":65536,"version":1})", "out of range"},
      {"port 161.5", R"({"host":"h","port":161.5,"version":1})", "fraction or exponent"},
      {"port missing", R"({"host":"h","version":1})", "missing key `port`"},
      {"host null", R"({"host":null,"port":161,"version":1})", "invalid type: null"},
      {"from past 32 bits", "{" + base + R"(,"from":4294967296})", "out of range"},
      {"from as string", "{" + base + R"(,"from":"0"})", "invalid type: string"},
      {"name as number", "{" + base + R"(,"name":5})", "invalid type: number"},
      {"host twice", R"({"host":"h","host":"h","port":161,"version":1})", "duplicate key `host`"},
      {"v3 user missing", "{" + base + R"(,"v3":{"security_level":1}})", "missing key `user`"},
      {"v3 level missing", "{" + base + R"(,"v3":{"user":"u"}})", "missing key `security_level`"},
      {"v3 auth_key null", "{" + base + R"(,"v3":{"user":"u","security_level":2,"auth_key":null}})",
       "invalid type: null"},
      {"v3 priv_proto 3", "{" + base + R"(,"v3":{"user":"u","security_level":3,"priv_proto":3}})",
       "unknown PrivProto: 3"},
      {"v3 as array", "{" + base + R"(,"v3":["u",1]})", "struct SnmpV3Patch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row reads a lone SnmpTargetPatch, so base supplies the three required keys: host, port
    // and version.
    auto r = read_text<SnmpTargetPatch>(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().what, HasSubstr(c.error));
      // A refused secret is never echoed back in the error.
      EXPECT_THAT(r.error().what, Not(HasSubstr("public")));
    }
  }
}

TEST(ConfigPatch, ReadingRules) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  };
  // A shutdown block without mains_device_id, reused by the duplicate row and the final success
  // check.
  const std::string shutdown_ok = R"({"enabled":true,"max_on_battery_min":1,"countdown_s":10})";
  // Every row must fail. A patch needs based_on as a string. A present shutdown needs enabled,
  // max_on_battery_min and countdown_s. One bad target refuses the whole patch and is not just
  // dropped. The duplicate shutdown row fails even though its second value is null.
  const std::vector<Case> cases = {
      {"based_on missing", R"({"source":1})", "missing key `based_on`"},
      {"based_on null", R"({"based_on":null})", "invalid type: null"},
      {"source 0", R"({"based_on":"x","source":0})", "unknown SourceChoice: 0"},
      {"targets as object", R"({"based_on":"x","snmp_targets":{}})", "expected an array"},
      {"a bad target fails the whole patch",
       R"({"based_on":"x","snmp_targets":[{"host":"a","port":1,"version":1},{"host":"b","port":1,"version":9}]})",
       "unknown SnmpVersionChoice: 9"},
      {"shutdown without enabled", R"({"based_on":"x","shutdown":{"max_on_battery_min":1,"countdown_s":10}})",
       "missing key `enabled`"},
      {"shutdown without countdown", R"({"based_on":"x","shutdown":{"enabled":false,"max_on_battery_min":1}})",
       "missing key `countdown_s`"},
      {"shutdown countdown null",
       R"({"based_on":"x","shutdown":{"enabled":false,"max_on_battery_min":1,"countdown_s":null}})",
       "invalid type: null"},
      {"shutdown cap past 32 bits",
       R"({"based_on":"x","shutdown":{"enabled":false,"max_on_battery_min":4294967296,"countdown_s":1}})",
       "out of range"},
      {"shutdown enabled as string",
       R"({"based_on":"x","shutdown":{"enabled":"true","max_on_battery_min":1,"countdown_s":1}})",
       "invalid type: string"},
      {"shutdown twice", R"({"based_on":"x","shutdown":)" + shutdown_ok + R"(,"shutdown":null})",
       "duplicate key `shutdown`"},
      {"not an object", R"("x")", "expected struct ConfigPatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_text<ConfigPatch>(c.text);
    // ASSERT_FALSE keeps the r.error() on the next line valid, since error() is only read from a
    // failed result.
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().what, HasSubstr(c.error));
  }
  // mains_device_id is optional in a shutdown patch and reads as absent.
  auto ok = read_text<ConfigPatch>(R"({"based_on":"x","shutdown":)" + shutdown_ok + "}");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->shutdown, (ShutdownPatch{true, std::nullopt, 1, 10}));
}

// ---- Diagnostic text -----------------------------------------------------------------

TEST(ConfigText, ShowsFieldsAndHidesEverySecret) {
  // Diagnostic text names enums by identifier, quotes strings and shows absent optionals as none.
  // Secrets appear only as Keep, Clear or Set(<redacted>).
  const std::string text = to_string(sample_patch());
  EXPECT_EQ(
      text,
      R"(ConfigPatch { based_on: "0123456789abcdef", source: Snmp, snmp_targets: [)"
      R"(SnmpTargetPatch { from: 0, host: "10.0.0.5", port: 161, version: V2c, name: "Rack A", community: Keep, v3: none }, )"
      R"(SnmpTargetPatch { from: none, host: "ups.lan", port: 1161, version: V3, name: none, community: Clear, )"
      R"(v3: SnmpV3Patch { user: "monitor", security_level: AuthPriv, auth_proto: Sha, auth_key: Set(<redacted>), )"
      R"(priv_proto: Des, priv_key: Set(<redacted>) } }], )"
      R"(shutdown: ShutdownPatch { enabled: true, mains_device_id: "snmp:sysname:ups-1", max_on_battery_min: 5, countdown_s: 120 } })");
  // The raw secret is checked directly as well, so the redaction is tested apart from the
  // whole-string comparison.
  EXPECT_THAT(text, Not(HasSubstr("auth-secret")));

  // A lone target patch with a set community checks redaction outside a ConfigPatch too.
  SnmpTargetPatch probe{std::nullopt, "h", 161, SnmpVersionChoice::V2c, std::nullopt, SecretPatch::set("public"),
                        std::nullopt};
  EXPECT_THAT(to_string(probe), HasSubstr("community: Set(<redacted>)"));
  EXPECT_THAT(to_string(probe), Not(HasSubstr("public")));

  // The view text holds no secrets at all: the key_set fields are plain booleans.
  EXPECT_EQ(
      to_string(sample_view()),
      R"(ConfigView { based_on: "0123456789abcdef", source: Snmp, snmp_targets: [)"
      R"(SnmpTargetView { host: "10.0.0.5", port: 161, version: V2c, name: "Rack A", community_set: true, v3: none }, )"
      R"(SnmpTargetView { host: "ups.lan", port: 1161, version: V3, name: none, community_set: false, )"
      R"(v3: SnmpV3View { user: "monitor", security_level: AuthPriv, auth_proto: Sha256, auth_key_set: true, )"
      R"(priv_proto: Aes, priv_key_set: false } }], )"
      R"(shutdown: ShutdownView { enabled: true, mains_device_id: "usb:serial:AB12", max_on_battery_min: 10, countdown_s: 60 } })");
  // A log line stays one line whatever a name holds.
  SnmpTargetView odd{"a\nb", 1, SnmpVersionChoice::V2c, std::nullopt, false, std::nullopt};
  // The newline is written as an escaped backslash-n inside the quoted host.
  EXPECT_THAT(to_string(odd), HasSubstr(R"(host: "a\nb")"));
}

// ---- Fingerprint ---------------------------------------------------------------------

TEST(Fingerprint, SixteenLowercaseHexDigitsOfSha256) {
  EXPECT_EQ(fingerprint(""), "e3b0c44298fc1c14");  // SHA-256 of no bytes
  // The result is the first 16 hex digits of the SHA-256 digest.
  EXPECT_EQ(fingerprint("abc"), "ba7816bf8f01cfea");
  // Input is hashed byte for byte with no normalisation, so a trailing space or a change of letter
  // case alters the result.
  EXPECT_NE(fingerprint("{}"), fingerprint("{} "));
  EXPECT_NE(fingerprint("A"), fingerprint("a"));
  const std::regex hex16("[0-9a-f]{16}");
  // The shape check covers empty input, whitespace, JSON text and non-ASCII bytes.
  for (const char* text : {"", " ", "x", "{\"source\":\"usb\"}", "\xC3\xA9"}) {
    EXPECT_TRUE(std::regex_match(fingerprint(text), hex16)) << text;
  }
}

// The agent fingerprints the compact, key-sorted JSON of its stored source, SNMP
// settings and shutdown settings; with no config.json those are the defaults.
TEST(Fingerprint, DefaultConfiguration) {
  // Builds the default tree: shutdown disabled with a null device, 10 and 60 as its limits, an
  // empty SNMP target list and source "unset".
  json::Tree shutdown = json::Tree::object();
  shutdown["enabled"] = false;
  shutdown["mains_device_id"] = nullptr;
  shutdown["max_on_battery_min"] = 10;
  shutdown["countdown_s"] = 60;
  json::Tree snmp = json::Tree::object();
  snmp["targets"] = json::Tree::array();
  json::Tree root = json::Tree::object();
  root["source"] = "unset";
  root["snmp"] = snmp;
  root["shutdown"] = shutdown;

  // dump_compact emits keys sorted and adds no spaces, as the expected text shows, even though
  // they were inserted in another order.
  const std::string text = json::dump_compact(root);
  EXPECT_EQ(text, R"({"shutdown":{"countdown_s":60,"enabled":false,"mains_device_id":null,"max_on_battery_min":10},)"
                  R"("snmp":{"targets":[]},"source":"unset"})");
  // This value is the based_on used by the default-source view and the source-only patch above.
  EXPECT_EQ(fingerprint(text), "1d5de58b45b589dc");
}

}  // namespace
}  // namespace pellmora_ipc::config
