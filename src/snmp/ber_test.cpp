/*
 * Tests the codec against exact wire bytes and against round trips of every value kind. It also
 * checks hand-built malformed messages, which must be refused with a given error text, and every
 * truncation of a valid response. The last tests cover parsing, ordering and subtree rules of
 * object identifiers. Malformed input is built from tlv, cat and response_with, so one field can
 * be changed while the rest of the message stays well formed.
 */
#include "ber.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace pellmora_agent::snmp {
namespace {

using ::testing::HasSubstr;

// Parses an identifier the test itself supplies. A parse failure is recorded as a test failure,
// but an empty Oid is still returned so that the calling test can run to its end.
Oid oid(std::string_view text) {
  auto parsed = Oid::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(Oid{});
}

OctetString text(std::string_view s) { return OctetString{Bytes(s.begin(), s.end())}; }

// Hand-built BER, so that malformed messages can be written exactly.
Bytes tlv(std::uint8_t type, const Bytes& content) {
  // Writes one tag octet, a definite length, then the content. Lengths under 0x80 take the short
  // form. Longer ones always take the two-octet long form, even when one octet would do: 200 bytes
  // gives 0x82 0x00 0xC8. Contents therefore need to stay under 65536 bytes.
  Bytes out{type};
  if (content.size() < 0x80) {
    out.push_back(static_cast<std::uint8_t>(content.size()));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<std::uint8_t>(content.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(content.size()));
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes SYS_NAME_OID = {0x2b, 0x06, 0x01, 0x02, 0x01, 0x01, 0x05, 0x00};
const Bytes PUBLIC = {'p', 'u', 'b', 'l', 'i', 'c'};

// A Response (request-id 7) whose one binding is sysName.0 with `value_tlv`.
Bytes response_with(const Bytes& value_tlv, const Bytes& version = {0x01}, std::uint8_t pdu_type = 0xA2) {
  // The response has version, community and PDU fields, and the PDU has request-id 7, error-status
  // 0, error-index 0 and a single binding. The version and pdu_type parameters let a case forge
  // another SNMP version or PDU tag while everything else stays valid.
  const Bytes varbind = tlv(0x30, cat({tlv(0x06, SYS_NAME_OID), value_tlv}));
  const Bytes pdu = tlv(pdu_type, cat({tlv(0x02, {0x07}), tlv(0x02, {0x00}), tlv(0x02, {0x00}), tlv(0x30, varbind)}));
  return tlv(0x30, cat({tlv(0x02, version), tlv(0x04, PUBLIC), pdu}));
}

TEST(SnmpBer, GetRequestMatchesTheWireFormat) {
  const Oid names[] = {oid("1.3.6.1.2.1.1.5.0")};
  // The expected bytes below are the complete message, checked octet for octet, including the NULL
  // placeholder that encode_request puts in each binding.
  auto bytes = encode_request(PduType::GetRequest, "public", 1, names);
  ASSERT_TRUE(bytes);
  const Bytes expected = {0x30, 0x26, 0x02, 0x01, 0x01, 0x04, 0x06, 'p',  'u',  'b',  'l',  'i',  'c',  0xa0,
                          0x19, 0x02, 0x01, 0x01, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00, 0x30, 0x0e, 0x30, 0x0c,
                          0x06, 0x08, 0x2b, 0x06, 0x01, 0x02, 0x01, 0x01, 0x05, 0x00, 0x05, 0x00};
  EXPECT_EQ(*bytes, expected);

  auto next = encode_request(PduType::GetNextRequest, "public", 1, names);
  ASSERT_TRUE(next);
  // Index 13 is the PDU tag. It comes after the outer header (2 bytes), the version field (3) and
  // the community field (8).
  EXPECT_EQ((*next)[13], 0xa1);
  // encode_request only builds the two request types, so asking it for a Response must fail.
  EXPECT_FALSE(encode_request(PduType::Response, "public", 1, names));
}

TEST(SnmpBer, EveryValueKindSurvivesARoundTrip) {
  // The values cover sign and width edges: 127 and 128 on either side of a one-octet signed
  // integer, the 32-bit extremes, a Gauge32 whose high bit forces a leading zero octet, and
  // Counter64 at its top and with only its top bit set.
  const std::vector<Value> values = {
      Null{},
      Integer{0},
      Integer{127},
      Integer{128},
      Integer{-1},
      Integer{std::numeric_limits<std::int32_t>::min()},
      Integer{std::numeric_limits<std::int32_t>::max()},
      text(""),
      text("APC Smart-UPS 5000"),
      OctetString{Bytes{0xd0, 0xa1, 0x00, 0xff}},
      oid("1.3.6.1.4.1.318.1.3.2.7"),
      oid("2.999.4294967295"),
      oid("0.0"),
      IpAddress{{192, 0, 2, 7}},
      Counter32{0},
      Counter32{std::numeric_limits<std::uint32_t>::max()},
      Gauge32{0x80},
      TimeTicks{5212600},
      Opaque{Bytes{0x9f, 0x78, 0x04, 0x42, 0xf6, 0x00, 0x00}},
      Counter64{std::numeric_limits<std::uint64_t>::max()},
      Counter64{0x8000000000000000ull},
      NoSuchObject{},
      NoSuchInstance{},
      EndOfMibView{},
  };
  // The explicit length of 10 keeps the embedded NUL and the 0xff byte in the community, which
  // shows that the community is carried as raw bytes. The request-id -5 checks that negative ids
  // survive the round trip.
  Message message{std::string("c\0mmunity\xff", 10), Pdu{PduType::Response, -5, 0, 0, {}}};
  for (const auto& v : values) message.pdu.varbinds.push_back({oid("1.3.6.1.2.1.33.1.2.1.0"), v});
  auto bytes = encode_message(message);
  ASSERT_TRUE(bytes) << bytes.error().render();
  auto decoded = decode_response(*bytes);
  ASSERT_TRUE(decoded) << decoded.error().render();
  ASSERT_EQ(decoded->pdu.varbinds.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(decoded->pdu.varbinds[i].value, values[i]) << describe(values[i]);
  }
  // Comparing the whole message also checks the community, the request-id and the status fields,
  // not only the bindings.
  EXPECT_EQ(*decoded, message);
}

TEST(SnmpBer, AcceptsNonMinimalLongFormLengths) {
  // net-snmp writes sequence lengths in two-octet long form even when short.
  const Bytes value = {0x04, 0x82, 0x00, 0x03, 'u', 'p', 's'};
  auto decoded = decode_response(response_with(value));
  ASSERT_TRUE(decoded) << decoded.error().render();
  EXPECT_EQ(decoded->pdu.varbinds.at(0).value, Value(text("ups")));
}

// An unsigned kind may take one more octet than its width when that leading octet is zero, because
// BER integers are signed. So five octets of Counter32 and nine of Counter64 are accepted here,
// while Integer must fit in four.
TEST(SnmpBer, UnsignedKindsTakeTheirFullWidth) {
  struct Case {
    Bytes value_tlv;
    Value expected;
  };
  const Case cases[] = {
      {{0x41, 0x05, 0x00, 0xff, 0xff, 0xff, 0xff}, Counter32{0xffffffff}},
      {{0x42, 0x01, 0x00}, Gauge32{0}},
      {{0x43, 0x04, 0x7f, 0xff, 0xff, 0xff}, TimeTicks{0x7fffffff}},
      {{0x46, 0x09, 0x00, 0x80, 0, 0, 0, 0, 0, 0, 0x01}, Counter64{0x8000000000000001ull}},
      {{0x02, 0x04, 0x80, 0x00, 0x00, 0x00}, Integer{std::numeric_limits<std::int32_t>::min()}},
      {{0x02, 0x02, 0xff, 0x38}, Integer{-200}},
  };
  for (const auto& c : cases) {
    auto decoded = decode_response(response_with(c.value_tlv));
    ASSERT_TRUE(decoded) << describe(c.expected) << ": " << decoded.error().render();
    EXPECT_EQ(decoded->pdu.varbinds.at(0).value, c.expected);
  }
}

TEST(SnmpBer, RefusesMalformedMessages) {
  const Bytes good = response_with(tlv(0x04, {'u', 'p', 's'}));
  ASSERT_TRUE(decode_response(good));

  Bytes too_many_arcs_oid = {0x2b};
  // The first content octet encodes two arcs, so 127 more give 129, one over Oid::MAX_ARCS.
  for (int i = 0; i < 127; ++i) too_many_arcs_oid.push_back(0x01);  // 2 + 127 = 129 arcs
  Bytes trailing = good;
  trailing.push_back(0x00);
  Bytes inner_overrun = good;
  // The byte four from the end is the length octet of the final OCTET STRING, whose tag, length
  // and three content bytes close the message. Setting it to 9 makes the value reach past the
  // datagram.
  inner_overrun[inner_overrun.size() - 4] = 0x09;  // value length beyond the message

  struct Case {
    const char* name;
    Bytes datagram;
    const char* error;
  };
  const Case cases[] = {
      {"empty datagram", {}, "truncated"},
      {"cut in the middle", Bytes(good.begin(), good.begin() + 20), "truncated"},
      {"value length beyond the bytes left", inner_overrun, "exceeds"},
      {"indefinite length", cat({{0x30, 0x80}, Bytes(good.begin() + 2, good.end()), {0x00, 0x00}}), "indefinite"},
      {"five-octet long-form length", response_with({0x04, 0x85, 0, 0, 0, 0, 0x01, 'x'}), "too long"},
      {"long-form length cut short", {0x30, 0x82, 0x00}, "cut short"},
      {"trailing bytes after the message", trailing, "trailing"},
      {"trailing bytes in a binding", response_with(cat({tlv(0x05, {}), tlv(0x05, {})})), "trailing"},
      {"Integer of five octets", response_with({0x02, 0x05, 0x00, 0x80, 0x00, 0x00, 0x00}), "wider"},
      {"empty Integer", response_with({0x02, 0x00}), "empty"},
      {"Counter32 of five octets", response_with({0x41, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00}), "wider"},
      {"negative Gauge32", response_with({0x42, 0x01, 0xff}), "negative"},
      {"Counter64 of ten octets", response_with({0x46, 0x0a, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}), "wider"},
      {"sub-identifier above 32 bits", response_with(tlv(0x06, {0x2b, 0x90, 0x80, 0x80, 0x80, 0x00})), "32 bits"},
      {"sub-identifier of six digits", response_with(tlv(0x06, {0x2b, 0x81, 0x80, 0x80, 0x80, 0x80, 0x00})), "32 bits"},
      {"sub-identifier with a leading zero digit", response_with(tlv(0x06, {0x2b, 0x80, 0x01})), "leading zero"},
      {"sub-identifier cut short", response_with(tlv(0x06, {0x2b, 0x86})), "cut short"},
      {"more than 128 sub-identifiers", response_with(tlv(0x06, too_many_arcs_oid)), "more than 128"},
      {"empty object identifier", response_with(tlv(0x06, {})), "empty"},
      {"a sequence where a value belongs", response_with(tlv(0x30, tlv(0x05, {}))), "unsupported value type 0x30"},
      {"multi-octet tag", response_with({0x1f, 0x01, 0x00}), "multi-octet tag"},
      {"NULL with content", response_with({0x05, 0x01, 0x00}), "NULL with"},
      {"IpAddress of five bytes", response_with(tlv(0x40, {1, 2, 3, 4, 5})), "IpAddress"},
      {"SNMPv1 message", response_with(tlv(0x05, {}), {0x00}), "not v2c"},
      {"SNMPv3 message", response_with(tlv(0x05, {}), {0x03}), "not v2c"},
      {"SetRequest PDU", response_with(tlv(0x05, {}), {0x01}, 0xa3), "unsupported PDU type"},
      {"Trap PDU", response_with(tlv(0x05, {}), {0x01}, 0xa7), "unsupported PDU type"},
      {"GetRequest where a Response belongs", response_with(tlv(0x05, {}), {0x01}, 0xa0), "not a Response"},
  };
  // Each case must fail, and the rendered error must contain the case's substring, so a refusal
  // for the wrong reason also fails the test.
  for (const auto& c : cases) {
    auto decoded = decode_response(c.datagram);
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_THAT(decoded.error().render(), HasSubstr(c.error)) << c.name;
  }
}

TEST(SnmpBer, EveryStrictPrefixOfAResponseIsRefused) {
  const Bytes good = response_with(tlv(0x46, {0x01, 0x02, 0x03}));
  // n runs from 0 up to one less than the full size, so the empty datagram and every cut inside a
  // header, a length or a value are all refused by decode_message.
  for (std::size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(decode_message(std::span(good.data(), n))) << "prefix of " << n << " bytes";
  }
}

TEST(SnmpOid, ParsesAndFormats) {
  struct Case {
    const char* input;
    const char* formatted;  // nullptr: refused
  };
  // The refused cases cover: a missing second arc, a second arc of 40 under first arc 1, first arc
  // 3, empty arcs, signs, stray characters, 2^32, and surrounding space. First arc 2 takes any
  // 32-bit second arc.
  const Case cases[] = {
      {"1.3.6.1.2.1.1.5.0", "1.3.6.1.2.1.1.5.0"},
      {".1.3.6.1.2.1.33", "1.3.6.1.2.1.33"},
      {"2.999.4294967295", "2.999.4294967295"},
      {"0.39", "0.39"},
      {"", nullptr},
      {".", nullptr},
      {"1", nullptr},
      {"1.40", nullptr},
      {"3.1", nullptr},
      {"1.3..6", nullptr},
      {"1.3.6.", nullptr},
      {"1.3.-6", nullptr},
      {"1.3.6x", nullptr},
      {"1.3.4294967296", nullptr},
      {" 1.3.6", nullptr},
  };
  for (const auto& c : cases) {
    auto parsed = Oid::parse(c.input);
    if (c.formatted) {
      ASSERT_TRUE(parsed) << c.input << ": " << parsed.error().render();
      EXPECT_EQ(parsed->to_string(), c.formatted);
    } else {
      EXPECT_FALSE(parsed) << c.input;
    }
  }
  // "1.3" plus 126 arcs makes 128, exactly Oid::MAX_ARCS, and the extra ".1" makes 129.
  std::string long_oid = "1.3";
  for (int i = 0; i < 126; ++i) long_oid += ".1";
  EXPECT_TRUE(Oid::parse(long_oid));
  EXPECT_FALSE(Oid::parse(long_oid + ".1"));
}

TEST(SnmpOid, OrdersLikeAnAgentWalks) {
  // Ordering is arc by arc and numeric, with a prefix before anything longer. So arc 9 comes
  // before arc 10, unlike a text comparison.
  EXPECT_LT(oid("1.3.6.1.2.1.33.1.2"), oid("1.3.6.1.2.1.33.1.2.1.0"));
  EXPECT_LT(oid("1.3.6.1.2.1.33.1.2.7.0"), oid("1.3.6.1.2.1.33.1.3.2.0"));
  EXPECT_LT(oid("1.3.6.1.2.1.33.1.9"), oid("1.3.6.1.2.1.33.1.10"));
  // is_below is strictly below and works by arcs, so the subtree itself is not below itself, and
  // arc 20 does not match the prefix arc 2.
  EXPECT_TRUE(oid("1.3.6.1.2.1.33.1.2.1.0").is_below(oid("1.3.6.1.2.1.33.1.2")));
  EXPECT_FALSE(oid("1.3.6.1.2.1.33.1.2").is_below(oid("1.3.6.1.2.1.33.1.2")));
  EXPECT_FALSE(oid("1.3.6.1.2.1.33.1.20.1").is_below(oid("1.3.6.1.2.1.33.1.2")));
}

TEST(SnmpValue, TellsValuesFromPlaceholders) {
  EXPECT_FALSE(has_value(Null{}));
  EXPECT_FALSE(has_value(NoSuchInstance{}));
  EXPECT_TRUE(is_exception(EndOfMibView{}));
  EXPECT_FALSE(is_exception(Null{}));
  EXPECT_TRUE(has_value(Integer{0}));
  EXPECT_EQ(describe(text("APC")), "OCTET STRING \"APC\"");
  EXPECT_EQ(describe(Gauge32{12}), "Gauge32 12");
}

}  // namespace
}  // namespace pellmora_agent::snmp
