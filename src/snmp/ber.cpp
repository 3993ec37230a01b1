#include "ber.hpp"

#include <charconv>
#include <limits>
#include <optional>

#include <fmt/format.h>

namespace pellmora_agent::snmp {
namespace {

// BER tags of the universal and application types SNMP uses.
namespace tag {
constexpr std::uint8_t INTEGER = 0x02;
constexpr std::uint8_t OCTET_STRING = 0x04;
constexpr std::uint8_t ASN_NULL = 0x05;
constexpr std::uint8_t OID = 0x06;
constexpr std::uint8_t SEQUENCE = 0x30;
constexpr std::uint8_t IP_ADDRESS = 0x40;
constexpr std::uint8_t COUNTER32 = 0x41;
constexpr std::uint8_t GAUGE32 = 0x42;
constexpr std::uint8_t TIME_TICKS = 0x43;
constexpr std::uint8_t OPAQUE = 0x44;
constexpr std::uint8_t COUNTER64 = 0x46;
constexpr std::uint8_t NO_SUCH_OBJECT = 0x80;
constexpr std::uint8_t NO_SUCH_INSTANCE = 0x81;
constexpr std::uint8_t END_OF_MIB_VIEW = 0x82;
}  // namespace tag

constexpr std::int32_t VERSION2C = 1;
// A long-form length of more than four octets cannot describe anything that
// fits in a datagram.
constexpr std::size_t MAX_LENGTH_OCTETS = 4;
// A 32-bit sub-identifier takes at most five base-128 digits.
constexpr std::size_t MAX_SUBID_OCTETS = 5;

// ---------------------------------------------------------------- encoding

void put_length(Bytes& out, std::size_t length) {
  if (length < 0x80) {
    out.push_back(static_cast<std::uint8_t>(length));
  } else if (length <= 0xFF) {
    out.push_back(0x81);
    out.push_back(static_cast<std::uint8_t>(length));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    out.push_back(static_cast<std::uint8_t>(length));
  }
}

pellmora::Status put_tlv(Bytes& out, std::uint8_t type, std::span<const std::uint8_t> content) {
  if (content.size() > 0xFFFF)
    return pellmora::fail(fmt::format("BER content of {} bytes is too large", content.size()));
  out.push_back(type);
  put_length(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
  return {};
}

// Minimal two's-complement content of a signed value.
Bytes signed_content(std::int64_t value) {
  Bytes bytes;
  for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(value >> shift));
  std::size_t skip = 0;
  while (skip + 1 < bytes.size()) {
    const bool redundant_zero = bytes[skip] == 0x00 && (bytes[skip + 1] & 0x80) == 0;
    const bool redundant_ones = bytes[skip] == 0xFF && (bytes[skip + 1] & 0x80) != 0;
    if (!redundant_zero && !redundant_ones) break;
    ++skip;
  }
  return {bytes.begin() + static_cast<std::ptrdiff_t>(skip), bytes.end()};
}

// Minimal content of an unsigned value: a leading zero octet keeps it positive.
Bytes unsigned_content(std::uint64_t value) {
  Bytes bytes;
  do {
    bytes.insert(bytes.begin(), static_cast<std::uint8_t>(value));
    value >>= 8;
  } while (value != 0);
  if (bytes.front() & 0x80) bytes.insert(bytes.begin(), 0x00);
  return bytes;
}

void put_subid(Bytes& out, std::uint64_t value) {
  std::uint8_t digits[10];
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<std::uint8_t>(value & 0x7F);
    value >>= 7;
  } while (value != 0);
  while (n > 1) out.push_back(static_cast<std::uint8_t>(digits[--n] | 0x80));
  out.push_back(digits[0]);
}

pellmora::Result<Bytes> oid_content(const Oid& oid) {
  const auto& a = oid.arcs;
  if (a.size() < 2 || a.size() > Oid::MAX_ARCS || a[0] > 2 || (a[0] < 2 && a[1] >= 40)) {
    return pellmora::fail(fmt::format("object identifier {} cannot be encoded", oid.to_string()));
  }
  const std::uint64_t first = std::uint64_t{a[0]} * 40 + a[1];
  if (first > std::numeric_limits<std::uint32_t>::max()) {
    return pellmora::fail(fmt::format("object identifier {} cannot be encoded", oid.to_string()));
  }
  Bytes out;
  put_subid(out, first);
  for (std::size_t i = 2; i < a.size(); ++i) put_subid(out, a[i]);
  return out;
}

pellmora::Status put_value(Bytes& out, const Value& value) {
  struct Visitor {
    Bytes& out;
    pellmora::Status operator()(const Null&) { return put_tlv(out, tag::ASN_NULL, {}); }
    pellmora::Status operator()(const Integer& v) { return put_tlv(out, tag::INTEGER, signed_content(v.value)); }
    pellmora::Status operator()(const OctetString& v) { return put_tlv(out, tag::OCTET_STRING, v.bytes); }
    pellmora::Status operator()(const Oid& v) {
      PELLMORA_TRY(content, oid_content(v));
      return put_tlv(out, tag::OID, content);
    }
    pellmora::Status operator()(const IpAddress& v) { return put_tlv(out, tag::IP_ADDRESS, v.octets); }
    pellmora::Status operator()(const Counter32& v) { return put_tlv(out, tag::COUNTER32, unsigned_content(v.value)); }
    pellmora::Status operator()(const Gauge32& v) { return put_tlv(out, tag::GAUGE32, unsigned_content(v.value)); }
    pellmora::Status operator()(const TimeTicks& v) { return put_tlv(out, tag::TIME_TICKS, unsigned_content(v.value)); }
    pellmora::Status operator()(const Opaque& v) { return put_tlv(out, tag::OPAQUE, v.bytes); }
    pellmora::Status operator()(const Counter64& v) { return put_tlv(out, tag::COUNTER64, unsigned_content(v.value)); }
    pellmora::Status operator()(const NoSuchObject&) { return put_tlv(out, tag::NO_SUCH_OBJECT, {}); }
    pellmora::Status operator()(const NoSuchInstance&) { return put_tlv(out, tag::NO_SUCH_INSTANCE, {}); }
    pellmora::Status operator()(const EndOfMibView&) { return put_tlv(out, tag::END_OF_MIB_VIEW, {}); }
  };
  return std::visit(Visitor{out}, value);
}

pellmora::Status put_varbind(Bytes& out, const VarBind& vb) {
  Bytes content;
  PELLMORA_TRY(name, oid_content(vb.name));
  PELLMORA_CHECK(put_tlv(content, tag::OID, name));
  PELLMORA_CHECK(put_value(content, vb.value));
  return put_tlv(out, tag::SEQUENCE, content);
}

// ---------------------------------------------------------------- decoding

// A cursor over the bytes of one constructed value.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  bool at_end() const { return pos_ == bytes_.size(); }

