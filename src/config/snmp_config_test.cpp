/*
 * Tests the SNMP target reader, both writers, the diagnostic text and validation, mostly through
 * case tables. target_from parses text and reads one target, and declared renders the Writer form;
 * the tests compare these against exact JSON text or check that the text reads back. The
 * validation tests call validate_targets and validate directly and compare the rendered error
 * against a single expected line.
 */
#include "snmp_config.hpp"

#include <gtest/gtest.h>

#include <pellmora/json_tree.hpp>
#include <pellmora/json_writer.hpp>

namespace pellmora_agent::config {
namespace {

namespace json = pellmora::json;

// A parse failure and a read failure both come back as an unexpected, so a caller can tell only
// whether the text was accepted or refused.
json::Read<SnmpTarget> target_from(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error());
  return read_snmp_target(*v);
}

// The Writer appends to out, so the result is exactly the compact declaration-order text.
std::string declared(const SnmpTarget& t) {
  std::string out;
  json::Writer w(out);
  write_snmp_target(w, t);
  return out;
}

TEST(SnmpTarget, HostAloneTakesDefaultsAndIsWrittenWithEveryKey) {
  auto t = target_from(R"({"host":"ups1"})");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(*t, (SnmpTarget{"ups1", 161, SnmpVersion::V2c, std::nullopt, std::nullopt, std::nullopt}));
  // With only host given, every other key is still written, each absent one as null.
  EXPECT_EQ(declared(*t), R"({"host":"ups1","port":161,"version":"2c","community":null,"v3":null,"name":null})");
  // The tree form has the same keys in ascending order.
  EXPECT_EQ(json::dump_compact(to_tree(*t)),
            R"({"community":null,"host":"ups1","name":null,"port":161,"v3":null,"version":"2c"})");
}

TEST(SnmpTarget, BothFormsCarryEveryFieldAndReadBack) {
  SnmpTarget t{"10.0.0.9",
               1161,
               SnmpVersion::V3,
               "pub",
               SnmpV3{"ops", SnmpSecurityLevel::AuthPriv, SnmpAuthProto::Sha256, "ak", SnmpPrivProto::Aes, "pk"},
               "Rack A"};
  EXPECT_EQ(
      declared(t),
      R"({"host":"10.0.0.9","port":1161,"version":"3","community":"pub","v3":{"user":"ops","security_level":"authpriv",)"
      R"("auth_proto":"sha256","auth_key":"ak","priv_proto":"aes","priv_key":"pk"},"name":"Rack A"})");
  EXPECT_EQ(
      json::dump_compact(to_tree(t)),
      R"({"community":"pub","host":"10.0.0.9","name":"Rack A","port":1161,"v3":{"auth_key":"ak","auth_proto":"sha256",)"
      R"("priv_key":"pk","priv_proto":"aes","security_level":"authpriv","user":"ops"},"version":"3"})");
  // Both forms must read back to a target equal to t, including every secret.
  for (const std::string& text : {declared(t), json::dump_compact(to_tree(t))}) {
    auto back = target_from(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, t);
  }
}

TEST(SnmpTarget, SpellingsAreReadByteForByteAndWrittenInOneForm) {
  struct Case {
    std::string_view member;                  // JSON members after "host"
    std::optional<std::string_view> written;  // the version or level as written back; nothing: refused
  };
  // Each member is placed after "host":"h". For example, "version":"v2c" must read as V2c and be
  // written as "2c", while "V3", " 3", a number or null must be refused.
  const Case cases[] = {
      {R"("version":"2")", "\"version\":\"2c\""},
      {R"("version":"2c")", "\"version\":\"2c\""},
      {R"("version":"v2c")", "\"version\":\"2c\""},
      {R"("version":"3")", "\"version\":\"3\""},
      {R"("version":"v3")", "\"version\":\"3\""},
      {R"("version":"V3")", std::nullopt},
      {R"("version":" 3")", std::nullopt},
      {R"("version":3)", std::nullopt},
      {R"("version":null)", std::nullopt},
      {R"("v3":{"user":"u","security_level":"auth_priv"})", "\"security_level\":\"authpriv\""},
      {R"("v3":{"user":"u","security_level":"no_auth_no_priv"})", "\"security_level\":\"noauthnopriv\""},
      {R"("v3":{"user":"u","security_level":"auth_no_priv"})", "\"security_level\":\"authnopriv\""},
      {R"("v3":{"user":"u","security_level":"AuthPriv"})", std::nullopt},
      {R"("v3":{"user":"u","security_level":null})", std::nullopt},
      {R"("v3":{"user":"u","auth_proto":"sha"})", "\"auth_proto\":\"sha\""},
      {R"("v3":{"user":"u","auth_proto":"SHA"})", std::nullopt},
      {R"("v3":{"user":"u","auth_proto":"sha-256"})", std::nullopt},
      {R"("v3":{"user":"u","priv_proto":"aes"})", "\"priv_proto\":\"aes\""},
      {R"("v3":{"user":"u","priv_proto":"aes128"})", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string text = std::string(R"({"host":"h",)") + std::string(c.member) + "}";
    auto t = target_from(text);
    if (!c.written) {
      EXPECT_FALSE(t) << text;
      continue;
    }
    ASSERT_TRUE(t) << text << ": " << t.error().message();
    // Only checks that the output contains the expected member, not the whole text.
    EXPECT_NE(declared(*t).find(*c.written), std::string::npos) << declared(*t);
  }
}

TEST(SnmpTarget, RefusalListsTheAcceptedSpellingsButNeverTheInput) {
  // The rejected input must not appear in the error text, while the full list of accepted
  // spellings must.
  auto version = target_from(R"({"host":"h","version":"hunter2"})");
  ASSERT_FALSE(version);
  EXPECT_NE(version.error().what.find(R"("2", "2c", "v2c", "3", "v3")"), std::string::npos) << version.error().what;
  EXPECT_EQ(version.error().what.find("hunter2"), std::string::npos);
  auto level = target_from(R"({"host":"h","v3":{"user":"u","security_level":"x"}})");
  ASSERT_FALSE(level);
  EXPECT_NE(level.error().what.find(
                R"("no_auth_no_priv", "noauthnopriv", "auth_no_priv", "authnopriv", "auth_priv", "authpriv")"),
            std::string::npos);
  auto auth = target_from(R"({"host":"h","v3":{"user":"u","auth_proto":"x"}})");
  ASSERT_FALSE(auth);
  EXPECT_NE(auth.error().what.find(R"("md5", "sha", "sha256")"), std::string::npos);
  auto priv = target_from(R"({"host":"h","v3":{"user":"u","priv_proto":"x"}})");
  ASSERT_FALSE(priv);
  EXPECT_NE(priv.error().what.find(R"("des", "aes")"), std::string::npos);
}

TEST(SnmpTarget, ShapesTable) {
  struct Case {
    std::string_view text;
    bool accepted;
  };
  // Covers the port bounds and types, host being required, nulls standing for absence, unknown
  // keys (ignored even when given twice) and a known key given twice, which is refused.
  const Case cases[] = {
      {R"({"host":"h","port":0})", true},
      {R"({"host":"h","port":65535})", true},
      {R"({"host":"h","port":65536})", false},
      {R"({"host":"h","port":-1})", false},
      {R"({"host":"h","port":"161"})", false},
      {R"({"host":"h","port":null})", false},
      {R"({"host":"h","port":161.0})", false},
      {R"({"port":161})", false},
      {R"({"host":null})", false},
      {R"({"host":5})", false},
      {R"({"host":"h","community":null,"v3":null,"name":null})", true},
      {R"({"host":"h","community":7})", false},
      {R"({"host":"h","v3":{}})", false},
      {R"({"host":"h","v3":{"user":null}})", false},
      {R"({"host":"h","v3":"u"})", false},
      {R"({"host":"h","extra":{"deep":[1,2]},"extra":1,"v3":{"user":"u","more":true}})", true},
      {R"({"host":"h","host":"i"})", false},
      {R"({"host":"h","v3":{"user":"u","auth_key":"a","auth_key":"b"}})", false},
      {R"(["h"])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(target_from(c.text).has_value(), c.accepted) << c.text;
}

TEST(SnmpTarget, NullsReadAsAbsentAndV3WithOnlyAUserTakesDefaults) {
  // A null community reads as absent, and a block holding only user takes NoAuthNoPriv with no
  // protocols or keys.
  auto t = target_from(R"({"host":"h","community":null,"v3":{"user":"u"}})");
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->community);
  ASSERT_TRUE(t->v3);
  EXPECT_EQ(*t->v3,
            (SnmpV3{"u", SnmpSecurityLevel::NoAuthNoPriv, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
}

TEST(SnmpConfigReader, TargetsDefaultToEmptyButNullIsRefused) {
  auto read = [](std::string_view text) {
    auto v = json::parse(text);
    return v ? read_snmp_config(*v) : std::unexpected(v.error());
  };
  ASSERT_TRUE(read("{}"));
  EXPECT_TRUE(read("{}")->targets.empty());
  // An absent targets key gives an empty list, but a null or an object in its place is refused.
  EXPECT_FALSE(read(R"({"targets":null})"));
  EXPECT_FALSE(read(R"({"targets":{"host":"h"}})"));
  auto two = read(R"({"targets":[{"host":"a"},{"host":"b","port":1}]})");
  ASSERT_TRUE(two);
  ASSERT_EQ(two->targets.size(), 2u);
  EXPECT_EQ(two->targets[1].port, 1);
}

TEST(SnmpTarget, DiagnosticTextNeverShowsSecrets) {
  // The secrets are distinct strings so that searching for them in the output is exact. priv_key
  // is present without priv_proto, which to_string still shows as [redacted].
  SnmpTarget t{"h",
               161,
               SnmpVersion::V3,
               "community-secret",
               SnmpV3{"u", SnmpSecurityLevel::AuthPriv, SnmpAuthProto::Sha, "auth-secret", std::nullopt, "priv-secret"},
               std::nullopt};
  const std::string text = to_string(t);
  EXPECT_EQ(
      text,
      R"(SnmpTarget { host: "h", port: 161, version: V3, community: [redacted], v3: SnmpV3 { user: "u", )"
      R"(security_level: AuthPriv, auth_proto: Sha, auth_key: [redacted], priv_proto: none, priv_key: [redacted] }, name: none })");
  for (std::string_view secret : {"community-secret", "auth-secret", "priv-secret"}) {
    EXPECT_EQ(text.find(secret), std::string::npos);
  }
}

TEST(SnmpConfigValidation, RulesTable) {
  auto v2 = [](std::string host) { return SnmpTarget{std::move(host), 161, SnmpVersion::V2c, {}, {}, {}}; };
  auto v3 = [](std::optional<SnmpV3> block) { return SnmpTarget{"h", 161, SnmpVersion::V3, {}, std::move(block), {}}; };
  // The empty auth_key counts as present, so full passes; a later case relies on this.
  const SnmpV3 full{"u", SnmpSecurityLevel::AuthPriv, SnmpAuthProto::Sha, "", SnmpPrivProto::Aes, "k"};
  // Copies full, applies one change and returns the copy, so each case differs from full by one
  // rule.
  auto with = [&](auto change) {
    SnmpV3 b = full;
    change(b);
    return b;
  };
  struct Case {
    std::vector<SnmpTarget> targets;
    std::string error;  // empty: passes
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{v2("   ")}, "snmp.targets[0]: host is empty"},
      {{v2("\u00a0\t")}, "snmp.targets[0]: host is empty"},
      {{v2("ok"), v3(std::nullopt)}, "snmp.targets[1]: version 3 requires a `v3` block"},
      {{v3(with([](SnmpV3& b) { b.user = " "; }))}, "snmp.targets[0].v3: user is empty"},
      {{v3(with([](SnmpV3& b) {
         b.security_level = SnmpSecurityLevel::AuthNoPriv;
         b.auth_key.reset();
       }))},
       "snmp.targets[0].v3: security_level requires auth_proto + auth_key"},
      {{v3(with([](SnmpV3& b) { b.auth_proto.reset(); }))},
       "snmp.targets[0].v3: security_level requires auth_proto + auth_key"},
      {{v3(with([](SnmpV3& b) { b.priv_key.reset(); }))},
       "snmp.targets[0].v3: authpriv requires priv_proto + priv_key"},
      {{v3(full)}, ""},  // an empty auth_key is present
      {{v3(with([](SnmpV3& b) {
         b.security_level = SnmpSecurityLevel::NoAuthNoPriv;
         b.auth_proto.reset();
         b.auth_key.reset();
       }))},
       ""},
      // A 2c target is judged by its host alone, whatever v3 block it carries.
      {{SnmpTarget{"h", 0, SnmpVersion::V2c, {}, SnmpV3{"", SnmpSecurityLevel::AuthPriv, {}, {}, {}, {}}, {}}}, ""},
      // Only the first failing rule of the first failing target is reported.
      {{v2("ok"), v3(with([](SnmpV3& b) { b.user = ""; })), v2("")}, "snmp.targets[1].v3: user is empty"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Calls validate_targets rather than validate, so the empty first case passes; only validate
    // refuses an empty list.
    auto r = SnmpConfig{cases[i].targets}.validate_targets();
    if (cases[i].error.empty()) {
      EXPECT_TRUE(r) << "case " << i << ": " << r.error().render();
    } else {
      ASSERT_FALSE(r) << "case " << i;
      EXPECT_EQ(r.error().render(), cases[i].error) << "case " << i;
    }
  }
}

TEST(SnmpConfigValidation, SnmpSourceNeedsATarget) {
  // With no targets, validate fails on the empty-list rule before any per-target check.
  auto empty = SnmpConfig{}.validate();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().render(), "source=snmp but snmp.targets is empty; configure at least one SNMP target");
  // A non-empty list goes on to the per-target rules, and the error names the index of the failing
  // target.
  auto bad = SnmpConfig{{SnmpTarget{"", 161, SnmpVersion::V2c, {}, {}, {}}}}.validate();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().render(), "snmp.targets[0]: host is empty");
}

}  // namespace
}  // namespace pellmora_agent::config
