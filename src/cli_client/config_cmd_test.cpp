/*
 * Tests for the `config show`, `config set` and `config test-snmp` commands, run against scripted
 * agent answers built from JSON in the pipe's form. The pure steps (patch_from_args,
 * selected_index, probe_target_from_args) are checked by comparing a patch's wire form, or the
 * error message, with one expected string. The commands are then run whole through
 * config_set_with, config_test_snmp_with and config_show_with, and each case checks four things:
 * what was printed, the outcome, the request tags sent in order, and how often the community
 * reader was called. read_community is exercised over real pipes, a directory descriptor and a
 * pseudo-terminal, to pin the line rules, the wording and the echo handling.
 */
#include "config_cmd.hpp"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include <pellmora/json.hpp>

namespace pellmora_agent::cli_client::config_cmd {
namespace {

using namespace test;
using cli::ConfigSetArgs;
using cli::TestSnmpArgs;

// The fingerprint every fixture view carries as based_on; the patch and probe tests expect it
// echoed back unchanged.
const std::string FP = "0123456789abcdef";

// The stored configurations the cases start from, in the pipe's form.
const std::string TARGET_0 =
    R"({"host":"10.0.0.5","port":161,"version":1,"name":"rack","community_set":true,"v3":null})";
// A second stored target with no name, SNMPv3 settings, an authentication key stored and no
// privacy key. The cases use it to show that both keys come out as keep whether or not one is
// stored.
const std::string TARGET_1 =
    R"({"host":"ups2.lan","port":1161,"version":2,"name":null,"community_set":false,"v3":{"user":"mon","security_level":3,"auth_proto":2,"auth_key_set":true,"priv_proto":2,"priv_key_set":false}})";
// A disabled block with zero limits. The "--shutdown on" case shows that zeros here are replaced
// by the editing defaults (10 min, 60 s) in the patch.
const std::string EMPTY_SHUTDOWN = R"({"enabled":false,"mains_device_id":null,"max_on_battery_min":0,"countdown_s":0})";

// Builds a config_view answer around a target list given as joined JSON objects. The default
// source 3 is the value the patch cases expect for "--set-source snmp"; the show cases render 4 as
// "none chosen", 2 as "usb" and 1 as "mock".
std::string view_json(const std::string& targets, const std::string& shutdown = EMPTY_SHUTDOWN, int source = 3) {
  return R"({"t":"config_view","based_on":")" + FP + R"(","source":)" + std::to_string(source) +
         R"(,"snmp_targets":[)" + targets + R"(],"shutdown":)" + shutdown + "}";
}
// Views with zero, one and two stored targets, which drive the three branches of target selection.
const std::string NO_TARGETS = view_json("");
const std::string ONE_TARGET = view_json(TARGET_0);
const std::string TWO_TARGETS = view_json(TARGET_0 + "," + TARGET_1);

// std::get throws if the parsed answer is not a config_view, so every fixture passed here must
// carry "t":"config_view".
ipc::ConfigView view_of(const std::string& json) { return std::get<ipc::ConfigView>(answer(json)->kind); }

// A patch in its wire form, for comparing whole patches at a glance.
std::string wire(const ipc::ConfigPatch& patch) {
  std::string out;
  pellmora::json::Writer w(out);
  patch.write(w);
  return out;
}
// The same wire form for one target entry, used by the probe tests, which compare only the target
// and not a whole patch.
std::string wire(const ipc::SnmpTargetPatch& patch) {
  std::string out;
  pellmora::json::Writer w(out);
  patch.write(w);
  return out;
}

const std::string KEEP = R"({"t":"keep"})";
// What unchanged_target should produce for TARGET_0: "from" is the stored index and the stored
// community_set flag turns into a keep patch, so the secret is never resent.
const std::string T0_KEPT =
    R"({"from":0,"host":"10.0.0.5","port":161,"version":1,"name":"rack","community":{"t":"keep"},"v3":null})";
// Both SNMPv3 keys of TARGET_1 become keep, even though only the authentication key is stored.
const std::string T1_KEPT =
    R"({"from":1,"host":"ups2.lan","port":1161,"version":2,"name":null,"community":{"t":"keep"},"v3":{"user":"mon","security_level":3,"auth_proto":2,"auth_key":{"t":"keep"},"priv_proto":2,"priv_key":{"t":"keep"}}})";

// A whole ConfigPatch in wire form; "null" for a part means the patch leaves that part of the
// stored configuration alone. For example, patch_json("2","null","null") only changes the source.
std::string patch_json(const std::string& source, const std::string& targets, const std::string& shutdown) {
  return R"({"based_on":")" + FP + R"(","source":)" + source + R"(,"snmp_targets":)" + targets + R"(,"shutdown":)" +
         shutdown + "}";
}

// One patch_from_args case; `community` is passed in as if it had already been read, so these
// cases never touch standard input.
struct PatchCase {
  const char* name;
  std::string view;
  ConfigSetArgs args;
  ipc::SecretPatch community;
  std::string expected;  // the patch's wire form, or the message
};

// Starts from default ConfigSetArgs and lets a case set only the options it tests, leaving every
// other option at its default.
ConfigSetArgs with(std::function<void(ConfigSetArgs&)> fill) {
  ConfigSetArgs a;
  fill(a);
  return a;
}

// A target edit sends the whole target list: each other stored target goes out as an unchanged
// entry, and an added one goes at the end with "from":null. Trimming differs by field: an added or
// edited host is trimmed, the name of an added target is kept as typed unless blank, an edited
// name is trimmed, and a mains device is kept as typed unless empty.
TEST(ConfigSet, PatchFromArgs) {
  const auto keep = ipc::SecretPatch::keep();
  const std::vector<PatchCase> cases = {
      {"source alone touches nothing else", TWO_TARGETS, with([](auto& a) { a.set_source = cli::SourceArg::Usb; }),
       keep, patch_json("2", "null", "null")},
      {"snmp source", NO_TARGETS, with([](auto& a) { a.set_source = cli::SourceArg::Snmp; }), keep,
       patch_json("3", "null", "null")},
      {"added target: trimmed host, port 161, v2c, every stored target kept", TWO_TARGETS, with([](auto& a) {
         a.add_target = true;
         // Spaces and a tab around the host are dropped, giving "ups3"; the port defaults to 161
         // and the version to 1, which the show test renders as 2c.
         a.host = "  ups3 \t";
       }),
       keep,
       patch_json(
           "null",
           "[" + T0_KEPT + "," + T1_KEPT +
               R"(,{"from":null,"host":"ups3","port":161,"version":1,"name":null,"community":{"t":"keep"},"v3":null}])",
           "null")},
      {"added target keeps its name as typed, with its port and community", NO_TARGETS, with([](auto& a) {
         a.add_target = true;
         a.host = "h";
         a.port = 1161;
         // The name " A " keeps its spaces on an added target, while the same name on stored
         // target 1 below is trimmed to "A".
         a.name = " A ";
         a.community_stdin = true;
       }),
       ipc::SecretPatch::set("public"),
       patch_json(
           "null",
           R"([{"from":null,"host":"h","port":1161,"version":1,"name":" A ","community":{"t":"set","value":"public"},"v3":null}])",
           "null")},
      {"added target with a blank name has none", NO_TARGETS, with([](auto& a) {
         a.add_target = true;
         a.host = "h";
         // A name made only of spaces yields a null name rather than an empty string.
         a.name = "  ";
       }),
       keep,
       patch_json("null",
                  R"([{"from":null,"host":"h","port":161,"version":1,"name":null,"community":{"t":"keep"},"v3":null}])",
                  "null")},
      {"--add-target without --host", ONE_TARGET, with([](auto& a) {
         a.add_target = true;
         // A port alone is not enough: without a non-blank host the add is refused before anything
         // else is checked.
         a.port = 5;
       }),
       keep, "\"--add-target\" needs \"--host <HOST>\": a target with no address is not one the agent could query."},
      {"--add-target with a blank host", ONE_TARGET, with([](auto& a) {
         a.add_target = true;
         a.host = " ";
       }),
       keep, "\"--add-target\" needs \"--host <HOST>\": a target with no address is not one the agent could query."},
      {"the only target without --target; blank name removes the label", ONE_TARGET,
       with([](auto& a) { a.name = "   "; }), keep,
       patch_json(
           "null",
           R"([{"from":0,"host":"10.0.0.5","port":161,"version":1,"name":null,"community":{"t":"keep"},"v3":null}])",
           "null")},
      {"target 1: trimmed host, port, trimmed name, cleared community; target 0 untouched", TWO_TARGETS,
       with([](auto& a) {
         // Index 1 of two: target 0 stays T0_KEPT, and target 1 keeps its version and SNMPv3
         // settings while its host, port, name and community change.
         a.target = 1;
         a.host = " 10.0.0.9 ";
         a.port = 162;
         a.name = " A ";
         // The clear flag is paired here with a clear secret patch, and the patch carries
         // {"t":"clear"} for this target only.
         a.clear_community = true;
       }),
       ipc::SecretPatch::clear(),
       patch_json(
           "null",
           "[" + T0_KEPT +
               R"(,{"from":1,"host":"10.0.0.9","port":162,"version":2,"name":"A","community":{"t":"clear"},"v3":{"user":"mon","security_level":3,"auth_proto":2,"auth_key":{"t":"keep"},"priv_proto":2,"priv_key":{"t":"keep"}}}])",
           "null")},
      {"blank --host on a stored target", ONE_TARGET, with([](auto& a) { a.host = ""; }), keep,
       "\"--host\" cannot be empty."},
      {"no such target", TWO_TARGETS, with([](auto& a) {
         // Index 5 when two are stored; the message gives the valid range 0 to 1 and points to
         // "config show".
         a.target = 5;
         a.name = "x";
       }),
       keep, "There is no SNMP target 5: the agent has 2, numbered 0 to 1. \"pellmora-agent config show\" lists them."},
      {"several targets and no --target", view_json(TARGET_0 + "," + TARGET_0 + "," + TARGET_1),
       with([](auto& a) { a.name = "X"; }), keep,
       "The agent has 3 SNMP targets, so say which one with \"--target <INDEX>\". \"pellmora-agent config show\" "
       "numbers them."},
      {"no stored target", NO_TARGETS, with([](auto& a) { a.port = 161; }), keep,
       "The agent has no SNMP target. Add one with \"--add-target --host <HOST>\"."},
      {"--shutdown on against an empty block takes the editing defaults", ONE_TARGET,
       with([](auto& a) { a.shutdown = cli::OnOff::On; }), keep,
       patch_json("null", "null",
                  R"({"enabled":true,"mains_device_id":null,"max_on_battery_min":10,"countdown_s":60})")},
      {"shutdown values replace the stored ones, the rest carried over", ONE_TARGET, with([](auto& a) {
         a.countdown = 5;  // the agent, not the command, refuses it
         // Stored max_on_battery_min 0 comes out as 10 even with shutdown left off, so the editing
         // defaults fill zero limits whatever the on/off state; the countdown of 5 passes through
         // unchecked.
         a.mains_device = " usb:serial:1 ";
       }),
       keep,
       patch_json("null", "null",
                  R"({"enabled":false,"mains_device_id":" usb:serial:1 ","max_on_battery_min":10,"countdown_s":5})")},
      {"a blank mains device means none",
       view_json("", R"({"enabled":true,"mains_device_id":"u","max_on_battery_min":3,"countdown_s":30})"),
       with([](auto& a) { a.mains_device = ""; }), keep,
       patch_json("null", "null",
                  R"({"enabled":true,"mains_device_id":null,"max_on_battery_min":3,"countdown_s":30})")},
      {"off keeps the stored device",
       view_json("", R"({"enabled":true,"mains_device_id":"u","max_on_battery_min":3,"countdown_s":30})"),
       with([](auto& a) {
         // "off" changes only enabled; the stored device "u" and countdown 30 are carried over.
         a.shutdown = cli::OnOff::Off;
         // 500 minutes passes through, since range checks are left to the agent.
         a.max_on_battery = 500;
       }),
       keep,
       patch_json("null", "null",
                  R"({"enabled":false,"mains_device_id":"u","max_on_battery_min":500,"countdown_s":30})")},
  };
  // A failed patch is compared by its message, so one expected string covers both results.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto patch = patch_from_args(view_of(c.view), c.args, c.community);
    EXPECT_EQ(patch ? wire(*patch) : patch.error(), c.expected);
  }
}

// Exercises the selection rules directly: a lone target needs no --target, a valid index is
// returned as is, and a count of zero gives the no-target message ending with `hint`, even when an
// index was given.
TEST(ConfigSet, SelectedIndex) {
  struct Case {
    std::size_t count;
    std::optional<std::uint32_t> target;
    Checked<std::uint32_t> expected;
  };
  const std::vector<Case> cases = {
      {1, std::nullopt, 0u},
      {3, 2u, 2u},
      {3, 3u,
       std::unexpected("There is no SNMP target 3: the agent has 3, numbered 0 to 2. \"pellmora-agent config "
                       "show\" lists them.")},
      {1, 4294967295u,
       std::unexpected("There is no SNMP target 4294967295: the agent has 1, numbered 0 to 0. "
                       "\"pellmora-agent config show\" lists them.")},
      {0, 0u, std::unexpected("The agent has no SNMP target. HINT")},
      {0, std::nullopt, std::unexpected("The agent has no SNMP target. HINT")},
      {2, std::nullopt,
       std::unexpected("The agent has 2 SNMP targets, so say which one with \"--target <INDEX>\". "
                       "\"pellmora-agent config show\" numbers them.")},
  };
  // The maximum uint32 index shows the range check has no overflow at the top: with one target the
  // message still reads "numbered 0 to 0".
  for (const auto& c : cases) EXPECT_EQ(selected_index(c.count, c.target, "HINT"), c.expected);
}

// A probe target needs no stored target when --host is given: it is then a new entry ("from":null,
// port 161, version 1). With --target, the stored entry is used, with a given host and port
// overriding its own. Each case expects the community passed in ("c") as a set patch.
TEST(ConfigTestSnmp, ProbeTargetFromArgs) {
  struct Case {
    const char* name;
    std::string view;
    TestSnmpArgs args;
    std::string expected;
  };
  // The args fields are, in order: target index, host, port and whether the community comes from
  // standard input; `{}` leaves all four unset.
  const std::vector<Case> cases = {
      {"an address alone needs no stored target",
       NO_TARGETS,
       {std::nullopt, " h ", std::nullopt, false},
       R"({"from":null,"host":"h","port":161,"version":1,"name":null,"community":{"t":"set","value":"c"},"v3":null})"},
      {"an address alone with a port",
       TWO_TARGETS,
       {std::nullopt, "h", 1161, false},
       R"({"from":null,"host":"h","port":1161,"version":1,"name":null,"community":{"t":"set","value":"c"},"v3":null})"},
      {"the only stored target",
       ONE_TARGET,
       {},
       R"({"from":0,"host":"10.0.0.5","port":161,"version":1,"name":"rack","community":{"t":"set","value":"c"},"v3":null})"},
      {"a stored target at another address and port",
       TWO_TARGETS,
       {1u, " 10.1.1.1", 2000, false},
       R"({"from":1,"host":"10.1.1.1","port":2000,"version":2,"name":null,"community":{"t":"set","value":"c"},"v3":{"user":"mon","security_level":3,"auth_proto":2,"auth_key":{"t":"keep"},"priv_proto":2,"priv_key":{"t":"keep"}}})"},
      {"nothing stored, nothing given",
       NO_TARGETS,
       {},
       "The agent has no SNMP target. Query an address directly with \"--host <HOST>\"."},
      {"blank host", ONE_TARGET, {std::nullopt, "  ", std::nullopt, false}, "\"--host\" cannot be empty."},
      {"two stored, none chosen",
       TWO_TARGETS,
       {},
       "The agent has 2 SNMP targets, so say which one with \"--target <INDEX>\". \"pellmora-agent config show\" "
       "numbers them."},
  };
  // A failed probe target is compared by its message, the same way the patch cases are.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto target = probe_target_from_args(view_of(c.view), c.args, ipc::SecretPatch::set("c"));
    EXPECT_EQ(target ? wire(*target) : target.error(), c.expected);
  }
}

