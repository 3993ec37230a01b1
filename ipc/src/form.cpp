/*
 * Turns the agent's configuration view into a draft of editable texts, checks that draft, and
 * builds the patch that a save or a connection test sends. draft_from copies the view with every
 * secret untouched and every number as text. patch_from then compares the draft against that same
 * view and includes only the sections that differ; it returns none when nothing changed or a
 * changed part cannot be sent, and save_enabled reads that result. Each row keeps its position in
 * the view as from, so patch_from and probe_from must get the view the draft came from.
 */
#include <pellmora_ipc/form.hpp>

#include <algorithm>
#include <limits>
#include <ostream>

#include <pellmora/unicode.hpp>
#include <pellmora_ipc/connect.hpp>
#include "record_kit.hpp"

namespace pellmora_ipc::form {

namespace {

using config::ConfigView;
using config::SecretPatch;
using config::SnmpVersionChoice;

// The trim is Unicode-aware, so a no-break space or an em space around a number goes as well as
// ASCII blanks.
std::string_view trimmed(std::string_view text) { return pellmora::unicode::trim(text); }

// The one rule of every number field: trimmed, one leading "+", then ASCII
// digits only (leading zeros allowed), within the width and the range. A value
// too wide is refused, never clipped.
template <class N>
std::optional<N> parsed_number(std::string_view text, N min, N max) {
  text = trimmed(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // Digits gather in 64 bits. The width check below keeps the value at or under N's maximum before
  // each step, and N here is 16 or 32 bits, so value * 10 + 9 never overflows. Leading zeros keep
  // the value at 0, so "0000…060" reads as 60.
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Past the width already: later digits only make it larger.
    if (value > std::numeric_limits<N>::max()) return std::nullopt;
  }
  // The range is checked only once every character is a digit. "0" as a port fails here against
  // the minimum of 1, while "65536" already failed in the loop.
  if (value < min || value > max) return std::nullopt;
  return static_cast<N>(value);
}

// This is the block with nothing in it: off, no device optional at all, and both limits zero. An
// empty uid is a present optional, so it makes the block not all-empty, and view_shutdown then
// keeps the stored zeros.
bool all_empty(const config::ShutdownView& block) {
  return !block.enabled && !block.mains_device_id && block.max_on_battery_min == 0 && block.countdown_s == 0;
}

// Absent and empty both count as no device. A uid of only spaces is not trimmed here and counts as
// one.
bool missing_device(const std::optional<std::string>& id) { return !id || id->empty(); }

// The port becomes decimal text and an absent name becomes empty text. Every secret starts
// untouched, since the view holds no secret text. The SNMPv3 block comes along even for a V2c
// target, and from records the position the save compares against.
DraftTarget row_from(const config::SnmpTargetView& target, std::uint32_t position) {
  DraftTarget row;
  row.host = target.host;
  row.port = std::to_string(target.port);
  row.version = target.version;
  row.name = target.name.value_or("");
  row.community = SecretDraft::untouched();
  if (target.v3) {
    row.v3 = DraftV3{target.v3->user,          target.v3->security_level, target.v3->auth_proto,
                     SecretDraft::untouched(), target.v3->priv_proto,     SecretDraft::untouched()};
  }
  row.from = position;
  return row;
}

// The block a save or a test sends for the row: a V3 row's own, and a V2c
// row's hidden one only when its stored target has SNMPv3 settings, which
// leaving the block out would delete. A block made by trying SNMPv3 on a
// V2c target and switching back stays in the window.
const std::optional<DraftV3>& travelling_v3(const DraftTarget& row, const ConfigView& view) {
  // It is static so that the returned reference outlives the call.
  static const std::optional<DraftV3> NONE;
  if (row.version == SnmpVersionChoice::V3) return row.v3;
  // The bound check covers a from that the given view no longer holds, such as a view shorter than
  // the one the draft came from.
  const bool stored_v3 = row.from && *row.from < view.snmp_targets.size() && view.snmp_targets[*row.from].v3;
  return stored_v3 ? row.v3 : NONE;
}

// target_patch sends any block the row holds. This drops it unless travelling_v3 lets it go, so a
// block made only in the window never reaches the agent.
config::SnmpTargetPatch sent_target(const DraftTarget& row, const ConfigView& view) {
  auto patch = target_patch(row);
  if (!travelling_v3(row, view)) patch.v3.reset();
  return patch;
}

// The SNMPv3 parts agree when neither side has a block, or when both have one
// that a save would send back unchanged.
bool v3_unchanged(const std::optional<DraftV3>& row, const std::optional<config::SnmpV3View>& stored) {
  if (!row || !stored) return !row && !stored;
  // Keys compare by whether a save would send them, as the view never holds their text: an
  // untouched key, or one typed and erased again, counts as unchanged.
  return row->user == stored->user && row->security_level == stored->security_level &&
         row->auth_proto == stored->auth_proto && row->priv_proto == stored->priv_proto &&
         secret_is_noop(row->auth_key) && secret_is_noop(row->priv_key);
}

// Precondition: position is within view.snmp_targets, which targets_unchanged ensures by comparing
// sizes first. row.from == position catches moved rows. The port compares as a number, so " +01161
// " matches 1161. Host and name compare as raw text, so added spaces count as a change.
bool target_unchanged(const DraftTarget& row, std::uint32_t position, const ConfigView& view) {
  const config::SnmpTargetView& stored = view.snmp_targets[position];
  return row.from == position && row.host == stored.host && parsed_port(row) == stored.port &&
         row.version == stored.version && row.name == stored.name.value_or("") && secret_is_noop(row.community) &&
         v3_unchanged(travelling_v3(row, view), stored.v3);
}

bool targets_unchanged(const Draft& draft, const ConfigView& view) {
  // Sizes are compared first. A row added and removed again is therefore no change, while any
  // removed row is one.
  if (draft.targets.size() != view.snmp_targets.size()) return false;
  for (std::uint32_t k = 0; k < draft.targets.size(); ++k) {
    if (!target_unchanged(draft.targets[k], k, view)) return false;
  }
  return true;
}

// The cap a save sends: the text within its range, or the stored cap while
// the text still reads as that. The file may hold one no edit could set (0
// opens the countdown as soon as the UPS is on battery); the agent runs it and
// checks the cap only when a save changes it, so it blocks no save here either.
std::optional<std::uint32_t> sent_cap(const DraftShutdown& draft, const config::ShutdownView& stored) {
  if (const auto cap = parsed_cap(draft)) return cap;
  const auto typed =
      parsed_number<std::uint32_t>(draft.max_on_battery_min, 0, std::numeric_limits<std::uint32_t>::max());
  // Outside the range, the text still passes when it reads as the stored cap: with a stored 0,
  // "00" gives 0 here. Text that does not parse at all is an empty optional, which never equals
  // the stored number.
  if (typed == stored.max_on_battery_min) return typed;
  return std::nullopt;
}

bool shutdown_unchanged(const DraftShutdown& draft, const config::ShutdownView& stored) {
  // An absent or empty pick matches an absent or empty stored uid, so emptying the pick of a block
  // without a device is no change.
  const bool same_device = missing_device(draft.mains_device_id) ? missing_device(stored.mains_device_id)
                                                                 : draft.mains_device_id == stored.mains_device_id;
  // An unparsable or out-of-range countdown compares unequal to the stored one. It therefore reads
  // as a change, which shutdown_patch then refuses.
  return draft.enabled == stored.enabled && same_device && parsed_countdown(draft) == stored.countdown_s &&
         sent_cap(draft, stored) == stored.max_on_battery_min;
}

// The block of a changed shutdown section, or none when it cannot be sent.
std::optional<config::ShutdownPatch> shutdown_patch(const DraftShutdown& draft, const config::ShutdownView& stored) {
  // A block enabled with no device cannot be sent. This runs only for a changed block, so a stored
  // block already in that state blocks no save while it stays untouched.
  if (draft.enabled && missing_device(draft.mains_device_id)) return std::nullopt;
  const auto cap = sent_cap(draft, stored);
  const auto countdown = parsed_countdown(draft);
  // If either limit is unusable, the whole block is unsendable, and patch_from then returns no
  // patch at all.
  if (!cap || !countdown) return std::nullopt;
  config::ShutdownPatch patch;
  patch.enabled = draft.enabled;
  // An empty pick goes as no device rather than as an empty uid.
  if (!missing_device(draft.mains_device_id)) patch.mains_device_id = draft.mains_device_id;
  patch.max_on_battery_min = *cap;
  patch.countdown_s = *countdown;
  return patch;
}

std::string text_of(const SecretDraft& v) { return to_string(v); }

template <class E>
std::string enum_text(const std::optional<E>& e) {
  // An absent protocol prints as "none".
  return e ? std::string(config::to_string(*e)) : std::string("none");
}

}  // namespace

// ---- The draft -----------------------------------------------------------------

DraftTarget DraftTarget::new_empty() {
  // Only the port has a value. from stays empty, which marks a row that the stored view never
  // held.
  DraftTarget row;
  row.port = std::to_string(DEFAULT_SNMP_PORT);
  return row;
}

DraftV3 new_v3_block() {
  return DraftV3{"",
                 config::SecurityLevel::AuthPriv,
                 config::AuthProto::Sha,
                 SecretDraft::untouched(),
                 config::PrivProto::Aes,
                 SecretDraft::untouched()};
}

Draft draft_from(const ConfigView& view) {
  Draft draft;
  // The loop index becomes each row's from.
  for (std::uint32_t i = 0; i < view.snmp_targets.size(); ++i)
    draft.targets.push_back(row_from(view.snmp_targets[i], i));
  draft.source = view.source;
  const auto& stored = view.shutdown;
  draft.shutdown.enabled = stored.enabled;
  if (!missing_device(stored.mains_device_id)) draft.shutdown.mains_device_id = stored.mains_device_id;
  // Only the all-empty block reads as the defaults: a block that names a UPS,
  // even an empty uid, shows its limits as stored.
  const auto limits = view_shutdown(view);
  // This goes through view_shutdown. The all-empty block drafts "10" and "60", but {off, "", 0, 0}
  // drafts "0" and "0", which fail the range checks and block a save until corrected.
  draft.shutdown.max_on_battery_min = std::to_string(limits.max_on_battery_min);
  draft.shutdown.countdown_s = std::to_string(limits.countdown_s);
  return draft;
}

// ---- Checks ------------------------------------------------------------------------

std::uint8_t field_error(const Draft& draft, std::size_t index) {
  // An index past the last row has nothing to check and reads as OK.
  if (index >= draft.targets.size()) return ROW_OK;
  const DraftTarget& row = draft.targets[index];
  // Checks run in a fixed order and the first failure wins: host, then port, then the SNMPv3 user
  // and protocols. A host of only spaces counts as empty.
  if (trimmed(row.host).empty()) return HOST_EMPTY;
  if (!parsed_port(row)) return PORT_INVALID;
  // A V2c row's hidden block is not checked, and a V3 row without a block passes. Keys are not
  // checked at all.
  if (row.version != SnmpVersionChoice::V3 || !row.v3) return ROW_OK;
  const DraftV3& v3 = *row.v3;
  if (trimmed(v3.user).empty()) return V3_USER_EMPTY;
  // An auth protocol is needed at both levels above noAuthNoPriv; a priv protocol only at
  // authPriv.
  if (v3.security_level != config::SecurityLevel::NoAuthNoPriv && !v3.auth_proto) return V3_AUTH_PROTO_MISSING;
  if (v3.security_level == config::SecurityLevel::AuthPriv && !v3.priv_proto) return V3_PRIV_PROTO_MISSING;
  return ROW_OK;
}

std::uint8_t shutdown_field_error(const Draft& draft) {
  const DraftShutdown& block = draft.shutdown;
  // The same first-failure rule applies here: a missing device when enabled, then the countdown,
  // then the cap.
  if (block.enabled && missing_device(block.mains_device_id)) return MAINS_DEVICE_MISSING;
  if (!parsed_countdown(block)) return COUNTDOWN_INVALID;
  if (!parsed_cap(block)) return CAP_INVALID;
  return SHUTDOWN_OK;
}

std::optional<std::uint16_t> parsed_port(const DraftTarget& row) {
  return parsed_number<std::uint16_t>(row.port, 1, 65535);
}

std::optional<std::uint32_t> parsed_cap(const DraftShutdown& shutdown) {
  // As the tests' table shows, "121" is refused as a cap yet accepted as a countdown, and "9" is
  // accepted as a cap but refused as a countdown.
  return parsed_number<std::uint32_t>(shutdown.max_on_battery_min, CAP_MIN_MIN, CAP_MAX_MIN);
}

std::optional<std::uint32_t> parsed_countdown(const DraftShutdown& shutdown) {
  return parsed_number<std::uint32_t>(shutdown.countdown_s, COUNTDOWN_MIN_S, COUNTDOWN_MAX_S);
}

// ---- Patches ------------------------------------------------------------------------

SecretPatch secret_patch(const SecretDraft& secret) {
  // Cleared is checked first. A typed text that was erased again sends keep, the same as
  // untouched, so typing and erasing a secret is no change.
  if (secret.is_cleared()) return SecretPatch::clear();
  if (const auto* typed = std::get_if<SecretDraft::Typed>(&secret.kind); typed && !typed->text.empty()) {
    return SecretPatch::set(typed->text);  // exactly as typed: spaces may belong to the secret
  }
  return SecretPatch::keep();
}

bool secret_is_noop(const SecretDraft& secret) { return secret_patch(secret).is_keep(); }

config::SnmpTargetPatch target_patch(const DraftTarget& row) {
  config::SnmpTargetPatch patch;
  // from passes through unchecked here; probe_from drops one the view does not hold.
  patch.from = row.from;
  patch.host = std::string(trimmed(row.host));
  // A port that does not parse falls back to DEFAULT_SNMP_PORT. patch_from never reaches this with
  // a bad port, because a port error blocks the save, but a probe can.
  patch.port = parsed_port(row).value_or(DEFAULT_SNMP_PORT);
  patch.version = row.version;
  const auto name = trimmed(row.name);
  if (!name.empty()) patch.name = std::string(name);
  patch.community = secret_patch(row.community);
  // Any block the row holds goes, whatever its version; sent_target decides whether it travels.
  if (row.v3) {
    const DraftV3& v3 = *row.v3;
    patch.v3 = config::SnmpV3Patch{std::string(trimmed(v3.user)), v3.security_level, v3.auth_proto,
                                   secret_patch(v3.auth_key),     v3.priv_proto,     secret_patch(v3.priv_key)};
  }
  return patch;
}

std::optional<config::ConfigPatch> patch_from(const Draft& draft, const ConfigView& view) {
  for (std::size_t i = 0; i < draft.targets.size(); ++i) {
    // Any row with a field error blocks the whole save, even when only the source changed.
    if (field_error(draft, i) != ROW_OK) return std::nullopt;
  }
  config::ConfigPatch patch;
  patch.based_on = view.based_on;
  if (draft.source != view.source) patch.source = draft.source;
  // Targets go as a whole list or not at all. One changed row resends every row, each with its
  // from, and an emptied draft sends an empty list rather than none.
  if (!targets_unchanged(draft, view)) {
    std::vector<config::SnmpTargetPatch> targets;
    targets.reserve(draft.targets.size());
    for (const auto& row : draft.targets) targets.push_back(sent_target(row, view));
    patch.snmp_targets = std::move(targets);
  }
  // The stored block is read through view_shutdown, so an all-empty block drafted as 10 and 60
  // compares as unchanged.
  const config::ShutdownView stored_shutdown = view_shutdown(view);
  if (!shutdown_unchanged(draft.shutdown, stored_shutdown)) {
    auto block = shutdown_patch(draft.shutdown, stored_shutdown);
    // A changed block that cannot be sent withholds the whole patch, source and targets included.
    if (!block) return std::nullopt;
    patch.shutdown = std::move(block);
  }
  // A patch that changes nothing is none, which is what turns Save off.
  if (!patch.source && !patch.snmp_targets && !patch.shutdown) return std::nullopt;
  return patch;
}

config::SnmpTargetPatch probe_from(const Draft& draft, std::size_t index, const ConfigView& view) {
  // An index past the rows probes a new empty row, with an empty host and the default port.
  auto patch = sent_target(index < draft.targets.size() ? draft.targets[index] : DraftTarget::new_empty(), view);
  // A from that the given view does not hold is dropped, for example row 1 against a view left
  // with one target.
  if (patch.from && *patch.from >= view.snmp_targets.size()) patch.from.reset();
  return patch;
}

bool save_enabled(const Draft& draft, const ConfigView& view, bool connected, bool privileged) {
  // The patch is rebuilt on every call.
  return connected && privileged && patch_from(draft, view).has_value();
}

// ---- Small choices ------------------------------------------------------------------

config::ShutdownView view_shutdown(const ConfigView& view) {
  config::ShutdownView block = view.shutdown;
  // Only the all-empty block gets the defaults 10 and 60. An empty uid, an enabled flag or one
  // nonzero limit keeps the stored numbers, zeros included.
  if (all_empty(block)) {
    block.max_on_battery_min = 10;
    block.countdown_s = 60;
  }
  return block;
}

std::optional<UnofferableSource> unofferable_source(const ConfigView& view) {
  switch (view.source) {
    case config::SourceChoice::Mock: return UnofferableSource::Mock;
    case config::SourceChoice::Unconfigured: return UnofferableSource::Unconfigured;
    case config::SourceChoice::Usb:
    case config::SourceChoice::Snmp: return std::nullopt;
  }
  // This is reached only for a value outside the listed enumerators, which also gives none.
  return std::nullopt;
}

std::vector<MainsChoice> shutdown_device_options(const ConfigView& view,
                                                 const std::vector<payload::DeviceView>& devices) {
  std::vector<MainsChoice> choices;
  // One extra slot is reserved for a configured device that no listed device matches.
  choices.reserve(devices.size() + 1);
  for (const auto& d : devices) {
    // A present but empty model still wins: it is what the agent reported.
    const std::string& label = d.model ? *d.model : d.vendor ? *d.vendor : d.device_uid;
    choices.push_back(MainsChoice{d.device_uid, label, true});
  }
  const auto& configured = view.shutdown.mains_device_id;
  // A configured uid that no listed device has goes last, labelled with itself and flagged false.
  // An absent or empty one adds nothing.
  if (!missing_device(configured) &&
      std::ranges::find(choices, *configured, &MainsChoice::device_uid) == choices.end()) {
    choices.push_back(MainsChoice{*configured, *configured, false});
  }
  return choices;
}

std::optional<std::string> mains_device_at(const std::vector<MainsChoice>& choices, std::size_t row) {
  // Row 0 is the entry for no device, so choices are numbered from 1: row 2 gives choices[1], and
  // a row past the end gives none.
  if (row == 0 || row > choices.size()) return std::nullopt;
  return choices[row - 1].device_uid;
}

std::size_t mains_row_of(const std::vector<MainsChoice>& choices, const std::optional<std::string>& device_uid) {
  if (missing_device(device_uid)) return 0;
  // The first match wins, so a repeated uid maps to its first row. An unknown or empty uid maps to
  // row 0.
  const auto it = std::ranges::find(choices, *device_uid, &MainsChoice::device_uid);
  return it == choices.end() ? 0 : static_cast<std::size_t>(it - choices.begin()) + 1;
}

EnrollmentSection enrollment_section(const std::optional<payload::ServiceStatus>& status) {
  if (!status) return EnrollmentUnknown{};
  if (!status->enrolled) return NotEnrolled{};
  // The shown address is what connect::host_of finds, which the tests show keeps a port. Without
  // one, it is the whole URL as stored.
  const auto host = connect::host_of(status->cloud_url);
  return Enrolled{host ? std::string(*host) : status->cloud_url, status->agent_id};
}

// ---- Diagnostic text forms -------------------------------------------------------------

std::string to_string(const SecretDraft& v) {
  // The typed text never appears, only the fact that there is one.
  if (v.is_untouched()) return "Untouched";
  if (v.is_cleared()) return "Cleared";
  return "Typed(<redacted>)";
}

std::string to_string(const DraftV3& v) {
  // Keys go through text_of, so a typed key prints redacted.
  return kit::TextForm("DraftV3")
      .text("user", v.user)
      .raw("security_level", config::to_string(v.security_level))
      .raw("auth_proto", enum_text(v.auth_proto))
      .raw("auth_key", text_of(v.auth_key))
      .raw("priv_proto", enum_text(v.priv_proto))
      .raw("priv_key", text_of(v.priv_key))
      .str();
}

std::string to_string(const DraftTarget& v) {
  return kit::TextForm("DraftTarget")
      .text("host", v.host)
      .text("port", v.port)
      .raw("version", config::to_string(v.version))
      .text("name", v.name)
      .raw("community", text_of(v.community))
      .raw("v3", v.v3 ? to_string(*v.v3) : std::string("none"))
      .number("from", v.from)
      .str();
}

std::string to_string(const DraftShutdown& v) {
  return kit::TextForm("DraftShutdown")
      .boolean("enabled", v.enabled)
      .text("mains_device_id", v.mains_device_id)
      .text("max_on_battery_min", v.max_on_battery_min)
      .text("countdown_s", v.countdown_s)
      .str();
}

std::string to_string(const Draft& v) {
  return kit::TextForm("Draft")
      .raw("targets", kit::list_text(v.targets, [](const DraftTarget& t) { return to_string(t); }))
      .raw("source", config::to_string(v.source))
      .raw("shutdown", to_string(v.shutdown))
      .str();
}

// Any value other than Mock prints as Unconfigured.
std::string_view to_string(UnofferableSource v) { return v == UnofferableSource::Mock ? "Mock" : "Unconfigured"; }

// The stream operators use the same redacted texts, so a streamed draft shows no typed secret.
std::ostream& operator<<(std::ostream& out, const SecretDraft& v) { return out << to_string(v); }
std::ostream& operator<<(std::ostream& out, const DraftV3& v) { return out << to_string(v); }
std::ostream& operator<<(std::ostream& out, const DraftTarget& v) { return out << to_string(v); }
std::ostream& operator<<(std::ostream& out, const DraftShutdown& v) { return out << to_string(v); }
std::ostream& operator<<(std::ostream& out, const Draft& v) { return out << to_string(v); }

}  // namespace pellmora_ipc::form
