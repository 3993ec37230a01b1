#include "ingest_item.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <random>

namespace pellmora_agent::buffer {

void write_value(pellmora::json::Writer& w, const pellmora::json::Value& v, bool sort_keys) {
  using pellmora::json::Kind;
  using pellmora::json::NumberForm;
  switch (v.kind) {
    case Kind::Null: w.null(); return;
    case Kind::Bool: w.boolean(v.boolean); return;
    case Kind::String: w.string(v.text); return;
    case Kind::Number:
      switch (v.form) {
        case NumberForm::Unsigned: w.number(v.u); return;
        case NumberForm::Signed: w.number(v.i); return;
        case NumberForm::Float:
        case NumberForm::Huge: w.number(v.d); return;
      }
      return;
    case Kind::Array:
      w.begin_array();
      for (const auto& item : v.items) write_value(w, item, sort_keys);
      w.end_array();
      return;
    case Kind::Object: {
      std::vector<const pellmora::json::Member*> members;
      for (const auto& m : v.members) members.push_back(&m);
      if (sort_keys) std::stable_sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key < b->key; });
      w.begin_object();
      for (const auto* m : members) {
        w.key(m->key);
        write_value(w, m->value, sort_keys);
      }
      w.end_object();
      return;
    }
  }
}

}  // namespace pellmora_agent::buffer

namespace pellmora_agent::model {

void IngestItem::write(pellmora::json::Writer& w) const {
  w.begin_object();
  w.field("kind", kind);
  w.field("idempotency_key", idempotency_key);
  w.field("device_uid", device_uid);
  w.field("ts_device", ts_device);
  if (type) w.field("type", *type);
  if (severity) w.field("severity", *severity);
  if (payload) {
    w.key("payload");
    buffer::write_value(w, *payload);
  }
  if (metrics) {
    w.key("metrics");
    buffer::write_value(w, *metrics, true);
  }
  if (metric) w.field("metric", *metric);
  if (value) w.field("value", *value);
  w.end_object();
}

std::string IngestItem::to_json() const {
  std::string out;
  pellmora::json::Writer w(out);
  write(w);
  return out;
}

pellmora::Result<pellmora::json::Value> IngestItem::to_value() const {
  auto parsed = pellmora::json::parse(to_json());
  if (!parsed) return pellmora::fail("ingest item as JSON: " + parsed.error().message());
  return std::move(*parsed);
}

}  // namespace pellmora_agent::model

namespace pellmora_agent::ulid {

std::string make(std::int64_t unix_ms) {
  static constexpr char ALPHABET[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::array<unsigned char, 16> bytes{};
  const auto ms = static_cast<std::uint64_t>(std::max<std::int64_t>(0, unix_ms)) & 0xFFFFFFFFFFFFull;
  for (int i = 0; i < 6; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<unsigned char>(ms >> (8 * (5 - i)));
  if (::getrandom(bytes.data() + 6, 10, 0) != 10) {
    std::random_device rd;  // getrandom only fails before the kernel's pool is ready
    for (std::size_t i = 6; i < 16; ++i) bytes[i] = static_cast<unsigned char>(rd());
  }
  // 128 bits as 26 base32 digits: two zero bits in front make 130 = 26 x 5.
  auto bit = [&](int i) { return i < 2 ? 0 : (bytes[static_cast<std::size_t>((i - 2) / 8)] >> (7 - (i - 2) % 8)) & 1; };
  std::string out(26, '0');
  for (int d = 0; d < 26; ++d) {
    unsigned digit = 0;
    for (int k = 0; k < 5; ++k) digit = (digit << 1) | static_cast<unsigned>(bit(d * 5 + k));
    out[static_cast<std::size_t>(d)] = ALPHABET[digit];
  }
  return out;
}

}  // namespace pellmora_agent::ulid

namespace pellmora_agent::timefmt {

std::string rfc3339_utc(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  const auto n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

}  // namespace pellmora_agent::timefmt