// ---- The forms against scripted exchanges ------------------------------------

const std::string OK = R"({"t":"ok"})";

// A community reader that counts its calls.
struct Reader {
  // Returned unchanged on every call, so a case can script either a community or the message that
  // reading it fails with.
  Checked<std::string> answer;
  int calls = 0;
  // The lambda captures `this`, so the Reader must outlive every call to the function it returns;
  // each test keeps it alive for the whole command.
  CommunityReader fn() {
    return [this] {
      ++calls;
      return answer;
    };
  }
};

// `requests` is the space-separated tags of the requests sent, `reads` the expected number of
// community reads, and `expected` what seen() makes of the output and outcome.
struct SetCase {
  const char* name;
  ConfigSetArgs args;
  Checked<std::string> community;
  std::vector<Outcome> answers;
  std::string requests;
  int reads;
  Seen expected;
};

// The exit codes seen here are 0 when saved, 1 when refused by the command or the agent, 2 when
// not privileged and 3 when the agent does not answer. The request lists show the order of work:
// the view is fetched first, then the args are checked and the community read, and only then is
// set_config sent. A case with nothing to change sends no request at all. A refusal while no
// source is stored gets a hint on how to choose one appended.
TEST(ConfigSet, Outcomes) {
  const std::string saved = "Configuration saved.\n";
  const std::vector<SetCase> cases = {
      {"nothing to change contacts nobody",
       {},
       "x",
       {},
       "",
       0,
       {"",
        "Nothing to change: name at least one setting. \"pellmora-agent config set --help\" lists them, and "
        "\"pellmora-agent config show\" shows what is stored now.\n",
        1}},
      {"saved",
       with([](auto& a) { a.shutdown = cli::OnOff::Off; }),
       "x",
       {answer(ONE_TARGET), answer(OK)},
       "get_config_view set_config",
       0,
       {saved, "", 0}},
      {"saved with a warning",
       with([](auto& a) { a.set_source = cli::SourceArg::Usb; }),
       "x",
       {answer(ONE_TARGET), answer(R"({"t":"ok_with_warning","message":"Restart the service to switch readers."})")},
       "get_config_view set_config",
       0,
       {saved, "Restart the service to switch readers.\n", 0}},
      {"a wrong index is reported before the community is read",
       with([](auto& a) {
         // Index 7 against two targets fails with reads 0, although the reader holds "public": the
         // index is checked before standard input is touched.
         a.target = 7;
         a.community_stdin = true;
       }),
       "public",
       {answer(TWO_TARGETS)},
       "get_config_view",
       0,
       {"", "There is no SNMP target 7: the agent has 2, numbered 0 to 1. \"pellmora-agent config show\" lists them.\n",
        1}},
      {"community read and sent",
       with([](auto& a) { a.community_stdin = true; }),
       "public",
       {answer(ONE_TARGET), answer(OK)},
       "get_config_view set_config",
       1,
       {saved, "", 0}},
      {"a community that cannot be read sends nothing",
       with([](auto& a) { a.community_stdin = true; }),
       std::unexpected("No community was typed, so nothing was changed."),
       {answer(ONE_TARGET)},
       "get_config_view",
       1,
       {"", "No community was typed, so nothing was changed.\n", 1}},
      {"clearing does not read",
       with([](auto& a) {
         // Clearing wins over reading: reads stays 0 and the patch is still saved.
         a.clear_community = true;
         a.community_stdin = true;  // the parser refuses this pair; the command still clears
       }),
       "public",
       {answer(ONE_TARGET), answer(OK)},
       "get_config_view set_config",
       0,
       {saved, "", 0}},
      {"the agent refuses a stale patch",
       with([](auto& a) { a.countdown = 30; }),
       "x",
       {answer(ONE_TARGET),
        answer(R"({"t":"error","message":"The configuration changed since it was read; read it again."})")},
       "get_config_view set_config",
       0,
       {"", "The configuration changed since it was read; read it again.\n", 1}},
      {"the agent refuses a countdown",
       with([](auto& a) { a.countdown = 5; }),
       "x",
       {answer(ONE_TARGET),
        answer(
            R"({"t":"error","message":"Configuration not saved: shutdown.countdown_s: the countdown must be between 10 and 300 seconds."})")},
       "get_config_view set_config",
       0,
       {"", "Configuration not saved: shutdown.countdown_s: the countdown must be between 10 and 300 seconds.\n", 1}},
      {"view of another kind",
       with([](auto& a) { a.countdown = 30; }),
       "x",
       {answer(OK)},
       "get_config_view",
       0,
       {"", "The agent gave an unexpected answer to GetConfigView: Ok\n", 1}},
      {"save answered with another kind",
       with([](auto& a) { a.countdown = 30; }),
       "x",
       {answer(ONE_TARGET), answer(R"({"t":"snapshot","devices":[]})")},
       "get_config_view set_config",
       0,
       {"", "The agent gave an unexpected answer to SetConfig: Snapshot\n", 1}},
      {"not privileged",
       with([](auto& a) { a.countdown = 30; }),
       "x",
       {answer(ONE_TARGET), answer(R"({"t":"denied","reason":1})")},
       "get_config_view set_config",
       0,
       {"", std::string(NEEDS_ADMINISTRATOR) + "\n", 2}},
      {"refused while no source is stored: the agent's every problem, then the option that chooses one",
       with([](auto& a) { a.countdown = 5; }),
       "x",
       {answer(view_json("", EMPTY_SHUTDOWN, 4)),
        answer(R"({"t":"error","message":"Configuration not saved: shutdown.countdown_s: the countdown must be )"
               R"(between 10 and 300 seconds; source: choose USB or SNMP."})")},
       "get_config_view set_config",
       0,
       {"",
        "Configuration not saved: shutdown.countdown_s: the countdown must be between 10 and 300 seconds; source: "
        "choose USB or SNMP. No source is stored yet: choose one in the same command with \"--set-source "
        "usb\", or \"--set-source snmp\" with a target (\"--add-target --host <HOST>\").\n",
        1}},
      {"service not running",
       with([](auto& a) { a.countdown = 30; }),
       "x",
       {failure(OneShotError::transport("x"))},
       "get_config_view",
       0,
       {"", std::string(NOT_ANSWERING) + "\n", 3}},
  };
  // Each case gets a fresh exchange and reader, so the call counts and request tags belong to that
  // case alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The exchange gives the scripted answers in order, one per request, and records what was
    // sent.
    ScriptedExchange exchange(c.answers);
    Reader reader{c.community};
    std::ostringstream out;
    // A warning in the answer goes to the message while "Configuration saved." still goes to
    // standard output, with exit code 0.
    const auto outcome = run(config_set_with(exchange.fn(), reader.fn(), c.args, out));
    EXPECT_EQ(seen(out.str(), outcome), c.expected);
    EXPECT_EQ(exchange.tags(), c.requests);
    EXPECT_EQ(reader.calls, c.reads);
  }
}

