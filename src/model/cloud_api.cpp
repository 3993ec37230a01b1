#include <pellmora_agent/model/cloud_api.hpp>

#include <array>
#include <utility>

namespace pellmora_agent::model {
namespace {

using json::Kind;
using json::Read;
using json::Value;

std::string kind_text(Kind k) { return std::string(json::kind_name(k)); }

// The members of one record, from a JSON object (by key) or a JSON array (by
// position in the record's key table).
class Fields {
 public:
  static Read<Fields> of(const Value& v, std::string_view record, std::size_t key_count) {
    if (v.kind == Kind::Object) return Fields(&v, record);
    if (v.kind == Kind::Array) {
      if (v.items.size() > key_count) {
        return json::read_error("invalid length " + std::to_string(v.items.size()) + ", expected " +
                                    std::string(record) + " with " + std::to_string(key_count) + " elements",
                                v.offset);
      }
      return Fields(&v, record);
    }
    return json::read_error("invalid type: " + kind_text(v.kind) + ", expected " + std::string(record), v.offset);
  }

  // The member's value, nullptr when absent; a known key given twice fails.
  Read<const Value*> find(std::size_t index, std::string_view key) const {
    if (v_->kind == Kind::Array) return index < v_->items.size() ? &v_->items[index] : nullptr;
    const Value* found = nullptr;
    for (const auto& m : v_->members) {
      if (m.key != key) continue;
      if (found) return json::read_error("duplicate field `" + std::string(key) + "`", m.value.offset);
      found = &m.value;
    }
    return found;
  }

  Read<const Value*> need(std::size_t index, std::string_view key) const {
    PELLMORA_JTRY(v, find(index, key));
    if (!v) return json::read_error("missing field `" + std::string(key) + "`", v_->offset);
    return v;
  }

  // A missing key and null both leave an optional field absent.
  Read<const Value*> optional(std::size_t index, std::string_view key) const {
    PELLMORA_JTRY(v, find(index, key));
    if (v && v->is_null()) return nullptr;
    return v;
  }

