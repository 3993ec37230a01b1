/*
 * Checks the command-line parser by feeding it word lists and comparing what comes back: either a
 * filled `Cli` record or a `ParseOutcome` carrying a message, its kind, its stream and its exit
 * code. Small helpers build argv with a program name in front, build expected records with only
 * the fields a case sets, and pull the outcome out of a result that should not be a record. The
 * tests cover lines that parse, refusals with their exact wording, help and version pages, how the
 * program name is shown, and `hide_code_in_arguments`, which blanks the enrollment code in the
 * process's own argument memory.
 */
#include "cli.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include <pellmora/version.hpp>

namespace pellmora_agent::cli {
namespace {

using config::SourceKind;

// The words of a command line; argv[0] is added as the program name.
std::vector<std::string> argv_of(const std::vector<std::string>& words) {
  // argv[0] is a full path here, yet every expected message says only `pellmora-agent`: the parser
  // shows the last path component of argv[0], as `UsageLinesNameTheProgramAsStarted` checks.
  std::vector<std::string> out{"/usr/bin/pellmora-agent"};
  out.insert(out.end(), words.begin(), words.end());
  return out;
}

std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// When there is no newline, `find` returns npos and `substr(0, npos)` gives back the whole text,
// so a one-line message compares as it is.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// Every other field keeps its default, so an expected record differs from `Cli{}` only in what the
// case sets; `EXPECT_EQ` then compares the whole record, globals included.
Cli with_command(Command c) {
  Cli cli;
  cli.command = std::move(c);
  return cli;
}

// The default `ConfigSetArgs{}` (all options unset) is the expected record for a bare `config
// set`.
Cli config_set(ConfigSetArgs a) { return with_command(command::Config{config_action::Set{std::move(a)}}); }

// The defaults match a line that gives neither `--device` nor `--yes`.
Cli device(DeviceCommand c, std::optional<std::string> uid = std::nullopt, bool yes = false) {
  return with_command(command::Device{device_action::Command{DeviceCommandArgs{c, std::move(uid), yes}}});
}

// For lines that should end in a message. If the parser returns a record instead, the test is
// marked failed and carries on with a default outcome, so the checks that follow fail on an empty
// text instead of the variant access throwing.
ParseOutcome outcome_of(const std::vector<std::string>& words) {
  auto result = parse(argv_of(words));
  const auto* outcome = std::get_if<ParseOutcome>(&result);
  if (outcome == nullptr) {
    ADD_FAILURE() << "the line parsed into a record";
    return {};
  }
  return *outcome;
}

// ---- Lines that parse into a record -----------------------------------------

TEST(CliParse, LinesBecomeRecords) {
  // Expected records for cases that also set global fields, built ahead because aggregate
  // initialisation cannot name just those fields inside the case table.
  Cli verbose1;
  verbose1.verbose = 1;
  Cli status_v2 = with_command(command::Status{});
  status_v2.verbose = 2;
  Cli status_v1 = with_command(command::Status{});
  status_v1.verbose = 1;
  Cli status_v3 = with_command(command::Status{});
  status_v3.verbose = 3;
  Cli status_config = with_command(command::Status{});
  status_config.config = "C:\\a.json";
  Cli show_config = with_command(command::Config{config_action::Show{}});
  show_config.config = "C:\\a.json";
  Cli status_config_b = with_command(command::Status{});
  status_config_b.config = "b";
  Cli snmp;
  snmp.source = SourceKind::Snmp;
  Cli mock_watch = with_command(command::Watch{});
  mock_watch.source = SourceKind::Mock;
  Cli defer_verbose = with_command(command::Shutdown{ShutdownAction::Defer, false});
  defer_verbose.verbose = 1;

  // The host keeps its leading and trailing spaces, so the parser stores option values untrimmed.
  ConfigSetArgs all;
  all.set_source = SourceArg::Snmp;
  all.target = 2;
  all.host = " 10.0.0.5 ";
  all.port = 1161;
  all.name = "rack";
  all.community_stdin = true;
  all.shutdown = OnOff::On;
  all.mains_device = "usb:0764:0501";
  all.countdown = 60;
  all.max_on_battery = 15;
  ConfigSetArgs others;
  others.add_target = true;
  others.clear_community = true;
  others.set_source = SourceArg::Usb;
  others.shutdown = OnOff::Off;
  // Upper bounds accepted as given: 65535 for the port and 4294967295 for the target. The line
  // writes `--countdown +30`, so a leading plus sign is accepted and the value is 30.
  ConfigSetArgs bounds;
  bounds.port = 65535;
  bounds.target = 4294967295U;
  bounds.countdown = 30;
  bounds.max_on_battery = 500;
  // `--host=` and the like give an empty string, which is a set value distinct from the unset
  // `std::nullopt`; a port and a countdown of 0 are accepted too.
  ConfigSetArgs empty_texts;
  empty_texts.host = "";
  empty_texts.name = "";
  empty_texts.mains_device = "";
  empty_texts.port = 0;
  empty_texts.countdown = 0;
  // `--add-target` with a port but no host is not refused at parse time.
  ConfigSetArgs add_without_host;
  add_without_host.add_target = true;
  add_without_host.port = 10;

  struct Case {
    std::vector<std::string> words;
    Cli expected;
  };
  // Each case is the words after the program name and the record they must produce. `{}` with no
  // words gives a `Cli` with no command, which `command_or_default` later turns into `run`.
  const std::vector<Case> cases = {
      {{}, Cli{}},
      {{"run"}, with_command(command::Run{})},
      {{"-v"}, verbose1},
      {{"-vv", "status"}, status_v2},
      {{"-v", "-v", "status"}, status_v2},
      {{"--verbose", "status", "--verbose"}, status_v2},
      {{"status", "-v"}, status_v1},
      // Occurrences before and after the subcommand add up.
      {{"-vv", "status", "-v"}, status_v3},
      {{"--config", "C:\\a.json", "status"}, status_config},
      {{"status", "--config", "C:\\a.json"}, status_config},
      {{"--config=C:\\a.json", "status"}, status_config},
      {{"config", "show", "--config", "C:\\a.json"}, show_config},
      // Given before and after the subcommand: the later, deeper one wins.
      {{"--config", "a", "status", "--config", "b"}, status_config_b},
      // A value that names a subcommand is still the option's value.
      {{"--config", "status"},
       [] {
         // `--config` takes the next word as its value even though that word names a subcommand,
         // so no command is set.
         Cli c;
         c.config = "status";
         return c;
       }()},
      {{"--source", "snmp"}, snmp},
      {{"watch", "--source=mock"}, mock_watch},
      {{"enroll", "--code", "UPS1abc"}, with_command(command::Enroll{"UPS1abc", std::nullopt})},
      {{"enroll", "--url=https://x.example", "--code="}, with_command(command::Enroll{"", "https://x.example"})},
      {{"service", "install"}, with_command(command::Service{ServiceAction::Install})},
      {{"service", "uninstall"}, with_command(command::Service{ServiceAction::Uninstall})},
      {{"service", "start"}, with_command(command::Service{ServiceAction::Start})},
      {{"service", "stop"}, with_command(command::Service{ServiceAction::Stop})},
      {{"service", "run"}, with_command(command::Service{ServiceAction::Run})},
      {{"status", "--json"}, with_command(command::Status{true})},
      {{"shutdown"}, with_command(command::Shutdown{std::nullopt, false})},
      {{"shutdown", "--json"}, with_command(command::Shutdown{std::nullopt, true})},
      {{"shutdown", "ignore"}, with_command(command::Shutdown{ShutdownAction::Ignore, false})},
      // --json belongs to shutdown itself; the command refuses this pair later.
      {{"shutdown", "--json", "defer"}, with_command(command::Shutdown{ShutdownAction::Defer, true})},
      {{"shutdown", "defer", "-v"}, defer_verbose},
      {{"watch"}, with_command(command::Watch{false})},
      {{"watch", "--json"}, with_command(command::Watch{true})},
      {{"config", "show"}, with_command(command::Config{config_action::Show{false}})},
      {{"config", "show", "--json"}, with_command(command::Config{config_action::Show{true}})},
      {{"config", "set"}, config_set({})},
      {{"config",         "set",           "--set-source", "snmp", "--target",          "2",          "--host",
        " 10.0.0.5 ",     "--port=1161",   "--name",       "rack", "--community-stdin", "--shutdown", "on",
        "--mains-device", "usb:0764:0501", "--countdown",  "60",   "--max-on-battery",  "15"},
       config_set(all)},
      {split("config set --add-target --clear-community --set-source=usb --shutdown off"), config_set(others)},
      {split("config set --port 65535 --target 4294967295 --countdown +30 --max-on-battery 500"), config_set(bounds)},
      {split("config set --host= --name= --mains-device= --port 0 --countdown 0"), config_set(empty_texts)},
      {split("config set --add-target --port 10"), config_set(add_without_host)},
      {{"config", "test-snmp"}, with_command(command::Config{config_action::TestSnmp{}})},
      {split("config test-snmp --target 0 --host h --port 0 --community-stdin"),
       with_command(command::Config{config_action::TestSnmp{TestSnmpArgs{0, "h", 0, true}}})},
      {split("config test-snmp --target 4294967295 --host="),
       with_command(command::Config{config_action::TestSnmp{TestSnmpArgs{4294967295U, "", std::nullopt, false}}})},
      {split("device command beeper-mute"), device(DeviceCommand::BeeperMute)},
      {split("device command beeper_mute"), device(DeviceCommand::BeeperMute)},
      {split("device command beeper_enable"), device(DeviceCommand::BeeperEnable)},
      {split("device command beeper-disable"), device(DeviceCommand::BeeperDisable)},
      {split("device command battery_test_quick"), device(DeviceCommand::BatteryTestQuick)},
      {split("device command battery-test-deep --yes"), device(DeviceCommand::BatteryTestDeep, std::nullopt, true)},
      {split("device command battery-test-cancel"), device(DeviceCommand::BatteryTestCancel)},
      {split("device command --device ups-1 beeper-enable --yes"), device(DeviceCommand::BeeperEnable, "ups-1", true)},
      {split("device command -- battery_test_deep"), device(DeviceCommand::BatteryTestDeep)},
  };
  // Streamed gtest messages are evaluated only when the assertion fails, so
  // `std::get<ParseOutcome>` runs only when the result is not a `Cli` and cannot throw; it prints
  // the refusal text next to the words. `ASSERT_NE` ends the test at the first line that does not
  // parse.
  for (const auto& c : cases) {
    auto result = parse(argv_of(c.words));
    const auto* cli = std::get_if<Cli>(&result);
    ASSERT_NE(cli, nullptr) << testing::PrintToString(c.words) << "\n" << std::get<ParseOutcome>(result).text;
    EXPECT_EQ(*cli, c.expected) << testing::PrintToString(c.words);
  }
}

// Pins the underlying values of three enumerators, so reordering or renumbering `DeviceCommand`
// fails here rather than changing what is sent.
TEST(CliParse, DeviceCommandValuesAreTheCommandCodes) {
  EXPECT_EQ(static_cast<int>(DeviceCommand::BeeperMute), 3);
  EXPECT_EQ(static_cast<int>(DeviceCommand::BatteryTestQuick), 4);
  EXPECT_EQ(static_cast<int>(DeviceCommand::BatteryTestCancel), 6);
}

// 300 separate `-v` words would count to 300; the count stops at 255 instead of wrapping or
// failing.
TEST(CliParse, VerbosityStopsAt255) {
  std::vector<std::string> words(300, "-v");
  auto result = parse(argv_of(words));
  ASSERT_TRUE(std::holds_alternative<Cli>(result));
  EXPECT_EQ(std::get<Cli>(result).verbose, 255);

  // One word of `-` followed by 299 `v`s counts 299, and the `-vv` after `status` adds 2 for 301,
  // so the cap also holds when occurrences are clustered and spread on both sides of a subcommand.
  auto clustered = parse(argv_of({std::string(299, 'v').insert(0, "-"), "status", "-vv"}));
  ASSERT_TRUE(std::holds_alternative<Cli>(clustered));
  EXPECT_EQ(std::get<Cli>(clustered).verbose, 255);
}

// With no command, `command_or_default` returns the record with `command::Run` filled in and
// config, source and verbosity untouched.
TEST(CliParse, CommandOrDefaultFillsOnlyTheCommand) {
  Cli cli;
  cli.config = "/etc/pellmora/config.json";
  cli.source = SourceKind::Usb;
  cli.verbose = 2;
  Cli expected = cli;
  expected.command = command::Run{};
  EXPECT_EQ(Cli::command_or_default(cli), expected);

  // A record that already has a command comes back equal, so an explicit subcommand is never
  // replaced by `run`.
  Cli status = with_command(command::Status{true});
  EXPECT_EQ(Cli::command_or_default(status), status);
}

// ---- Lines that end in a message --------------------------------------------

// The complete texts of the failures a user meets most.
TEST(CliParse, FailureTexts) {
  // Whole texts are compared here, including the blank lines, the tips, the usage line chosen for
  // the failing level and the closing hint.
  struct Case {
    std::vector<std::string> words;
    std::string text;
  };
  // `service -v` shows that a global option after a group does not count as its subcommand;
  // `--source USB` shows that values are matched case-sensitively; `--port 65536` reports the
  // range in its message.
  const std::vector<Case> cases = {
      {{"stat"},
       "error: unrecognized subcommand 'stat'\n\n"
       "  tip: a similar subcommand exists: 'status'\n\n"
       "Usage: pellmora-agent [OPTIONS] [COMMAND]\n\n"
       "For more information, try '--help'.\n"},
      {{"service", "-v"},
       "error: 'pellmora-agent service' requires a subcommand but one was not provided\n"
       "  [subcommands: install, uninstall, start, stop, run, help]\n\n"
       "Usage: pellmora-agent service [OPTIONS] <COMMAND>\n\n"
       "For more information, try '--help'.\n"},
      {{"enroll"},
       "error: the following required arguments were not provided:\n"
       "  --code <CODE>\n\n"
       "Usage: pellmora-agent enroll --code <CODE>\n\n"
       "For more information, try '--help'.\n"},
      {{"enroll", "UPS1abc"},
       "error: unexpected argument 'UPS1abc' found\n\n"
       "Usage: pellmora-agent enroll [OPTIONS] --code <CODE>\n\n"
       "For more information, try '--help'.\n"},
      {{"status", "--json", "--json"},
       "error: the argument '--json' cannot be used multiple times\n\n"
       "Usage: pellmora-agent status [OPTIONS]\n\n"
       "For more information, try '--help'.\n"},
      {{"status", "--version"},
       "error: unexpected argument '--version' found\n\n"
       "  tip: a similar argument exists: '--verbose'\n\n"
       "Usage: pellmora-agent status --verbose...\n\n"
       "For more information, try '--help'.\n"},
      {{"--source", "unset"},
       "error: invalid value 'unset' for '--source <SOURCE>'\n"
       "  [possible values: mock, usb, snmp]\n\n"
       "For more information, try '--help'.\n"},
      {{"--source", "USB"},
       "error: invalid value 'USB' for '--source <SOURCE>'\n"
       "  [possible values: mock, usb, snmp]\n\n"
       "For more information, try '--help'.\n"},
      {{"status", "--source="},
       "error: a value is required for '--source <SOURCE>' but none was supplied\n"
       "  [possible values: mock, usb, snmp]\n\n"
       "For more information, try '--help'.\n"},
      {{"config", "set", "--target", "1", "--add-target"},
       "error: the argument '--target <INDEX>' cannot be used with '--add-target'\n\n"
       "Usage: pellmora-agent config set [OPTIONS]\n\n"
       "For more information, try '--help'.\n"},
      {{"config", "set", "--port", "65536"},
       "error: invalid value '65536' for '--port <PORT>': 65536 is not in 0..=65535\n\n"
       "For more information, try '--help'.\n"},
      {{"device", "command", "Beeper-Mute"},
       "error: invalid value 'Beeper-Mute' for '<COMMAND>'\n"
       "  [possible values: beeper-enable, beeper-disable, beeper-mute, battery-test-quick, battery-test-deep, "
       "battery-test-cancel]\n\n"
       "  tip: a similar value exists: 'beeper-mute'\n\n"
       "For more information, try '--help'.\n"},
      {{"device", "command"},
       "error: the following required arguments were not provided:\n"
       "  <COMMAND>\n\n"
       "Usage: pellmora-agent device command <COMMAND>\n\n"
       "For more information, try '--help'.\n"},
      {{"shutdown", "defer", "--json"},
       "error: unexpected argument '--json' found\n\n"
       "Usage: pellmora-agent shutdown defer [OPTIONS]\n\n"
       "For more information, try '--help'.\n"},
  };
  // Every failure goes to standard error with exit code 1 and kind `Failure`, whatever its
  // wording.
  for (const auto& c : cases) {
    const auto outcome = outcome_of(c.words);
    EXPECT_EQ(outcome.text, c.text) << testing::PrintToString(c.words);
    EXPECT_EQ(outcome.kind, OutcomeKind::Failure);
    EXPECT_FALSE(outcome.to_stdout);
    EXPECT_EQ(outcome.exit_code, 1);
  }
}

// The rest of the refusals, by their first line.
TEST(CliParse, RefusedLines) {
  // Only the first line is compared, so tips, usage lines and value lists may change without
  // failing these cases.
  struct Case {
    std::vector<std::string> words;
    std::string first;
  };
  // Some cases show how an option value that starts with a dash is read. `--config --verbose`
  // treats the known option as a missing value, and `--config --bogus` reports the unknown word.
  // `--target -1` reports `-1` as an unexpected argument, while `--port=-1` attaches it as a value
  // and gives a range error. A `--version` at the top yields the version text before the later
  // `--bogus` is looked at.
  const std::vector<Case> cases = {
      {{"Status"}, "error: unrecognized subcommand 'Status'"},
      {{"service", "Install"}, "error: unrecognized subcommand 'Install'"},
      {{"shutdown", "later"}, "error: unrecognized subcommand 'later'"},
      {{"shutdown", "defer", "ignore"}, "error: unexpected argument 'ignore' found"},
      {{"config", "edit"}, "error: unrecognized subcommand 'edit'"},
      {{"device", "beeper-mute"}, "error: unrecognized subcommand 'beeper-mute'"},
      {{"-x"}, "error: unexpected argument '-x' found"},
      {{"--config"}, "error: a value is required for '--config <PATH>' but none was supplied"},
      {{"--config="}, "error: a value is required for '--config <PATH>' but none was supplied"},
      {{"--config", "--verbose"}, "error: a value is required for '--config <PATH>' but none was supplied"},
      {{"--config", "--bogus"}, "error: unexpected argument '--bogus' found"},
      {{"--source", "mock", "status", "--source", "usb", "--source", "snmp"},
       "error: the argument '--source <SOURCE>' cannot be used multiple times"},
      {{"enroll", "--code", "a", "--code", "b"}, "error: the argument '--code <CODE>' cannot be used multiple times"},
      {{"enroll", "--code", "a", "--url", "b", "--url", "c"},
       "error: the argument '--url <URL>' cannot be used multiple times"},
      {{"enroll", "--code"}, "error: a value is required for '--code <CODE>' but none was supplied"},
      {{"status", "--json=yes"}, "error: unexpected value 'yes' for '--json' found; no more were expected"},
      {{"--version", "status", "--bogus"}, "pellmora-agent " + std::string(pellmora::BUILD_VERSION)},
      {{"config", "show", "--json", "--json"}, "error: the argument '--json' cannot be used multiple times"},
      {{"config", "set", "--json"}, "error: unexpected argument '--json' found"},
      {{"config", "set", "--community"}, "error: unexpected argument '--community' found"},
      {{"config", "set", "--add-target", "--target", "0"},
       "error: the argument '--add-target' cannot be used with '--target <INDEX>'"},
      {{"config", "set", "--community-stdin", "--clear-community"},
       "error: the argument '--community-stdin' cannot be used with '--clear-community'"},
      {{"config", "set", "--clear-community", "--community-stdin"},
       "error: the argument '--clear-community' cannot be used with '--community-stdin'"},
      {{"config", "set", "--set-source", "USB"}, "error: invalid value 'USB' for '--set-source <READER>'"},
      {{"config", "set", "--set-source", "mock"}, "error: invalid value 'mock' for '--set-source <READER>'"},
      {{"config", "set", "--set-source="},
       "error: a value is required for '--set-source <READER>' but none was supplied"},
      {{"config", "set", "--shutdown", "yes"}, "error: invalid value 'yes' for '--shutdown <ON_OFF>'"},
      {{"config", "set", "--shutdown", "ON"}, "error: invalid value 'ON' for '--shutdown <ON_OFF>'"},
      {{"config", "set", "--port=-1"}, "error: invalid value '-1' for '--port <PORT>': -1 is not in 0..=65535"},
      {{"config", "set", "--target", "4294967296"},
       "error: invalid value '4294967296' for '--target <INDEX>': 4294967296 is not in 0..=4294967295"},
      {{"config", "set", "--target", "-1"}, "error: unexpected argument '-1' found"},
      {{"config", "set", "--countdown", "1.5"},
       "error: invalid value '1.5' for '--countdown <SECONDS>': invalid digit found in string"},
      {{"config", "set", "--countdown="},
       "error: invalid value '' for '--countdown <SECONDS>': cannot parse integer from empty string"},
      {{"config", "set", "--max-on-battery", "99999999999999999999"},
       "error: invalid value '99999999999999999999' for '--max-on-battery <MINUTES>': number too large to fit in "
       "target type"},
      {{"config", "set", "--max-on-battery=-99999999999999999999"},
       "error: invalid value '-99999999999999999999' for '--max-on-battery <MINUTES>': number too small to fit in "
       "target type"},
      {{"config", "set", "--host", "a", "--host", "b"},
       "error: the argument '--host <HOST>' cannot be used multiple times"},
      {{"config", "test-snmp", "--port", "65536"},
       "error: invalid value '65536' for '--port <PORT>': 65536 is not in 0..=65535"},
      {{"config", "test-snmp", "--target", "x"},
       "error: invalid value 'x' for '--target <INDEX>': invalid digit found in string"},
      {{"device", "command", "beeper.mute"}, "error: invalid value 'beeper.mute' for '<COMMAND>'"},
      {{"device", "command", "beeper-mute", "beeper-mute"}, "error: unexpected argument 'beeper-mute' found"},
      {{"device", "command", "beeper-mute", "--device", "a", "--device", "b"},
       "error: the argument '--device <UID>' cannot be used multiple times"},
      {{"device", "command", "battery-test-quick", "-y"}, "error: unexpected argument '-y' found"},
      {{"device", "command", "beeper-mute", "-d", "x"}, "error: unexpected argument '-d' found"},
      {{"--", "status"}, "error: unexpected argument '--' found"},
  };
  // The full text is printed on failure so that a changed first line can be seen in context.
  for (const auto& c : cases) {
    const auto outcome = outcome_of(c.words);
    EXPECT_EQ(first_line(outcome.text), c.first) << testing::PrintToString(c.words) << "\n" << outcome.text;
  }
}

// Options that take text refuse bytes that are not UTF-8, while `--config` keeps them because it
// holds a path.
TEST(CliParse, TextOptionsRefuseInvalidUtf8ButPathsTakeAnyBytes) {
  // 0xFF never occurs in valid UTF-8, so this word is invalid whatever comes around it.
  const std::string bad = "a\xff";
  EXPECT_EQ(first_line(outcome_of({"enroll", "--code", bad}).text),
            "error: invalid UTF-8 was detected in one or more arguments");
  EXPECT_EQ(first_line(outcome_of({"config", "set", "--host", bad}).text),
            "error: invalid UTF-8 was detected in one or more arguments");
  // `--source` is not refused for its encoding: it fails as an invalid value for its fixed list,
  // with the byte not shown as given.
  EXPECT_EQ(first_line(outcome_of({"--source", bad}).text),
            "error: invalid value 'a\xEF\xBF\xBD' for '--source <SOURCE>'");

  auto result = parse(argv_of({"--config", bad}));
  ASSERT_TRUE(std::holds_alternative<Cli>(result));
  // `native()` of the stored path compares equal to the raw argument, byte for byte.
  EXPECT_EQ(std::get<Cli>(result).config->native(), bad);
}

TEST(CliParse, UsageLinesNameTheProgramAsStarted) {
  // argv[0] is passed with a directory part; both the error usage line and the help usage line
  // show only `agent-test`.
  auto result = parse({"./bin/agent-test", "stat"});
  const auto& outcome = std::get<ParseOutcome>(result);
  EXPECT_NE(outcome.text.find("Usage: agent-test [OPTIONS] [COMMAND]\n"), std::string::npos) << outcome.text;

  auto help = parse({"agent-test", "config", "set", "-h"});
  EXPECT_NE(std::get<ParseOutcome>(help).text.find("Usage: agent-test config set [OPTIONS]\n"), std::string::npos);
}

// ---- Help and version --------------------------------------------------------

const char* const TOP_SHORT =
    "Pellmora Agent - headless UPS monitoring agent\n"
    "\n"
    "Usage: pellmora-agent [OPTIONS] [COMMAND]\n"
    "\n"
    "Commands:\n"
    "  run       Run the service loop (this is the default when no subcommand is given)\n"
    "  enroll    One-time enrollment: exchange a code for an identity, write it, and exit\n"
    "  service   Manage the OS service (systemd)\n"
    "  status    Service and UPS status\n"
    "  shutdown  Automatic shutdown on this machine: with no subcommand it shows what is happening; \"defer\" or "
    "\"ignore\" answers it\n"
    "  config    The locally editable configuration: what the agent is set to, and how to change it\n"
    "  device    Act on a UPS itself, rather than on the agent that watches it\n"
    "  watch     Follow what the agent sees, live, until you stop it with Ctrl-C\n"
    "  help      Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Options:\n"
    "      --config <PATH>    Path to the JSON config file (overrides the platform default location)\n"
    "      --source <SOURCE>  Override the telemetry source (mock|usb|snmp) [possible values: mock, usb, snmp]\n"
    "  -v, --verbose...       Increase log verbosity: -v = debug, -vv = trace\n"
    "  -h, --help             Print help (see more with '--help')\n"
    "  -V, --version          Print version\n";

// The `--help` page: each option gets its own indented block, the possible sources are described
// one by one, and an exit status table is added. `-h` gives the shorter page above, without that
// table.
const char* const TOP_LONG =
    "Pellmora Agent - headless UPS monitoring agent\n"
    "\n"
    "Usage: pellmora-agent [OPTIONS] [COMMAND]\n"
    "\n"
    "Commands:\n"
    "  run       Run the service loop (this is the default when no subcommand is given)\n"
    "  enroll    One-time enrollment: exchange a code for an identity, write it, and exit\n"
    "  service   Manage the OS service (systemd)\n"
    "  status    Service and UPS status\n"
    "  shutdown  Automatic shutdown on this machine: with no subcommand it shows what is happening; \"defer\" or "
    "\"ignore\" answers it\n"
    "  config    The locally editable configuration: what the agent is set to, and how to change it\n"
    "  device    Act on a UPS itself, rather than on the agent that watches it\n"
    "  watch     Follow what the agent sees, live, until you stop it with Ctrl-C\n"
    "  help      Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Options:\n"
    "      --config <PATH>\n"
    "          Path to the JSON config file (overrides the platform default location)\n"
    "\n"
    "      --source <SOURCE>\n"
    "          Override the telemetry source (mock|usb|snmp)\n"
    "\n"
    "          Possible values:\n"
    "          - mock: Hardware-free simulator, for demos\n"
    "          - usb:  USB (HID) UPS attached to this machine\n"
    "          - snmp: Networked UPS polled over SNMP\n"
    "\n"
    "  -v, --verbose...\n"
    "          Increase log verbosity: -v = debug, -vv = trace\n"
    "\n"
    "  -h, --help\n"
    "          Print help (see a summary with '-h')\n"
    "\n"
    "  -V, --version\n"
    "          Print version\n"
    "\n"
    "Exit status:\n"
    "  0   done\n"
    "  1   failed, or the command line was not understood\n"
    "  2   needs administrator rights: root, or a member of the group pellmora-admin\n"
    "  3   the pellmora-agent service could not be reached\n"
    "  78  service run: the configuration cannot be run (systemd does not restart the service)\n";

// A subcommand's long help also lists the global options `--config`, `--source`, `--verbose` and
// `--help`, but not `--version`, which is accepted only at the top level.
const char* const WATCH_LONG =
    "Follow what the agent sees, live, until you stop it with Ctrl-C.\n"
    "\n"
    "Prints one line per event: measurements as they are read, transitions (on battery, back on mains, fault), and "
    "an automatic shutdown while it counts down. If the service goes away this says so and reconnects; if there is "
    "no service to begin with it exits like every other command.\n"
    "\n"
    "Usage: pellmora-agent watch [OPTIONS]\n"
    "\n"
    "Options:\n"
    "      --json\n"
    "          Machine-readable output for scripts instead of for a person: one JSON object per line, written as "
    "each event arrives\n"
    "\n"
    "      --config <PATH>\n"
    "          Path to the JSON config file (overrides the platform default location)\n"
    "\n"
    "      --source <SOURCE>\n"
    "          Override the telemetry source (mock|usb|snmp)\n"
    "\n"
    "          Possible values:\n"
    "          - mock: Hardware-free simulator, for demos\n"
    "          - usb:  USB (HID) UPS attached to this machine\n"
    "          - snmp: Networked UPS polled over SNMP\n"
    "\n"
    "  -v, --verbose...\n"
    "          Increase log verbosity: -v = debug, -vv = trace\n"
    "\n"
    "  -h, --help\n"
    "          Print help (see a summary with '-h')\n";

// Help pages go to standard output with exit code 0 and kind `Help`, unlike failures.
TEST(CliHelp, GoldenPages) {
  struct Case {
    std::vector<std::string> words;
    const char* text;
  };
  // The last case puts global and subcommand options before `--help` and an unknown `--bogus`
  // after it; the watch help still comes back, so the words after `--help` are never reported.
  const std::vector<Case> cases = {
      {{"-h"}, TOP_SHORT},
      {{"--help"}, TOP_LONG},
      {{"help"}, TOP_LONG},
      {{"watch", "--help"}, WATCH_LONG},
      {{"help", "watch"}, WATCH_LONG},
      {{"--verbose", "watch", "--json", "--help", "--bogus"}, WATCH_LONG},
  };
  for (const auto& c : cases) {
    const auto outcome = outcome_of(c.words);
    EXPECT_EQ(outcome.text, c.text) << testing::PrintToString(c.words);
    EXPECT_EQ(outcome.kind, OutcomeKind::Help);
    EXPECT_TRUE(outcome.to_stdout);
    EXPECT_EQ(outcome.exit_code, 0);
  }
}

// `-vV` clusters a verbose flag with the version flag and still yields the version page; the
// expected text ends in a newline and goes to standard output with exit code 0.
TEST(CliHelp, VersionOnlyAtTheTop) {
  for (const auto& words : {std::vector<std::string>{"--version"}, {"-V"}, {"-vV"}}) {
    const auto outcome = outcome_of(words);
    EXPECT_EQ(outcome, (ParseOutcome{OutcomeKind::Version,
                                     "pellmora-agent " + std::string(pellmora::BUILD_VERSION) + "\n", true, 0}));
  }
  // Below the top level `-V` is an unknown argument, not a version request.
  EXPECT_EQ(first_line(outcome_of({"status", "-V"}).text), "error: unexpected argument '-V' found");
}

// service, config and device alone show their help as an error; with only
// global options they name the missing action instead.
TEST(CliHelp, GroupsWithoutTheirActionShowHelpOnStandardError) {
  // `group` is a `std::string`, not a `const char*`, so `"pellmora-agent " + group` below builds a
  // string.
  for (const std::string group : {"service", "config", "device"}) {
    const auto shown = outcome_of({group});
    const auto asked = outcome_of({group, "-h"});
    // A group given without its action shows the same text as its `-h` page, but as a failure on
    // standard error with exit code 1, while the `-h` request goes to standard output with exit
    // code 0.
    EXPECT_EQ(shown.text, asked.text) << group;
    EXPECT_EQ(shown.kind, OutcomeKind::Failure);
    EXPECT_FALSE(shown.to_stdout);
    EXPECT_EQ(shown.exit_code, 1);
    EXPECT_TRUE(asked.to_stdout);
    EXPECT_EQ(asked.exit_code, 0);
    // Global options before the group are not the group's own.
    EXPECT_EQ(outcome_of({"-v", group}).text, asked.text);
    EXPECT_EQ(first_line(outcome_of({group, "--config", "c.json"}).text),
              "error: 'pellmora-agent " + group + "' requires a subcommand but one was not provided");
  }
}

TEST(CliHelp, ShortAndLongTextsOfOptions) {
  // `-h` gives the one-line summary of each option; `--help` gives the full text, which has parts
  // the summary lacks.
  const auto summary = outcome_of({"config", "set", "-h"}).text;
  const auto full = outcome_of({"config", "set", "--help"}).text;
  const std::string short_text =
      "--community-stdin           Set the SNMP community of the target, reading it from standard input\n";
  EXPECT_NE(summary.find(short_text), std::string::npos) << summary;
  EXPECT_EQ(summary.find("echo public"), std::string::npos);
  EXPECT_NE(full.find("so `echo public | pellmora-agent config set ...` works in a script"), std::string::npos);
  // What the command does with a terminal (echo off while the community is read).
  EXPECT_NE(full.find("typed on a terminal is not echoed"), std::string::npos) << full;
  // The full page of `config set` begins with its long description, not with the usage line.
  EXPECT_TRUE(full.starts_with("Change the configuration. Every setting left unnamed is left alone\n\nUsage:"));
  // In the summary the possible values follow the text on the same line; in the full page they sit
  // on a line of their own after a blank line.
  EXPECT_NE(summary.find("--shutdown <ON_OFF>         Turn the automatic shutdown of this machine on or off "
                         "[possible values: on, off]\n"),
            std::string::npos);
  EXPECT_NE(full.find("      --shutdown <ON_OFF>\n"
                      "          Turn the automatic shutdown of this machine on or off\n"
                      "\n"
                      "          [possible values: on, off]\n"),
            std::string::npos);

  const auto device_help = outcome_of({"device", "command", "-h"}).text;
  EXPECT_NE(device_help.find("Arguments:\n  <COMMAND>  Which command to send [possible values: beeper-enable, "
                             "beeper-disable, beeper-mute, battery-test-quick, battery-test-deep, "
                             "battery-test-cancel]\n"),
            std::string::npos)
      << device_help;
  // The underscore spellings such as `beeper_mute` parse (see the first test) but are left out of
  // the help.
  EXPECT_EQ(device_help.find("beeper_"), std::string::npos);
  EXPECT_EQ(device_help.find("A model name is not accepted"), std::string::npos);
  // `help device command` gives the long page, which has text that `-h` leaves out.
  EXPECT_NE(outcome_of({"help", "device", "command"}).text.find("guessing.\n\n          A model name is not accepted"),
            std::string::npos);

  const auto enroll = outcome_of({"enroll", "--help"}).text;
  EXPECT_TRUE(
      enroll.starts_with("One-time enrollment: exchange a code for an identity, write it, and exit.\n\nWith "
                         "the service running"));
  EXPECT_NE(enroll.find("Usage: pellmora-agent enroll [OPTIONS] --code <CODE>\n"), std::string::npos);
}

TEST(CliHelp, HelpSubcommandWalksTheTree) {
  // The `help` subcommand and the `--help` flag reach the same page, both from the top and from
  // inside a group.
  EXPECT_EQ(outcome_of({"help", "config", "set"}).text, outcome_of({"config", "set", "--help"}).text);
  EXPECT_EQ(outcome_of({"config", "help", "test-snmp"}).text, outcome_of({"config", "test-snmp", "--help"}).text);
  EXPECT_EQ(outcome_of({"config", "help"}).text, outcome_of({"config", "--help"}).text);
  // The page of `help` itself lists its arguments and no options.
  EXPECT_EQ(outcome_of({"help", "help"}).text,
            "Print this message or the help of the given subcommand(s)\n\n"
            "Usage: pellmora-agent help [COMMAND]...\n\n"
            "Arguments:\n"
            "  [COMMAND]...  Print help for the subcommand(s)\n");
  // An unknown name under `help` fails like an unknown subcommand and shows the usage line of the
  // deepest level it reached.
  const auto unknown = outcome_of({"help", "config", "sett"});
  EXPECT_EQ(unknown.text,
            "error: unrecognized subcommand 'sett'\n\n"
            "Usage: pellmora-agent config [OPTIONS] <COMMAND>\n\n"
            "For more information, try '--help'.\n");
  EXPECT_EQ(unknown.exit_code, 1);
  // Only commands with subcommands have `help`.
  EXPECT_EQ(first_line(outcome_of({"status", "help"}).text), "error: unexpected argument 'help' found");
}

// ---- The code taken out of the process's arguments ---------------------------

TEST(CliHideCode, BlanksTheCodeAndNothingElse) {
  // `code` is what the function is asked to blank; `after` is the expected argument words without
  // the program name.
  struct Case {
    std::vector<std::string> words;
    std::string code;
    std::vector<std::string> after;
  };
  // The code is overwritten in place with NUL bytes, so each word keeps its length: 10 characters
  // of `UPS1SECRET` become 10 NULs, both as a separate value and after `--code=`.
  const std::vector<Case> cases = {
      {{"enroll", "--code", "UPS1SECRET"}, "UPS1SECRET", {"enroll", "--code", std::string(10, '\0')}},
      {{"enroll", "--code=UPS1SECRET", "--url", "https://h"},
       "UPS1SECRET",
       {"enroll", "--code=" + std::string(10, '\0'), "--url", "https://h"}},
      {{"-v", "enroll", "--url", "https://h", "--code", "abc"},
       "abc",
       {"-v", "enroll", "--url", "https://h", "--code", std::string(3, '\0')}},
      // A word that only contains the code is left alone; an empty code blanks nothing.
      {{"enroll", "--code", "x", "--url", "https://x"},
       "x",
       {"enroll", "--code", std::string(1, '\0'), "--url", "https://x"}},
      {{"enroll", "--code="}, "", {"enroll", "--code="}},
  };
  for (const auto& c : cases) {
    // `memory` owns the strings and `argv` holds pointers into their buffers, so what
    // `hide_code_in_arguments` writes through argv shows up in `memory`. No string may be changed
    // between taking the pointers and the call.
    std::vector<std::string> memory = argv_of(c.words);
    std::vector<char*> argv;
    for (auto& word : memory) argv.push_back(word.data());
    hide_code_in_arguments(static_cast<int>(argv.size()), argv.data(), c.code);
    // The program name is dropped so `memory` lines up with `after`, which leaves it out.
    memory.erase(memory.begin());
    EXPECT_EQ(memory, c.after) << c.code;
  }
}

}  // namespace
}  // namespace pellmora_agent::cli