// The community read for target 1 must appear in that target's entry only, while target 0 keeps
// its own secret, and it must never be printed.
TEST(ConfigSet, TheCommunityReachesOnlyTheAddressedTarget) {
  ScriptedExchange exchange({answer(TWO_TARGETS), answer(OK)});
  Reader reader{"s3cret"};
  std::ostringstream out;
  ConfigSetArgs args;
  args.target = 1;
  args.community_stdin = true;
  run(config_set_with(exchange.fn(), reader.fn(), args, out));
  ASSERT_EQ(exchange.sent().size(), 2u);
  // The second request sent is the SetConfig; its patch must be based on the fingerprint of the
  // view fetched just before.
  const auto& patch = std::get<Request::SetConfig>(exchange.sent()[1].kind).patch;
  EXPECT_EQ(patch.based_on, FP);
  ASSERT_TRUE(patch.snmp_targets);
  // Target 0 was not addressed, so its community must be a keep patch, never the newly read value.
  EXPECT_TRUE((*patch.snmp_targets)[0].community.is_keep());
  ASSERT_NE((*patch.snmp_targets)[1].community.set_value(), nullptr);
  EXPECT_EQ(*(*patch.snmp_targets)[1].community.set_value(), "s3cret");
  // Even the success output must not contain the secret.
  EXPECT_EQ(out.str().find("s3cret"), std::string::npos);
}

