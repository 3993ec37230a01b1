/*
 * Validates the parameters of an update command, parses and orders release and build version
 * texts, and keeps the pending-update record `update.json` in a data folder. write_pending,
 * clear_pending and forget_written maintain a mutex-guarded set of normalized data folders in
 * which this process wrote a record, and pending_written_by_this_process reads that set. After a
 * restart, reconcile turns a record read back into an acknowledgement. It compares the recorded
 * version text with the running build's version through version_is_newer.
 */
#include "update.hpp"

#include <set>

#include <config/private_file.hpp>
#include <pellmora/thread_safety.hpp>
#include <pellmora/clock.hpp>

namespace pellmora_agent::update {

namespace json = pellmora::json;

std::expected<UpdateRequest, std::string> UpdateRequest::from_params(const json::Value& params) {
  UpdateRequest request;
  // Keys in the order they are checked, each with the field it fills. The first key that is
  // missing or not a string is the one refused, so a command lacking both version and msi_url
  // names only 'version'.
  const std::pair<std::string_view, std::string*> keys[] = {
      {"version", &request.version}, {"msi_url", &request.msi_url}, {"msi_sha256", &request.msi_sha256}};
  for (const auto& [key, slot] : keys) {
    const json::Value* found = nullptr;
    // A params value that is not an object, such as null or an array, leaves found null and is
    // refused as missing 'version'.
    if (params.is_object()) {
      // The first member of that name: a repeated key never passed the signature check.
      for (const auto& m : params.members) {
        if (m.key == key) {
          found = &m.value;
          break;
        }
      }
    }
    // A present key with a non-string value, such as "version":6, is refused with the same text as
    // an absent key.
    if (found == nullptr || found->kind != json::Kind::String) {
      return std::unexpected("update: missing '" + std::string(key) + "'");
    }
    *slot = found->text;
  }
  if (!parse_version(request.version)) return std::unexpected("update: '" + request.version + "' is not a version");
  // Exactly 64 hex digits of either case. The text is kept as given, so an uppercase hash stays
  // uppercase.
  const bool hex64 = request.msi_sha256.size() == 64 &&
                     request.msi_sha256.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
  if (!hex64) return std::unexpected(std::string("update: msi_sha256 is not a SHA-256"));
  return request;
}

namespace {

// Reads an unsigned decimal with no sign. Leading zeros are allowed ("05" is 5), while an empty
// text or any other character gives none.
std::optional<std::uint64_t> parse_count(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Refuses a digit that would overflow. With value 1844674407370955161, digit 5 gives exactly
    // UINT64_MAX, but digit 6 is refused because (UINT64_MAX - 6) / 10 rounds down to
    // 1844674407370955160.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  std::uint64_t parts[3]{};
  std::size_t index = 0;
  std::size_t pos = 0;
  for (;;) {
    if (index == 3) return std::nullopt;
    const auto dot = text.find('.', pos);
    std::string_view part = text.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    // One '+' may open each part, so "+1.2.3" is 1.2.3. A part that is only "+" becomes empty and
    // is refused.
    if (!part.empty() && part.front() == '+') part.remove_prefix(1);
    const auto value = parse_count(part);
    if (!value) return std::nullopt;
    parts[index++] = *value;
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  if (index != 3) return std::nullopt;
  return Version{parts[0], parts[1], parts[2]};
}

std::optional<BuildVersion> parse_build_version(std::string_view text) {
  if (auto release = parse_version(text)) return BuildVersion{*release, std::nullopt};
  // <release>+<commits>.g<hash>[.dirty], read from the end: a release's own
  // components may start with "+".
  std::string_view rest = text;
  // Trace for "0.5.3+765.gcd2235c.dirty": one ".dirty" is removed, the last dot leaves hash
  // "gcd2235c", and the last '+' of "0.5.3+765" splits off 765 commits and release 0.5.3. The hash
  // and the dirty mark are dropped, so they never affect the order.
  if (rest.ends_with(".dirty")) rest.remove_suffix(std::string_view(".dirty").size());
  const auto dot = rest.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view hash = rest.substr(dot + 1);
  // The hash must be 'g' followed by at least one lowercase hex digit.
  if (hash.size() < 2 || hash.front() != 'g' ||
      hash.find_first_not_of("0123456789abcdef", 1) != std::string_view::npos) {
    return std::nullopt;
  }
  rest = rest.substr(0, dot);
  const auto plus = rest.rfind('+');
  if (plus == std::string_view::npos) return std::nullopt;
  const auto commits = parse_count(rest.substr(plus + 1));
  const auto release = parse_version(rest.substr(0, plus));
  if (!commits || !release) return std::nullopt;
  return BuildVersion{*release, *commits};
}

bool version_is_newer(std::string_view candidate, std::string_view current) {
  const auto a = parse_build_version(candidate);
  const auto b = parse_build_version(current);
  // An unparseable text on either side makes the answer false. Such a version is therefore never
  // an update and is never updated.
  return a && b && *a > *b;
}

// ---- the record ---------------------------------------------------------

namespace {

pellmora::Mutex written_mutex;
// Compared as paths: "/data", "/data/" and "/data/." are one folder.
std::filesystem::path set_key(const std::filesystem::path& dir) {
  // lexically_normal turns "/data/." into "/data/", which has no filename and is cut to "/data". A
  // root such as "/" has no relative path and stays as it is.
  auto normal = dir.lexically_normal();
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

// A function-local static, reached only with written_mutex held, as the annotation requires.
std::set<std::filesystem::path>& written_set() PELLMORA_REQUIRES(written_mutex) {
  static std::set<std::filesystem::path> set;
  return set;
}

}  // namespace

std::filesystem::path pending_path(const std::filesystem::path& data_dir) { return data_dir / "update.json"; }

std::string serialize_pending(const Pending& pending) {
  std::string out;
  json::Writer w(out);
  w.begin_object().field("command_id", pending.command_id).field("version", pending.version).end_object();
  return out;
}

std::optional<Pending> parse_pending(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::nullopt;
  if (parsed->kind == json::Kind::Array) {
    if (parsed->items.size() != 2 || parsed->items[0].kind != json::Kind::String ||
        parsed->items[1].kind != json::Kind::String) {
      return std::nullopt;
    }
    return Pending{parsed->items[0].text, parsed->items[1].text};
  }
  auto object = json::Object::of(*parsed, "struct Pending");
  if (!object) return std::nullopt;
  auto id = object->get_string("command_id");
  auto version = object->get_string("version");
  if (!id || !version) return std::nullopt;
  return Pending{std::move(*id), std::move(*version)};
}

std::optional<Pending> read_pending(const std::filesystem::path& data_dir) {
  auto text = config::files::read_utf8(pending_path(data_dir));
  if (!text) return std::nullopt;
  return parse_pending(*text);
}

pellmora::Status write_pending(const std::filesystem::path& data_dir, const Pending& pending) {
  {
    // Marked before the file is written, so the mark already exists whenever this call's record
    // does. The failure branch below removes the mark again.
    pellmora::MutexLock lock(written_mutex);
    written_set().insert(set_key(data_dir));
  }
  auto written =
      config::files::write_replacing(pending_path(data_dir), data_dir / "update.json.tmp", serialize_pending(pending));
  if (!written) {
    forget_written(data_dir);
    // The error is given the record's path as context. The temporary file is update.json.tmp in
    // the same folder.
    return std::unexpected(std::move(written).error().context("writing " + pending_path(data_dir).string()));
  }
  return {};
}

void forget_written(const std::filesystem::path& data_dir) {
  pellmora::MutexLock lock(written_mutex);
  written_set().erase(set_key(data_dir));
}

void clear_pending(const std::filesystem::path& data_dir) {
  std::error_code ignored;
  // Errors, including a missing file, are swallowed by the error_code overload, so clearing twice
  // does nothing the second time.
  std::filesystem::remove(pending_path(data_dir), ignored);
  forget_written(data_dir);
}

bool pending_written_by_this_process(const std::filesystem::path& data_dir) {
  pellmora::MutexLock lock(written_mutex);
  return written_set().contains(set_key(data_dir));
}

// Everything before the first '+': "0.5.3+765.gcd2235c" gives "0.5.3", and a text without '+' is
// returned whole.
std::string_view release_of(std::string_view version) { return version.substr(0, version.find('+')); }

model::AckRequest reconcile(const Pending& pending, std::string_view running,
                            const std::function<std::string()>& failure_detail) {
  model::AckRequest ack;
  ack.ts_device = pellmora::utc_text(pellmora::Clock().unix_seconds());
  // A build of the release the command named is newer than the release.
  const bool applied = running == pending.version || version_is_newer(running, pending.version);
  if (applied) {
    ack.status = model::AckStatus::Done;
    // Done reports the running release, not the recorded text. A record of "0.5.3" run as
    // "0.5.3+765.gcd2235c.dirty" is acknowledged with version "0.5.3".
    ack.result = json::object_value({{"version", json::string_value(std::string(release_of(running)))}});
  } else {
    ack.status = model::AckStatus::Failed;
    // failure_detail is called only on this branch. A differently written equal release fails
    // here: recorded "0.05.3" under running "0.5.3" is neither the same text nor older.
    ack.result = json::object_value(
        {{"reason", json::string_value("installation did not upgrade the agent (still " +
                                       std::string(release_of(running)) + "): " + failure_detail())}});
  }
  return ack;
}

}  // namespace pellmora_agent::update
