/*
 * Turns the stored configuration into the view a client edits and turns that client's patch back
 * into a file tree. read_stored loads config.json and fingerprints its source, snmp and shutdown
 * sections. view_of hands the client that fingerprint as based_on. apply_patch refuses any patch
 * whose based_on no longer matches. Otherwise it builds the next configuration on top of the
 * stored one and reports every validation problem together. It then returns a tree that keeps all
 * stored keys, the restart-or-hot decision and the warnings for the user. resolve_probe_target
 * performs the same stale check and target resolution for a single target without saving anything.
 */
#include "config_patch.hpp"

#include <cerrno>
#include <iterator>

#include <sys/stat.h>

#include <fmt/format.h>

#include "private_file.hpp"
#include <pellmora/unicode.hpp>

namespace pellmora_agent::config_patch {

namespace fs = std::filesystem;
namespace json = pellmora::json;
using config::AgentConfig;
using config::SnmpTarget;
using config::SnmpV3;

namespace {

// The placeholders take the minimum and maximum below; the texts go through fmt::runtime because
// they reach fmt as string_view values, not literals.
constexpr std::string_view COUNTDOWN_MESSAGE = "the countdown must be between {} and {} seconds";
constexpr std::string_view BATTERY_CAP_MESSAGE = "the cap on minutes spent on battery must be between {} and {}";
// Inclusive bounds: 10 and 300 pass, 9 and 301 are refused.
constexpr std::uint32_t COUNTDOWN_MIN = 10, COUNTDOWN_MAX = 300;
// Inclusive bounds, enforced only when a save changes the cap (see apply_patch).
constexpr std::uint32_t BATTERY_CAP_MIN = 1, BATTERY_CAP_MAX = 120;

// Wraps the error in std::unexpected so one call converts into any PatchResult<T>.
std::unexpected<PatchError> refuse(PatchError e) { return std::unexpected(std::move(e)); }

// The path goes through display_path, so bytes that are not UTF-8 show as U+FFFD.
std::unexpected<PatchError> unreadable(const fs::path& path, std::string error) {
  return refuse(PatchError{PatchError::Unreadable{config::display_path(path), std::move(error)}});
}

// ---- Enumeration mapping --------------------------------------------------------

ipc::SnmpVersionChoice to_choice(config::SnmpVersion v) {
  // Any version other than V3 maps to V2c, in both directions.
  return v == config::SnmpVersion::V3 ? ipc::SnmpVersionChoice::V3 : ipc::SnmpVersionChoice::V2c;
}
config::SnmpVersion from_choice(ipc::SnmpVersionChoice v) {
  return v == ipc::SnmpVersionChoice::V3 ? config::SnmpVersion::V3 : config::SnmpVersion::V2c;
}
ipc::SecurityLevel to_choice(config::SnmpSecurityLevel v) {
  switch (v) {
    case config::SnmpSecurityLevel::NoAuthNoPriv: return ipc::SecurityLevel::NoAuthNoPriv;
    case config::SnmpSecurityLevel::AuthNoPriv: return ipc::SecurityLevel::AuthNoPriv;
    case config::SnmpSecurityLevel::AuthPriv: return ipc::SecurityLevel::AuthPriv;
  }
  // Reached only for a value outside the listed enumerators; it falls back to the lowest level.
  return ipc::SecurityLevel::NoAuthNoPriv;
}
config::SnmpSecurityLevel from_choice(ipc::SecurityLevel v) {
  switch (v) {
    case ipc::SecurityLevel::NoAuthNoPriv: return config::SnmpSecurityLevel::NoAuthNoPriv;
    case ipc::SecurityLevel::AuthNoPriv: return config::SnmpSecurityLevel::AuthNoPriv;
    case ipc::SecurityLevel::AuthPriv: return config::SnmpSecurityLevel::AuthPriv;
  }
  return config::SnmpSecurityLevel::NoAuthNoPriv;
}
ipc::AuthProto to_choice(config::SnmpAuthProto v) {
  switch (v) {
    case config::SnmpAuthProto::Md5: return ipc::AuthProto::Md5;
    case config::SnmpAuthProto::Sha: return ipc::AuthProto::Sha;
    case config::SnmpAuthProto::Sha256: return ipc::AuthProto::Sha256;
  }
  return ipc::AuthProto::Md5;
}
config::SnmpAuthProto from_choice(ipc::AuthProto v) {
  switch (v) {
    case ipc::AuthProto::Md5: return config::SnmpAuthProto::Md5;
    case ipc::AuthProto::Sha: return config::SnmpAuthProto::Sha;
    case ipc::AuthProto::Sha256: return config::SnmpAuthProto::Sha256;
  }
  return config::SnmpAuthProto::Md5;
}
ipc::PrivProto to_choice(config::SnmpPrivProto v) {
  return v == config::SnmpPrivProto::Aes ? ipc::PrivProto::Aes : ipc::PrivProto::Des;
}
config::SnmpPrivProto from_choice(ipc::PrivProto v) {
  return v == ipc::PrivProto::Aes ? config::SnmpPrivProto::Aes : config::SnmpPrivProto::Des;
}

// The direction follows From: config auth or privacy protocols go to their ipc form through
// to_choice, and anything else comes back through from_choice. For example, an optional config Sha
// becomes ipc::AuthProto::Sha. An empty optional stays empty.
template <class To, class From>
std::optional<To> map_optional(const std::optional<From>& v) {
  if (!v) return std::nullopt;
  if constexpr (std::is_same_v<From, config::SnmpAuthProto> || std::is_same_v<From, config::SnmpPrivProto>) {
    return to_choice(*v);
  } else {
    return from_choice(*v);
  }
}

// Secrets never enter the view: only whether the community, auth_key and priv_key are set is
// reported. v3 is filled only when the target has a v3 block.
ipc::SnmpTargetView target_view(const SnmpTarget& t) {
  ipc::SnmpTargetView view;
  view.host = t.host;
  view.port = t.port;
  view.version = to_choice(t.version);
  view.name = t.name;
  view.community_set = t.community.has_value();
  if (t.v3) {
    view.v3 = ipc::SnmpV3View{t.v3->user,
                              to_choice(t.v3->security_level),
                              map_optional<ipc::AuthProto>(t.v3->auth_proto),
                              t.v3->auth_key.has_value(),
                              map_optional<ipc::PrivProto>(t.v3->priv_proto),
                              t.v3->priv_key.has_value()};
  }
  return view;
}

// A missing id and a whitespace-only one both count as naming no device, so "  " gives true.
bool names_no_device(const std::optional<std::string>& id) { return !id || pellmora::unicode::trim(*id).empty(); }

// The agent reads the variable again with every change of the file, so it
// wins already, not only at the next start.
std::string env_precedence_warning(std::string_view name) {
  return fmt::format(
      "Saved, but the environment variable {} takes precedence over this file: the running agent goes on using it "
      "instead, and so does every start while it is set.",
      name);
}

}  // namespace

// Unset appears to clients as Unconfigured; from_choice below is the exact inverse.
ipc::SourceChoice to_choice(config::SourceKind kind) {
  switch (kind) {
    case config::SourceKind::Unset: return ipc::SourceChoice::Unconfigured;
    case config::SourceKind::Mock: return ipc::SourceChoice::Mock;
    case config::SourceKind::Usb: return ipc::SourceChoice::Usb;
    case config::SourceKind::Snmp: return ipc::SourceChoice::Snmp;
  }
  return ipc::SourceChoice::Unconfigured;
}

config::SourceKind from_choice(ipc::SourceChoice choice) {
  switch (choice) {
    case ipc::SourceChoice::Unconfigured: return config::SourceKind::Unset;
    case ipc::SourceChoice::Mock: return config::SourceKind::Mock;
    case ipc::SourceChoice::Usb: return config::SourceKind::Usb;
    case ipc::SourceChoice::Snmp: return config::SourceKind::Snmp;
  }
  return config::SourceKind::Unset;
}

// ---- Refusals -----------------------------------------------------------------------

std::string PatchError::user_message() const {
  // Stale and UnknownTarget share the reload text, so the user gets one instruction for both.
  constexpr std::string_view RELOAD = "The configuration has changed since you opened it. Reload it and try again.";
  return std::visit(
      [&](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Stale> || std::is_same_v<K, UnknownTarget>) {
          return std::string(RELOAD);
        } else if constexpr (std::is_same_v<K, Invalid>) {
          // The first problem leads and each one in more follows after "; ". Example:
          // "Configuration not saved: source: choose USB or SNMP; shutdown.countdown_s: the
          // countdown must be between 10 and 300 seconds."
          std::string text = fmt::format("Configuration not saved: {}: {}", k.field, k.message);
          for (const Invalid& also : k.more)
            fmt::format_to(std::back_inserter(text), "; {}: {}", also.field, also.message);
          return text + ".";
        } else if constexpr (std::is_same_v<K, Unreadable>) {
          return fmt::format("Configuration cannot be read: {} ({}).", k.path, k.error);
        } else {
          // Any other kind, PersistFailed among them, says the file was left as it was.
          return fmt::format("Configuration not saved: {}: {}. Nothing has changed.", k.path, k.error);
        }
      },
      kind);
}