// Same layout as SetCase, for test-snmp; each run's reader always holds "public".
struct ProbeCase {
  const char* name;
  TestSnmpArgs args;
  std::vector<Outcome> answers;
  std::string requests;
  int reads;
  Seen expected;
};

// A probe that gets no answer still exits 0: the target's silence is printed as a note with
// host:port, port 161 by default. A successful probe prints one "Answers:" line with vendor, model
// and system name. The community is read only when the args ask for it (their fourth field).
TEST(ConfigTestSnmp, Outcomes) {
  const std::vector<ProbeCase> cases = {
      {"a UPS answers",
       {},
       {answer(ONE_TARGET),
        answer(R"({"t":"snmp_probe","outcome":1,"vendor":"APC","model":"Smart-UPS","sysname":"rack-ups"})")},
       "get_config_view test_snmp_target",
       0,
       {"Answers: APC Smart-UPS (rack-ups).\n", "", 0}},
      {"silence is a result, not a failure",
       {std::nullopt, "10.9.9.9", std::nullopt, true},
       {answer(NO_TARGETS), answer(R"({"t":"snmp_probe","outcome":2,"vendor":null,"model":null,"sysname":null})")},
       "get_config_view test_snmp_target",
       1,
       {"",
        "10.9.9.9:161 does not answer. Check the address, the port and the firewall; a wrong community also leaves an "
        "SNMPv2c agent silent.\n",
        0}},
      {"nothing stored and no address",
       {std::nullopt, std::nullopt, std::nullopt, true},
       {answer(NO_TARGETS)},
       "get_config_view",
       0,
       {"", "The agent has no SNMP target. Query an address directly with \"--host <HOST>\".\n", 1}},
      {"answer of another kind",
       {},
       {answer(ONE_TARGET), answer(OK)},
       "get_config_view test_snmp_target",
       0,
       {"", "The agent gave an unexpected answer to TestSnmpTarget: Ok\n", 1}},
      {"the probe could not start",
       {},
       {answer(ONE_TARGET), answer(R"({"t":"error","message":"The SNMP probe could not start."})")},
       "get_config_view test_snmp_target",
       0,
       {"", "The SNMP probe could not start.\n", 1}},
  };
  // The exchange tags show that the probe request is sent only after a view has been fetched and a
  // target chosen.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedExchange exchange(c.answers);
    Reader reader{"public"};
    std::ostringstream out;
    const auto outcome = run(config_test_snmp_with(exchange.fn(), reader.fn(), c.args, out));
    EXPECT_EQ(seen(out.str(), outcome), c.expected);
    EXPECT_EQ(exchange.tags(), c.requests);
    EXPECT_EQ(reader.calls, c.reads);
  }
}

