#include <pellmora_agent/model/ingest_item.hpp>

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
    pellmora::json::write_value(w, *payload);
  }
  if (metrics) {
    w.key("metrics");
    pellmora::json::write_value(w, *metrics, true);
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