// Only the error's headline goes into the message shown to the user.
PatchError PatchError::persist_failed(const fs::path& path, const pellmora::Error& error) {
  return PatchError{PersistFailed{config::display_path(path), std::string(error.headline())}};
}

// ---- Reading ------------------------------------------------------------------------

std::string fingerprint_of(const AgentConfig& c) {
  // Only the three sections a patch can change feed the fingerprint, so a change to another key
  // such as cloud_url does not make an open edit stale.
  json::Tree t = json::Tree::object();
  t["shutdown"] = shutdown::decide::to_tree(c.shutdown);
  t["snmp"] = config::to_tree(c.snmp);
  t["source"] = std::string(config::source_name(c.source));
  return ipc::fingerprint(json::dump_compact(t));
}

PatchResult<Stored> read_stored(const fs::path& path) {
  // Starts from the defaults and an empty object, which is exactly what an absent file yields.
  Stored stored{AgentConfig::defaults(), {}, json::Tree::object()};
  auto text = config::files::read_utf8(path);
  if (!text) {
    // Only a file that is truly absent reads as the defaults: an edit made
    // from defaults that a passing error showed would overwrite real settings.
    if (text.error().os_errno() != ENOENT) return unreadable(path, text.error().render());
  } else {
    // A file that is present but holds invalid JSON, or anything other than an object, is reported
    // unreadable instead of falling back to the defaults.
    auto value = json::parse(*text);
    if (!value) return unreadable(path, value.error().message());
    if (!value->is_object()) return unreadable(path, "the file is not a JSON object");
    // raw keeps every stored key, unknown ones included, so apply_patch can write them back
    // untouched.
    stored.raw = json::to_tree(*value);
    // Read from the tree's text, so a key given twice counts by its last
    // value, as it does in raw.
    auto again = json::parse(json::dump_compact(stored.raw));
    if (!again) return unreadable(path, again.error().message());
    auto read = config::read_agent_config(*again);
    if (!read) return unreadable(path, read.error().message());
    stored.config = std::move(*read);
  }
  // The defaults get a fingerprint too, so a patch made against an absent file must carry the
  // defaults' fingerprint.
  stored.fingerprint = fingerprint_of(stored.config);
  return stored;
}

