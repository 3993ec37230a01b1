/*
 * Tests the agent's side of configuration edits: reading config.json into a Stored state, the
 * redacted view and its fingerprint, the checks and merge done by apply_patch, probe-target
 * resolution and the sentences errors turn into. Most tests write a file into a temporary
 * directory, read it with read_stored, build a ConfigPatch whose based_on is that state's
 * fingerprint, then call apply_patch and compare either the user's sentence or fields of Applied.
 * Two tests go on to merge Applied::root back with persist_merge and read the file again. The last
 * test builds its patches through the settings form helpers, so the agent's rules are checked
 * against what the form really sends.
 */
#include "config_patch.hpp"

#include <algorithm>
#include <functional>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "test_support.hpp"
#include <pellmora_ipc/form.hpp>

namespace pellmora_agent::config_patch {
namespace {

namespace fs = std::filesystem;
namespace json = pellmora::json;
using config::SnmpTarget;
using config::SourceKind;
using config::testing::env_of;
using config::testing::read_file;
using config::testing::TempDir;
using config::testing::write_file;

// The fingerprint read_stored gives when no file exists; pinning it makes any change to the
// hashing or to the defaults fail the first test.
constexpr std::string_view DEFAULT_FINGERPRINT = "1d5de58b45b589dc";
// The exact sentences that user_message and the warnings produce; cases compare whole strings, so
// any change of wording must be made here too.
constexpr std::string_view RELOAD = "The configuration has changed since you opened it. Reload it and try again.";
constexpr std::string_view RESTART = "Saved. It will take effect when the service is restarted.";
constexpr std::string_view SHUTDOWN_OFF =
    "Saved. The automatic shutdown is off: when mains power fails this computer will not be shut down.";
constexpr std::string_view V3_ONLY = "Saved. This agent cannot query SNMPv3 targets yet: no UPS will be read.";

// Three stored targets with secrets, the second one version 3.
constexpr std::string_view STORED_SNMP = R"({
  "source": "usb",
  "cloud_url": "https://cloud.example",
  "operator_note": {"kept": [1, 2]},
  "shutdown": {"enabled": true, "mains_device_id": "usb:serial:1", "max_on_battery_min": 10, "countdown_s": 60},
  "snmp": {"targets": [
    {"host": "a", "community": "ca", "name": "A"},
    {"host": "b", "version": "3", "v3": {"user": "u", "security_level": "authpriv", "auth_proto": "sha", "auth_key": "kb",
                                         "priv_proto": "aes", "priv_key": "pb"}},
    {"host": "c", "port": 1161, "community": ""}
  ]}
})";

// The automatic shutdown on with a cap of 0 minutes, written into the file by hand.
constexpr std::string_view STORED_CAP_0 =
    R"({"source":"usb","shutdown":{"enabled":true,"mains_device_id":"usb:serial:1","max_on_battery_min":0}})";

// Writes the text into a fresh temporary directory and reads it back. A fixture that does not read
// throws with the user's sentence, so a broken test file fails loudly instead of yielding a
// half-built state. Stored holds its config, fingerprint and tree as values, so the result
// outlives the directory.
Stored stored_from(std::string_view text) {
  TempDir dir;
  write_file(dir / "config.json", text);
  auto s = read_stored(dir / "config.json");
  if (!s) throw std::runtime_error(s.error().user_message());
  return std::move(*s);
}

// Re-sends a stored target's visible fields with every secret as Keep, `from` naming the stored
// entry whose secrets Keep refers to. A v3 block is always sent as AuthPriv with Sha and Aes,
// which matches the one v3 target in STORED_SNMP; other v3 settings would be changed by this
// entry.
ipc::SnmpTargetPatch keep_entry(const SnmpTarget& t, std::optional<std::uint32_t> from) {
  ipc::SnmpTargetPatch p;
  p.from = from;
  p.host = t.host;
  p.port = t.port;
  p.version = t.version == config::SnmpVersion::V3 ? ipc::SnmpVersionChoice::V3 : ipc::SnmpVersionChoice::V2c;
  p.name = t.name;
  p.community = ipc::SecretPatch::keep();
  if (t.v3) {
    p.v3 = ipc::SnmpV3Patch{t.v3->user,          ipc::SecurityLevel::AuthPriv,
                            ipc::AuthProto::Sha, ipc::SecretPatch::keep(),
                            ipc::PrivProto::Aes, ipc::SecretPatch::keep()};
  }
  return p;
}

// One keep entry per stored target, each `from` its own position, so the list as sent is the
// stored one; STORED_SNMP gives entries with from 0, 1 and 2.
std::vector<ipc::SnmpTargetPatch> resend_all(const Stored& s) {
  std::vector<ipc::SnmpTargetPatch> out;
  for (std::uint32_t i = 0; i < s.config.snmp.targets.size(); ++i)
    out.push_back(keep_entry(s.config.snmp.targets[i], i));
  return out;
}