  // The next type octet, without consuming it.
  pellmora::Result<std::uint8_t> peek_type() const {
    if (at_end()) return pellmora::fail("truncated: a value is missing");
    return bytes_[pos_];
  }

  // Reads one TLV and returns its type and content.
  pellmora::Result<std::pair<std::uint8_t, std::span<const std::uint8_t>>> next() {
    PELLMORA_TRY(type, peek_type());
    ++pos_;
    // High tag numbers (low five bits all set) never occur in SNMP.
    if ((type & 0x1F) == 0x1F) return pellmora::fail(fmt::format("unsupported multi-octet tag 0x{:02x}", type));
    PELLMORA_TRY(length, read_length());
    if (length > bytes_.size() - pos_) {
      return pellmora::fail(
          fmt::format("truncated: length {} exceeds the {} bytes left", length, bytes_.size() - pos_));
    }
    auto content = bytes_.subspan(pos_, length);
    pos_ += length;
    return std::pair{type, content};
  }

  // Reads one TLV of the expected type.
  pellmora::Result<std::span<const std::uint8_t>> expect(std::uint8_t expected, std::string_view what) {
    PELLMORA_TRY(tlv, next());
    if (tlv.first != expected) {
      return pellmora::fail(fmt::format("{}: expected type 0x{:02x}, found 0x{:02x}", what, expected, tlv.first));
    }
    return tlv.second;
  }

