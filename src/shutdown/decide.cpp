#include "decide.hpp"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include <pellmora/json_tree.hpp>
#include <pellmora/json_writer.hpp>
#include <pellmora/unicode.hpp>

namespace pellmora_agent::shutdown::decide {

namespace json = pellmora::json;

namespace {

constexpr std::array<std::string_view, 4> KEYS = {"enabled", "mains_device_id", "max_on_battery_min", "countdown_s"};

// The typed readers do not know which member they read; say it, so an operator
// editing config.json by hand finds the culprit.
json::ReadError for_key(json::ReadError e, std::string_view key) {
  e.what = fmt::format("{} for `{}`", e.what, key);
  return e;
}

// One member's value into its field. `v` is never null here for the numbers
// and the flag: null is refused for them.
json::Read<void> read_member(ShutdownSettings& s, std::size_t index, const json::Value& v) {
  const std::string_view key = KEYS[index];
  auto refuse_null = [&]() -> json::Read<void> {
    return json::read_error(fmt::format("invalid type: null, expected a value for `{}`", key), v.offset);
  };
  switch (index) {
    case 0: {
      if (v.is_null()) return refuse_null();
      auto b = json::as_bool(v);
      if (!b) return std::unexpected(for_key(std::move(b).error(), key));
      s.enabled = *b;
      return {};
    }
    case 1: {
      if (v.is_null()) {
        s.mains_device_id.reset();
        return {};
      }
      auto t = json::as_string(v);
      if (!t) return std::unexpected(for_key(std::move(t).error(), key));
      s.mains_device_id = std::move(*t);
      return {};
    }
    default: {
      if (v.is_null()) return refuse_null();
      auto n = json::as_unsigned<std::uint32_t>(v);
      if (!n) return std::unexpected(for_key(std::move(n).error(), key));
      (index == 2 ? s.max_on_battery_min : s.countdown_s) = *n;
      return {};
    }
  }
}

}  // namespace

bool ShutdownSettings::armed() const {
  return enabled && mains_device_id.has_value() && !pellmora::unicode::trim(*mains_device_id).empty();
}

json::Read<ShutdownSettings> read_shutdown_settings(const json::Value& v) {
  ShutdownSettings s;
  if (v.kind == json::Kind::Array) {
    if (v.items.size() > KEYS.size()) {
      return json::read_error(
          fmt::format("invalid length {}, expected at most 4 elements for struct ShutdownSettings", v.items.size()),
          v.offset);
    }
    for (std::size_t i = 0; i < v.items.size(); ++i) {
      auto r = read_member(s, i, v.items[i]);
      if (!r) return std::unexpected(std::move(r).error());
    }
    return s;
  }
  PELLMORA_JTRY(obj, json::Object::of(v, "struct ShutdownSettings"));
  for (std::size_t i = 0; i < KEYS.size(); ++i) {
    PELLMORA_JTRY(member, obj.find(KEYS[i]));
    if (member == nullptr) continue;
    auto r = read_member(s, i, *member);
    if (!r) return std::unexpected(std::move(r).error());
  }
  return s;
}

void write_shutdown_settings(json::Writer& w, const ShutdownSettings& s) {
  w.begin_object();
  w.field("enabled", s.enabled);
  w.field("mains_device_id", s.mains_device_id);
  w.field("max_on_battery_min", s.max_on_battery_min);
  w.field("countdown_s", s.countdown_s);
  w.end_object();
}

std::string to_json(const ShutdownSettings& s) {
  std::string out;
  json::Writer w(out);
  write_shutdown_settings(w, s);
  return out;
}

nlohmann::json to_tree(const ShutdownSettings& s) {
  json::Tree t = json::Tree::object();
  t["enabled"] = s.enabled;
  t["mains_device_id"] = s.mains_device_id ? json::Tree(*s.mains_device_id) : json::Tree(nullptr);
  t["max_on_battery_min"] = s.max_on_battery_min;
  t["countdown_s"] = s.countdown_s;
  return t;
}

}  // namespace pellmora_agent::shutdown::decide