ipc::ConfigView view_of(const Stored& stored) {
  ipc::ConfigView view;
  // based_on is the value the client must send back in its patch for apply_patch to accept it.
  view.based_on = stored.fingerprint;
  view.source = to_choice(stored.config.source);
  for (const auto& t : stored.config.snmp.targets) view.snmp_targets.push_back(target_view(t));
  const auto& s = stored.config.shutdown;
  view.shutdown = ipc::ShutdownView{s.enabled, s.mains_device_id, s.max_on_battery_min, s.countdown_s};
  return view;
}

// ---- Applying -----------------------------------------------------------------------

PatchResult<std::optional<std::string>> resolve_secret(const ipc::SecretPatch& patch,
                                                       const std::optional<std::string>& existing,
                                                       std::string_view field) {
  // Keep returns whatever is stored, possibly nothing; clear returns nothing. A set value must be
  // non-empty, because an empty one would otherwise look like a deletion.
  if (patch.is_keep()) return existing;
  if (patch.is_clear()) return std::optional<std::string>{};
  const std::string& value = *patch.set_value();
  if (value.empty()) {
    return refuse(
        PatchError::invalid(std::string(field), "an empty value does not delete a secret: remove it explicitly"));
  }
  return std::optional<std::string>{value};
}

PatchResult<SnmpTarget> target_from_patch(const std::vector<SnmpTarget>& stored_targets,
                                          const ipc::SnmpTargetPatch& target, std::size_t position) {
  // from is the stored index the target was edited from; kept secrets come only from it. Without
  // from, a keep resolves to no secret at all.
  const SnmpTarget* existing = nullptr;
  if (target.from) {
    // An index past the end of the stored list refuses the whole patch instead of silently
    // dropping secrets.
    if (*target.from >= stored_targets.size()) return refuse(PatchError{PatchError::UnknownTarget{*target.from}});
    existing = &stored_targets[*target.from];
  }
  SnmpTarget out;
  auto community = resolve_secret(target.community, existing ? existing->community : std::nullopt,
                                  fmt::format("snmp.targets[{}].community", position));
  if (!community) return refuse(std::move(community).error());
  out.community = std::move(*community);
  // A patch target without v3 yields a target without v3, and any stored v3 keys are dropped with
  // it.
  if (target.v3) {
    // Kept v3 keys are read only when the old target had a v3 block; otherwise a keep resolves to
    // nothing.
    const SnmpV3* old = existing && existing->v3 ? &*existing->v3 : nullptr;
    SnmpV3 v3;
    v3.user = target.v3->user;
    auto auth_key = resolve_secret(target.v3->auth_key, old ? old->auth_key : std::nullopt,
                                   fmt::format("snmp.targets[{}].v3.auth_key", position));
    if (!auth_key) return refuse(std::move(auth_key).error());
    auto priv_key = resolve_secret(target.v3->priv_key, old ? old->priv_key : std::nullopt,
                                   fmt::format("snmp.targets[{}].v3.priv_key", position));
    if (!priv_key) return refuse(std::move(priv_key).error());
    v3.auth_key = std::move(*auth_key);
    v3.priv_key = std::move(*priv_key);
    v3.security_level = from_choice(target.v3->security_level);
    v3.auth_proto = map_optional<config::SnmpAuthProto>(target.v3->auth_proto);
    v3.priv_proto = map_optional<config::SnmpPrivProto>(target.v3->priv_proto);
    out.v3 = std::move(v3);
  }
  out.host = target.host;
  out.port = target.port;
  out.name = target.name;
  out.version = from_choice(target.version);
  return out;
}