// The stored shutdown settings as a patch, in ShutdownPatch order: enabled, mains device, cap in
// minutes, countdown in seconds. Cases send it unchanged or change one field of it.
ipc::ShutdownPatch shutdown_of(const Stored& s) {
  const auto& x = s.config.shutdown;
  return ipc::ShutdownPatch{x.enabled, x.mains_device_id, x.max_on_battery_min, x.countdown_s};
}

// No file is not an error: the state is the defaults, the raw tree an empty object, and the view
// shows an unconfigured source and no targets.
TEST(ReadStored, NoFileIsTheDefaultsWithTheKnownFingerprint) {
  TempDir dir;
  auto s = read_stored(dir / "config.json");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->config, config::AgentConfig::defaults());
  EXPECT_EQ(s->raw, json::Tree::object());
  EXPECT_EQ(s->fingerprint, DEFAULT_FINGERPRINT);
  const ipc::ConfigView view = view_of(*s);
  EXPECT_EQ(view.based_on, DEFAULT_FINGERPRINT);
  EXPECT_EQ(view.source, ipc::SourceChoice::Unconfigured);
  EXPECT_TRUE(view.snmp_targets.empty());
  // The default shutdown as a client sees it, in the same order as ShutdownPatch: off, no mains
  // device, a cap of 10 minutes and a 60-second countdown.
  EXPECT_EQ(view.shutdown, (ipc::ShutdownView{false, std::nullopt, 10, 60}));
}

// Each case leaves a file that must read as Unreadable, never as the defaults; the error must
// start with the listed text and be wrapped with the path in the user's sentence.
TEST(ReadStored, UnreadableTable) {
  TempDir dir;
  const fs::path file = dir / "config.json";
  struct Case {
    std::function<void()> prepare;
    std::string error_start;
  };
  const Case cases[] = {
      {[&] { write_file(file, "\xEF\xBB\xBF{}"); }, "byte-order mark"},
      {[&] { write_file(file, "[]"); }, "the file is not a JSON object"},
      {[&] { write_file(file, ""); }, "unexpected end of input"},
      {[&] { write_file(file, R"({"max_events":-1})"); }, "invalid value: negative number"},
      {[&] { write_file(file, "{\"a\":\"\xff\"}"); }, "stream did not contain valid UTF-8"},
      {[&] { fs::create_symlink("config.json", file); }, file.string() + " is a symbolic link"},
  };
  for (const auto& c : cases) {
    // Cleared before every case: create_symlink fails when the path already exists, and every
    // other case writes from nothing.
    fs::remove(file);
    c.prepare();
    auto s = read_stored(file);
    // Streaming the expected text names the failing case, since the table has no names.
    ASSERT_FALSE(s) << c.error_start;
    const auto* u = std::get_if<PatchError::Unreadable>(&s.error().kind);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->path, file.string());
    EXPECT_TRUE(u->error.starts_with(c.error_start)) << u->error;
    // The user's sentence is the path plus the full reading error in brackets, ending with a full
    // stop.
    EXPECT_EQ(s.error().user_message(), "Configuration cannot be read: " + file.string() + " (" + u->error + ").");
  }
}

// The view tells only whether each secret is stored; even an empty stored community counts as set.
TEST(ReadStored, ViewShowsWhetherSecretsAreSetButNeverThem) {
  const Stored s = stored_from(STORED_SNMP);
  const ipc::ConfigView view = view_of(s);
  ASSERT_EQ(view.snmp_targets.size(), 3u);
  EXPECT_EQ(view.source, ipc::SourceChoice::Usb);
  EXPECT_EQ(view.snmp_targets[0],
            (ipc::SnmpTargetView{"a", 161, ipc::SnmpVersionChoice::V2c, "A", true, std::nullopt}));
  EXPECT_EQ(view.snmp_targets[1].v3,
            (ipc::SnmpV3View{"u", ipc::SecurityLevel::AuthPriv, ipc::AuthProto::Sha, true, ipc::PrivProto::Aes, true}));
  EXPECT_TRUE(view.snmp_targets[2].community_set);  // the empty text is a stored secret
  // Serialises the view as a client would receive it and searches for each stored secret as a
  // quoted JSON string, so only a whole string value counts as a leak.
  std::string written;
  json::Writer w(written);
  view.write(w);
  for (std::string_view secret : {"\"ca\"", "\"kb\"", "\"pb\""}) {
    EXPECT_EQ(written.find(secret), std::string::npos) << written;
  }
}

// Only the source, the targets with their secrets and the shutdown settings move the fingerprint.
// The base comes from a path that does not exist, which reads as the defaults.
TEST(ReadStored, FingerprintFollowsSourceTargetsSecretsAndShutdownOnly) {
  const std::string base = read_stored("/nonexistent/config.json")->fingerprint;
  struct Case {
    std::string_view text;
    bool changes;
  };
  const Case cases[] = {
      {R"({"cloud_url":"x","branding":{"product_name":"P"},"unknown":1})", false},
      {R"({"source":"unset"})", false},
      {R"({"source":"mock"})", true},
      {R"({"snmp":{"targets":[{"host":"h"}]}})", true},
      {R"({"snmp":{"targets":[{"host":"h","community":"x"}]}})", true},
      {R"({"shutdown":{"countdown_s":61}})", true},
  };
  // Each fingerprint that changes must also differ from every earlier one, so a target with a
  // community and the same target without one must hash apart.
  std::set<std::string> seen;
  for (const auto& c : cases) {
    const std::string f = stored_from(c.text).fingerprint;
    EXPECT_EQ(f != base, c.changes) << c.text;
    if (c.changes) {
      EXPECT_TRUE(seen.insert(f).second) << c.text;
    }
  }
}