 private:
  pellmora::Result<std::size_t> read_length() {
    if (at_end()) return pellmora::fail("truncated: a length is missing");
    const std::uint8_t first = bytes_[pos_++];
    if (first < 0x80) return std::size_t{first};
    if (first == 0x80) return pellmora::fail("indefinite length is not allowed");
    const std::size_t octets = first & 0x7F;
    if (octets > MAX_LENGTH_OCTETS) return pellmora::fail(fmt::format("length of {} octets is too long", octets));
    if (octets > bytes_.size() - pos_) return pellmora::fail("truncated: a long-form length is cut short");
    std::size_t length = 0;
    for (std::size_t i = 0; i < octets; ++i) length = (length << 8) | bytes_[pos_++];
    return length;
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

pellmora::Result<std::int64_t> signed_value(std::span<const std::uint8_t> content, std::size_t max_octets,
                                            std::string_view what) {
  if (content.empty()) return pellmora::fail(fmt::format("{}: empty integer", what));
  if (content.size() > max_octets) {
    return pellmora::fail(fmt::format("{}: integer of {} octets is wider than {}", what, content.size(), max_octets));
  }
  std::int64_t value = (content[0] & 0x80) ? -1 : 0;
  for (auto b : content) value = static_cast<std::int64_t>(static_cast<std::uint64_t>(value) << 8) | b;
  return value;
}

pellmora::Result<std::int32_t> int32_value(std::span<const std::uint8_t> content, std::string_view what) {
  PELLMORA_TRY(v, signed_value(content, 4, what));
  return static_cast<std::int32_t>(v);
}

// An unsigned value of `bits` width: up to bits/8 octets, or one more when that
// extra leading octet is the zero that keeps the value positive. A negative
// encoding is outside the type's range and refused.
pellmora::Result<std::uint64_t> unsigned_value(std::span<const std::uint8_t> content, unsigned bits,
                                               std::string_view what) {
  const std::size_t max_octets = bits / 8;
  if (content.empty()) return pellmora::fail(fmt::format("{}: empty integer", what));
  if (content[0] & 0x80) return pellmora::fail(fmt::format("{}: negative value for an unsigned type", what));
  if (content.size() > max_octets + 1 || (content.size() == max_octets + 1 && content[0] != 0x00)) {
    return pellmora::fail(fmt::format("{}: integer of {} octets is wider than {} bits", what, content.size(), bits));
  }
  std::uint64_t value = 0;
  for (auto b : content) value = (value << 8) | b;
  return value;
}

pellmora::Result<Oid> oid_value(std::span<const std::uint8_t> content) {
  if (content.empty()) return pellmora::fail("object identifier: empty");
  Oid oid;
  std::size_t i = 0;
  while (i < content.size()) {
    if (content[i] == 0x80) return pellmora::fail("object identifier: sub-identifier with a leading zero digit");
    std::uint64_t subid = 0;
    std::size_t digits = 0;
    while (true) {
      if (i == content.size()) return pellmora::fail("object identifier: last sub-identifier is cut short");
      if (++digits > MAX_SUBID_OCTETS) return pellmora::fail("object identifier: sub-identifier wider than 32 bits");
      const std::uint8_t b = content[i++];
      subid = (subid << 7) | (b & 0x7F);
      if ((b & 0x80) == 0) break;
    }
    if (subid > std::numeric_limits<std::uint32_t>::max()) {
      return pellmora::fail("object identifier: sub-identifier wider than 32 bits");
    }
    if (oid.arcs.empty()) {
      // The first sub-identifier carries the first two arcs.
      const auto first = static_cast<std::uint32_t>(subid < 40 ? 0 : subid < 80 ? 1 : 2);
      oid.arcs.push_back(first);
      oid.arcs.push_back(static_cast<std::uint32_t>(subid - std::uint64_t{first} * 40));
    } else {
      oid.arcs.push_back(static_cast<std::uint32_t>(subid));
    }
    if (oid.arcs.size() > Oid::MAX_ARCS) {
      return pellmora::fail(fmt::format("object identifier: more than {} sub-identifiers", Oid::MAX_ARCS));
    }
  }
  return oid;
}

pellmora::Status expect_empty(std::span<const std::uint8_t> content, std::string_view what) {
  if (!content.empty()) return pellmora::fail(fmt::format("{} with {} content bytes", what, content.size()));
  return {};
}

pellmora::Result<Value> value_of(std::uint8_t type, std::span<const std::uint8_t> content) {
  switch (type) {
    case tag::ASN_NULL: PELLMORA_CHECK(expect_empty(content, "NULL")); return Null{};
    case tag::INTEGER: {
      PELLMORA_TRY(v, int32_value(content, "Integer"));
      return Integer{v};
    }
    case tag::OCTET_STRING: return OctetString{Bytes(content.begin(), content.end())};
    case tag::OID: {
      PELLMORA_TRY(v, oid_value(content));
      return v;
    }
    case tag::IP_ADDRESS: {
      if (content.size() != 4) return pellmora::fail(fmt::format("IpAddress of {} bytes", content.size()));
      IpAddress ip;
      std::copy(content.begin(), content.end(), ip.octets.begin());
      return ip;
    }
    case tag::COUNTER32: {
      PELLMORA_TRY(v, unsigned_value(content, 32, "Counter32"));
      return Counter32{static_cast<std::uint32_t>(v)};
    }
    case tag::GAUGE32: {
      PELLMORA_TRY(v, unsigned_value(content, 32, "Gauge32"));
      return Gauge32{static_cast<std::uint32_t>(v)};
    }
    case tag::TIME_TICKS: {
      PELLMORA_TRY(v, unsigned_value(content, 32, "TimeTicks"));
      return TimeTicks{static_cast<std::uint32_t>(v)};
    }
    case tag::OPAQUE: return Opaque{Bytes(content.begin(), content.end())};
    case tag::COUNTER64: {
      PELLMORA_TRY(v, unsigned_value(content, 64, "Counter64"));
      return Counter64{v};
    }
    case tag::NO_SUCH_OBJECT: PELLMORA_CHECK(expect_empty(content, "noSuchObject")); return NoSuchObject{};
    case tag::NO_SUCH_INSTANCE: PELLMORA_CHECK(expect_empty(content, "noSuchInstance")); return NoSuchInstance{};
    case tag::END_OF_MIB_VIEW: PELLMORA_CHECK(expect_empty(content, "endOfMibView")); return EndOfMibView{};
    default: return pellmora::fail(fmt::format("unsupported value type 0x{:02x}", type));
  }
}

pellmora::Result<VarBind> varbind_of(std::span<const std::uint8_t> content) {
  Reader r(content);
  PELLMORA_TRY(name_bytes, r.expect(tag::OID, "variable name"));
  PELLMORA_TRY(name, oid_value(name_bytes));
  PELLMORA_TRY(tlv, r.next());
  PELLMORA_TRY(value, value_of(tlv.first, tlv.second));
  if (!r.at_end()) return pellmora::fail("variable binding has trailing bytes");
  return VarBind{std::move(name), std::move(value)};
}

pellmora::Result<Pdu> pdu_of(std::uint8_t type, std::span<const std::uint8_t> content) {
  if (type != static_cast<std::uint8_t>(PduType::GetRequest) &&
      type != static_cast<std::uint8_t>(PduType::GetNextRequest) &&
      type != static_cast<std::uint8_t>(PduType::Response)) {
    return pellmora::fail(fmt::format("unsupported PDU type 0x{:02x}", type));
  }
  Pdu pdu;
  pdu.type = static_cast<PduType>(type);
  Reader r(content);
  PELLMORA_TRY(id, r.expect(tag::INTEGER, "request-id"));
  PELLMORA_TRY(id_value, int32_value(id, "request-id"));
  PELLMORA_TRY(status, r.expect(tag::INTEGER, "error-status"));
  PELLMORA_TRY(status_value, int32_value(status, "error-status"));
  PELLMORA_TRY(index, r.expect(tag::INTEGER, "error-index"));
  PELLMORA_TRY(index_value, int32_value(index, "error-index"));
  pdu.request_id = id_value;
  pdu.error_status = status_value;
  pdu.error_index = index_value;
  PELLMORA_TRY(list, r.expect(tag::SEQUENCE, "variable bindings"));
  if (!r.at_end()) return pellmora::fail("PDU has trailing bytes");
  Reader bindings(list);
  while (!bindings.at_end()) {
    PELLMORA_TRY(vb_bytes, bindings.expect(tag::SEQUENCE, "variable binding"));
    PELLMORA_TRY(vb, with_context(varbind_of(vb_bytes), fmt::format("variable binding {}", pdu.varbinds.size() + 1)));
    pdu.varbinds.push_back(std::move(vb));
  }
  return pdu;
}

}  // namespace

// ---------------------------------------------------------------- Oid

pellmora::Result<Oid> Oid::parse(std::string_view text) {
  const std::string shown(text);
  if (text.starts_with('.')) text.remove_prefix(1);
  if (text.empty()) return pellmora::fail("object identifier is empty");
  Oid oid;
  while (true) {
    const auto dot = text.find('.');
    const auto part = text.substr(0, dot);
    std::uint32_t arc = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), arc);
    if (part.empty() || ec != std::errc{} || end != part.data() + part.size()) {
      return pellmora::fail(fmt::format("object identifier \"{}\" has a bad sub-identifier", shown));
    }
    oid.arcs.push_back(arc);
    if (oid.arcs.size() > MAX_ARCS) {
      return pellmora::fail(fmt::format("object identifier \"{}\" has more than {} sub-identifiers", shown, MAX_ARCS));
    }
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  const auto& a = oid.arcs;
  if (a.size() < 2 || a[0] > 2 || (a[0] < 2 && a[1] >= 40) || (a[0] == 2 && a[1] > 0xFFFFFFFFu - 80)) {
    return pellmora::fail(fmt::format("object identifier \"{}\" does not start with a valid first two arcs", shown));
  }
  return oid;
}

