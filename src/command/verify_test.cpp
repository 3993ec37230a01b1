#include "verify.hpp"

#include <sodium.h>

#include <gtest/gtest.h>

namespace pellmora_agent::command::verify {
namespace {

using namespace std::chrono_literals;

// RFC 8032, section 7.1, test 1.
constexpr std::string_view SEED_HEX = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view PUBLIC_KEY = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";

// Command texts signed with that key by an independent Ed25519 implementation
// (Python's cryptography) over an independent canonical writer.
struct Golden {
  std::string_view text;
  std::string_view canonical;
  std::string_view signature;
};
constexpr Golden GOLDEN[] = {
    {R"({"command_id":"cmd-1","device_uid":"mock-online","type":1,"params":null,"not_after":"2030-01-01T00:00:00Z"})",
     R"({"command_id":"cmd-1","agent_id":"agent-1","device_uid":"mock-online","type":1,"params":null,"not_after":"2030-01-01T00:00:00Z"})",
     "kNB/FOf2q+YW253tNo678Fa/w9p5re7qnK37nYhuFrqGwzZCaNiy7n3DyGX3890zY+RXP/TcjLu8zMgxNFr8Cw=="},
    {R"({"command_id":"cmd-7","device_uid":"usb:serial:AB\u00e9","type":7,"params":{"var":"battery.charge.low","value":"20","z":{"b":[1,-0,1.0,1e2,2.5e-7,1e16,-0.0,18446744073709551616],"a":"q\"\\\n\u0001/"}},"not_after":" 2030-01-01T02:00:00+02:00"})",
     "{\"command_id\":\"cmd-7\",\"agent_id\":\"agent-1\",\"device_uid\":\"usb:serial:AB\xc3\xa9\",\"type\":7,"
     R"("params":{"value":"20","var":"battery.charge.low","z":{"a":"q\"\\\n\u0001/","b":[1,0,1.0,100.0,2.5e-07,1e+16,0.0,1.8446744073709552e+19]}},"not_after":" 2030-01-01T02:00:00+02:00"})",
     "4kihawdLd4qER70J1Bfqi4lBSwR64CzG0z5sIpjOFQd/fmMdYOWzzjoGvBMw0f394Q85nHmIFENckJ1PV6f6Dw=="},
    {R"({"command_id":"upd-1","device_uid":"","type":8,"params":{"version":"0.6.0","msi_url":"https://example.test/a.msi","msi_sha256":"abababababababababababababababababababababababababababababababab"},"not_after":"2030-01-01T00:00:00Z"})",
     R"({"command_id":"upd-1","agent_id":"agent-1","device_uid":"","type":8,"params":{"msi_sha256":"abababababababababababababababababababababababababababababababab","msi_url":"https://example.test/a.msi","version":"0.6.0"},"not_after":"2030-01-01T00:00:00Z"})",
     "KOpXC/j/yP3QvopNTgriXq8joVnvXUUuX9GCF3Df6lXMzkfcL5G9GLLoGo4tUm29zYgotJzEUlrqT+sGnhseDA=="},
};

model::Command read(std::string_view text) {
  std::string command(text);
  if (command.find("\"signature\"") == std::string::npos) command.insert(command.size() - 1, ",\"signature\":\"\"");
  command.insert(command.size() - 1, ",\"issued_at\":\"2029-01-01T00:00:00Z\"");
  const std::string body = "{\"commands\":[" + command + "]}";
  auto r = model::deserialize<model::CommandsResponse>(body);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? r->commands.at(0) : model::Command{};
}

std::chrono::system_clock::time_point at(std::string_view rfc3339, std::chrono::nanoseconds plus = 0ns) {
  const auto i = parse_rfc3339(rfc3339).value();
  return std::chrono::system_clock::time_point{std::chrono::seconds{i.seconds} + std::chrono::nanoseconds{i.nanos} +
                                               plus};
}

const auto NOW = at("2029-06-01T00:00:00Z");

std::string sign(std::string_view message) {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES], seed[32];
  sodium_hex2bin(seed, sizeof seed, SEED_HEX.data(), SEED_HEX.size(), nullptr, nullptr, nullptr);
  crypto_sign_seed_keypair(pk, sk, seed);
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
  char b64[sodium_base64_ENCODED_LEN(crypto_sign_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, sig, sizeof sig, sodium_base64_VARIANT_ORIGINAL);
  return b64;
}

model::Command signed_command(std::string_view text, std::string_view agent = "agent-1") {
  auto c = read(text);
  c.signature = sign(canonical_bytes(c, agent));
  return c;
}

Verdict check(const model::Command& c, std::optional<std::string> key = std::string(PUBLIC_KEY),
              std::chrono::system_clock::time_point now = NOW) {
  return verify(c, "agent-1", key, now);
}

TEST(CommandVerify, GoldenVectorsMatchTheIndependentSigner) {
  for (const auto& g : GOLDEN) {
    SCOPED_TRACE(g.text);
    auto c = read(g.text);
    EXPECT_EQ(canonical_bytes(c, "agent-1"), g.canonical);
    c.signature = std::string(g.signature);
    EXPECT_TRUE(check(c));
    EXPECT_EQ(sign(g.canonical), g.signature);
  }
}