// The edge cases of an edit, as one table: each case starts from STORED_SNMP
// (source usb, three targets) unless it names other stored text.
TEST(ApplyPatch, EdgeCasesTable) {
  // One edit: `stored` defaults to STORED_SNMP, an empty `refusal` means the edit must succeed,
  // and `check` then inspects the result.
  struct Case {
    std::string_view name;
    std::function<void(ipc::ConfigPatch&, const Stored&)> edit;
    std::map<std::string, std::string, std::less<>> env = {};
    std::string_view stored = STORED_SNMP;
    // Refusals: the user's sentence; empty for success.
    std::string refusal = {};
    std::function<void(const Applied&, const Stored&)> check = {};
  };
  const std::vector<Case> cases = {
      {"stale fingerprint, even for a harmless change",
       [](ipc::ConfigPatch& p, const Stored&) { p.based_on = "0000000000000000"; },
       {},
       STORED_SNMP,
       std::string(RELOAD)},
      {"from equal to the number of stored targets",
       [](ipc::ConfigPatch& p, const Stored& s) {
         // All three stored targets plus a fourth entry whose `from` is 3, one past the last
         // stored index; apply_patch answers with the reload sentence rather than taking it as a
         // new target.
         p.snmp_targets = resend_all(s);
         p.snmp_targets->push_back(keep_entry(s.config.snmp.targets[0], 3));
       },
       {},
       STORED_SNMP,
       std::string(RELOAD)},
      {"stored source unset and only shutdown changes",
       [](ipc::ConfigPatch& p, const Stored& s) { p.shutdown = shutdown_of(s); },
       {},
       R"({"source":"unset"})",
       "Configuration not saved: source: choose USB or SNMP."},
      {"stored source unset: every problem, the request's own first",
       [](ipc::ConfigPatch& p, const Stored& s) {
         // The request's own problems come first in the sentence, in the order shown (a missing
         // mains device while enabled, then a countdown of 5, under 10), and the stored source's
         // problem last; Invalid::more carries the rest so all are reported at once.
         p.shutdown = shutdown_of(s);
         p.shutdown->countdown_s = 5;
         p.shutdown->enabled = true;
         p.shutdown->mains_device_id.reset();
       },
       {},
       R"({"source":"unset"})",
       "Configuration not saved: shutdown.mains_device_id: to turn the automatic shutdown on you must say which UPS "
       "powers this computer; shutdown.countdown_s: the countdown must be between 10 and 300 seconds; source: choose "
       "USB or SNMP."},
      {"a stored target breaks a rule and the source is usb",
       [](ipc::ConfigPatch& p, const Stored&) { p.source = ipc::SourceChoice::Mock; },
       {},
       R"({"source":"usb","snmp":{"targets":[{"host":"a"},{"host":" "}]}})",
       "Configuration not saved: snmp.targets[1]: host is empty."},
      {"a corrected list repairs it",
       [](ipc::ConfigPatch& p, const Stored&) { p.snmp_targets = std::vector<ipc::SnmpTargetPatch>{}; },
       {},
       R"({"source":"usb","snmp":{"targets":[{"host":"a"},{"host":" "}]}})",
       "",
       [](const Applied& a, const Stored&) { EXPECT_TRUE(a.next.snmp.targets.empty()); }},
      {"a v3 rule names the target's field",
       [](ipc::ConfigPatch& p, const Stored& s) {
         // Target 1 stays authpriv while its priv_key is cleared, so the refusal names the v3
         // block of that target.
         p.snmp_targets = resend_all(s);
         (*p.snmp_targets)[1].v3->priv_key = ipc::SecretPatch::clear();
       },
       {},
       STORED_SNMP,
       "Configuration not saved: snmp.targets[1].v3: authpriv requires priv_proto + priv_key."},
      {"a hand-edited countdown of 5 blocks every patch without shutdown settings",
       [](ipc::ConfigPatch& p, const Stored&) { p.source = ipc::SourceChoice::Mock; },
       {},
       R"({"source":"usb","shutdown":{"countdown_s":5}})",
       "Configuration not saved: shutdown.countdown_s: the countdown must be between 10 and 300 seconds."},
      {"cap on battery minutes out of range",
       [](ipc::ConfigPatch& p, const Stored& s) {
         // 121 is one above the largest cap allowed, 120.
         p.shutdown = shutdown_of(s);
         p.shutdown->max_on_battery_min = 121;
       },
       {},
       STORED_SNMP,
       "Configuration not saved: shutdown.max_on_battery_min: the cap on minutes spent on battery must be between 1 "
       "and 120."},
      {"cap of 0 minutes while the shutdown is off",
       [](ipc::ConfigPatch& p, const Stored& s) {
         // The cap is checked whenever the patch changes it, even with the shutdown off: the
         // stored cap is 10, so 0 is a change and is refused.
         p.shutdown = shutdown_of(s);
         p.shutdown->enabled = false;
         p.shutdown->max_on_battery_min = 0;
       },
       {},
       STORED_SNMP,
       "Configuration not saved: shutdown.max_on_battery_min: the cap on minutes spent on battery must be between 1 "
       "and 120."},
      // A cap the file holds but no edit could set (0 opens the countdown at
      // once) is checked only by a save that changes it.
      {"a stored cap of 0 is kept by a save of something else",
       [](ipc::ConfigPatch& p, const Stored&) { p.source = ipc::SourceChoice::Mock; },
       {},
       STORED_CAP_0,
       "",
       [](const Applied& a, const Stored&) {
         // The cap of 0 survives in both the parsed settings and the merged tree that
         // persist_merge would write.
         EXPECT_EQ(a.next.shutdown.max_on_battery_min, 0u);
         EXPECT_EQ(a.root["shutdown"]["max_on_battery_min"], 0);
       }},
      {"and by turning the shutdown off, which sends the whole block",
       [](ipc::ConfigPatch& p, const Stored& s) {
         // Switching off re-sends the cap of 0 unchanged, so it is not checked, and the off
         // warning is still given.
         p.shutdown = shutdown_of(s);
         p.shutdown->enabled = false;
       },
       {},
       STORED_CAP_0,
       "",
       [](const Applied& a, const Stored&) {
         EXPECT_FALSE(a.next.shutdown.enabled);
         EXPECT_EQ(a.next.shutdown.max_on_battery_min, 0u);
         EXPECT_EQ(a.warnings, std::vector<std::string>{std::string(SHUTDOWN_OFF)});
       }},
      {"a stored cap above the range is kept by a new countdown",
       [](ipc::ConfigPatch& p, const Stored& s) {
         // The stored cap of 500 is re-sent unchanged beside the new countdown, so it is kept
         // unchecked.
         p.shutdown = shutdown_of(s);
         p.shutdown->countdown_s = 90;
       },
       {},
       R"({"source":"usb","shutdown":{"max_on_battery_min":500}})",
       "",
       [](const Applied& a, const Stored&) { EXPECT_EQ(a.next.shutdown.max_on_battery_min, 500u); }},
      {"a save that changes a stored cap of 0 is checked",
       [](ipc::ConfigPatch& p, const Stored& s) {
         // Here the cap goes from 0 to 121, a change, so the range check applies.
         p.shutdown = shutdown_of(s);
         p.shutdown->max_on_battery_min = 121;
       },
       {},
       STORED_CAP_0,
       "Configuration not saved: shutdown.max_on_battery_min: the cap on minutes spent on battery must be between 1 "
       "and 120."},
      {"limits at both ends pass",
       [](ipc::ConfigPatch& p, const Stored& s) {
         // 120 is the top of the cap range and 10 the bottom of the countdown range; STORED_SNMP
         // holds 10 and 60, so both differ and shutdown_changed is set.
         p.shutdown = shutdown_of(s);
         p.shutdown->max_on_battery_min = 120;
         p.shutdown->countdown_s = 10;
       },
       {},
       STORED_SNMP,
       "",
       [](const Applied& a, const Stored&) { EXPECT_TRUE(a.shutdown_changed); }},
      {"enabled with a blank mains device",
       [](ipc::ConfigPatch& p, const Stored& s) {
         // A value made only of whitespace counts as no device at all.
         p.shutdown = shutdown_of(s);
         p.shutdown->mains_device_id = " \t";
       },
       {},
       STORED_SNMP,
       "Configuration not saved: shutdown.mains_device_id: to turn the automatic shutdown on you must say which UPS "
       "powers this computer."},
      {"snmp source with an empty list",
       [](ipc::ConfigPatch& p, const Stored&) {
         // An empty list while choosing the snmp source is refused: that source needs at least one
         // target.
         p.source = ipc::SourceChoice::Snmp;
         p.snmp_targets = std::vector<ipc::SnmpTargetPatch>{};
       },
       {},
       STORED_SNMP,
       "Configuration not saved: snmp.targets: with the snmp source at least one target is needed."},
      {"an empty Set for the community of entry 2",
       [](ipc::ConfigPatch& p, const Stored& s) {
         // Set with empty text is refused even though entry 2 already stores an empty community:
         // an empty Set never deletes a secret, only an explicit clear does.
         p.snmp_targets = resend_all(s);
         (*p.snmp_targets)[2].community = ipc::SecretPatch::set("");
       },
       {},
       STORED_SNMP,
       "Configuration not saved: snmp.targets[2].community: an empty value does not delete a secret: remove it "
       "explicitly."},
      {"a Set of one space is stored as it is",
       [](ipc::ConfigPatch& p, const Stored& s) {
         // Secrets are stored as sent and are not trimmed, unlike the blank host above.
         p.snmp_targets = resend_all(s);
         (*p.snmp_targets)[0].community = ipc::SecretPatch::set(" ");
       },
       {},
       STORED_SNMP,
       "",
       [](const Applied& a, const Stored&) { EXPECT_EQ(a.next.snmp.targets[0].community, " "); }},
      {"re-sending every target with Keep keeps the list; usb asks for a restart",
       [](ipc::ConfigPatch& p, const Stored& s) { p.snmp_targets = resend_all(s); },
       {},
       STORED_SNMP,
       "",
       [](const Applied& a, const Stored& s) {
         // Re-sending the list unchanged still counts as carrying a list, so source_part_changed
         // is set; with the usb source the result needs a restart and says so once.
         EXPECT_EQ(a.next.snmp, s.config.snmp);
         EXPECT_TRUE(a.source_part_changed);
         EXPECT_EQ(a.application, ipc::Application::RequiresRestart);
         EXPECT_EQ(a.warnings, std::vector<std::string>{std::string(RESTART)});
       }},
      {"the same entries without from lose their secrets",
       [](ipc::ConfigPatch& p, const Stored& s) {
         // Without `from`, Keep has no stored entry to take secrets from, so target 1's v3 block
         // loses its auth_key and breaks the security-level rule.
         p.snmp_targets = resend_all(s);
         for (auto& e : *p.snmp_targets) e.from.reset();
       },
       {},
       STORED_SNMP,
       "Configuration not saved: snmp.targets[1].v3: security_level requires auth_proto + auth_key."},
      {"an entry without a v3 block drops the stored one; Keep then has nothing to keep",
       [](ipc::ConfigPatch& p, const Stored& s) {
         // Sent as 2c with no v3 block, target 1 drops its stored block; Keep on the community
         // yields nothing because target 1 never stored one.
         p.snmp_targets = resend_all(s);
         auto& e = (*p.snmp_targets)[1];
         e.version = ipc::SnmpVersionChoice::V2c;
         e.v3.reset();
       },
       {},
       STORED_SNMP,
       "",
       [](const Applied& a, const Stored&) {
         EXPECT_FALSE(a.next.snmp.targets[1].v3);
         EXPECT_FALSE(a.next.snmp.targets[1].community);
       }},
      {"a v3 block added to a target that had none keeps no keys",
       [](ipc::ConfigPatch& p, const Stored& s) {
         // Target 0 stored no v3 block, so Keep on its keys resolves to none; its community is
         // still kept.
         p.snmp_targets = resend_all(s);
         auto& e = (*p.snmp_targets)[0];
         e.v3 = ipc::SnmpV3Patch{"n",          ipc::SecurityLevel::NoAuthNoPriv, std::nullopt, ipc::SecretPatch::keep(),
                                 std::nullopt, ipc::SecretPatch::keep()};
       },
       {},
       STORED_SNMP,
       "",
       [](const Applied& a, const Stored&) {
         ASSERT_TRUE(a.next.snmp.targets[0].v3);
         EXPECT_FALSE(a.next.snmp.targets[0].v3->auth_key);
         EXPECT_EQ(a.next.snmp.targets[0].community, "ca");
       }},
      {"usb to snmp needs a restart",
       [](ipc::ConfigPatch& p, const Stored&) { p.source = ipc::SourceChoice::Snmp; },
       {},
       STORED_SNMP,
       "",
       [](const Applied& a, const Stored&) { EXPECT_EQ(a.application, ipc::Application::RequiresRestart); }},
      {"snmp to mock is hot",
       [](ipc::ConfigPatch& p, const Stored&) { p.source = ipc::SourceChoice::Mock; },
       {},
       R"({"source":"snmp","snmp":{"targets":[{"host":"h"}]}})",
       "",
       [](const Applied& a, const Stored&) {
         // Leaving snmp for mock applies hot: source_part_changed is set, yet nothing is warned.
         EXPECT_EQ(a.application, ipc::Application::Hot);
         EXPECT_TRUE(a.source_part_changed);
         EXPECT_TRUE(a.warnings.empty());
       }},
      {"turning the shutdown off warns",
       [](ipc::ConfigPatch& p, const Stored& s) {
         p.shutdown = shutdown_of(s);
         p.shutdown->enabled = false;
       },
       {},
       STORED_SNMP,
       "",
       [](const Applied& a, const Stored&) {
         // Switching the shutdown off applies hot but always warns that this computer will not be
         // shut down.
         EXPECT_EQ(a.application, ipc::Application::Hot);
         EXPECT_EQ(a.warnings, std::vector<std::string>{std::string(SHUTDOWN_OFF)});
       }},
      {"re-sending an unchanged disabled shutdown does not",
       [](ipc::ConfigPatch& p, const Stored& s) { p.shutdown = shutdown_of(s); },
       {},
       R"({"source":"mock","shutdown":{"enabled":false}})",
       "",
       [](const Applied& a, const Stored&) {
         // The same disabled settings sent again are not a change, so no off warning is repeated.
         EXPECT_FALSE(a.shutdown_changed);
         EXPECT_TRUE(a.warnings.empty());
       }},
      {"environment overrides are named, in order after the others: the running agent uses them already",
       [](ipc::ConfigPatch& p, const Stored& s) {
         // The only target left is the v3 one, which adds the v3-only warning last. The padded,
         // capitalised UPS_SOURCE still names a source, so both overrides are warned about, in the
         // order of the expected list.
         p.source = ipc::SourceChoice::Snmp;
         p.snmp_targets = std::vector<ipc::SnmpTargetPatch>{keep_entry(s.config.snmp.targets[1], 1)};
       },
       {{"UPS_SOURCE", " Unset "}, {"UPS_SNMP_TARGETS", "[]"}},
       STORED_SNMP,
       "",
       [](const Applied& a, const Stored&) {
         EXPECT_EQ(a.warnings, (std::vector<std::string>{std::string(RESTART),
                                                         "Saved, but the environment variable UPS_SOURCE takes "
                                                         "precedence over this file: the running agent goes on using "
                                                         "it instead, and so does every start while it is set.",
                                                         "Saved, but the environment variable UPS_SNMP_TARGETS takes "
                                                         "precedence over this file: the running agent goes on using "
                                                         "it instead, and so does every start while it is set.",
                                                         std::string(V3_ONLY)}));
       }},
      {"an empty UPS_SOURCE, which the loader ignores, holds over nothing and is not named",
       [](ipc::ConfigPatch& p, const Stored&) { p.source = ipc::SourceChoice::Mock; },
       {{"UPS_SOURCE", ""}},
       STORED_SNMP,
       "",
       [](const Applied& a, const Stored&) { EXPECT_EQ(a.warnings, std::vector<std::string>{std::string(RESTART)}); }},
      {"nor is one that names no source",
       [](ipc::ConfigPatch& p, const Stored&) { p.source = ipc::SourceChoice::Mock; },
       {{"UPS_SOURCE", "serial"}},
       STORED_SNMP,
       "",
       [](const Applied& a, const Stored&) { EXPECT_EQ(a.warnings, std::vector<std::string>{std::string(RESTART)}); }},
      {"the merged object keeps every other stored key and rewrites the three sections",
       [](ipc::ConfigPatch& p, const Stored&) { p.source = ipc::SourceChoice::Mock; },
       {},
       STORED_SNMP,
       "",
       [](const Applied& a, const Stored& s) {
         // Keys the edit does not own keep their stored trees, while source, snmp and shutdown are
         // written anew.
         EXPECT_EQ(a.root["operator_note"], s.raw["operator_note"]);
         EXPECT_EQ(a.root["cloud_url"], "https://cloud.example");
         EXPECT_EQ(a.root["source"], "mock");
         // A rewritten target carries every field, absent ones as null and the version as "2c", so
         // target 2 with port 1161 and empty community comes out in full.
         EXPECT_EQ(
             a.root["snmp"]["targets"][2],
             json::Tree::parse(R"({"community":"","host":"c","name":null,"port":1161,"v3":null,"version":"2c"})"));
         EXPECT_EQ(a.root["shutdown"], shutdown::decide::to_tree(s.config.shutdown));
       }},
  };
  // Each case reads its own stored text and starts from that state's fingerprint, so only an edit
  // that sets based_on can be stale.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const Stored s = stored_from(c.stored);
    ipc::ConfigPatch patch;
    patch.based_on = s.fingerprint;
    c.edit(patch, s);
    // env_of turns the case's map into the lookup apply_patch uses to tell whether UPS_* overrides
    // are set.
    auto r = apply_patch(s, patch, env_of(c.env));
    if (!c.refusal.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().user_message(), c.refusal);
      continue;
    }
    // EXPECT rather than ASSERT, so later cases still run; the streamed message is only evaluated
    // on failure, when the error exists.
    EXPECT_TRUE(r) << r.error().user_message();
    if (r && c.check) c.check(*r, s);
  }
}

