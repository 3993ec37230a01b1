// The rules behind the settings window's forms, as pure functions of their
// arguments: how a configuration view becomes an editable draft, how the texts
// a user types are checked, how Save turns the draft into the patch it sends
// and Test one row into the target it probes, and a few small choices the
// pages show (the automatic-shutdown block, the mains-UPS pick, the data
// source no longer offered, the cloud enrollment). No I/O, no shared state,
// no threads.
//
// Typed secrets live only in SecretDraft and in the SecretPatch built from it:
// every text form here shows "<redacted>" in their place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config.hpp"
#include "payload.hpp"

namespace pellmora_ipc::form {

// ---- The draft -----------------------------------------------------------------

// One secret field of the form (community, authentication or privacy key).
struct SecretDraft {
  struct Untouched {  // the stored secret stays
    bool operator==(const Untouched&) const = default;
  };
  struct Cleared {  // the stored secret goes
    bool operator==(const Cleared&) const = default;
  };
  struct Typed {  // what the user typed; empty counts as untouched
    std::string text;
    bool operator==(const Typed&) const = default;
  };
  std::variant<Untouched, Cleared, Typed> kind;

  static SecretDraft untouched() { return {Untouched{}}; }
  static SecretDraft cleared() { return {Cleared{}}; }
  static SecretDraft typed(std::string text) { return {Typed{std::move(text)}}; }
  bool is_untouched() const { return std::holds_alternative<Untouched>(kind); }
  bool is_cleared() const { return std::holds_alternative<Cleared>(kind); }

  bool operator==(const SecretDraft&) const = default;
};

struct DraftV3 {
  std::string user;  // as typed
  config::SecurityLevel security_level = config::SecurityLevel::AuthPriv;
  std::optional<config::AuthProto> auth_proto;  // none chosen
  SecretDraft auth_key;
  std::optional<config::PrivProto> priv_proto;  // none chosen
  SecretDraft priv_key;

  bool operator==(const DraftV3&) const = default;
};

// One editable SNMP target row; every text as typed.
struct DraftTarget {
  std::string host;
  std::string port;
  config::SnmpVersionChoice version = config::SnmpVersionChoice::V2c;
  std::string name;  // empty: no name
  SecretDraft community;
  // Kept while the row is V2c (hidden in the window) and sent all the same:
  // it holds the stored SNMPv3 user and keys of that target.
  std::optional<DraftV3> v3;
  // Position of the stored target (in the view) the row came from; none for a
  // row the user added. It decides which stored secrets Untouched keeps.
  std::optional<std::uint32_t> from;

  // A blank row: empty host and name, port "161", V2c, nothing stored.
  static DraftTarget new_empty();

  bool operator==(const DraftTarget&) const = default;
};

struct DraftShutdown {
  bool enabled = false;
  std::optional<std::string> mains_device_id;
  std::string max_on_battery_min;  // as typed
  std::string countdown_s;         // as typed

  bool operator==(const DraftShutdown&) const = default;
};

struct Draft {
  std::vector<DraftTarget> targets;                                  // in display order
  config::SourceChoice source = config::SourceChoice::Unconfigured;  // as stored, also Mock or Unconfigured
  DraftShutdown shutdown;