// Without --community-stdin the probe of the lone stored target sends "from" 0 and a keep patch,
// so the agent uses the community it already stores.
TEST(ConfigTestSnmp, SendsTheViewsFingerprint) {
  ScriptedExchange exchange(
      {answer(ONE_TARGET), answer(R"({"t":"snmp_probe","outcome":4,"vendor":null,"model":null,"sysname":null})")});
  Reader reader{"x"};
  std::ostringstream out;
  run(config_test_snmp_with(exchange.fn(), reader.fn(), {}, out));
  ASSERT_EQ(exchange.sent().size(), 2u);
  const auto& probe = std::get<Request::TestSnmpTarget>(exchange.sent()[1].kind);
  EXPECT_EQ(probe.based_on, FP);
  EXPECT_EQ(probe.target.from, 0u);
  EXPECT_TRUE(probe.target.community.is_keep());
}

// JSON output needs only the view. The text also asks for service status; since these scripts hold
// a single answer, the status request gets none and the text comes from the stored view alone.
// Every case exits 0.
TEST(ConfigShow, TextAndJson) {
  // The third target has an empty name, which the text prints without a label ("- [2] h3:161").
  const std::string full = view_json(
      TARGET_0 + "," + TARGET_1 + R"(,{"host":"h3","port":161,"version":1,"name":"","community_set":false,"v3":null})",
      R"({"enabled":true,"mains_device_id":"usb:serial:1","max_on_battery_min":5,"countdown_s":120})", 2);
  struct Case {
    const char* name;
    std::string view;
    bool json;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"nothing stored", view_json("", EMPTY_SHUTDOWN, 4), false,
       "Source: none chosen - the agent reads no UPS\n\n"
       "SNMP targets: none.\n\n"
       "Automatic shutdown: off\n"
       "    UPS powering this machine: not declared\n"
       "    Countdown: 60 s\n"
       "    Max time on battery: 10 min\n\n"
       "Configuration fingerprint: 0123456789abcdef\n"},
      {"targets, SNMPv3 and a declared UPS", full, false,
       "Source: usb\n\n"
       "SNMP targets:\n"
       "- [0] 10.0.0.5:161 (rack)\n"
       "    SNMP version: 2c\n"
       "    Community: set\n"
       "- [1] ups2.lan:1161\n"
       "    SNMP version: 3\n"
       "    Community: not set\n"
       "    SNMPv3 user: mon\n"
       "    SNMPv3 security: authentication and privacy\n"
       "    SNMPv3 authentication: sha, key set\n"
       "    SNMPv3 privacy: aes, key not set\n"
       "- [2] h3:161\n"
       "    SNMP version: 2c\n"
       "    Community: not set\n\n"
       "Automatic shutdown: on\n"
       "    UPS powering this machine: usb:serial:1\n"
       "    Countdown: 120 s\n"
       "    Max time on battery: 5 min\n\n"
       "Configuration fingerprint: 0123456789abcdef\n"},
      {"mock source, empty device",
       view_json("", R"({"enabled":false,"mains_device_id":"","max_on_battery_min":0,"countdown_s":0})", 1), false,
       "Source: mock (simulated UPS)\n\nSNMP targets: none.\n\nAutomatic shutdown: off\n"
       "    UPS powering this machine: not declared\n    Countdown: 0 s\n    Max time on battery: 0 min\n\n"
       "Configuration fingerprint: 0123456789abcdef\n"},
      {"json is the stored block as it is", ONE_TARGET, true,
       R"({"config":{"based_on":"0123456789abcdef","source":3,"snmp_targets":[)" + TARGET_0 + R"(],"shutdown":)" +
           EMPTY_SHUTDOWN + "}}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedExchange exchange({answer(c.view)});
    std::ostringstream out;
    const auto outcome = run(config_show_with(exchange.fn(), c.json, out));
    // Nothing goes to the message and the exit code is 0 in every show case.
    EXPECT_EQ(seen(out.str(), outcome), (Seen{c.out, "", 0}));
    // The text also asks what the running agent reads; without an answer it shows the stored view alone.
    EXPECT_EQ(exchange.tags(), c.json ? "get_config_view" : "get_config_view get_service_status");
  }
}