// A stored target that breaks a rule blocks every edit until it is mended,
// and the sentence names its key once: the target, or its v3 block.
TEST(ApplyPatch, ARefusedTargetIsNamedOnce) {
  // Each case is the second stored target's JSON and the rendered refusal it must produce.
  struct Case {
    std::string_view target;  // the second stored target; the first is fine
    std::string_view refusal;
  };
  const Case cases[] = {
      {R"({"host":" "})", "snmp.targets[1]: host is empty"},
      {R"({"host":"b","version":"3"})", "snmp.targets[1]: version 3 requires a `v3` block"},
      {R"({"host":"b","version":"3","v3":{"user":" "}})", "snmp.targets[1].v3: user is empty"},
      {R"({"host":"b","version":"3","v3":{"user":"u","security_level":"authnopriv","auth_proto":"sha"}})",
       "snmp.targets[1].v3: security_level requires auth_proto + auth_key"},
      {R"({"host":"b","version":"3","v3":{"user":"u","security_level":"authpriv","auth_proto":"sha","auth_key":"k",)"
       R"("priv_key":"p"}})",
       "snmp.targets[1].v3: authpriv requires priv_proto + priv_key"},
  };
  for (const auto& c : cases) {
    // Doubled braces are literal in fmt; the single `{}` takes the target, giving an snmp source
    // with target "a" first and the case's target second.
    const std::string stored = fmt::format(R"({{"source":"snmp","snmp":{{"targets":[{{"host":"a"}},{}]}}}})", c.target);
    const Stored s = stored_from(stored);
    ipc::ConfigPatch patch;
    patch.based_on = s.fingerprint;
    // The patch changes only the source and sends no list, yet the stored bad target still blocks
    // it.
    patch.source = ipc::SourceChoice::Mock;
    auto r = apply_patch(s, patch, env_of({}));
    ASSERT_FALSE(r) << c.target;
    EXPECT_EQ(r.error().user_message(), fmt::format("Configuration not saved: {}.", c.refusal)) << c.target;
    // The agent's own check of the file says the same.
    auto valid = s.config.snmp.validate();
    ASSERT_FALSE(valid) << c.target;
    EXPECT_EQ(valid.error().render(), c.refusal) << c.target;
  }
}