  bool operator==(const Draft&) const = default;
};

// The SNMPv3 block a row gets when the user switches it to SNMPv3 without
// one: empty user, AuthPriv, SHA, AES, both keys untouched.
DraftV3 new_v3_block();

// ---- Error codes -----------------------------------------------------------------

// field_error: the first problem of one target row.
inline constexpr std::uint8_t ROW_OK = 0;
inline constexpr std::uint8_t HOST_EMPTY = 1;
inline constexpr std::uint8_t PORT_INVALID = 2;
inline constexpr std::uint8_t V3_USER_EMPTY = 3;
inline constexpr std::uint8_t V3_AUTH_PROTO_MISSING = 4;
inline constexpr std::uint8_t V3_PRIV_PROTO_MISSING = 5;

// shutdown_field_error: the first problem of the automatic-shutdown block.
inline constexpr std::uint8_t SHUTDOWN_OK = 0;
inline constexpr std::uint8_t MAINS_DEVICE_MISSING = 1;
inline constexpr std::uint8_t COUNTDOWN_INVALID = 2;
inline constexpr std::uint8_t CAP_INVALID = 3;

// The limits the number fields accept (both ends included); the agent
// enforces the same ones.
inline constexpr std::uint32_t COUNTDOWN_MIN_S = 10;
inline constexpr std::uint32_t COUNTDOWN_MAX_S = 300;
inline constexpr std::uint32_t CAP_MIN_MIN = 1;
inline constexpr std::uint32_t CAP_MAX_MIN = 120;
inline constexpr std::uint16_t DEFAULT_SNMP_PORT = 161;

// ---- Operations --------------------------------------------------------------------

Draft draft_from(const config::ConfigView& view);

// 0 also for an index that is not a row. Secrets are the agent's to judge.
std::uint8_t field_error(const Draft& draft, std::size_t index);
std::uint8_t shutdown_field_error(const Draft& draft);

// The number texts: trimmed, one leading "+" allowed, ASCII digits only,
// within the field's width and range; anything else gives none.
std::optional<std::uint16_t> parsed_port(const DraftTarget& row);
std::optional<std::uint32_t> parsed_cap(const DraftShutdown& shutdown);
std::optional<std::uint32_t> parsed_countdown(const DraftShutdown& shutdown);

config::SecretPatch secret_patch(const SecretDraft& secret);
bool secret_is_noop(const SecretDraft& secret);

// The row as a save or a test sends it, with its SNMPv3 block whenever it has
// one. `patch_from` and `probe_from` keep the block of a V2c row only when the
// row's stored target has SNMPv3 settings: leaving it out would make the agent
// drop that target's user and keys, and sending it for a target without them
// would store a block nobody asked for.
config::SnmpTargetPatch target_patch(const DraftTarget& row);

// The patch of Save, or none: a row or the shutdown block is invalid, or
// nothing differs from the view. A stored cap outside its range (set by hand
// in the file) is no invalid block while the text still reads as that value:
// only a changed cap must be within range, as the agent checks it.
std::optional<config::ConfigPatch> patch_from(const Draft& draft, const config::ConfigView& view);
// The target of Test for row `index` (a blank row when there is none), its
// `from` kept only when it names a target of the view.
config::SnmpTargetPatch probe_from(const Draft& draft, std::size_t index, const config::ConfigView& view);
bool save_enabled(const Draft& draft, const config::ConfigView& view, bool connected, bool privileged);

// The view's shutdown block as edited: an all-empty block (off, no UPS, both
// limits 0) reads as a 10-minute cap and a 60-second countdown.
config::ShutdownView view_shutdown(const config::ConfigView& view);

// A stored data source the window no longer offers.
enum class UnofferableSource : std::uint8_t { Mock = 1, Unconfigured = 2 };
std::optional<UnofferableSource> unofferable_source(const config::ConfigView& view);

// One row of the pick for the UPS that powers this machine.
struct MainsChoice {
  std::string device_uid;
  std::string label;
  bool seen = false;  // the agent reports this UPS now
  bool operator==(const MainsChoice&) const = default;
};
// One choice per device in the list's order, then the configured UPS when
// the agent does not report it. Labels may repeat, and so may uids.
std::vector<MainsChoice> shutdown_device_options(const config::ConfigView& view,
                                                 const std::vector<payload::DeviceView>& devices);
// The pick shows "None" at row 0 and the choices after it. Both ways go by
// position, never by label: two UPSes of one model share a label.
// The uid of pick row `row`; none for "None" or a row past the end.
std::optional<std::string> mains_device_at(const std::vector<MainsChoice>& choices, std::size_t row);
// The pick row of `device_uid`: the first choice with exactly that uid, 0
// ("None") when there is none or the uid is absent or empty.
std::size_t mains_row_of(const std::vector<MainsChoice>& choices, const std::optional<std::string>& device_uid);

// ---- Cloud enrollment --------------------------------------------------------------

// What the window knows about the agent's cloud enrollment.
struct EnrollmentUnknown {  // no service status yet
  bool operator==(const EnrollmentUnknown&) const = default;
};
struct NotEnrolled {
  bool operator==(const NotEnrolled&) const = default;
};
struct Enrolled {
  std::string host;  // the cloud's host, or the whole address when it has none
  std::optional<std::string> agent_id;
  bool operator==(const Enrolled&) const = default;
};
using EnrollmentSection = std::variant<EnrollmentUnknown, NotEnrolled, Enrolled>;

EnrollmentSection enrollment_section(const std::optional<payload::ServiceStatus>& status);

// ---- Diagnostic text forms ------------------------------------------------------------
//
// "Name { field: value, ... }"; a secret shows only as Untouched, Cleared or
// Typed(<redacted>), at any depth. The stream forms are the same texts, so a
// failing test never prints a typed secret either.
std::string to_string(const SecretDraft& v);
std::string to_string(const DraftV3& v);
std::string to_string(const DraftTarget& v);
std::string to_string(const DraftShutdown& v);
std::string to_string(const Draft& v);
std::string_view to_string(UnofferableSource v);
std::ostream& operator<<(std::ostream& out, const SecretDraft& v);
std::ostream& operator<<(std::ostream& out, const DraftV3& v);
std::ostream& operator<<(std::ostream& out, const DraftTarget& v);
std::ostream& operator<<(std::ostream& out, const DraftShutdown& v);
std::ostream& operator<<(std::ostream& out, const Draft& v);

}  // namespace pellmora_ipc::form