std::string Oid::to_string() const {
  std::string out;
  for (auto arc : arcs) {
    if (!out.empty()) out += '.';
    out += std::to_string(arc);
  }
  return out;
}

bool Oid::is_below(const Oid& subtree) const {
  return arcs.size() > subtree.arcs.size() && std::equal(subtree.arcs.begin(), subtree.arcs.end(), arcs.begin());
}

// ---------------------------------------------------------------- values

bool is_exception(const Value& value) {
  return std::holds_alternative<NoSuchObject>(value) || std::holds_alternative<NoSuchInstance>(value) ||
         std::holds_alternative<EndOfMibView>(value);
}

bool has_value(const Value& value) { return !std::holds_alternative<Null>(value) && !is_exception(value); }

std::string_view kind_name(const Value& value) {
  static constexpr std::string_view NAMES[] = {
      "NULL",      "Integer", "OCTET STRING", "OBJECT IDENTIFIER", "IpAddress",      "Counter32",   "Gauge32",
      "TimeTicks", "Opaque",  "Counter64",    "noSuchObject",      "noSuchInstance", "endOfMibView"};
  static_assert(std::size(NAMES) == std::variant_size_v<Value>);
  return NAMES[value.index()];
}

std::string describe(const Value& value) {
  std::string text(kind_name(value));
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Integer> || std::is_same_v<T, Counter32> || std::is_same_v<T, Gauge32> ||
                      std::is_same_v<T, TimeTicks> || std::is_same_v<T, Counter64>) {
          text += fmt::format(" {}", v.value);
        } else if constexpr (std::is_same_v<T, OctetString> || std::is_same_v<T, Opaque>) {
          text += " \"";
          for (auto b : v.bytes)
            text += (b >= 0x20 && b < 0x7F && b != '"') ? std::string(1, char(b)) : fmt::format("\\x{:02x}", b);
          text += '"';
        } else if constexpr (std::is_same_v<T, Oid>) {
          text += " " + v.to_string();
        } else if constexpr (std::is_same_v<T, IpAddress>) {
          text += fmt::format(" {}.{}.{}.{}", v.octets[0], v.octets[1], v.octets[2], v.octets[3]);
        }
      },
      value);
  return text;
}