// Merges an applied edit into the real file and reads it back, to show that the merged tree, the
// parsed settings and the fingerprint agree.
TEST(ApplyPatch, AnAppliedEditMergesIntoTheFileAndMovesTheFingerprint) {
  TempDir dir;
  const fs::path file = dir / "config.json";
  write_file(file, STORED_SNMP);
  auto before = read_stored(file);
  ASSERT_TRUE(before);
  ipc::ConfigPatch patch;
  patch.based_on = before->fingerprint;
  patch.source = ipc::SourceChoice::Snmp;
  patch.snmp_targets = resend_all(*before);
  (*patch.snmp_targets)[0].community = ipc::SecretPatch::set("new-community");
  auto applied = apply_patch(*before, patch, env_of({}));
  ASSERT_TRUE(applied) << applied.error().user_message();
  ASSERT_TRUE(config::persist_merge(file, applied->root));
  auto after = read_stored(file);
  ASSERT_TRUE(after);
  // What is read back equals the settings apply_patch computed, so the tree and Applied::next
  // describe the same state.
  EXPECT_EQ(after->config, applied->next);
  EXPECT_NE(after->fingerprint, before->fingerprint);
  EXPECT_EQ(after->raw["operator_note"], before->raw["operator_note"]);
  // Target 1 was re-sent with Keep, so its priv_key reaches the file unchanged.
  EXPECT_EQ(after->config.snmp.targets[1].v3->priv_key, "pb");
  // The view made before the edit is stale now.
  auto again = apply_patch(*after, patch, env_of({}));
  ASSERT_FALSE(again);
  EXPECT_TRUE(std::holds_alternative<PatchError::Stale>(again.error().kind));
}

