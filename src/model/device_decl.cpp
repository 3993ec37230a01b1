#include <pellmora_agent/model/device_decl.hpp>

namespace pellmora_agent::model {

namespace {

using pellmora::json::Writer;

void optional_text(Writer& w, std::string_view key, const std::optional<std::string>& v) {
  if (v) w.field(key, *v);
}

void optional_number(Writer& w, std::string_view key, const std::optional<double>& v) {
  // A non-finite bound comes out as null through the writer.
  if (v) w.field(key, *v);
}

void text_list(Writer& w, std::string_view key, const std::vector<std::string>& items) {
  w.key(key).begin_array();
  for (const auto& item : items) w.string(item);
  w.end_array();
}

}  // namespace

void write_json(Writer& w, const MetricCap& cap) {
  w.begin_object();
  w.field("rw", cap.rw);
  w.field("type", cap.type);
  optional_number(w, "min", cap.min);
  optional_number(w, "max", cap.max);
  if (cap.enum_) text_list(w, "enum", *cap.enum_);
  w.end_object();
}

void write_json(Writer& w, const DeviceDecl& decl) {
  w.begin_object();
  w.field("device_uid", decl.device_uid);
  w.field("source", decl.source);
  w.field("identity_method", decl.identity_method);
  optional_text(w, "vendor", decl.vendor);
  optional_text(w, "model", decl.model);
  optional_text(w, "serial_raw", decl.serial_raw);
  optional_text(w, "vid_pid", decl.vid_pid);
  optional_text(w, "port_path", decl.port_path);
  optional_text(w, "ip", decl.ip);
  optional_text(w, "sysname", decl.sysname);
  if (decl.capabilities) text_list(w, "capabilities", *decl.capabilities);
  if (decl.metric_caps) {
    // std::map iterates in ascending byte order, which is the order the cloud expects.
    w.key("metric_caps").begin_object();
    for (const auto& [name, cap] : *decl.metric_caps) {
      w.key(name);
      write_json(w, cap);
    }
    w.end_object();
  }
  w.end_object();
}

std::string to_json(const MetricCap& cap) {
  std::string out;
  Writer w(out);
  write_json(w, cap);
  return out;
}

std::string to_json(const DeviceDecl& decl) {
  std::string out;
  Writer w(out);
  write_json(w, decl);
  return out;
}

}  // namespace pellmora_agent::model
