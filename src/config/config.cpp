#include "config.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "json_read.hpp"
#include "log_target.hpp"
#include "private_file.hpp"
#include <pellmora/json_tree.hpp>
#include <pellmora/json_writer.hpp>
#include <pellmora/log.hpp>
#include <pellmora/unicode.hpp>

namespace pellmora_agent::config {

namespace fs = std::filesystem;
namespace json = pellmora::json;
using detail::named;

namespace {

constexpr std::string_view DEFAULT_DATA_DIR = "/var/lib/pellmora";

// ---- Text helpers ---------------------------------------------------------

// Replaces every byte that does not start a well-formed UTF-8 sequence.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const auto bad = pellmora::unicode::first_invalid_utf8(bytes);
    if (!bad) {
      out += bytes;
      break;
    }
    out += bytes.substr(0, *bad);
    out += "\xEF\xBF\xBD";
    bytes.remove_prefix(*bad + 1);
  }
  return out;
}

// A reader's error with the byte offset turned into line and column (both
// from 1, the column counted in bytes), as people editing the file count.
std::string with_line_and_column(std::string_view text, const json::ReadError& e) {
  std::size_t at = std::min(e.offset, text.size());
  // The reader notes where it stopped, which may be past the white space that
  // follows the culprit; point at the culprit's own line.
  while (at > 0 && (text[at - 1] == ' ' || text[at - 1] == '\t' || text[at - 1] == '\n' || text[at - 1] == '\r')) --at;
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format("{} at line {} column {}", e.what, line, at - line_start + 1);
}

// ---- Member readers -------------------------------------------------------

template <class T, class F>
json::Read<void> read_key(const json::Object& obj, std::string_view key, T& field, F&& read) {
  PELLMORA_JTRY(v, obj.find(key));
  if (v == nullptr) return {};
  if (v->is_null())
    return json::key_error(fmt::format("invalid type: null, expected a value for `{}`", key), v->offset);
  auto r = read(*v);
  if (!r) return std::unexpected(std::move(r).error());
  field = std::move(*r);
  return {};
}

template <class T, class F>
json::Read<void> read_optional_key(const json::Object& obj, std::string_view key, std::optional<T>& field, F&& read) {
  PELLMORA_JTRY(v, obj.find(key));
  if (v == nullptr) return {};
  if (v->is_null()) {
    field.reset();
    return {};
  }
  auto r = read(*v);
  if (!r) return std::unexpected(std::move(r).error());
  field = std::move(*r);
  return {};
}

auto text_reader(std::string_view key) {
  return [key](const json::Value& v) { return named(json::as_string(v), key); };
}

auto path_reader(std::string_view key) {
  return [key](const json::Value& v) -> json::Read<fs::path> {
    PELLMORA_JTRY(s, named(json::as_string(v), key));
    return fs::path(std::move(s));
  };
}

json::Read<SourceKind> read_source(const json::Value& v) {
  PELLMORA_JTRY(text, named(json::as_string(v), "source"));
  for (SourceKind k : {SourceKind::Unset, SourceKind::Mock, SourceKind::Usb, SourceKind::Snmp}) {
    if (text == source_name(k)) return k;
  }
  return json::key_error(R"(unknown variant for `source`, expected one of "unset", "mock", "usb", "snmp")", v.offset);
}

// ---- Environment overrides --------------------------------------------------

// An unsigned decimal: digits only, one optional leading "+", no overflow.
std::optional<std::uint64_t> parse_count(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

void apply_overrides(AgentConfig& c, const EnvLookup& lookup) {
  if (auto v = lookup("UPS_CLOUD_URL")) c.cloud_url = *v;
  // Empty counts as unset, as for every path below: never the working
  // folder of whoever started the agent, nor a refusal to start.
  if (auto v = lookup("UPS_IDENTITY_PATH"); v && !v->empty()) c.identity_path = *v;
  if (auto v = lookup("UPS_SOURCE")) {
    if (auto kind = parse_source_kind(*v)) {
      c.source = *kind;
      c.source_from_env = true;
    } else {
      pellmora::log::warn(LOG_TARGET, "ignoring unknown UPS_SOURCE", {{"value", *v}});
    }
  }
  if (auto v = lookup("UPS_LOG_LEVEL")) c.log_level = *v;
  // An empty value would put the day's log into whatever folder the agent
  // was started from; as with PELLMORA_DATA_DIR it counts as unset.
  if (auto v = lookup("UPS_LOG_DIR"); v && !v->empty()) c.log_dir = fs::path(*v);
  if (auto v = lookup("UPS_HOSTNAME")) c.hostname = *v;
  if (auto v = lookup("UPS_COMMAND_PUBKEY")) c.command_signing_public_key = *v;
  if (auto v = lookup("UPS_BUFFER_PATH"); v && !v->empty()) c.buffer_path = fs::path(*v);
  if (auto v = lookup("UPS_MAX_EVENTS")) {
    if (auto n = parse_count(*v)) c.max_events = *n;
  }
  if (auto v = lookup("UPS_MAX_SAMPLES")) {
    if (auto n = parse_count(*v)) c.max_samples = *n;
  }
  if (auto v = lookup("UPS_SNMP_TARGETS")) {
    auto value = json::parse(*v);
    auto targets = value ? read_snmp_targets(*value) : std::unexpected(value.error());
    if (targets) {
      c.snmp.targets = std::move(*targets);
    } else {
      pellmora::log::warn(LOG_TARGET, "ignoring malformed UPS_SNMP_TARGETS", {{"error", targets.error().message()}});
    }
  }
}

bool valid_utf8_path(const std::optional<fs::path>& p) { return !p || pellmora::unicode::is_valid_utf8(p->native()); }

std::optional<std::string> machine_host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  return std::string(buf);
}

}  // namespace