 private:
  Fields(const Value* v, std::string_view record) : v_(v), record_(record) {}
  const Value* v_;
  std::string_view record_;
};

Read<std::string> text(const Value& v) { return json::as_string(v); }
template <class T>
Read<T> unsigned_int(const Value& v) {
  return json::as_unsigned<T>(v);
}
Read<std::int64_t> signed_int(const Value& v) { return json::as_i64(v); }
Read<bool> boolean(const Value& v) { return json::as_bool(v); }

// A required member read by `read`.
template <class F>
auto required(const Fields& f, std::size_t i, std::string_view key, F read)
    -> decltype(read(std::declval<const Value&>())) {
  PELLMORA_JTRY(v, f.need(i, key));
  return read(*v);
}

// An optional member: absent or null gives none.
template <class F>
auto optional(const Fields& f, std::size_t i, std::string_view key, F read)
    -> Read<std::optional<typename decltype(read(std::declval<const Value&>()))::value_type>> {
  using T = typename decltype(read(std::declval<const Value&>()))::value_type;
  PELLMORA_JTRY(v, f.optional(i, key));
  if (!v) return std::optional<T>{};
  PELLMORA_JTRY(value, read(*v));
  return std::optional<T>{std::move(value)};
}

// A list member: null is refused, also where the key has a default.
template <class T, class F>
Read<std::vector<T>> list_of(const Value& v, F read) {
  return json::read_array<T>(v, read);
}

Read<IngestResultItem> read_result_item(const Value& v) {
  PELLMORA_JTRY(f, Fields::of(v, "struct IngestResultItem", 3));
  IngestResultItem r;
  PELLMORA_JTRY(key, required(f, 0, "idempotency_key", text));
  PELLMORA_JTRY(status, required(f, 1, "status", unsigned_int<std::uint8_t>));
  PELLMORA_JTRY(reason, optional(f, 2, "reason", text));
  r.idempotency_key = std::move(key);
  r.status = static_cast<IngestVerdict>(status);
  r.reason = std::move(reason);
  return r;
}

Read<ConfigDevice> read_config_device(const Value& v) {
  PELLMORA_JTRY(f, Fields::of(v, "struct ConfigDevice", 2));
  PELLMORA_JTRY(uid, required(f, 0, "device_uid", text));
  PELLMORA_JTRY(enabled, required(f, 1, "enabled", boolean));
  return ConfigDevice{std::move(uid), enabled};
}

Read<Command> read_command(const Value& v) {
  PELLMORA_JTRY(f, Fields::of(v, "struct Command", 7));
  Command c;
  PELLMORA_JTRY(id, required(f, 0, "command_id", text));
  PELLMORA_JTRY(uid, required(f, 1, "device_uid", text));
  PELLMORA_JTRY(type, required(f, 2, "type", unsigned_int<std::uint8_t>));
  PELLMORA_JTRY(params, f.find(3, "params"));
  PELLMORA_JTRY(not_after, required(f, 4, "not_after", text));
  PELLMORA_JTRY(signature, required(f, 5, "signature", text));
  PELLMORA_JTRY(issued_at, required(f, 6, "issued_at", text));
  c.command_id = std::move(id);
  c.device_uid = std::move(uid);
  c.type = type;
  if (params) c.params = *params;
  c.not_after = std::move(not_after);
  c.signature = std::move(signature);
  c.issued_at = std::move(issued_at);
  return c;
}

Read<std::map<std::string, std::string>> read_text_map(const Value& v) {
  if (v.kind != Kind::Object)
    return json::read_error("invalid type: " + kind_text(v.kind) + ", expected a map", v.offset);
  std::map<std::string, std::string> out;
  for (const auto& m : v.members) {
    PELLMORA_JTRY(value, text(m.value));
    out.insert_or_assign(m.key, std::move(value));
  }
  return out;
}

Read<pellmora_ipc::branding::Brand> read_brand(const Value& v) { return pellmora_ipc::branding::Brand::read(v); }

// Parses the body and reads the record from it; errors carry the position.
template <class T, class F>
Read<T> read_body(std::string_view body, F read) {
  auto parsed = json::parse(body);
  if (!parsed) {
    auto e = std::move(parsed).error();
    e.what += " at " + position_of(body, e.offset);
    return std::unexpected(std::move(e));
  }
  auto record = read(*parsed);
  if (!record) {
    auto e = std::move(record).error();
    e.what += " at " + position_of(body, e.offset);
    return std::unexpected(std::move(e));
  }
  return record;
}

void write_items(json::Writer& w, const std::vector<IngestItem>& items) {
  w.begin_array();
  for (const auto& item : items) item.write(w);
  w.end_array();
}

}  // namespace

void write_json(json::Writer& w, const AgentInfo& agent) {
  w.begin_object();
  w.field("hostname", agent.hostname);
  w.field("platform", agent.platform);
  w.field("arch", agent.arch);
  w.field("version", agent.version);
  w.end_object();
}

void write_json(json::Writer& w, const HeartbeatAgent& agent) {
  w.begin_object();
  w.field("hostname", agent.hostname);
  w.field("version", agent.version);
  w.field("buffer_depth", agent.buffer_depth);
  w.key("last_error").null();
  w.end_object();
}

std::string serialize(const EnrollRequest& r) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.field("enrollment_code", r.enrollment_code);
  w.key("agent");
  write_json(w, r.agent);
  w.end_object();
  return out;
}

std::string serialize(const DevicesSyncRequest& r) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("devices").begin_array();
  for (const auto& d : r.devices) write_json(w, d);
  w.end_array();
  w.end_object();
  return out;
}

std::string serialize(const HeartbeatRequest& r) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.field("seq", r.seq);
  w.field("ts_device", r.ts_device);
  w.key("agent");
  write_json(w, r.agent);
  w.end_object();
  return out;
}