// An edit through the pipe leaves the numbers of keys it does not own as
// they were written, also those no double holds.
TEST(ApplyPatch, AnEditKeepsForeignNumbersAsWritten) {
  TempDir dir;
  const fs::path file = dir / "config.json";
  // Foreign numbers beyond what a double or a 64-bit integer holds: a 39-digit integer and an
  // exponent past the double range.
  write_file(file, R"({"source":"mock","vendor":{"u128":340282366920938463463374607431768211455,"inf":1e400}})");
  auto before = read_stored(file);
  ASSERT_TRUE(before) << before.error().user_message();
  ipc::ConfigPatch patch;
  patch.based_on = before->fingerprint;
  // Only the shutdown settings change, so persist_merge has something to write while the vendor
  // key stays foreign.
  patch.shutdown = ipc::ShutdownPatch{false, std::nullopt, 20, 90};
  auto applied = apply_patch(*before, patch, env_of({}));
  ASSERT_TRUE(applied) << applied.error().user_message();
  ASSERT_TRUE(config::persist_merge(file, applied->root));
  const std::string written = read_file(file);
  // The written file is searched as text, with the space after the colon as persist_merge writes
  // it, so the numbers must appear digit for digit.
  EXPECT_NE(written.find(R"("u128": 340282366920938463463374607431768211455)"), std::string::npos) << written;
  EXPECT_NE(written.find(R"("inf": 1e400)"), std::string::npos) << written;
  EXPECT_NE(written.find(R"("countdown_s": 90)"), std::string::npos) << written;
}