// An agent started with --source reads another source than the stored one:
// the view says so, or "none chosen" beside UPSes in the status would read as a fault.
TEST(ConfigShow, TheSourceTheRunningAgentReadsWhenItIsNotTheStoredOne) {
  // Builds a service-status answer giving the running agent's source and, when it has one, what
  // holds that source over the stored one.
  const auto status_reading = [](std::string source, std::optional<std::string> held_by) {
    pellmora_ipc::payload::ServiceStatus status;
    status.source = std::move(source);
    status.source_override = std::move(held_by);
    return Outcome{Response{status}};
  };
  // Stored source 4, rendered as "none chosen", against which a running source other than the
  // stored one is reported.
  const std::string stored_unset = view_json("", EMPTY_SHUTDOWN, 4);
  struct Case {
    const char* name;
    std::string view;
    std::string running;
    std::string second_line;                            // the line after "Source: ..."
    std::optional<std::string> held_by = std::nullopt;  // as the agent names it
  };
  // When a `held_by` is given, the text names it rather than the generic "--source or UPS_SOURCE"
  // wording, and it does so even when it equals the stored source.
  const std::vector<Case> cases = {
      {"mock on the command line, nothing stored", stored_unset, "mock",
       "    The running agent reads the simulated UPSes instead: it was started with --source mock (or "
       "UPS_SOURCE=mock), which holds until it is started without it."},
      {"usb on the command line, nothing stored", stored_unset, "usb",
       "    The running agent reads usb instead: its command line (--source) or UPS_SOURCE names it."},
      {"usb stored, no source running yet", view_json("", EMPTY_SHUTDOWN, 2), "unset",
       "    The running agent reads no source instead: its command line (--source) or UPS_SOURCE overrides the stored "
       "source, or a change of source waits for a restart of the service."},
      {"the same source says nothing more", ONE_TARGET, "snmp", ""},
      // The agent names what holds its source: it is named, whatever it holds.
      {"--source mock named, nothing stored", stored_unset, "mock",
       "    The running agent reads the simulated UPSes instead: it was started with --source mock, which holds until "
       "it is started without it.",
       "--source mock"},
      {"UPS_SOURCE=unset over a stored source", view_json("", EMPTY_SHUTDOWN, 2), "unset",
       "    The running agent reads no source instead: it was started with UPS_SOURCE=unset, which holds over the "
       "stored source until it is started without it.",
       "UPS_SOURCE=unset"},
      {"an override equal to the stored source", ONE_TARGET, "snmp",
       "    The running agent was also started with UPS_SOURCE=snmp, which holds over any stored source until it is "
       "started without it.",
       "UPS_SOURCE=snmp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedExchange exchange({answer(c.view), status_reading(c.running, c.held_by)});
    std::ostringstream out;
    const auto outcome = run(config_show_with(exchange.fn(), false, out));
    EXPECT_EQ(outcome.kind, CliOutcome::Kind::Done);
    const std::string text = out.str();
    // The text has no extra line when the sources agree and no override is named, so the line
    // after "Source:" is then the blank section separator, which gives the empty expected string.
    const auto first_end = text.find('\n');
    const auto second_end = text.find('\n', first_end + 1);
    EXPECT_EQ(text.substr(first_end + 1, second_end - first_end - 1), c.second_line) << text;
  }
}

// ---- Reading the community from a real pipe ----------------------------------------

Checked<std::string> read_from_pipe(const std::string& input, bool close_writer = true) {
  // A real pipe gives read_community a descriptor that is not a terminal, with the input already
  // waiting.
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // The inputs are small, so this write completes before anything reads the pipe.
  EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  // Closing the write end lets the reader reach end of file; empty input then gives the "Nothing
  // arrived" message instead of blocking.
  if (close_writer) ::close(fds[1]);
  std::ostringstream prompt;
  // `console` false: the reader must print no prompt, as the next check requires.
  auto got = read_community(fds[0], false, prompt);
  EXPECT_EQ(prompt.str(), "");  // no prompt when the input is not a terminal
  ::close(fds[0]);
  if (!close_writer) ::close(fds[1]);
  return got;
}

TEST(AskForCommunity, FromAPipe) {
  const std::string nothing_arrived =
      "Nothing arrived on standard input. With \"--community-stdin\" the community is read from there, for instance: "
      "echo public | pellmora-agent config set --community-stdin";
  const std::string empty =
      "An empty community is not a community. To delete the stored one, use \"--clear-community\".";
  struct Case {
    std::string input;
    Checked<std::string> expected;
  };
  // The line end and any carriage returns before it are dropped ("\r\r\n" leaves nothing), inner
  // and surrounding spaces are kept, and only the first line counts. An empty line is refused
  // differently from no input at all.
  const std::vector<Case> cases = {
      {"public\n", "public"},
      {"public\r\n", "public"},
      {"public", "public"},  // the last line needs no line end
      {" pub lic \n", " pub lic "},
      {"first\nsecond\n", "first"},
      {"\n", std::unexpected(empty)},
      {"\r\r\n", std::unexpected(empty)},
      {"", std::unexpected(nothing_arrived)},
      {"\xff\xfe\n",
       std::unexpected("The community read from standard input is not valid UTF-8 text, so nothing was changed.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(read_from_pipe(c.input), c.expected);
  }
}

// The reader must not consume any byte past the first line end, so that what follows ("two\n", 4
// bytes) is still there for the next reader of standard input.
TEST(AskForCommunity, OnlyTheFirstLineIsTaken) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string input = "one\ntwo\n";
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), 8);
  ::close(fds[1]);
  std::ostringstream prompt;
  EXPECT_EQ(read_community(fds[0], false, prompt), Checked<std::string>("one"));
  char rest[8] = {};
  EXPECT_EQ(::read(fds[0], rest, sizeof rest), 4);
  EXPECT_EQ(std::string(rest, 4), "two\n");
  ::close(fds[0]);
}

