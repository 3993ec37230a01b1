/*
 * Checks the form rules by example: number parsing, drafting a view, field checks, secrets and
 * their redaction, target patches, what a save sends, the probe, the mains picker and the
 * enrollment section. Most tests are tables of cases run in a loop, each with a label printed on
 * failure. The save tests draft from a view, apply one edit, and compare patch_from with a patch
 * built from that same view through patch_of and resent. expect_saves also checks that
 * save_enabled agrees with whether any patch is expected.
 */
#include <pellmora_ipc/form.hpp>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pellmora_ipc::form {
namespace {

using config::AuthProto;
using config::ConfigPatch;
using config::ConfigView;
using config::PrivProto;
using config::SecretPatch;
using config::SecurityLevel;
using config::ShutdownView;
using config::SnmpTargetPatch;
using config::SnmpTargetView;
using config::SnmpV3View;
using config::SnmpVersionChoice;
using config::SourceChoice;

// This builds a stored target with its community flagged as set and the version left at its
// default, which the draft test reads as V2c.
SnmpTargetView v2c_target(std::string host, std::uint16_t port, std::optional<std::string> name = std::nullopt) {
  SnmpTargetView t;
  t.host = std::move(host);
  t.port = port;
  t.name = std::move(name);
  t.community_set = true;
  return t;
}

// This is a stored SNMPv3 block at authPriv with both key flags true.
SnmpV3View stored_v3() {
  return SnmpV3View{"ops", SecurityLevel::AuthPriv, AuthProto::Sha256, true, PrivProto::Aes, true};
}

// Two stored targets: a 2c one that also keeps an SNMPv3 block with both keys,
// and a 3 one; the shutdown block all-empty.
ConfigView sample_view() {
  ConfigView view;
  // This fixed based_on is copied into every expected patch by patch_of.
  view.based_on = "0123456789abcdef";
  view.source = SourceChoice::Snmp;
  auto first = v2c_target("10.0.0.5", 161, "Rack A");
  first.v3 = stored_v3();
  auto second = v2c_target("ups-b.lan", 1161);
  second.version = SnmpVersionChoice::V3;
  // The V3 target is at authNoPriv with no priv protocol, which the draft keeps as an absent
  // priv_proto.
  second.v3 = SnmpV3View{"reader", SecurityLevel::AuthNoPriv, AuthProto::Md5, true, std::nullopt, false};
  view.snmp_targets = {first, second};
  return view;
}

ConfigView with_shutdown(ConfigView view, ShutdownView block) {
  // The copy of the view is returned with its shutdown block replaced.
  view.shutdown = std::move(block);
  return view;
}

// ---- Number texts ------------------------------------------------------------------

TEST(FormNumbers, OneRuleForPortCapAndCountdown) {
  // Each text goes through all three parsers; an empty optional means that parser refuses it.
  struct Case {
    const char* text;
    std::optional<std::uint16_t> port;
    std::optional<std::uint32_t> cap;
    std::optional<std::uint32_t> countdown;
  };
  // The split cases show the ranges: "9" is a port and a cap but no countdown, "121" is a port and
  // a countdown but no cap, and "301" is only a port. Every parser refuses inner spaces,
  // exponents, non-ASCII digits and any sign but one leading "+".
  const std::vector<Case> cases = {
      {" +0080 ", 80, 80, 80},
      {"\t161\n", 161, std::nullopt, 161},
      {"+", std::nullopt, std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt, std::nullopt},
      {"-1", std::nullopt, std::nullopt, std::nullopt},
      {"++1", std::nullopt, std::nullopt, std::nullopt},
      {"0", std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
      {"   ", std::nullopt, std::nullopt, std::nullopt},
      {"1 0", std::nullopt, std::nullopt, std::nullopt},
      {"1e2", std::nullopt, std::nullopt, std::nullopt},
      {"\xd9\xa1", std::nullopt, std::nullopt, std::nullopt},  // a non-ASCII digit
      {"\xc2\xa0"
       "60\xe2\x80\x83",
       60, 60, 60},  // Unicode spaces around
      {"1", 1, 1, std::nullopt},
      {"9", 9, 9, std::nullopt},
      {"10", 10, 10, 10},
      {"120", 120, 120, 120},
      {"121", 121, std::nullopt, 121},
      {"300", 300, std::nullopt, 300},
      {"301", 301, std::nullopt, std::nullopt},
      {"65535", 65535, std::nullopt, std::nullopt},
      {"65536", std::nullopt, std::nullopt, std::nullopt},
      {"0000000000000000000000060", 60, 60, 60},  // leading zeros never overflow
      {"4294967296", std::nullopt, std::nullopt, std::nullopt},
      {"99999999999999999999999", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new empty row is used so that only the port text differs between cases.
    DraftTarget row = DraftTarget::new_empty();
    row.port = c.text;
    DraftShutdown block;
    block.max_on_battery_min = c.text;
    block.countdown_s = c.text;
    EXPECT_EQ(parsed_port(row), c.port) << '"' << c.text << '"';
    EXPECT_EQ(parsed_cap(block), c.cap) << '"' << c.text << '"';
    EXPECT_EQ(parsed_countdown(block), c.countdown) << '"' << c.text << '"';
  }
}

// ---- Drafts ---------------------------------------------------------------------------

TEST(FormDraft, CopiesTheViewWithEverySecretUntouched) {
  // sample_view holds a V2c target with a stored SNMPv3 block and a V3 target without a priv
  // protocol.
  const Draft draft = draft_from(sample_view());
  ASSERT_EQ(draft.targets.size(), 2u);
  const DraftTarget& first = draft.targets[0];
  EXPECT_EQ(first.host, "10.0.0.5");
  EXPECT_EQ(first.port, "161");
  EXPECT_EQ(first.name, "Rack A");
  EXPECT_EQ(first.version, SnmpVersionChoice::V2c);
  EXPECT_EQ(first.from, 0u);
  // No secret text comes from the view, so each secret starts untouched.
  EXPECT_TRUE(first.community.is_untouched());
  ASSERT_TRUE(first.v3.has_value()) << "a 2c target keeps its stored SNMPv3 block in the draft";
  EXPECT_EQ(*first.v3, (DraftV3{"ops", SecurityLevel::AuthPriv, AuthProto::Sha256, SecretDraft::untouched(),
                                PrivProto::Aes, SecretDraft::untouched()}));
  const DraftTarget& second = draft.targets[1];
  EXPECT_EQ(second.port, "1161");
  // An absent stored name is drafted as empty text.
  EXPECT_EQ(second.name, "");
  EXPECT_EQ(second.from, 1u);
  ASSERT_TRUE(second.v3.has_value());
  EXPECT_EQ(second.v3->priv_proto, std::nullopt);
  EXPECT_EQ(draft.source, SourceChoice::Snmp);
}

TEST(FormDraft, ShutdownBlockAndItsDefaults) {
  struct Case {
    const char* what;
    ShutdownView stored;
    DraftShutdown expected;
  };
  // An empty uid counts as a device for the defaults, so its zeros stay, yet it is drafted as no
  // device.
  const std::vector<Case> cases = {
      {"all empty reads as the defaults", {false, std::nullopt, 0, 0}, {false, std::nullopt, "10", "60"}},
      {"an empty uid is no device, but the zeros stay", {false, "", 0, 0}, {false, std::nullopt, "0", "0"}},
      {"enabled with its UPS", {true, "usb:serial:A1", 5, 45}, {true, "usb:serial:A1", "5", "45"}},
      {"enabled without a UPS, zeros kept", {true, std::nullopt, 0, 0}, {true, std::nullopt, "0", "0"}},
  };
  for (const auto& c : cases) {
    // A default ConfigView holds no targets, so only the shutdown block is compared.
    EXPECT_EQ(draft_from(with_shutdown(ConfigView{}, c.stored)).shutdown, c.expected) << c.what;
  }
}

TEST(FormDraft, NewRowAndNewSnmpV3Block) {
  const DraftTarget row = DraftTarget::new_empty();
  EXPECT_EQ(row.host, "");
  // The only preset text is the port, "161".
  EXPECT_EQ(row.port, "161");
  EXPECT_EQ(row.version, SnmpVersionChoice::V2c);
  EXPECT_EQ(row.name, "");
  EXPECT_TRUE(row.community.is_untouched());
  EXPECT_FALSE(row.v3.has_value());
  EXPECT_FALSE(row.from.has_value());
  EXPECT_EQ(new_v3_block(), (DraftV3{"", SecurityLevel::AuthPriv, AuthProto::Sha, SecretDraft::untouched(),
                                     PrivProto::Aes, SecretDraft::untouched()}));
}

// ---- Checks -----------------------------------------------------------------------------

TEST(FormChecks, FieldErrorsInOrder) {
  struct Case {
    const char* what;
    DraftTarget row;
    std::uint8_t expected;
  };
  // This builds a new empty row with the given host, port, version and block.
  auto row = [](std::string host, std::string port, SnmpVersionChoice version = SnmpVersionChoice::V2c,
                std::optional<DraftV3> v3 = std::nullopt) {
    DraftTarget r = DraftTarget::new_empty();
    r.host = std::move(host);
    r.port = std::move(port);
    r.version = version;
    r.v3 = std::move(v3);
    return r;
  };
  // Both keys stay untouched; only the user, level and protocols vary between cases.
  auto v3 = [](std::string user, SecurityLevel level, std::optional<AuthProto> auth, std::optional<PrivProto> priv) {
    return DraftV3{std::move(user), level, auth, SecretDraft::untouched(), priv, SecretDraft::untouched()};
  };
  const auto V3 = SnmpVersionChoice::V3;
  // The cases show the order of checks: an empty host is reported before a port "0" that would
  // also fail.
  const std::vector<Case> cases = {
      {"valid 2c row", row("h", "161"), ROW_OK},
      {"host only spaces", row(" \t", "x"), HOST_EMPTY},
      {"host first, then port", row("", "0"), HOST_EMPTY},
      {"bad port", row("h", "70000"), PORT_INVALID},
      {"V3 without a block", row("h", "161", V3), ROW_OK},
      {"V3, blank user", row("h", "161", V3, v3("  ", SecurityLevel::NoAuthNoPriv, {}, {})), V3_USER_EMPTY},
      {"V3, auth without protocol", row("h", "161", V3, v3("u", SecurityLevel::AuthNoPriv, {}, {})),
       V3_AUTH_PROTO_MISSING},
      {"V3, priv without protocol", row("h", "161", V3, v3("u", SecurityLevel::AuthPriv, AuthProto::Sha, {})),
       V3_PRIV_PROTO_MISSING},
      {"V3, no auth needs no protocol", row("h", "161", V3, v3("u", SecurityLevel::NoAuthNoPriv, {}, {})), ROW_OK},
      {"V3, keys are the agent's to judge",
       row("h", "161", V3, v3("u", SecurityLevel::AuthPriv, AuthProto::Md5, PrivProto::Des)), ROW_OK},
      {"a hidden block of a 2c row is not checked",
       row("h", "161", SnmpVersionChoice::V2c, v3("", SecurityLevel::AuthPriv, {}, {})), ROW_OK},
  };
  // Each case is the only row of a draft and is checked at index 0.
  for (const auto& c : cases) EXPECT_EQ(field_error(Draft{{c.row}, {}, {}}, 0), c.expected) << c.what;
  // Index 1 is past the end of a one-row draft, so the invalid row at index 0 is never checked.
  EXPECT_EQ(field_error(Draft{{row("", "")}, {}, {}}, 1), ROW_OK) << "an index past the last row";
}

TEST(FormChecks, ShutdownErrorsInOrder) {
  struct Case {
    const char* what;
    DraftShutdown block;
    std::uint8_t expected;
  };
  // An enabled block without a device is reported before its unparsable limits, and a uid of one
  // space passes as not empty.
  const std::vector<Case> cases = {
      {"off, defaults", {false, std::nullopt, "10", "60"}, SHUTDOWN_OK},
      {"on without a UPS comes first", {true, std::nullopt, "x", "x"}, MAINS_DEVICE_MISSING},
      {"on with an empty uid", {true, "", "10", "60"}, MAINS_DEVICE_MISSING},
      {"on with a blank uid is not trimmed here", {true, " ", "10", "60"}, SHUTDOWN_OK},
      {"countdown before the cap", {false, std::nullopt, "0", "9"}, COUNTDOWN_INVALID},
      {"cap", {true, "u", "121", "300"}, CAP_INVALID},
  };
  for (const auto& c : cases) EXPECT_EQ(shutdown_field_error(Draft{{}, {}, c.block}), c.expected) << c.what;
}

// ---- Secrets ------------------------------------------------------------------------------

TEST(FormSecrets, PatchAndNoop) {
  struct Case {
    SecretDraft secret;
    SecretPatch expected;
  };
  // A secret typed and then erased sends keep, and spaces inside a typed secret are kept.
  const std::vector<Case> cases = {
      {SecretDraft::untouched(), SecretPatch::keep()},
      {SecretDraft::cleared(), SecretPatch::clear()},
      {SecretDraft::typed(" pa ss "), SecretPatch::set(" pa ss ")},  // exactly as typed
      {SecretDraft::typed(""), SecretPatch::keep()},                 // typed, then deleted
  };
  for (const auto& c : cases) {
    EXPECT_EQ(secret_patch(c.secret), c.expected) << c.secret;
    // secret_is_noop holds exactly when the patch is keep.
    EXPECT_EQ(secret_is_noop(c.secret), c.expected.is_keep()) << c.secret;
  }
}

TEST(FormSecrets, TypedTextNeverInATextForm) {
  // The secret is recognisable so that a leak into any text form can be searched for.
  const std::string secret = "s3cr3t-community";
  Draft draft = draft_from(sample_view());
  draft.targets[0].community = SecretDraft::typed(secret);
  draft.targets[1].v3->auth_key = SecretDraft::typed(secret);
  draft.targets[1].v3->priv_key = SecretDraft::cleared();

  std::ostringstream streamed;
  // Each stream operator is exercised: the draft, one row, one SNMPv3 block and one secret.
  streamed << draft << draft.targets[0] << *draft.targets[1].v3 << draft.targets[0].community;
  // The same checks hold for to_string and for the streamed text.
  for (const std::string& text : {to_string(draft), streamed.str()}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
    EXPECT_NE(text.find("community: Typed(<redacted>)"), std::string::npos) << text;
    EXPECT_NE(text.find("auth_key: Typed(<redacted>)"), std::string::npos) << text;
    EXPECT_NE(text.find("priv_key: Cleared"), std::string::npos) << text;
  }
  EXPECT_EQ(to_string(SecretDraft::untouched()), "Untouched");
  EXPECT_EQ(to_string(SecretDraft::cleared()), "Cleared");
  EXPECT_EQ(to_string(SecretDraft::typed(secret)), "Typed(<redacted>)");
}

// ---- Target patches ---------------------------------------------------------------------

TEST(FormTargetPatch, TrimsParsesAndKeepsTheSnmpV3Block) {
  // The port text does not parse, the name is blank, and from is set even though no view is
  // involved.
  DraftTarget row = DraftTarget::new_empty();
  row.host = "  10.0.0.9 ";
  row.port = "not a port";
  row.name = "   ";
  row.community = SecretDraft::typed("public");
  row.from = 3;
  SnmpTargetPatch expected;
  expected.from = 3;
  expected.host = "10.0.0.9";
  expected.port = 161;
  expected.community = SecretPatch::set("public");
  EXPECT_EQ(target_patch(row), expected) << "an invalid port falls back to 161, a blank name is none";

  row.name = " Rack ";
  // The block is at noAuthNoPriv yet carries its protocols. The untouched auth key becomes keep
  // and the cleared priv key becomes clear.
  row.v3 = DraftV3{" ops ",        SecurityLevel::NoAuthNoPriv, AuthProto::Md5, SecretDraft::untouched(),
                   PrivProto::Des, SecretDraft::cleared()};
  const auto patch = target_patch(row);
  EXPECT_EQ(patch.name, "Rack");
  ASSERT_TRUE(patch.v3.has_value()) << "a 2c row sends its block: the agent would drop the stored one otherwise";
  EXPECT_EQ(*patch.v3, (config::SnmpV3Patch{"ops", SecurityLevel::NoAuthNoPriv, AuthProto::Md5, SecretPatch::keep(),
                                            PrivProto::Des, SecretPatch::clear()}))
      << "protocols go as they are, also where the level does not use them";

  // A V3 row without a block sends none.
  DraftTarget v3_without_block = DraftTarget::new_empty();
  v3_without_block.version = SnmpVersionChoice::V3;
  EXPECT_FALSE(target_patch(v3_without_block).v3.has_value());
}

// ---- Save ---------------------------------------------------------------------------------

// One edit of a draft made from a view, and what Save sends for it.
struct SaveCase {
  const char* what;
  ConfigView view;
  // This edit is applied to a fresh draft of the case's view.
  std::function<void(Draft&)> edit;
  // The expected patch is built from the view, so cases can reuse patch_of and resent.
  std::function<std::optional<ConfigPatch>(const ConfigView&)> expected;
};

// This is the expected result when Save has nothing to send.
std::optional<ConfigPatch> nothing(const ConfigView&) { return std::nullopt; }

// Every stored target sent back as it is, as the draft holds it.
std::vector<SnmpTargetPatch> resent(const ConfigView& view) {
  std::vector<SnmpTargetPatch> out;
  // The expected rows are built through draft_from and target_patch, so a case changes only the
  // fields its edit touched.
  for (const auto& row : draft_from(view).targets) out.push_back(target_patch(row));
  return out;
}

// This patch names only its base; every expected patch starts from it.
ConfigPatch patch_of(const ConfigView& view) {
  ConfigPatch p;
  p.based_on = view.based_on;
  return p;
}

void expect_saves(const std::vector<SaveCase>& cases) {
  for (const auto& c : cases) {
    Draft draft = draft_from(c.view);
    c.edit(draft);
    const auto got = patch_from(draft, c.view);
    const auto expected = c.expected(c.view);
    // On failure, both patches are printed whole.
    EXPECT_EQ(got, expected) << c.what << "\n got: " << (got ? config::to_string(*got) : "none")
                             << "\nwant: " << (expected ? config::to_string(*expected) : "none");
    // With a connected, privileged session, Save is enabled exactly when a patch is expected.
    EXPECT_EQ(save_enabled(draft, c.view, true, true), expected.has_value()) << c.what;
  }
}

TEST(FormSave, PatchFromEdits) {
  const ConfigView view = sample_view();
  // The stored block is enabled without a device; it blocks a save only once edited.
  const ConfigView enabled_without_device = with_shutdown(view, {true, std::nullopt, 10, 60});
  // An empty stored uid with zero limits drafts as "0" and "0".
  const ConfigView empty_device = with_shutdown(view, {false, "", 0, 0});

  const std::vector<SaveCase> cases = {
      {"nothing changed", view, [](Draft&) {}, nothing},
      {"only the source", view, [](Draft& d) { d.source = SourceChoice::Usb; },
       [](const ConfigView& v) {
         auto p = patch_of(v);
         p.source = SourceChoice::Usb;
         return std::optional(p);
       }},
      {"back to the stored source", view,
       [](Draft& d) {
         // Changed and changed back is no change: patch_from compares with the view alone, so the
         // order of edits does not count.
         d.source = SourceChoice::Usb;
         d.source = SourceChoice::Snmp;
       },
       nothing},
      {"a secret typed and deleted again", view, [](Draft& d) { d.targets[0].community = SecretDraft::typed(""); },
       nothing},
      {"a key typed and deleted again", view, [](Draft& d) { d.targets[1].v3->auth_key = SecretDraft::typed(""); },
       nothing},
      {"the same port written otherwise", view, [](Draft& d) { d.targets[1].port = " +01161 "; }, nothing},
      {"spaces around a host resend every target", view, [](Draft& d) { d.targets[1].host = " ups-b.lan"; },
       [](const ConfigView& v) {
         // The stored host is "ups-b.lan". The leading space makes the raw texts differ, so the
         // list goes, but resent trims the host, so the row goes with its stored value.
         auto p = patch_of(v);
         p.snmp_targets = resent(v);
         return std::optional(p);
       }},
      {"a typed community resends the list; the 2c target keeps its SNMPv3 keys", view,
       [](Draft& d) { d.targets[1].community = SecretDraft::typed("private"); },
       [](const ConfigView& v) {
         // Target 1 is the V3 one. Its typed community goes as set, and every other row is resent
         // unchanged.
         auto p = patch_of(v);
         p.snmp_targets = resent(v);
         (*p.snmp_targets)[1].community = SecretPatch::set("private");
         // Target 0 is V2c with a stored SNMPv3 block, so its block travels with both keys kept.
         EXPECT_EQ((*p.snmp_targets)[0].v3,
                   (config::SnmpV3Patch{"ops", SecurityLevel::AuthPriv, AuthProto::Sha256, SecretPatch::keep(),
                                        PrivProto::Aes, SecretPatch::keep()}));
         return std::optional(p);
       }},
      {"moved rows keep their own from", view, [](Draft& d) { std::swap(d.targets[0], d.targets[1]); },
       [](const ConfigView& v) {
         // Swapping rows keeps each row's own from, so the first sent row names position 1.
         auto p = patch_of(v);
         auto list = resent(v);
         std::swap(list[0], list[1]);
         EXPECT_EQ(list[0].from, 1u);
         p.snmp_targets = list;
         return std::optional(p);
       }},
      {"a row added and removed again", view,
       [](Draft& d) {
         // Adding and removing a row leaves equal sizes and equal rows, so nothing goes.
         d.targets.push_back(DraftTarget::new_empty());
         d.targets.pop_back();
       },
       nothing},
      {"a removed row", view, [](Draft& d) { d.targets.erase(d.targets.begin()); },
       [](const ConfigView& v) {
         auto p = patch_of(v);
         // Removing the first row sends only the second, still with from 1.
         p.snmp_targets = std::vector{resent(v)[1]};
         return std::optional(p);
       }},
      {"every row removed", view, [](Draft& d) { d.targets.clear(); },
       [](const ConfigView& v) {
         auto p = patch_of(v);
         // The emptied list is sent as an empty list, which is not the same as sending no list.
         p.snmp_targets = std::vector<SnmpTargetPatch>{};
         return std::optional(p);
       }},
      {"a 2c target switched to 3 and back", view,
       [](Draft& d) {
         // The version returns to V2c and the stored block was never touched, so nothing changed.
         d.targets[0].version = SnmpVersionChoice::V3;
         d.targets[0].version = SnmpVersionChoice::V2c;
       },
       nothing},
      // Trying SNMPv3 on a 2c target without SNMPv3 settings and going back
      // leaves a hidden block in the draft; it is the window's, not the agent's.
      {"a hidden block on a 2c row whose stored target has none is no change",
       ConfigView{"f", SourceChoice::Snmp, {v2c_target("h", 161)}, {}},
       [](Draft& d) { d.targets[0].v3 = new_v3_block(); }, nothing},
      {"... nor travels when the list goes for another reason",
       ConfigView{"f", SourceChoice::Snmp, {v2c_target("h", 161)}, {}},
       [](Draft& d) {
         // The hidden block alone is no change. Here the name changes too, so the list goes, but
         // the block stays out because the stored target has none.
         d.targets[0].v3 = new_v3_block();
         d.targets[0].name = "Rack";
       },
       [](const ConfigView& v) {
         auto p = patch_of(v);
         auto list = resent(v);
         list[0].name = "Rack";
         // resent is built from a view whose target has no block, so the expected row carries
         // none.
         EXPECT_EQ(list[0].v3, std::nullopt);
         p.snmp_targets = list;
         return std::optional(p);
       }},
      {"the same row switched to SNMPv3 sends its block",
       ConfigView{"f", SourceChoice::Snmp, {v2c_target("h", 161)}, {}},
       [](Draft& d) {
         // A new block with a user is set, and the switch to V3 makes it the row's own block, so
         // it travels with its defaults and both keys kept.
         d.targets[0].v3 = new_v3_block();
         d.targets[0].v3->user = "ops";
         d.targets[0].version = SnmpVersionChoice::V3;
       },
       [](const ConfigView& v) {
         auto p = patch_of(v);
         auto list = resent(v);
         list[0].version = SnmpVersionChoice::V3;
         // These are new_v3_block's defaults: authPriv, SHA and AES, with untouched keys sent as
         // keep.
         list[0].v3 = config::SnmpV3Patch{"ops",          SecurityLevel::AuthPriv, AuthProto::Sha, SecretPatch::keep(),
                                          PrivProto::Aes, SecretPatch::keep()};
         p.snmp_targets = list;
         return std::optional(p);
       }},
      {"an invalid row blocks Save even when untouched otherwise", view,
       [](Draft& d) {
         // The source change alone would be sendable, but the new row's empty host is a field
         // error and blocks the whole save.
         d.source = SourceChoice::Usb;
         d.targets.push_back(DraftTarget::new_empty());
       },
       nothing},
      {"an empty name equals a view without one", view, [](Draft& d) { d.targets[1].name = ""; }, nothing},
      {"a blank name is a change, sent as none", view, [](Draft& d) { d.targets[1].name = " "; },
       [](const ConfigView& v) {
         // A name of one space differs from the stored none as raw text, so the list goes, and the
         // trimmed name is sent as none.
         auto p = patch_of(v);
         p.snmp_targets = resent(v);
         EXPECT_EQ((*p.snmp_targets)[1].name, std::nullopt);
         return std::optional(p);
       }},
      {"the all-empty block drafted as 10 and 60 is unchanged", view, [](Draft&) {}, nothing},
      {"an empty stored uid drafts 0 and 0, which block Save", empty_device,
       [](Draft& d) { d.source = SourceChoice::Usb; }, nothing},
      {"... until corrected", empty_device,
       [](Draft& d) {
         // With both limits corrected, the block differs from the stored zeros and goes, with the
         // empty uid sent as no device.
         d.shutdown.max_on_battery_min = "10";
         d.shutdown.countdown_s = "60";
       },
       [](const ConfigView& v) {
         auto p = patch_of(v);
         p.shutdown = config::ShutdownPatch{false, std::nullopt, 10, 60};
         return std::optional(p);
       }},
      {"enabled without a UPS, untouched, does not stop a save", enabled_without_device,
       [](Draft& d) { d.source = SourceChoice::Usb; },
       [](const ConfigView& v) {
         // The enabled block without a device is untouched, so it compares unchanged and only the
         // source goes.
         auto p = patch_of(v);
         p.source = SourceChoice::Usb;
         return std::optional(p);
       }},
      {"enabled without a UPS, edited, cannot be sent", enabled_without_device,
       [](Draft& d) { d.shutdown.countdown_s = "45"; }, nothing},
      {"the shutdown block with its UPS", view,
       [](Draft& d) {
         // The limits are written with a space and a plus sign, and they go as the parsed numbers
         // 5 and 45.
         d.shutdown.enabled = true;
         d.shutdown.mains_device_id = "mock-online";
         d.shutdown.countdown_s = " 45";
         d.shutdown.max_on_battery_min = "+5";
       },
       [](const ConfigView& v) {
         auto p = patch_of(v);
         p.shutdown = config::ShutdownPatch{true, "mock-online", 5, 45};
         return std::optional(p);
       }},
      {"turned off, the UPS goes with an emptied pick", with_shutdown(view, {true, "mock-online", 5, 45}),
       [](Draft& d) {
         // Turning the block off and emptying the pick sends no device, and the stored limits go
         // unchanged.
         d.shutdown.enabled = false;
         d.shutdown.mains_device_id = "";
       },
       [](const ConfigView& v) {
         auto p = patch_of(v);
         p.shutdown = config::ShutdownPatch{false, std::nullopt, 5, 45};
         return std::optional(p);
       }},
      {"an invalid countdown", view, [](Draft& d) { d.shutdown.countdown_s = "301"; }, nothing},
  };
  expect_saves(cases);
}

// A cap of 0 in the file (written by hand: the countdown opens as soon as the
// UPS is on battery) is one no edit could set, and the agent runs it. The
// agent checks the cap only when a save changes it, and so does the form: it
// blocks no save that keeps the cap, and a changed one must be within range.
TEST(FormSave, AStoredCapOutsideItsRangeBlocksNoSaveThatKeepsIt) {
  // The stored cap of 0 lies outside the range an edit may set.
  const ConfigView cap_0 = with_shutdown(sample_view(), {true, "mock-online", 0, 60});
  // This builds the expected patch for a block naming mock-online with the given flag and limits.
  const auto shutdown_sent = [](bool enabled, std::uint32_t cap, std::uint32_t countdown) {
    return [=](const ConfigView& v) {
      auto p = patch_of(v);
      p.shutdown = config::ShutdownPatch{enabled, "mock-online", cap, countdown};
      return std::optional(p);
    };
  };
  const std::vector<SaveCase> cases = {
      {"an SNMP target edited", cap_0, [](Draft& d) { d.targets[0].host = "10.0.0.6"; },
       [](const ConfigView& v) {
         // Only the host changed, so the shutdown block is untouched and its cap of 0 is never
         // checked.
         auto p = patch_of(v);
         p.snmp_targets = resent(v);
         (*p.snmp_targets)[0].host = "10.0.0.6";
         return std::optional(p);
       }},
      {"the shutdown switched off", cap_0, [](Draft& d) { d.shutdown.enabled = false; }, shutdown_sent(false, 0, 60)},
      {"the cap changed to 5", cap_0, [](Draft& d) { d.shutdown.max_on_battery_min = "5"; },
       shutdown_sent(true, 5, 60)},
      {"the cap typed as 0 again beside a new countdown", cap_0,
       [](Draft& d) {
         // "00" reads as the stored 0, so the cap passes beside a changed countdown.
         d.shutdown.max_on_battery_min = "00";
         d.shutdown.countdown_s = "45";
       },
       shutdown_sent(true, 0, 45)},
      {"the cap changed to 121", cap_0, [](Draft& d) { d.shutdown.max_on_battery_min = "121"; }, nothing},
  };
  expect_saves(cases);
}

TEST(FormSave, NeedsAConnectedPrivilegedSession) {
  const ConfigView view = sample_view();
  Draft draft = draft_from(view);
  // The source change gives a patch, so only the two session flags decide below.
  draft.source = SourceChoice::Usb;
  EXPECT_TRUE(save_enabled(draft, view, true, true));
  EXPECT_FALSE(save_enabled(draft, view, true, false));
  EXPECT_FALSE(save_enabled(draft, view, false, true));
  EXPECT_FALSE(save_enabled(draft, view, false, false));
}

// ---- Test -----------------------------------------------------------------------------------

TEST(FormProbe, TargetOfARow) {
  const ConfigView view = sample_view();
  Draft draft = draft_from(view);
  // A third, new row is appended after the two stored ones.
  draft.targets.push_back(DraftTarget::new_empty());
  draft.targets[2].host = "10.1.1.1";

  // Row 1 is a V3 target, so its probe equals its plain target patch, block included.
  EXPECT_EQ(probe_from(draft, 1, view), target_patch(draft.targets[1]));
  // A new row has no from, so its probe names none.
  EXPECT_EQ(probe_from(draft, 2, view).from, std::nullopt);
  draft.targets[2].v3 = new_v3_block();
  EXPECT_EQ(probe_from(draft, 2, view).v3, std::nullopt) << "a new 2c row's hidden block stays in the window";
  EXPECT_TRUE(probe_from(draft, 0, view).v3.has_value()) << "a stored 2c target keeps its SNMPv3 block";

  // An index past the rows probes a new empty row.
  const auto blank = probe_from(draft, 7, view);
  EXPECT_EQ(blank.host, "");
  EXPECT_EQ(blank.port, 161);
  EXPECT_EQ(blank.from, std::nullopt);

  // The view loses its second target, so a from of 1 no longer holds while a from of 0 still does.
  ConfigView shorter = view;
  shorter.snmp_targets.pop_back();
  EXPECT_EQ(probe_from(draft, 1, shorter).from, std::nullopt) << "a from the view does not hold";
  EXPECT_EQ(probe_from(draft, 0, shorter).from, 0u);
}

// ---- Small choices ----------------------------------------------------------------------------

TEST(FormChoices, ViewShutdown) {
  struct Case {
    ShutdownView stored;
    ShutdownView expected;
  };
  // Only the first, all-empty block gets the defaults. An empty uid, an enabled flag or one
  // nonzero limit keeps the stored values.
  const std::vector<Case> cases = {
      {{false, std::nullopt, 0, 0}, {false, std::nullopt, 10, 60}},
      {{false, "", 0, 0}, {false, "", 0, 0}},
      {{true, std::nullopt, 0, 0}, {true, std::nullopt, 0, 0}},
      {{false, std::nullopt, 0, 30}, {false, std::nullopt, 0, 30}},
      {{true, "u", 5, 45}, {true, "u", 5, 45}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(view_shutdown(with_shutdown(ConfigView{}, c.stored)), c.expected) << config::to_string(c.stored);
  }
}

TEST(FormChoices, UnofferableSource) {
  struct Case {
    SourceChoice source;
    std::optional<UnofferableSource> expected;
  };
  // Mock and Unconfigured map to their own value; USB and SNMP give none.
  for (const auto& c : std::vector<Case>{{SourceChoice::Mock, UnofferableSource::Mock},
                                         {SourceChoice::Unconfigured, UnofferableSource::Unconfigured},
                                         {SourceChoice::Usb, std::nullopt},
                                         {SourceChoice::Snmp, std::nullopt}}) {
    ConfigView view;
    view.source = c.source;
    EXPECT_EQ(unofferable_source(view), c.expected) << config::to_string(c.source);
  }
}

payload::DeviceView device(std::string uid, std::optional<std::string> vendor, std::optional<std::string> model) {
  payload::DeviceView d;
  d.device_uid = std::move(uid);
  d.vendor = std::move(vendor);
  d.model = std::move(model);
  return d;
}

TEST(FormChoices, MainsDeviceOptions) {
  // Two devices share a model, one has only a vendor, one has neither, and one has an empty model.
  const std::vector<payload::DeviceView> devices = {
      device("usb:serial:A", "Eaton", "5E 850"),
      device("usb:serial:B", "Eaton", "5E 850"),
      device("snmp:host:h:161", "APC", std::nullopt),
      device("mock-online", std::nullopt, std::nullopt),
      device("snmp:sysname:x", "V", ""),
  };
  struct Case {
    const char* what;
    std::optional<std::string> configured;
    std::vector<MainsChoice> expected;
  };
  // The expected choices follow the devices' order and are all flagged true. Labels come from the
  // model, then the vendor, then the uid, and the empty model stays an empty label.
  const std::vector<MainsChoice> seen = {
      {"usb:serial:A", "5E 850", true},     {"usb:serial:B", "5E 850", true}, {"snmp:host:h:161", "APC", true},
      {"mock-online", "mock-online", true}, {"snmp:sysname:x", "", true},
  };
  // This returns the seen choices with one more appended last.
  auto plus = [&](MainsChoice extra) {
    auto all = seen;
    all.push_back(std::move(extra));
    return all;
  };
  const std::vector<Case> cases = {
      {"nothing configured", std::nullopt, seen},
      {"an empty configured uid adds nothing", "", seen},
      {"the configured UPS is among them", "usb:serial:B", seen},
      {"a configured UPS not seen comes last", "usb:serial:GONE", plus({"usb:serial:GONE", "usb:serial:GONE", false})},
  };
  for (const auto& c : cases) {
    // Each case configures an enabled block with the given uid; the limits play no part here.
    EXPECT_EQ(shutdown_device_options(with_shutdown(ConfigView{}, {true, c.configured, 5, 45}), devices), c.expected)
        << c.what;
  }
}

TEST(FormChoices, MainsPickMapsByPositionBothWays) {
  // Two UPSes of one model: the labels cannot tell them apart.
  const std::vector<MainsChoice> choices = {{"usb:serial:A", "5E 850", true},
                                            {"usb:serial:B", "5E 850", true},
                                            {"usb:serial:GONE", "usb:serial:GONE", false}};
  struct Case {
    std::size_t row;
    std::optional<std::string> uid;
  };
  // Rows 0 and 4 fall outside the three choices and give none, and each uid maps back to its own
  // row.
  for (const auto& c : std::vector<Case>{
           {0, std::nullopt}, {1, "usb:serial:A"}, {2, "usb:serial:B"}, {3, "usb:serial:GONE"}, {4, std::nullopt}}) {
    EXPECT_EQ(mains_device_at(choices, c.row), c.uid) << "row " << c.row;
    if (c.uid) {
      EXPECT_EQ(mains_row_of(choices, c.uid), c.row) << *c.uid;
    }
  }
  EXPECT_EQ(mains_row_of(choices, std::nullopt), 0u);
  EXPECT_EQ(mains_row_of(choices, ""), 0u);
  EXPECT_EQ(mains_row_of(choices, "usb:serial:OTHER"), 0u);
  EXPECT_EQ(mains_row_of({{"u", "a", true}, {"u", "b", true}}, "u"), 1u) << "a repeated uid selects its first row";
}

// ---- Enrollment -------------------------------------------------------------------------------

payload::ServiceStatus status_of(bool enrolled, std::string cloud_url, std::optional<std::string> agent_id) {
  // This builds a status with only the fields the enrollment section reads.
  payload::ServiceStatus s;
  s.enrolled = enrolled;
  s.cloud_url = std::move(cloud_url);
  s.agent_id = std::move(agent_id);
  return s;
}

TEST(FormEnrollmentSection, FollowsTheServiceStatus) {
  struct Case {
    const char* what;
    std::optional<payload::ServiceStatus> status;
    EnrollmentSection expected;
  };
  // An unenrolled status shows no address even when one is stored. An enrolled one shows the URL's
  // host with its port, or the whole address when no host is found.
  const std::vector<Case> cases = {
      {"no status yet", std::nullopt, EnrollmentUnknown{}},
      {"not enrolled, address kept", status_of(false, "https://cloud.example.com", "a1"), NotEnrolled{}},
      {"enrolled: the address's authority", status_of(true, "https://cloud.example.com:8443/t", "agent-1"),
       Enrolled{"cloud.example.com:8443", "agent-1"}},
      {"enrolled without an id", status_of(true, "https://cloud.example.com", std::nullopt),
       Enrolled{"cloud.example.com", std::nullopt}},
      {"an address without a host part is shown whole", status_of(true, "not a url", "a2"),
       Enrolled{"not a url", "a2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(enrollment_section(c.status), c.expected) << c.what;
}

}  // namespace
}  // namespace pellmora_ipc::form