// Probe resolution checks the fingerprint and resolves secrets against the stored list, but
// applies no validation rules.
TEST(ResolveProbeTarget, FingerprintSecretsAndPosition) {
  const Stored s = stored_from(STORED_SNMP);
  ipc::SnmpTargetPatch t = keep_entry(s.config.snmp.targets[0], 0);
  // A fingerprint other than the stored one gives the same reload sentence as a stale edit.
  auto stale = resolve_probe_target(s, t, "ffffffffffffffff");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().user_message(), RELOAD);
  // Keep with from 0 brings in target 0's stored community.
  auto kept = resolve_probe_target(s, t, s.fingerprint);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->community, "ca");
  // The empty Set is refused whatever `from` says, and the field is named by the probe entry's own
  // position, 0, not by from.
  t.from = 2;
  t.community = ipc::SecretPatch::set("");
  auto empty = resolve_probe_target(s, t, s.fingerprint);
  ASSERT_FALSE(empty);
  EXPECT_EQ(std::get<PatchError::Invalid>(empty.error().kind).field, "snmp.targets[0].community");
  // From 3 lies past the three stored targets; here it is reported as UnknownTarget carrying that
  // index.
  t.from = 3;
  auto unknown = resolve_probe_target(s, t, s.fingerprint);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(std::get<PatchError::UnknownTarget>(unknown.error().kind).index, 3u);
  // Not validated here: a blank host still resolves.
  t.from.reset();
  t.host = " ";
  t.community = ipc::SecretPatch::keep();
  auto blank = resolve_probe_target(s, t, s.fingerprint);
  ASSERT_TRUE(blank);
  EXPECT_FALSE(blank->community);
}