// With `console` true, end of file is worded "No community was typed" rather than the pipe's
// "Nothing arrived".
TEST(AskForCommunity, ConsolePromptsAndSaysNothingWasTyped) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  std::ostringstream prompt;
  // A pipe stands in for the console here: the prompt and the console's wording
  // are what is checked; echo control simply finds no terminal to change.
  EXPECT_EQ(read_community(fds[0], true, prompt),
            Checked<std::string>(std::unexpected("No community was typed, so nothing was changed.")));
  EXPECT_EQ(prompt.str(), "SNMP community: ");
  ::close(fds[0]);
}

TEST(AskForCommunity, ReadErrorIsReported) {
  // Reading a directory descriptor fails, and the message is expected to end with the system's
  // error text ("Is a directory").
  const int fd = ::open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  std::ostringstream prompt;
  auto got = read_community(fd, false, prompt);
  ::close(fd);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "The community could not be read from standard input: Is a directory");
}

}  // namespace
}  // namespace pellmora_agent::cli_client::config_cmd

namespace pellmora_agent::cli_client::config_cmd {
namespace {

// Types `text` into the terminal the moment the prompt is flushed.
class TypeOnPrompt : public std::stringbuf {
 public:
  // `master` is the pseudo-terminal side that plays the keyboard; `text` is typed at most once.
  TypeOnPrompt(int master, std::string text) : master_(master), text_(std::move(text)) {}

