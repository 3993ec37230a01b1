/*
 * Reads, writes and checks the SNMP targets stored under "snmp" in config.json. The readers turn a
 * parsed JSON value into SnmpConfig, SnmpTarget and SnmpV3, match enum spellings byte for byte
 * against fixed tables and fill defaults for absent keys, but check no rules. Two writers emit the
 * same keys: a Writer stream in declaration order and a json::Tree whose objects sort their keys.
 * Both spell enums by written_name, which the reading tables accept back, so either form reads
 * back to an equal value. to_string builds diagnostic text that hides every secret, and validation
 * runs as a separate step that stops at the first broken rule.
 */
#include "snmp_config.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "json_read.hpp"
#include <pellmora/json_tree.hpp>
#include <pellmora/json_writer.hpp>
#include <pellmora/unicode.hpp>

namespace pellmora_agent::config {

namespace json = pellmora::json;
using detail::named;

namespace {

// One accepted spelling and the enum value it stands for; several spellings may map to the same
// value.
template <class E>
struct Spelling {
  std::string_view text;
  E value;
};

// Accepted spellings in the order a refusal lists them.
constexpr std::array<Spelling<SnmpVersion>, 5> VERSIONS{{
    {"2", SnmpVersion::V2c},
    {"2c", SnmpVersion::V2c},
    {"v2c", SnmpVersion::V2c},
    {"3", SnmpVersion::V3},
    {"v3", SnmpVersion::V3},
}};
// Each level has an underscored and a run-together spelling, but written_name gives back only the
// run-together one, so "auth_priv" is read and then written as "authpriv".
constexpr std::array<Spelling<SnmpSecurityLevel>, 6> LEVELS{{
    {"no_auth_no_priv", SnmpSecurityLevel::NoAuthNoPriv},
    {"noauthnopriv", SnmpSecurityLevel::NoAuthNoPriv},
    {"auth_no_priv", SnmpSecurityLevel::AuthNoPriv},
    {"authnopriv", SnmpSecurityLevel::AuthNoPriv},
    {"auth_priv", SnmpSecurityLevel::AuthPriv},
    {"authpriv", SnmpSecurityLevel::AuthPriv},
}};
constexpr std::array<Spelling<SnmpAuthProto>, 3> AUTH_PROTOS{{
    {"md5", SnmpAuthProto::Md5},
    {"sha", SnmpAuthProto::Sha},
    {"sha256", SnmpAuthProto::Sha256},
}};
constexpr std::array<Spelling<SnmpPrivProto>, 2> PRIV_PROTOS{{
    {"des", SnmpPrivProto::Des},
    {"aes", SnmpPrivProto::Aes},
}};

// Compared byte for byte: case counts and nothing is trimmed. The refusal
// lists the accepted spellings but never repeats the text it was given.
template <class E, std::size_t N>
json::Read<E> read_spelling(const json::Value& v, std::string_view key, const std::array<Spelling<E>, N>& table) {
  // A value that is not a string, null included, fails here with the key named, before any table
  // lookup; "version":3 is refused this way.
  PELLMORA_JTRY(text, named(json::as_string(v), key));
  for (const auto& s : table) {
    // The first match wins. Since no spelling appears twice in a table, table order only affects
    // the order of the refusal list.
    if (s.text == text) return s.value;
  }
  // Joins the quoted spellings with ", " in table order; for AUTH_PROTOS this gives "md5", "sha",
  // "sha256".
  std::string list;
  for (const auto& s : table) {
    if (!list.empty()) list += ", ";
    list += '"';
    list += s.text;
    list += '"';
  }
  return json::key_error(fmt::format("unknown variant for `{}`, expected one of {}", key, list), v.offset);
}

// A key whose null is refused and whose absence takes the default.
template <class T, class F>
json::Read<T> defaulted(const json::Object& obj, std::string_view key, T fallback, F&& read) {
  PELLMORA_JTRY(v, obj.find(key));
  // An absent key returns the fallback without calling read, so an absent "port" becomes 161.
  if (v == nullptr) return fallback;
  // Unlike optional_of, an explicit null is an error here: "port":null and "targets":null are both
  // refused.
  if (v->is_null())
    return json::key_error(fmt::format("invalid type: null, expected a value for `{}`", key), v->offset);
  return read(*v);
}

// A key where absence and null both mean "no value".
template <class T, class F>
json::Read<std::optional<T>> optional_of(const json::Object& obj, std::string_view key, F&& read) {
  PELLMORA_JTRY(v, obj.find(key));
  // Absent and null give the same empty optional, so a JSON null reads exactly like a missing key.
  if (v == nullptr || v->is_null()) return std::optional<T>{};
  PELLMORA_JTRY(value, read(*v));
  return std::optional<T>{std::move(value)};
}

json::Read<std::string> required_text(const json::Object& obj, std::string_view key) {
  return named(obj.get_string(key), key);
}

json::Read<std::optional<std::string>> optional_text(const json::Object& obj, std::string_view key) {
  return named(obj.opt_string(key), key);
}

// Serves the secret fields: the text shows only whether a value exists, never its content or
// length.
std::string_view blank_if_absent(bool present) { return present ? "[redacted]" : "none"; }

// For text that is not secret, such as name: it is escaped and quoted as a JSON string, or shown
// as bare none.
void append_quoted_or_none(std::string& out, const std::optional<std::string>& s) {
  if (s) {
    json::append_string(out, *s);
  } else {
    out += "none";
  }
}

// An absent value becomes JSON null, so the tree form still carries the key.
json::Tree optional_tree(const std::optional<std::string>& s) { return s ? json::Tree(*s) : json::Tree(nullptr); }

template <class E>
json::Tree optional_name_tree(const std::optional<E>& e) {
  return e ? json::Tree(std::string(written_name(*e))) : json::Tree(nullptr);
}

// Text made only of whitespace counts as blank; the tests show that a non-breaking space and a tab
// are trimmed too.
bool blank(std::string_view text) { return pellmora::unicode::trim(text).empty(); }

}  // namespace

// With only two variants, anything other than V2c is written as "3". Both outputs appear in
// VERSIONS, so the written text reads back to the same value.
std::string_view written_name(SnmpVersion v) { return v == SnmpVersion::V2c ? "2c" : "3"; }
std::string_view written_name(SnmpSecurityLevel v) {
  switch (v) {
    case SnmpSecurityLevel::NoAuthNoPriv: return "noauthnopriv";
    case SnmpSecurityLevel::AuthNoPriv: return "authnopriv";
    case SnmpSecurityLevel::AuthPriv: return "authpriv";
  }
  // This line is reached only for a value outside the three declared variants.
  return "noauthnopriv";
}
std::string_view written_name(SnmpAuthProto v) {
  switch (v) {
    case SnmpAuthProto::Md5: return "md5";
    case SnmpAuthProto::Sha: return "sha";
    case SnmpAuthProto::Sha256: return "sha256";
  }
  return "md5";
}
std::string_view written_name(SnmpPrivProto v) { return v == SnmpPrivProto::Des ? "des" : "aes"; }

std::string_view variant_name(SnmpVersion v) { return v == SnmpVersion::V2c ? "V2c" : "V3"; }
std::string_view variant_name(SnmpSecurityLevel v) {
  switch (v) {
    case SnmpSecurityLevel::NoAuthNoPriv: return "NoAuthNoPriv";
    case SnmpSecurityLevel::AuthNoPriv: return "AuthNoPriv";
    case SnmpSecurityLevel::AuthPriv: return "AuthPriv";
  }
  return "NoAuthNoPriv";
}
std::string_view variant_name(SnmpAuthProto v) {
  switch (v) {
    case SnmpAuthProto::Md5: return "Md5";
    case SnmpAuthProto::Sha: return "Sha";
    case SnmpAuthProto::Sha256: return "Sha256";
  }
  return "Md5";
}
std::string_view variant_name(SnmpPrivProto v) { return v == SnmpPrivProto::Des ? "Des" : "Aes"; }

// ---- Reading ------------------------------------------------------------

json::Read<SnmpV3> read_snmp_v3(const json::Value& v) {
  // A value that is not an object is refused, with "struct SnmpV3" naming the expected shape in
  // the error.
  PELLMORA_JTRY(obj, json::Object::of(v, "struct SnmpV3"));
  SnmpV3 out;
  // user is the only required key of the block; a missing or null user fails the whole read.
  PELLMORA_JTRY(user, required_text(obj, "user"));
  out.user = std::move(user);
  PELLMORA_JTRY(level, defaulted(obj, "security_level", SnmpSecurityLevel::NoAuthNoPriv,
                                 [](const json::Value& x) { return read_spelling(x, "security_level", LEVELS); }));
  out.security_level = level;
  // The protocols and keys are read independently of security_level. Checking that they fit
  // together is left to first_target_problem.
  PELLMORA_JTRY(auth_proto, optional_of<SnmpAuthProto>(obj, "auth_proto", [](const json::Value& x) {
                  return read_spelling(x, "auth_proto", AUTH_PROTOS);
                }));
  out.auth_proto = auth_proto;
  PELLMORA_JTRY(auth_key, optional_text(obj, "auth_key"));
  out.auth_key = std::move(auth_key);
  PELLMORA_JTRY(priv_proto, optional_of<SnmpPrivProto>(obj, "priv_proto", [](const json::Value& x) {
                  return read_spelling(x, "priv_proto", PRIV_PROTOS);
                }));
  out.priv_proto = priv_proto;
  PELLMORA_JTRY(priv_key, optional_text(obj, "priv_key"));
  out.priv_key = std::move(priv_key);
  return out;
}

json::Read<SnmpTarget> read_snmp_target(const json::Value& v) {
  PELLMORA_JTRY(obj, json::Object::of(v, "struct SnmpTarget"));
  SnmpTarget out;
  PELLMORA_JTRY(host, required_text(obj, "host"));
  out.host = std::move(host);
  // Defaults to 161. The tests show that 65536, -1, 161.0 and "161" are all refused by the
  // unsigned 16-bit read.
  PELLMORA_JTRY(port, defaulted(obj, "port", std::uint16_t{161}, [](const json::Value& x) {
                  return named(json::as_unsigned<std::uint16_t>(x), "port");
                }));
  out.port = port;
  PELLMORA_JTRY(version, defaulted(obj, "version", SnmpVersion::V2c,
                                   [](const json::Value& x) { return read_spelling(x, "version", VERSIONS); }));
  out.version = version;
  PELLMORA_JTRY(community, optional_text(obj, "community"));
  out.community = std::move(community);
  // The v3 block is read whatever the version, so a 2c target can carry one. Validation then
  // ignores that block.
  PELLMORA_JTRY(v3, optional_of<SnmpV3>(obj, "v3", [](const json::Value& x) { return read_snmp_v3(x); }));
  out.v3 = std::move(v3);
  PELLMORA_JTRY(name, optional_text(obj, "name"));
  out.name = std::move(name);
  return out;
}

json::Read<std::vector<SnmpTarget>> read_snmp_targets(const json::Value& v) {
  return json::read_array<SnmpTarget>(v, [](const json::Value& item) { return read_snmp_target(item); });
}

json::Read<SnmpConfig> read_snmp_config(const json::Value& v) {
  PELLMORA_JTRY(obj, json::Object::of(v, "struct SnmpConfig"));
  // An absent "targets" key gives an empty list, and that is accepted here; only validate()
  // refuses an empty list.
  PELLMORA_JTRY(targets, defaulted(obj, "targets", std::vector<SnmpTarget>{},
                                   [](const json::Value& x) { return named(read_snmp_targets(x), "targets"); }));
  return SnmpConfig{std::move(targets)};
}

// ---- Writing ------------------------------------------------------------

namespace {

// Keys follow SnmpV3's declaration order. Absent protocols are written as an explicit null, so
// every key always appears.
void write_v3(json::Writer& w, const SnmpV3& v3) {
  w.begin_object();
  w.field("user", v3.user);
  w.field("security_level", written_name(v3.security_level));
  w.key("auth_proto");
  v3.auth_proto ? (void)w.string(written_name(*v3.auth_proto)) : (void)w.null();
  w.field("auth_key", v3.auth_key);
  w.key("priv_proto");
  v3.priv_proto ? (void)w.string(written_name(*v3.priv_proto)) : (void)w.null();
  w.field("priv_key", v3.priv_key);
  w.end_object();
}

// These are the same six keys as write_v3; the tree, not the order of assignment here, decides the
// key order of the output.
json::Tree v3_tree(const SnmpV3& v3) {
  json::Tree t = json::Tree::object();
  t["user"] = v3.user;
  t["security_level"] = std::string(written_name(v3.security_level));
  t["auth_proto"] = optional_name_tree(v3.auth_proto);
  t["auth_key"] = optional_tree(v3.auth_key);
  t["priv_proto"] = optional_name_tree(v3.priv_proto);
  t["priv_key"] = optional_tree(v3.priv_key);
  return t;
}

}  // namespace

void write_snmp_target(json::Writer& w, const SnmpTarget& t) {
  w.begin_object();
  w.field("host", t.host);
  w.field("port", t.port);
  w.field("version", written_name(t.version));
  w.field("community", t.community);
  // An absent block is written as null rather than omitted, matching the tree form.
  w.key("v3");
  if (t.v3) {
    write_v3(w, *t.v3);
  } else {
    w.null();
  }
  w.field("name", t.name);
  w.end_object();
}

void write_snmp_config(json::Writer& w, const SnmpConfig& c) {
  w.begin_object();
  w.key("targets").begin_array();
  for (const auto& t : c.targets) write_snmp_target(w, t);
  w.end_array();
  w.end_object();
}

// Carries the same keys and values as write_snmp_target, so a reader sees either form as the same
// target.
nlohmann::json to_tree(const SnmpTarget& t) {
  json::Tree out = json::Tree::object();
  out["host"] = t.host;
  out["port"] = t.port;
  out["version"] = std::string(written_name(t.version));
  out["community"] = optional_tree(t.community);
  out["v3"] = t.v3 ? v3_tree(*t.v3) : json::Tree(nullptr);
  out["name"] = optional_tree(t.name);
  return out;
}

nlohmann::json to_tree(const SnmpConfig& c) {
  json::Tree targets = json::Tree::array();
  for (const auto& t : c.targets) targets.push_back(to_tree(t));
  json::Tree out = json::Tree::object();
  out["targets"] = std::move(targets);
  return out;
}

// ---- Diagnostic text ----------------------------------------------------

std::string to_string(const SnmpV3& v3) {
  // The user goes through append_string, so quotes and control characters come out escaped.
  std::string out = "SnmpV3 { user: ";
  json::append_string(out, v3.user);
  out += ", security_level: ";
  out += variant_name(v3.security_level);
  out += ", auth_proto: ";
  out += v3.auth_proto ? variant_name(*v3.auth_proto) : "none";
  out += ", auth_key: ";
  out += blank_if_absent(v3.auth_key.has_value());
  out += ", priv_proto: ";
  out += v3.priv_proto ? variant_name(*v3.priv_proto) : "none";
  out += ", priv_key: ";
  out += blank_if_absent(v3.priv_key.has_value());
  out += " }";
  return out;
}

std::string to_string(const SnmpTarget& t) {
  std::string out = "SnmpTarget { host: ";
  json::append_string(out, t.host);
  // The version is shown by its variant name ("V3"), not by the written spelling ("3").
  out += fmt::format(", port: {}, version: {}, community: ", t.port, variant_name(t.version));
  out += blank_if_absent(t.community.has_value());
  out += ", v3: ";
  out += t.v3 ? to_string(*t.v3) : "none";
  out += ", name: ";
  append_quoted_or_none(out, t.name);
  out += " }";
  return out;
}

// ---- Validation ---------------------------------------------------------

pellmora::Status SnmpConfig::validate() const {
  // The empty list is checked before the per-target rules, so an empty list reports only this
  // message.
  if (targets.empty()) {
    return pellmora::fail("source=snmp but snmp.targets is empty; configure at least one SNMP target");
  }
  return validate_targets();
}

pellmora::Status SnmpConfig::validate_targets() const {
  // Only the first problem becomes the error, formed as field and message joined by ": ".
  if (auto problem = first_target_problem()) {
    return pellmora::fail(fmt::format("{}: {}", problem->field, problem->message));
  }
  return {};
}

std::optional<SnmpConfig::TargetProblem> SnmpConfig::first_target_problem() const {
  // Targets are checked in order, and each target's rules in order. The first failure returns at
  // once, so later targets are never examined.
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const SnmpTarget& t = targets[i];
    const std::string key = fmt::format("snmp.targets[{}]", i);
    auto problem = [i](std::string field, std::string message) {
      return TargetProblem{i, std::move(field), std::move(message)};
    };
    if (blank(t.host)) return problem(key, "host is empty");
    // A 2c target is judged by its host alone; any v3 block it carries goes unchecked.
    if (t.version != SnmpVersion::V3) continue;
    if (!t.v3) return problem(key, "version 3 requires a `v3` block");
    const SnmpV3& v3 = *t.v3;
    if (blank(v3.user)) return problem(key + ".v3", "user is empty");
    // AuthNoPriv and AuthPriv both need the auth pair. Only presence is checked, so an empty
    // auth_key string passes.
    if (v3.security_level != SnmpSecurityLevel::NoAuthNoPriv && (!v3.auth_proto || !v3.auth_key)) {
      return problem(key + ".v3", "security_level requires auth_proto + auth_key");
    }
    // AuthPriv already passed the auth check above. For example, AuthPriv with a proto but no
    // priv_key reports this message.
    if (v3.security_level == SnmpSecurityLevel::AuthPriv && (!v3.priv_proto || !v3.priv_key)) {
      return problem(key + ".v3", "authpriv requires priv_proto + priv_key");
    }
  }
  return std::nullopt;
}

}  // namespace pellmora_agent::config