// A file holding a JSON array cannot take a merge; the refusal keeps only the outermost line of
// the merge error and says nothing changed.
TEST(PatchErrorMessages, PersistFailedNamesTheOutermostLine) {
  TempDir dir;
  write_file(dir / "config.json", "[]");
  auto merge = config::persist_merge(dir / "config.json", json::Tree::object());
  ASSERT_FALSE(merge);
  const PatchError e = PatchError::persist_failed(dir / "config.json", merge.error());
  EXPECT_EQ(e.user_message(), "Configuration not saved: " + (dir / "config.json").string() + ": config file " +
                                  (dir / "config.json").string() + " is not a JSON object. Nothing has changed.");
  // The failed merge leaves the file's content exactly as it was.
  EXPECT_EQ(read_file(dir / "config.json"), "[]");
}

// The settings window's Save, end to end through the agent's rules: whatever
// row the user edits or removes, the stored secrets of the other targets stay,
// the SNMPv3 user and keys of a 2c target included.
TEST(ApplyPatch, SettingsFormSavesKeepStoredSecrets) {
  // Target a is 2c yet stores a v3 block, b is plain 2c, and c is v3 authnopriv, so every kind of
  // stored secret is present.
  const Stored s = stored_from(R"({"source": "snmp", "snmp": {"targets": [
    {"host": "a", "community": "ca", "v3": {"user": "ops", "security_level": "authpriv", "auth_proto": "sha",
                                            "auth_key": "ka", "priv_proto": "aes", "priv_key": "pa"}},
    {"host": "b", "community": "cb"},
    {"host": "c", "version": "3", "v3": {"user": "u", "security_level": "authnopriv", "auth_proto": "md5",
                                         "auth_key": "kc"}}
  ]}})");
  namespace form = pellmora_ipc::form;
  // The view is made once; each case starts a fresh draft from it.
  const ipc::ConfigView view = view_of(s);
  struct Case {
    const char* what;
    std::function<void(form::Draft&)> edit;
    std::vector<std::string> hosts;  // what stays, in order, each with its own secrets
  };
  const std::vector<Case> cases = {
      {"another row renamed", [](form::Draft& d) { d.targets[1].name = "B"; }, {"a", "b", "c"}},
      {"the 2c row switched to 3 and back",
       [](form::Draft& d) {
         // Switching row a to v3 and back must not lose its stored v3 block; the port of row c
         // changes as the text the form holds.
         d.targets[0].version = ipc::SnmpVersionChoice::V3;
         d.targets[0].version = ipc::SnmpVersionChoice::V2c;
         d.targets[2].port = "1161";
       },
       {"a", "b", "c"}},
      {"the first row removed", [](form::Draft& d) { d.targets.erase(d.targets.begin()); }, {"b", "c"}},
      {"the rows reversed", [](form::Draft& d) { std::ranges::reverse(d.targets); }, {"c", "b", "a"}},
  };
  for (const auto& c : cases) {
    // The form builds the patch from the edited draft and the view it came from, as the settings
    // window's Save does.
    form::Draft draft = form::draft_from(view);
    c.edit(draft);
    const auto patch = form::patch_from(draft, view);
    ASSERT_TRUE(patch) << c.what;
    auto applied = apply_patch(s, *patch, env_of({}));
    ASSERT_TRUE(applied) << c.what << ": " << applied.error().user_message();
    const auto& targets = applied->next.snmp.targets;
    ASSERT_EQ(targets.size(), c.hosts.size()) << c.what;
    for (std::size_t i = 0; i < targets.size(); ++i) {
      // Each surviving host is looked up in the stored list, so its community and v3 block must
      // follow it through reordering and removal.
      const auto stored = std::ranges::find(s.config.snmp.targets, c.hosts[i], &SnmpTarget::host);
      ASSERT_NE(stored, s.config.snmp.targets.end());
      EXPECT_EQ(targets[i].host, c.hosts[i]) << c.what;
      EXPECT_EQ(targets[i].community, stored->community) << c.what << ": " << c.hosts[i];
      EXPECT_EQ(targets[i].v3, stored->v3) << c.what << ": " << c.hosts[i];
    }
  }
}

}  // namespace
}  // namespace pellmora_agent::config_patch