 protected:
  // Called when the prompt stream is flushed, so read_community must flush its prompt before
  // reading, or nothing is typed and the read on the terminal would block.
  int sync() override {
    if (!typed_ && str().find("SNMP community: ") != std::string::npos) {
      // Setting this first keeps later flushes, such as the line end written after reading, from
      // typing the text again.
      typed_ = true;
      EXPECT_EQ(::write(master_, text_.data(), text_.size()), static_cast<ssize_t>(text_.size()));
    }
    return 0;
  }

 private:
  int master_;
  std::string text_;
  bool typed_ = false;
};

TEST(AskForCommunity, ATerminalDoesNotEchoTheCommunity) {
  int master = -1;
  int slave = -1;
  // The slave side is a real terminal, so switching echo off and on is actually exercised.
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  TypeOnPrompt typed(master, "s3cret\n");
  std::ostream prompt(&typed);

  // The line end seen after the prompt comes from the reader itself, since with echo off the Enter
  // key shows nothing.
  EXPECT_EQ(read_community(slave, true, prompt), Checked<std::string>("s3cret"));
  EXPECT_EQ(typed.str(), "SNMP community: \n");

  // Whatever the terminal echoed is waiting on the master side.
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  // The master was made non-blocking, so this read returns at once; a failed read (n of -1) counts
  // as nothing echoed.
  char echoed[64] = {};
  const ssize_t n = ::read(master, echoed, sizeof echoed);
  EXPECT_EQ(std::string(echoed, n > 0 ? static_cast<std::size_t>(n) : 0u).find("s3cret"), std::string::npos);

  // Echo must be switched back on after reading, or the terminal would stay silent for whatever
  // reads from it next.
  struct termios after{};
  ASSERT_EQ(::tcgetattr(slave, &after), 0);
  EXPECT_NE(after.c_lflag & ECHO, 0u);  // echo is back on for whoever reads next
  ::close(slave);
  ::close(master);
}

}  // namespace
}  // namespace pellmora_agent::cli_client::config_cmd