TEST(CommandVerify, KeyAndSignatureTexts) {
  const auto good = read(GOLDEN[0].text);
  auto with_sig = [&](std::string sig) {
    auto c = good;
    c.signature = std::move(sig);
    return c;
  };
  const std::string sig(GOLDEN[0].signature);
  std::string url_safe_key(PUBLIC_KEY);
  std::replace(url_safe_key.begin(), url_safe_key.end(), '/', '_');
  std::string long_sig = sig.substr(0, sig.size() - 2) + "AA==";  // 64 bytes, then one more
  struct Case {
    const char* name;
    std::optional<std::string> key;
    std::string signature;
    std::optional<Refusal> expected;
  };
  const std::string key(PUBLIC_KEY);
  // S raised by the group order L: the same point class, but not canonical.
  std::string high_s;
  {
    unsigned char raw[64];
    std::size_t len = 0;
    sodium_base642bin(raw, sizeof raw, sig.data(), sig.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL);
    static constexpr unsigned char L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                            0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                            0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    unsigned carry = 0;
    for (int k = 0; k < 32; ++k) {
      const unsigned s = raw[32 + k] + L[k] + carry;
      raw[32 + k] = static_cast<unsigned char>(s);
      carry = s >> 8;
    }
    char b64[sodium_base64_ENCODED_LEN(64, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, raw, 64, sodium_base64_VARIANT_ORIGINAL);
    high_s = b64;
  }
  const Case cases[] = {
      {"good", key, sig, std::nullopt},
      {"key with blanks and a line break", " \t" + key + "\n", sig, std::nullopt},
      {"signature with blanks", key, "  " + sig + "\r\n", std::nullopt},
      {"absent key", std::nullopt, sig, Refusal::NoKey},
      {"empty key", std::string(), sig, Refusal::MalformedKey},
      {"key without padding", key.substr(0, key.size() - 1), sig, Refusal::MalformedKey},
      {"key in the URL-safe alphabet", url_safe_key, sig, Refusal::MalformedKey},
      {"key with trailing bytes", key + "AAAA", sig, Refusal::MalformedKey},
      {"key of 31 bytes", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==", sig, Refusal::MalformedKey},
      {"key that is no curve point", "AgAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", sig, Refusal::MalformedKey},
      {"key of small order", "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", sig, Refusal::BadSignature},
      {"signature of 63 bytes", key, sig.substr(0, 84), Refusal::MalformedSignature},
      {"signature of 65 bytes", key, long_sig + "", Refusal::MalformedSignature},
      {"signature without padding", key, sig.substr(0, sig.size() - 2), Refusal::MalformedSignature},
      {"empty signature", key, "", Refusal::MalformedSignature},
      {"signature with S above the group order", key, high_s, Refusal::BadSignature},
      {"all-zero signature", key, std::string(86, 'A') + "==", Refusal::BadSignature},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto v = check(with_sig(c.signature), c.key);
    if (c.expected) {
      ASSERT_FALSE(v);
      EXPECT_EQ(refusal_text(v.error()), refusal_text(*c.expected));
    } else {
      EXPECT_TRUE(v);
    }
  }
}

TEST(CommandVerify, EveryFieldIsBoundBySignature) {
  const auto good = read(GOLDEN[1].text);
  auto signed_good = good;
  signed_good.signature = std::string(GOLDEN[1].signature);
  ASSERT_TRUE(check(signed_good));

  // Reordered members at every level are the same message.
  auto reordered = read(
      R"({"command_id":"cmd-7","device_uid":"usb:serial:AB\u00e9","type":7,"params":{"z":{"a":"q\"\\\n\u0001/","b":[1,0,1.0,100.0,2.5e-07,1e+16,0.0,1.8446744073709552e+19]},"value":"20","var":"battery.charge.low"},"not_after":" 2030-01-01T02:00:00+02:00"})");
  reordered.signature = signed_good.signature;
  EXPECT_TRUE(check(reordered));

  std::vector<std::pair<const char*, model::Command>> tampered;
  auto change = [&](const char* name, auto edit) {
    auto c = signed_good;
    edit(c);
    tampered.emplace_back(name, std::move(c));
  };
  change("command id", [](model::Command& c) { c.command_id = "cmd-8"; });
  change("device", [](model::Command& c) { c.device_uid = "mock-online"; });
  change("type", [](model::Command& c) { c.type = 6; });
  change("not_after without its blank", [](model::Command& c) { c.not_after = "2030-01-01T02:00:00+02:00"; });
  change("a params value", [](model::Command& c) { c.params.members[1].value.text = "21"; });
  change("a nested array item", [](model::Command& c) { c.params.members[2].value.members[0].value.items[1].u = 2; });
  for (const auto& [name, c] : tampered) {
    SCOPED_TRACE(name);
    const auto v = check(c);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error(), Refusal::BadSignature);
  }
  // Signed for another agent.
  auto other = signed_command(GOLDEN[0].text, "agent-2");
  ASSERT_FALSE(check(other));
  EXPECT_EQ(check(other).error(), Refusal::BadSignature);
}