std::vector<std::string> warnings_for(const AgentConfig& next, ipc::Application application, bool source_part_changed,
                                      bool shutdown_changed, const config::EnvLookup& env) {
  std::vector<std::string> out;
  // The restart notice appears only for a restart-requiring change to the source or targets.
  if (application == ipc::Application::RequiresRestart && source_part_changed) {
    out.emplace_back("Saved. It will take effect when the service is restarted.");
  }
  // The shutdown-off warning appears only when this save changed the shutdown section, not on
  // every save while shutdown is off.
  if (shutdown_changed && !next.shutdown.enabled) {
    out.emplace_back(
        "Saved. The automatic shutdown is off: when mains power fails this computer will not be shut down.");
  }
  // A value the loader ignores holds over nothing.
  if (const auto source = env("UPS_SOURCE"); source && config::parse_source_kind(*source)) {
    out.push_back(env_precedence_warning("UPS_SOURCE"));
  }
  // Any value of UPS_SNMP_TARGETS, even an empty one, counts as set here.
  if (env("UPS_SNMP_TARGETS")) out.push_back(env_precedence_warning("UPS_SNMP_TARGETS"));
  const auto& targets = next.snmp.targets;
  // The v3 warning needs every target to be v3; a list with one v2c target is not warned about.
  if (next.source == config::SourceKind::Snmp && !targets.empty() &&
      std::all_of(targets.begin(), targets.end(),
                  [](const SnmpTarget& t) { return t.version == config::SnmpVersion::V3; })) {
    out.emplace_back("Saved. This agent cannot query SNMPv3 targets yet: no UPS will be read.");
  }
  return out;
}