std::string serialize(const IngestBatch& r) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.field("batch_id", r.batch_id);
  w.field("ts_device", r.ts_device);
  w.field("seq", r.seq);
  w.key("items");
  write_items(w, r.items);
  w.end_object();
  return out;
}

std::string serialize(const AckRequest& r) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.field("status", std::to_underlying(r.status));
  if (r.result) {
    w.key("result");
    pellmora::json::write_value(w, *r.result, true);
  }
  w.field("ts_device", r.ts_device);
  w.end_object();
  return out;
}

template <>
Read<TokenResponse> deserialize<TokenResponse>(std::string_view body) {
  return read_body<TokenResponse>(body, [](const Value& v) -> Read<TokenResponse> {
    PELLMORA_JTRY(f, Fields::of(v, "struct TokenResponse", 3));
    PELLMORA_JTRY(token, required(f, 0, "access_token", text));
    PELLMORA_JTRY(type, required(f, 1, "token_type", text));
    PELLMORA_JTRY(expires, required(f, 2, "expires_in", unsigned_int<std::uint64_t>));
    return TokenResponse{std::move(token), std::move(type), expires};
  });
}

template <>
Read<EnrollResponse> deserialize<EnrollResponse>(std::string_view body) {
  return read_body<EnrollResponse>(body, [](const Value& v) -> Read<EnrollResponse> {
    PELLMORA_JTRY(f, Fields::of(v, "struct EnrollResponse", 5));
    PELLMORA_JTRY(agent_id, required(f, 0, "agent_id", text));
    PELLMORA_JTRY(client_id, required(f, 1, "client_id", text));
    PELLMORA_JTRY(secret, required(f, 2, "client_secret", text));
    PELLMORA_JTRY(token_url, required(f, 3, "token_url", text));
    PELLMORA_JTRY(version, required(f, 4, "config_version", signed_int));
    return EnrollResponse{std::move(agent_id), std::move(client_id), std::move(secret), std::move(token_url), version};
  });
}

template <>
Read<DevicesSyncResponse> deserialize<DevicesSyncResponse>(std::string_view body) {
  return read_body<DevicesSyncResponse>(body, [](const Value& v) -> Read<DevicesSyncResponse> {
    PELLMORA_JTRY(f, Fields::of(v, "struct DevicesSyncResponse", 1));
    PELLMORA_JTRY(mapping, required(f, 0, "mapping", read_text_map));
    return DevicesSyncResponse{std::move(mapping)};
  });
}

template <>
Read<HeartbeatResponse> deserialize<HeartbeatResponse>(std::string_view body) {
  return read_body<HeartbeatResponse>(body, [](const Value& v) -> Read<HeartbeatResponse> {
    PELLMORA_JTRY(f, Fields::of(v, "struct HeartbeatResponse", 3));
    PELLMORA_JTRY(server_time, required(f, 0, "server_time", text));
    PELLMORA_JTRY(pending, required(f, 1, "commands_pending", boolean));
    PELLMORA_JTRY(version, required(f, 2, "config_version", signed_int));
    return HeartbeatResponse{std::move(server_time), pending, version};
  });
}

template <>
Read<IngestResponse> deserialize<IngestResponse>(std::string_view body) {
  return read_body<IngestResponse>(body, [](const Value& v) -> Read<IngestResponse> {
    PELLMORA_JTRY(f, Fields::of(v, "struct IngestResponse", 4));
    PELLMORA_JTRY(server_time, required(f, 0, "server_time", text));
    PELLMORA_JTRY(results, required(f, 1, "results",
                                    [](const Value& x) { return list_of<IngestResultItem>(x, read_result_item); }));
    PELLMORA_JTRY(pending, required(f, 2, "commands_pending", boolean));
    PELLMORA_JTRY(version, required(f, 3, "config_version", signed_int));
    return IngestResponse{std::move(server_time), std::move(results), pending, version};
  });
}