// ---- Environment ------------------------------------------------------------

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr || !pellmora::unicode::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
  };
}

// ---- Source kind --------------------------------------------------------------

std::string_view source_name(SourceKind kind) {
  switch (kind) {
    case SourceKind::Unset: return "unset";
    case SourceKind::Mock: return "mock";
    case SourceKind::Usb: return "usb";
    case SourceKind::Snmp: return "snmp";
  }
  return "unset";
}

std::optional<std::string> source_override_text(const AgentConfig& c) {
  if (c.source_override) return fmt::format("--source {}", source_name(*c.source_override));
  if (c.source_from_env) return fmt::format("UPS_SOURCE={}", source_name(c.source));
  return std::nullopt;
}

std::optional<SourceKind> parse_source_kind(std::string_view text) {
  if (!pellmora::unicode::is_valid_utf8(text)) return std::nullopt;
  std::string folded(pellmora::unicode::trim(text));
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (SourceKind k : {SourceKind::Unset, SourceKind::Mock, SourceKind::Usb, SourceKind::Snmp}) {
    if (folded == source_name(k)) return k;
  }
  return std::nullopt;
}

const std::array<OfferedSource, 3>& offered_sources() {
  static const std::array<OfferedSource, 3> LIST{{
      {SourceKind::Mock, "mock", "Hardware-free simulator, for demos"},
      {SourceKind::Usb, "usb", "USB (HID) UPS attached to this machine"},
      {SourceKind::Snmp, "snmp", "Networked UPS polled over SNMP"},
  }};
  return LIST;
}

// ---- Brand ----------------------------------------------------------------------

json::Read<Brand> read_brand(const json::Value& v) { return Brand::read(v); }

nlohmann::json to_tree(const Brand& b) {
  json::Tree t = json::Tree::object();
  t["product_name"] = b.raw_product_name ? json::Tree(*b.raw_product_name) : json::Tree(nullptr);
  t["accent_color"] = b.accent_color ? json::Tree(*b.accent_color) : json::Tree(nullptr);
  return t;
}

// ---- Model ----------------------------------------------------------------------

AgentConfig AgentConfig::defaults() {
  AgentConfig c;
  c.identity_path = platform_data_dir() / "identity.json";
  return c;
}

json::Read<AgentConfig> read_agent_config(const json::Value& v) {
  PELLMORA_JTRY(obj, json::Object::of(v, "struct AgentConfig"));
  AgentConfig c = AgentConfig::defaults();
  // Each step reads one key; the first problem ends the reading.
  const json::Read<void> steps[] = {
      read_key(obj, "cloud_url", c.cloud_url, text_reader("cloud_url")),
      read_key(obj, "identity_path", c.identity_path, path_reader("identity_path")),
      read_key(obj, "source", c.source, read_source),
      read_key(obj, "log_level", c.log_level, text_reader("log_level")),
      read_optional_key(obj, "log_dir", c.log_dir, path_reader("log_dir")),
      read_optional_key(obj, "hostname", c.hostname, text_reader("hostname")),
      read_optional_key(obj, "command_signing_public_key", c.command_signing_public_key,
                        text_reader("command_signing_public_key")),
      read_optional_key(obj, "buffer_path", c.buffer_path, path_reader("buffer_path")),
      read_key(obj, "max_events", c.max_events,
               [](const json::Value& x) { return named(json::as_unsigned<std::uint64_t>(x), "max_events"); }),
      read_key(obj, "max_samples", c.max_samples,
               [](const json::Value& x) { return named(json::as_unsigned<std::uint64_t>(x), "max_samples"); }),
      read_key(obj, "ipc_enabled", c.ipc_enabled,
               [](const json::Value& x) { return named(json::as_bool(x), "ipc_enabled"); }),
      read_optional_key(obj, "ipc_socket_path", c.ipc_socket_path, path_reader("ipc_socket_path")),
      read_key(obj, "snmp", c.snmp, read_snmp_config),
      read_optional_key(obj, "branding", c.branding, read_brand),
      read_key(obj, "shutdown", c.shutdown, shutdown::decide::read_shutdown_settings),
  };
  for (const auto& step : steps) {
    if (!step) return std::unexpected(step.error());
  }
  // "identity_path": "" is no path at all, as an absent key (buffer_path and
  // log_dir keep theirs as stored, and resolve it to their defaults).
  if (c.identity_path.empty()) c.identity_path = AgentConfig::defaults().identity_path;
  return c;
}