// ---------------------------------------------------------------- messages

pellmora::Result<Bytes> encode_message(const Message& message) {
  Bytes list;
  for (const auto& vb : message.pdu.varbinds) PELLMORA_CHECK(put_varbind(list, vb));
  Bytes pdu;
  PELLMORA_CHECK(put_tlv(pdu, tag::INTEGER, signed_content(message.pdu.request_id)));
  PELLMORA_CHECK(put_tlv(pdu, tag::INTEGER, signed_content(message.pdu.error_status)));
  PELLMORA_CHECK(put_tlv(pdu, tag::INTEGER, signed_content(message.pdu.error_index)));
  PELLMORA_CHECK(put_tlv(pdu, tag::SEQUENCE, list));
  Bytes body;
  PELLMORA_CHECK(put_tlv(body, tag::INTEGER, signed_content(VERSION2C)));
  const auto* community = reinterpret_cast<const std::uint8_t*>(message.community.data());
  PELLMORA_CHECK(put_tlv(body, tag::OCTET_STRING, {community, message.community.size()}));
  PELLMORA_CHECK(put_tlv(body, static_cast<std::uint8_t>(message.pdu.type), pdu));
  Bytes out;
  PELLMORA_CHECK(put_tlv(out, tag::SEQUENCE, body));
  if (out.size() > MAX_MESSAGE_SIZE)
    return pellmora::fail(fmt::format("SNMP message of {} bytes is too large", out.size()));
  return out;
}

