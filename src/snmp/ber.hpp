// The SNMPv2c message codec: the BER subset that get, get-next and their
// responses use, and nothing more.
//
// Decoding is strict because every byte comes from the network: each length is
// checked against what is left, only definite lengths are accepted, integers
// and sub-identifiers are bounded to the widths SNMP gives them, and the
// message must have exactly the fixed shape of an SNMP message (no extra
// nesting, no trailing bytes).
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <pellmora/error.hpp>

namespace pellmora_agent::snmp {

// An object identifier. A parsed one always has at least two arcs, a first arc
// of 0, 1 or 2 and (below 2) a second arc under 40, so that it can be encoded.
struct Oid {
  static constexpr std::size_t MAX_ARCS = 128;

  std::vector<std::uint32_t> arcs;

  // "1.3.6.1.2.1.1.5.0"; one leading dot (as net-snmp writes) is accepted.
  static pellmora::Result<Oid> parse(std::string_view text);
  // Sub-identifiers in decimal joined with ".", no leading dot.
  std::string to_string() const;
  // True when this identifier lies inside `subtree` (strictly below it).
  bool is_below(const Oid& subtree) const;

  friend bool operator==(const Oid&, const Oid&) = default;
  friend std::strong_ordering operator<=>(const Oid& a, const Oid& b) { return a.arcs <=> b.arcs; }
};

using Bytes = std::vector<std::uint8_t>;

// The value kinds of SNMPv2c (RFC 3416), each its own type so that the
// variant keeps Counter32, Gauge32 and TimeTicks apart.
struct Integer {
  std::int32_t value = 0;
  friend bool operator==(const Integer&, const Integer&) = default;
};
struct OctetString {
  Bytes bytes;
  friend bool operator==(const OctetString&, const OctetString&) = default;
};
struct IpAddress {
  std::array<std::uint8_t, 4> octets{};
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};
struct Counter32 {
  std::uint32_t value = 0;
  friend bool operator==(const Counter32&, const Counter32&) = default;
};
struct Gauge32 {
  std::uint32_t value = 0;
  friend bool operator==(const Gauge32&, const Gauge32&) = default;
};
struct TimeTicks {
  std::uint32_t value = 0;
  friend bool operator==(const TimeTicks&, const TimeTicks&) = default;
};
struct Opaque {
  Bytes bytes;
  friend bool operator==(const Opaque&, const Opaque&) = default;
};
struct Counter64 {
  std::uint64_t value = 0;
  friend bool operator==(const Counter64&, const Counter64&) = default;
};
// The placeholder of a request, and what an agent that rejects a request echoes.
struct Null {
  friend bool operator==(const Null&, const Null&) = default;
};
// The v2c exceptions: the binding carries no value.
struct NoSuchObject {
  friend bool operator==(const NoSuchObject&, const NoSuchObject&) = default;
};
struct NoSuchInstance {
  friend bool operator==(const NoSuchInstance&, const NoSuchInstance&) = default;
};
struct EndOfMibView {
  friend bool operator==(const EndOfMibView&, const EndOfMibView&) = default;
};

using Value = std::variant<Null, Integer, OctetString, Oid, IpAddress, Counter32, Gauge32, TimeTicks, Opaque, Counter64,
                           NoSuchObject, NoSuchInstance, EndOfMibView>;

// True for the three v2c exceptions.
bool is_exception(const Value& value);
// True when the binding carries an actual value: neither NULL nor an exception.
bool has_value(const Value& value);
// "Integer", "OCTET STRING", …, "noSuchObject": for messages and logs.
std::string_view kind_name(const Value& value);
// A short rendering for logs and test output ("Gauge32 12", "OCTET STRING \"APC\"").
std::string describe(const Value& value);

struct VarBind {
  Oid name;
  Value value;
  friend bool operator==(const VarBind&, const VarBind&) = default;
};

// Only the PDUs this program sends or accepts; SetRequest has no place here.
enum class PduType : std::uint8_t { GetRequest = 0xA0, GetNextRequest = 0xA1, Response = 0xA2 };

struct Pdu {
  PduType type = PduType::GetRequest;
  std::int32_t request_id = 0;
  std::int32_t error_status = 0;
  std::int32_t error_index = 0;
  std::vector<VarBind> varbinds;
  friend bool operator==(const Pdu&, const Pdu&) = default;
};

// An SNMPv2c message (version field 1). The community is kept as bytes.
struct Message {
  std::string community;
  Pdu pdu;
  friend bool operator==(const Message&, const Message&) = default;
};

// The largest message either side handles: the largest UDP payload.
inline constexpr std::size_t MAX_MESSAGE_SIZE = 65507;

pellmora::Result<Bytes> encode_message(const Message& message);
// A GetRequest or GetNextRequest with a NULL value for each name.
pellmora::Result<Bytes> encode_request(PduType type, std::string_view community, std::int32_t request_id,
                                       std::span<const Oid> names);

// Any message of the accepted PDU types.
pellmora::Result<Message> decode_message(std::span<const std::uint8_t> datagram);
// A message that must be a Response PDU.
pellmora::Result<Message> decode_response(std::span<const std::uint8_t> datagram);

}  // namespace pellmora_agent::snmp