pellmora::Result<AgentConfig> parse_agent_config(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return pellmora::fail(with_line_and_column(text, value.error()));
  auto c = read_agent_config(*value);
  if (!c) return pellmora::fail(with_line_and_column(text, c.error()));
  return std::move(*c);
}

pellmora::Result<std::string> to_compact_json(const AgentConfig& c) {
  if (!valid_utf8_path(c.identity_path) || !valid_utf8_path(c.log_dir) || !valid_utf8_path(c.buffer_path) ||
      !valid_utf8_path(c.ipc_socket_path)) {
    return pellmora::fail("path contains invalid UTF-8 characters");
  }
  auto path_text = [](const std::optional<fs::path>& p) -> std::optional<std::string> {
    return p ? std::optional<std::string>(p->native()) : std::nullopt;
  };
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.field("cloud_url", c.cloud_url);
  w.field("identity_path", c.identity_path.native());
  w.field("source", source_name(c.source));
  w.field("log_level", c.log_level);
  w.field("log_dir", path_text(c.log_dir));
  w.field("hostname", c.hostname);
  w.field("command_signing_public_key", c.command_signing_public_key);
  w.field("buffer_path", path_text(c.buffer_path));
  w.field("max_events", c.max_events);
  w.field("max_samples", c.max_samples);
  w.field("ipc_enabled", c.ipc_enabled);
  w.field("ipc_socket_path", path_text(c.ipc_socket_path));
  w.key("snmp");
  write_snmp_config(w, c.snmp);
  w.key("branding");
  if (c.branding) {
    c.branding->write(w);
  } else {
    w.null();
  }
  w.key("shutdown");
  shutdown::decide::write_shutdown_settings(w, c.shutdown);
  w.end_object();
  return out;
}

// ---- Places -------------------------------------------------------------------------

fs::path platform_data_dir() {
  // An empty value would put the agent's files in whatever folder it was
  // started from; it counts as unset.
  const char* v = std::getenv("PELLMORA_DATA_DIR");
  if (v != nullptr && *v != '\0') return fs::path(v);
  return fs::path(DEFAULT_DATA_DIR);
}

fs::path platform_config_path() { return platform_data_dir() / "config.json"; }

std::string display_path(const fs::path& path) { return lossy_utf8(path.native()); }

fs::path temporary_path_for(const fs::path& path) {
  fs::path temp = path;
  temp.replace_extension("json.tmp");
  return temp;
}

// ---- Loading -------------------------------------------------------------------------

namespace {

// A path that names a folder where the agent keeps a file of its own: the
// agent would make a folder of that name and then refuse to read it.
pellmora::Status check_file_path(std::string_view key, std::string_view variable, const fs::path& path) {
  const fs::path name = path.filename();
  if (!name.empty() && name != "." && name != "..") return {};
  const std::string shown = display_path(path);
  const fs::path folder = path.empty() ? platform_data_dir() : path;
  return pellmora::fail(fmt::format(
      "{} (or {}) is \"{}\", which names a folder, not a file; the agent does not start until it names the file "
      "itself, such as {}",
      key, variable, shown,
      display_path((folder / (key == "identity_path" ? "identity.json" : "buffer.db")).lexically_normal())));
}

pellmora::Status check_file_paths(const AgentConfig& c) {
  PELLMORA_CHECK(check_file_path("identity_path", "UPS_IDENTITY_PATH", c.identity_path));
  // Empty is unset: the data folder's buffer.db.
  if (c.buffer_path && !c.buffer_path->empty()) {
    PELLMORA_CHECK(check_file_path("buffer_path", "UPS_BUFFER_PATH", *c.buffer_path));
  }
  return {};
}

}  // namespace