pellmora::Result<Bytes> encode_request(PduType type, std::string_view community, std::int32_t request_id,
                                       std::span<const Oid> names) {
  if (type == PduType::Response) return pellmora::fail("a request cannot be a Response PDU");
  Message m{std::string(community), Pdu{type, request_id, 0, 0, {}}};
  for (const auto& name : names) m.pdu.varbinds.push_back(VarBind{name, Null{}});
  return encode_message(m);
}

pellmora::Result<Message> decode_message(std::span<const std::uint8_t> datagram) {
  if (datagram.size() > MAX_MESSAGE_SIZE) return pellmora::fail("SNMP message is larger than a datagram");
  Reader outer(datagram);
  PELLMORA_TRY(body, outer.expect(tag::SEQUENCE, "message"));
  if (!outer.at_end()) return pellmora::fail("message has trailing bytes");
  Reader r(body);
  PELLMORA_TRY(version_bytes, r.expect(tag::INTEGER, "version"));
  PELLMORA_TRY(version, int32_value(version_bytes, "version"));
  if (version != VERSION2C) return pellmora::fail(fmt::format("SNMP version field {} is not v2c", version));
  PELLMORA_TRY(community, r.expect(tag::OCTET_STRING, "community"));
  PELLMORA_TRY(pdu_tlv, r.next());
  PELLMORA_TRY(pdu, pdu_of(pdu_tlv.first, pdu_tlv.second));
  if (!r.at_end()) return pellmora::fail("message has trailing bytes after the PDU");
  return Message{std::string(community.begin(), community.end()), std::move(pdu)};
}

pellmora::Result<Message> decode_response(std::span<const std::uint8_t> datagram) {
  PELLMORA_TRY(message, decode_message(datagram));
  if (message.pdu.type != PduType::Response) return pellmora::fail("message is not a Response PDU");
  return message;
}

}  // namespace pellmora_agent::snmp