template <>
Read<ConfigResponse> deserialize<ConfigResponse>(std::string_view body) {
  return read_body<ConfigResponse>(body, [](const Value& v) -> Read<ConfigResponse> {
    PELLMORA_JTRY(f, Fields::of(v, "struct ConfigResponse", 7));
    ConfigResponse r;
    PELLMORA_JTRY(version, required(f, 0, "config_version", signed_int));
    PELLMORA_JTRY(interval, required(f, 1, "heartbeat_interval_s", unsigned_int<std::uint32_t>));
    PELLMORA_JTRY(grace, required(f, 2, "grace_s", unsigned_int<std::uint32_t>));
    PELLMORA_JTRY(sampling, f.need(3, "sampling"));
    PELLMORA_JTRY(devices, required(f, 4, "devices",
                                    [](const Value& x) { return list_of<ConfigDevice>(x, read_config_device); }));
    PELLMORA_JTRY(branding, optional(f, 5, "branding", read_brand));
    PELLMORA_JTRY(key, optional(f, 6, "command_signing_public_key", text));
    r.config_version = version;
    r.heartbeat_interval_s = interval;
    r.grace_s = grace;
    r.sampling = *sampling;
    r.devices = std::move(devices);
    r.branding = std::move(branding);
    r.command_signing_public_key = std::move(key);
    return r;
  });
}

template <>
Read<CommandsResponse> deserialize<CommandsResponse>(std::string_view body) {
  return read_body<CommandsResponse>(body, [](const Value& v) -> Read<CommandsResponse> {
    PELLMORA_JTRY(f, Fields::of(v, "struct CommandsResponse", 1));
    PELLMORA_JTRY(commands, f.find(0, "commands"));
    if (!commands) return CommandsResponse{};
    PELLMORA_JTRY(list, list_of<Command>(*commands, read_command));
    return CommandsResponse{std::move(list)};
  });
}

Read<IngestItem> read_ingest_item(const Value& v) {
  if (v.kind == Kind::Array && v.items.size() != 10) {
    return json::read_error(
        "invalid length " + std::to_string(v.items.size()) + ", expected struct IngestItem with 10 elements", v.offset);
  }
  PELLMORA_JTRY(f, Fields::of(v, "struct IngestItem", 10));
  IngestItem item;
  PELLMORA_JTRY(kind, required(f, 0, "kind", unsigned_int<std::uint8_t>));
  PELLMORA_JTRY(key, required(f, 1, "idempotency_key", text));
  PELLMORA_JTRY(uid, required(f, 2, "device_uid", text));
  PELLMORA_JTRY(ts, required(f, 3, "ts_device", text));
  PELLMORA_JTRY(type, optional(f, 4, "type", unsigned_int<std::uint8_t>));
  PELLMORA_JTRY(severity, optional(f, 5, "severity", unsigned_int<std::uint8_t>));
  PELLMORA_JTRY(payload, f.optional(6, "payload"));
  PELLMORA_JTRY(metrics, f.optional(7, "metrics"));
  PELLMORA_JTRY(metric, optional(f, 8, "metric", text));
  PELLMORA_JTRY(value, optional(f, 9, "value", json::as_f64));
  if (metrics && !metrics->is_object()) {
    return json::read_error("invalid type: " + kind_text(metrics->kind) + ", expected an object for `metrics`",
                            metrics->offset);
  }
  item.kind = kind;
  item.idempotency_key = std::move(key);
  item.device_uid = std::move(uid);
  item.ts_device = std::move(ts);
  item.type = type;
  item.severity = severity;
  if (payload) item.payload = *payload;
  if (metrics) item.metrics = *metrics;
  item.metric = std::move(metric);
  item.value = value;
  return item;
}

bool brand_within_bounds(const pellmora_ipc::branding::Brand& brand) {
  const auto fits = [](const std::optional<std::string>& s) { return !s || s->size() <= MAX_BRAND_TEXT_BYTES; };
  return fits(brand.raw_product_name) && fits(brand.accent_color);
}

std::string position_of(std::string_view text, std::size_t offset) {
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace pellmora_agent::model