pellmora::Result<std::string> read_config_text(const fs::path& path) {
  auto context = [&](pellmora::Error e) {
    return std::unexpected(std::move(e).context(fmt::format("reading config file {}", display_path(path))));
  };
  auto read = files::read_utf8(path);
  if (!read) return context(std::move(read).error());
  std::string text = std::move(*read);
  // Editors on other systems may save a byte-order mark; exactly one, at the
  // very start, is dropped.
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  return text;
}

pellmora::Result<AgentConfig> AgentConfig::load(const std::optional<fs::path>& path) {
  return load_with_env(path, process_env());
}

pellmora::Result<AgentConfig> AgentConfig::load_with_env(const std::optional<fs::path>& path, const EnvLookup& lookup) {
  const fs::path file = path ? *path : platform_config_path();
  AgentConfig c;
  // Opened once and judged as opened: a name looked at first and read later
  // could be another file by then.
  auto text = read_config_text(file);
  if (!text && files::found_nothing(text.error(), file)) {
    c = defaults();
  } else {
    if (!text) return std::unexpected(std::move(text).error());
    auto parsed = parse_agent_config(*text);
    if (!parsed) {
      return std::unexpected(
          std::move(parsed).error().context(fmt::format("parsing config file {} as JSON", display_path(file))));
    }
    c = std::move(*parsed);
  }
  c.stored_source = c.source;
  apply_overrides(c, lookup);
  PELLMORA_CHECK(check_file_paths(c));
  return c;
}

fs::path AgentConfig::resolved_log_dir() const {
  // Empty, it would be the working folder of whoever started the agent.
  return log_dir && !log_dir->empty() ? *log_dir : platform_data_dir() / "logs";
}

fs::path AgentConfig::resolved_buffer_path() const {
  // Empty, as for the log folder: the default, never a name in the working folder.
  return buffer_path && !buffer_path->empty() ? *buffer_path : platform_data_dir() / "buffer.db";
}

std::string AgentConfig::resolved_hostname() const { return resolved_hostname(machine_host_name); }

std::string AgentConfig::resolved_hostname(const std::function<std::optional<std::string>()>& machine_name) const {
  if (hostname) return *hostname;
  const std::string name = lossy_utf8(machine_name().value_or(""));
  const std::string_view trimmed = pellmora::unicode::trim(name);
  return trimmed.empty() ? std::string("unknown") : std::string(trimmed);
}

// ---- Writing config.json ----------------------------------------------------------------

pellmora::Status persist_merge(const fs::path& path, const nlohmann::json& update) {
  const std::string shown = display_path(path);
  if (!update.is_object()) return pellmora::fail("the update is not a JSON object");

  json::Tree stored = json::Tree::object();
  auto text = read_config_text(path);
  if (text) {
    auto value = json::parse(*text);
    if (!value) {
      return std::unexpected(pellmora::Error(with_line_and_column(*text, value.error()))
                                 .context(fmt::format("parsing config file {} as JSON", shown)));
    }
    if (!value->is_object()) return pellmora::fail(fmt::format("config file {} is not a JSON object", shown));
    stored = json::to_tree(*value);
  } else if (text.error().os_errno() != ENOENT) {
    // Only a file that is truly absent may be started afresh: any other
    // failure to read it would replace a whole configuration by a few keys.
    return std::unexpected(std::move(text).error());
  }

  for (const auto& [key, value] : update.items()) stored[key] = value;

  if (const fs::path folder = path.parent_path(); !folder.empty()) {
    if (auto made = files::create_private_dirs(folder); !made) {
      return std::unexpected(
          std::move(made).error().context(fmt::format("creating config directory {}", display_path(folder))));
    }
  }

  std::string merged;
  try {
    merged = json::dump_pretty(stored);
  } catch (const std::exception& e) {
    // nlohmann's message quotes the offending bytes; say only what was wrong.
    return std::unexpected(pellmora::Error("a string is not valid UTF-8").context("serializing merged config"));
  }
  return files::write_replacing(path, temporary_path_for(path), merged);
}

pellmora::Status AgentConfig::persist_enrollment(const fs::path& path, std::string_view cloud_url) {
  // The source stays as stored (absent when it was): a source named for one
  // run on the command line must not become the stored one.
  json::Tree update = json::Tree::object();
  update["cloud_url"] = std::string(cloud_url);
  return persist_merge(path, update);
}

}  // namespace pellmora_agent::config