TEST(CommandVerify, AmbiguousParamsNeverVerify) {
  // Each is signed over the canonical bytes the agent would build: the refusal
  // must come from the ambiguity, not from a mismatch.
  const char* texts[] = {
      R"({"command_id":"c","device_uid":"d","type":7,"params":{"var":"a","var":"b","value":"1"},"not_after":"2030-01-01T00:00:00Z"})",
      R"({"command_id":"c","device_uid":"d","type":7,"params":{"x":[{"k":1,"k":2}]},"not_after":"2030-01-01T00:00:00Z"})",
  };
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    const auto c = signed_command(t);
    ASSERT_FALSE(check(c));
    EXPECT_EQ(check(c).error(), Refusal::BadSignature);
  }
  auto inf = signed_command(
      R"({"command_id":"c","device_uid":"d","type":7,"params":{"x":1.5},"not_after":"2030-01-01T00:00:00Z"})");
  inf.params.members[0].value.d = std::numeric_limits<double>::infinity();
  inf.signature = sign(canonical_bytes(inf, "agent-1"));
  EXPECT_EQ(check(inf).error(), Refusal::BadSignature);
}

TEST(CommandVerify, NotAfterIsAnInstant) {
  struct Case {
    const char* not_after;
    std::chrono::system_clock::time_point now;
    std::optional<Refusal> expected;
  };
  const Case cases[] = {
      {"2029-06-01T00:00:00Z", at("2029-06-01T00:00:00Z"), std::nullopt},
      {"2029-06-01T00:00:00Z", at("2029-06-01T00:00:00Z", 1ns), Refusal::Expired},
      {"2029-06-01T00:00:00.000000001Z", at("2029-06-01T00:00:00Z", 1ns), std::nullopt},
      {"2029-06-01T02:00:00+02:00", at("2029-06-01T00:00:00Z"), std::nullopt},
      {"2029-06-01T02:00:00+02:00", at("2029-06-01T00:00:01Z"), Refusal::Expired},
      {"2029-05-31T22:00:00-02:00", at("2029-06-01T00:00:00Z"), std::nullopt},
      {"2029-06-01t00:00:00z", at("2029-06-01T00:00:00Z"), std::nullopt},
      {" 2030-01-01T00:00:00Z\n", NOW, std::nullopt},
      {"2008-01-01T00:00:00Z", NOW, Refusal::Expired},
      {"9999-12-31T23:59:59Z", NOW, std::nullopt},
      {"garbage", NOW, Refusal::MalformedNotAfter},
      {"", NOW, Refusal::MalformedNotAfter},
      {"2030-01-01T00:00:00", NOW, Refusal::MalformedNotAfter},
      {"2030-01-01 00:00:00Z", NOW, Refusal::MalformedNotAfter},
      {"2030-02-30T00:00:00Z", NOW, Refusal::MalformedNotAfter},
      {"2030-01-01T24:00:00Z", NOW, Refusal::MalformedNotAfter},
      {"2030-01-01T00:00:00.Z", NOW, Refusal::MalformedNotAfter},
      {"2030-01-01T00:00:00+0200", NOW, Refusal::MalformedNotAfter},
      {"2030-01-01T00:00:00Zjunk", NOW, Refusal::MalformedNotAfter},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.not_after);
    auto cmd = read(GOLDEN[0].text);
    cmd.not_after = c.not_after;
    cmd.signature = sign(canonical_bytes(cmd, "agent-1"));
    const auto v = check(cmd, std::string(PUBLIC_KEY), c.now);
    if (c.expected) {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error(), *c.expected);
    } else {
      EXPECT_TRUE(v);
    }
  }
  // A bad signature is reported before an expiry.
  auto expired = read(GOLDEN[0].text);
  expired.not_after = "2000-01-01T00:00:00Z";
  expired.signature = std::string(GOLDEN[0].signature);
  EXPECT_EQ(check(expired).error(), Refusal::BadSignature);
}

TEST(CommandVerify, DoublesUseTheShortestRoundTripForm) {
  struct Case {
    double d;
    const char* text;
  };
  const Case cases[] = {{1.0, "1.0"},
                        {100.0, "100.0"},
                        {0.5, "0.5"},
                        {-2.25, "-2.25"},
                        {1e15, "1000000000000000.0"},
                        {1e16, "1e+16"},
                        {1.5e16, "1.5e+16"},
                        {0.0001, "0.0001"},
                        {0.00001, "1e-05"},
                        {-0.0, "0.0"},
                        {0.1 + 0.2, "0.30000000000000004"},
                        {1e-300, "1e-300"},
                        {5e-324, "5e-324"},
                        {1.7976931348623157e308, "1.7976931348623157e+308"}};
  for (const auto& c : cases) {
    std::string out;
    append_canonical_double(out, c.d);
    EXPECT_EQ(out, c.text);
  }
}

}  // namespace
}  // namespace pellmora_agent::command::verify