PatchResult<Applied> apply_patch(const Stored& stored, const ipc::ConfigPatch& patch, const config::EnvLookup& env) {
  // The fingerprint check comes first, so a stale patch is refused before any of its fields are
  // looked at.
  if (patch.based_on != stored.fingerprint) {
    return refuse(PatchError{PatchError::Stale{stored.fingerprint, patch.based_on}});
  }
  Applied applied;
  AgentConfig& next = applied.next;
  // Fields the patch leaves out keep their stored values, because next starts as a copy of the
  // stored configuration.
  next = stored.config;

  if (patch.source) next.source = from_choice(*patch.source);

  if (patch.snmp_targets) {
    std::vector<SnmpTarget> targets;
    targets.reserve(patch.snmp_targets->size());
    // Targets are built in the new order; the first failure refuses the whole patch and nothing
    // from it is kept.
    for (std::size_t i = 0; i < patch.snmp_targets->size(); ++i) {
      auto t = target_from_patch(stored.config.snmp.targets, (*patch.snmp_targets)[i], i);
      if (!t) return refuse(std::move(t).error());
      targets.push_back(std::move(*t));
    }
    next.snmp.targets = std::move(targets);
  }

  if (patch.shutdown) {
    const ipc::ShutdownPatch& s = *patch.shutdown;
    next.shutdown =
        shutdown::decide::ShutdownSettings{s.enabled, s.mains_device_id, s.max_on_battery_min, s.countdown_s};
    // shutdown_changed stays false when the patch omits shutdown or restates the stored values.
    applied.shutdown_changed = next.shutdown != stored.config.shutdown;
  }

  // Every problem is reported at once, those of what the request changes
  // first: one at a time would have the user fix them one after the other.
  std::vector<PatchError::Invalid> problems;
  const auto problem = [&problems](std::string field, std::string message) {
    problems.push_back(PatchError::Invalid{std::move(field), std::move(message), {}});
  };
  if (auto target = next.snmp.first_target_problem()) {
    problem(std::move(target->field), std::move(target->message));
  }
  if (next.source == config::SourceKind::Snmp && next.snmp.targets.empty()) {
    problem("snmp.targets", "with the snmp source at least one target is needed");
  }
  if (next.shutdown.enabled && names_no_device(next.shutdown.mains_device_id)) {
    problem("shutdown.mains_device_id",
            "to turn the automatic shutdown on you must say which UPS powers this computer");
  }
  // The countdown is checked on every save, even when unchanged, unlike the cap below.
  if (next.shutdown.countdown_s < COUNTDOWN_MIN || next.shutdown.countdown_s > COUNTDOWN_MAX) {
    problem("shutdown.countdown_s", fmt::format(fmt::runtime(COUNTDOWN_MESSAGE), COUNTDOWN_MIN, COUNTDOWN_MAX));
  }
  // A save checks the cap only when it changes it: the file may hold one no
  // edit could set (0 opens the countdown as soon as the UPS is on battery),
  // and the agent runs it, so it never blocks a save of something else.
  const std::uint32_t cap = next.shutdown.max_on_battery_min;
  if (cap != stored.config.shutdown.max_on_battery_min && (cap < BATTERY_CAP_MIN || cap > BATTERY_CAP_MAX)) {
    problem("shutdown.max_on_battery_min",
            fmt::format(fmt::runtime(BATTERY_CAP_MESSAGE), BATTERY_CAP_MIN, BATTERY_CAP_MAX));
  }
  // An unset source is always refused, whatever else the patch changes.
  if (next.source == config::SourceKind::Unset) problem("source", "choose USB or SNMP");
  if (!problems.empty()) {
    // The first problem becomes the head and the rest move into more; three problems give one head
    // and two in more.
    PatchError::Invalid first = std::move(problems.front());
    first.more.assign(std::make_move_iterator(problems.begin() + 1), std::make_move_iterator(problems.end()));
    return refuse(PatchError{std::move(first)});
  }

  // Every stored key stays as it was read; the three sections are rewritten
  // whole in their value form.
  applied.root = stored.raw;
  applied.root["source"] = std::string(config::source_name(next.source));
  applied.root["snmp"] = config::to_tree(next.snmp);
  applied.root["shutdown"] = shutdown::decide::to_tree(next.shutdown);

  // Naming the source or the targets counts as a change even when the values equal the stored
  // ones.
  applied.source_part_changed = patch.source.has_value() || patch.snmp_targets.has_value();
  // USB on either side forces a restart: Snmp to Usb or Usb to Snmp requires one, while an edit of
  // SNMP targets under snmp applies hot.
  const bool usb_involved = stored.config.source == config::SourceKind::Usb || next.source == config::SourceKind::Usb;
  applied.application =
      applied.source_part_changed && usb_involved ? ipc::Application::RequiresRestart : ipc::Application::Hot;
  applied.warnings =
      warnings_for(next, applied.application, applied.source_part_changed, applied.shutdown_changed, env);
  return applied;
}

PatchResult<SnmpTarget> resolve_probe_target(const Stored& stored, const ipc::SnmpTargetPatch& target,
                                             std::string_view based_on) {
  // A probe is checked against the fingerprint just as a save is, so it never tests secrets from
  // an outdated list.
  if (based_on != stored.fingerprint) {
    return refuse(PatchError{PatchError::Stale{stored.fingerprint, std::string(based_on)}});
  }
  // Position 0: a lone target's refusals name the first entry, whatever `from` says.
  return target_from_patch(stored.config.snmp.targets, target, 0);
}

}  // namespace pellmora_agent::config_patch
