#include "cli.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include <pellmora/version.hpp>

namespace pellmora_agent::cli {
namespace {

using grammar::Arg;
using grammar::ArgKind;
using grammar::PossibleValue;
using grammar::ValueType;

constexpr std::string_view JSON_HELP = "Machine-readable output for scripts instead of for a person";

// ---- Building blocks of the description ------------------------------------

Arg flag(std::string id, std::string long_name, std::string help, std::string long_help = {}) {
  Arg a;
  a.id = std::move(id);
  a.kind = ArgKind::Flag;
  a.long_name = std::move(long_name);
  a.help = std::move(help);
  a.long_help = std::move(long_help);
  return a;
}

Arg option(std::string id, std::string long_name, std::string value_name, std::string help,
           ValueType type = ValueType::Text) {
  Arg a;
  a.id = std::move(id);
  a.kind = ArgKind::Value;
  a.long_name = std::move(long_name);
  a.value_name = std::move(value_name);
  a.type = type;
  a.help = std::move(help);
  return a;
}

Arg number(std::string id, std::string long_name, std::string value_name, std::string help, std::uint64_t max) {
  Arg a = option(std::move(id), std::move(long_name), std::move(value_name), std::move(help), ValueType::Unsigned);
  a.max = max;
  return a;
}

Arg choice(std::string id, std::string long_name, std::string value_name, std::string help,
           std::vector<PossibleValue> values) {
  Arg a = option(std::move(id), std::move(long_name), std::move(value_name), std::move(help), ValueType::Choice);
  a.values = std::move(values);
  return a;
}

Arg with_conflict(Arg a, std::string other) {
  a.conflicts.push_back(std::move(other));
  return a;
}

grammar::Command leaf(std::string name, std::string about, std::vector<Arg> args = {}, std::string long_about = {}) {
  grammar::Command c;
  c.name = std::move(name);
  c.about = std::move(about);
  c.long_about = std::move(long_about);
  c.args = std::move(args);
  return c;
}

// A command that does nothing without one of its actions: alone it shows its
// help; with only global options it names the missing action.
grammar::Command group(std::string name, std::string about, std::vector<grammar::Command> actions) {
  grammar::Command c = leaf(std::move(name), std::move(about));
  c.subcommands = std::move(actions);
  c.subcommand_required = true;
  c.help_when_empty = true;
  return c;
}

// ---- The grammar ------------------------------------------------------------

struct DeviceCommandName {
  DeviceCommand command;
  std::string_view name;
  std::string_view alias;  // the command's token among the shared command codes
};
constexpr DeviceCommandName DEVICE_COMMANDS[] = {
    {DeviceCommand::BeeperEnable, "beeper-enable", "beeper_enable"},
    {DeviceCommand::BeeperDisable, "beeper-disable", "beeper_disable"},
    {DeviceCommand::BeeperMute, "beeper-mute", "beeper_mute"},
    {DeviceCommand::BatteryTestQuick, "battery-test-quick", "battery_test_quick"},
    {DeviceCommand::BatteryTestDeep, "battery-test-deep", "battery_test_deep"},
    {DeviceCommand::BatteryTestCancel, "battery-test-cancel", "battery_test_cancel"},
};

std::vector<Arg> global_options() {
  Arg config = option("config", "config", "PATH",
                      "Path to the JSON config file (overrides the platform default location)", ValueType::Path);
  std::vector<PossibleValue> sources;
  for (const auto& offered : config::offered_sources()) {
    sources.push_back({std::string(offered.name), std::string(offered.help), {}});
  }
  Arg source =
      choice("source", "source", "SOURCE", "Override the telemetry source (mock|usb|snmp)", std::move(sources));
  Arg verbose;
  verbose.id = "verbose";
  verbose.kind = ArgKind::Count;
  verbose.short_name = 'v';
  verbose.long_name = "verbose";
  verbose.help = "Increase log verbosity: -v = debug, -vv = trace";
  std::vector<Arg> out{std::move(config), std::move(source), std::move(verbose)};
  for (auto& a : out) a.global = true;
  return out;
}

grammar::Command enroll_command() {
  Arg code = option("code", "code", "CODE",
                    "The one-time code from the cloud, or the whole connection string (UPS1...). With the full string "
                    "the cloud address comes from the string itself and `--url` is ignored");
  code.required = true;
  return leaf("enroll", "One-time enrollment: exchange a code for an identity, write it, and exit",
              {std::move(code), option("url", "url", "URL", "Override the cloud base URL for this enrollment")},
              "One-time enrollment: exchange a code for an identity, write it, and exit.\n\n"
              "With the service running this hands the code to it, so the agent adopts the new identity straight "
              "away instead of at the next restart. With no service running it does the work itself and says so - "
              "which is what happens during an installation.");
}

grammar::Command service_command() {
  return group(
      "service", "Manage the OS service (systemd)",
      {leaf("install", "Register the service (auto-start) - systemd; needs root at runtime"),
       leaf("uninstall", "Remove the service registration - systemd; needs root"),
       leaf("start", "Start the installed service - systemd"), leaf("stop", "Stop the running service - systemd"),
       leaf("run", "Run under the service manager (invoked by systemd, not by hand)")});
}

grammar::Command shutdown_command() {
  grammar::Command c =
      leaf("shutdown",
           "Automatic shutdown on this machine: with no subcommand it shows what is happening; \"defer\" or \"ignore\" "
           "answers it",
           {flag("json", "json",
                 std::string(JSON_HELP) + " (only for the form with no subcommand, the one that just looks)")});
  c.subcommands = {leaf("defer", "Postpone the countdown, once only"),
                   leaf("ignore", "Do not shut down for THIS power failure (does not disable the feature)")};
  return c;
}

std::vector<Arg> config_set_options() {
  constexpr std::uint64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();
  return {
      choice("set_source", "set-source", "READER",
             "Which reader the agent uses: usb or snmp. Switching to or from usb takes effect only when the service "
             "is restarted, and the agent says so",
             {{"usb", {}, {}}, {"snmp", {}, {}}}),
      with_conflict(number("target", "target", "INDEX",
                           "Which stored SNMP target the target options apply to, numbered as \"pellmora-agent config "
                           "show\" numbers them. May be omitted when there is exactly one",
                           U32_MAX),
                    "add_target"),
      with_conflict(
          flag("add_target", "add-target", "Add a new SNMP target instead of changing a stored one. Needs --host"),
          "target"),
      option("host", "host", "HOST", "The address of the SNMP target"),
      number("port", "port", "PORT", "The UDP port of the SNMP target (161 unless said otherwise)", 65535),
      option("name", "name", "NAME", "A label for the target. An empty value removes the label"),
      with_conflict(
          flag("community_stdin", "community-stdin",
               "Set the SNMP community of the target, reading it from standard input",
               "Set the SNMP community of the target, reading it from standard input.\n\n"
               "There is no option that takes a community as an argument: one would leave the credential in the shell "
               "history and in the process list. With a terminal this asks for it; otherwise it reads the first line "
               "of standard input, so `echo public | pellmora-agent config set ...` works in a script. A community "
               "typed on a terminal is not echoed: the terminal's echo is off while it is read, and on again "
               "afterwards."),
          "clear_community"),
      with_conflict(flag("clear_community", "clear-community",
                         "Delete the stored community of the target. An explicit action: leaving a community unnamed "
                         "keeps it, it never clears it"),
                    "community_stdin"),
      choice("shutdown", "shutdown", "ON_OFF", "Turn the automatic shutdown of this machine on or off",
             {{"on", {}, {}}, {"off", {}, {}}}),
      option("mains_device", "mains-device", "UID",
             "Which UPS powers this machine, by the device uid \"pellmora-agent status\" prints on its \"Device uid\" "
             "line. Required before the automatic shutdown can be turned on"),
      number("countdown", "countdown", "SECONDS", "Seconds of warning before this machine is powered down", U32_MAX),
      number("max_on_battery", "max-on-battery", "MINUTES",
             "Minutes this machine may stay on battery before the countdown starts", U32_MAX),
  };
}

std::vector<Arg> test_snmp_options() {
  return {
      number("target", "target", "INDEX",
             "Which stored SNMP target to query, numbered as \"pellmora-agent config show\" numbers them. May be "
             "omitted when there is exactly one",
             std::numeric_limits<std::uint32_t>::max()),
      option("host", "host", "HOST",
             "Query this address instead of the stored one. On its own it queries an address the agent does not have "
             "at all; with \"--target\" it asks whether that target's stored community works at a different address"),
      number("port", "port", "PORT", "Query this UDP port (161 unless said otherwise, or the stored one)", 65535),
      flag("community_stdin", "community-stdin",
           "Query with a community read from standard input instead of the stored one. Nothing is saved either way"),
  };
}

grammar::Command config_command() {
  return group(
      "config", "The locally editable configuration: what the agent is set to, and how to change it",
      {leaf("show", "Show the configuration the agent is running with", {flag("json", "json", std::string(JSON_HELP))},
            "Show the configuration the agent is running with.\n\n"
            "Stored secrets are never printed. A community or an SNMPv3 key is reported as present or absent and "
            "nothing more: this reads the REDACTED view, and the request that returns the keys in the clear "
            "(GetConfigRaw) is deliberately not reachable from here."),
       leaf("set", "Change the configuration. Every setting left unnamed is left alone", config_set_options()),
       leaf("test-snmp", "Query an SNMP target and report what answered. Saves nothing", test_snmp_options(),
            "Query an SNMP target and report what answered. Saves nothing.\n\n"
            "With no options it queries the one stored target; \"--target\" picks among several, and \"--host\" "
            "queries an address that is not stored at all. A stored community is used without being shown: it never "
            "leaves the agent, and it is not needed here.\n\n"
            "A target that does not answer is a RESULT, not a failure of this command: it exits 0 and says what "
            "happened. Only a probe that could not be started at all is an error.")});
}

grammar::Command device_command() {
  Arg command;
  command.id = "command";
  command.kind = ArgKind::Positional;
  command.value_name = "COMMAND";
  command.type = ValueType::Choice;
  command.required = true;
  command.help = "Which command to send";
  for (const auto& c : DEVICE_COMMANDS) command.values.push_back({std::string(c.name), {}, {std::string(c.alias)}});
  Arg device = option("device", "device", "UID",
                      "Which UPS, by the device uid \"pellmora-agent status\" prints on its \"Device uid\" line. May "
                      "be omitted when the agent sees exactly one UPS; with more than one this lists them rather than "
                      "guessing");
  device.long_help = device.help +
                     ".\n\nA model name is not accepted, and that is deliberate: two UPS units of the same model "
                     "report the same name, so a command line naming one would have no way of saying which - and this "
                     "is the argument that decides which piece of equipment gets acted on.";
  Arg yes = flag("yes", "yes",
                 "Confirm a battery test. A battery test transfers the load onto the battery: if this UPS powers "
                 "equipment that matters - including the machine you are typing on - a battery that fails during the "
                 "test takes it down");
  return group("device", "Act on a UPS itself, rather than on the agent that watches it",
               {leaf("command", "Send a command to the UPS (the same six the tray offers)",
                     {std::move(command), std::move(device), std::move(yes)})});
}

// Scripts and systemd read these; pellmora-agent(8) lists them too.
constexpr std::string_view EXIT_STATUS_HELP =
    "Exit status:\n"
    "  0   done\n"
    "  1   failed, or the command line was not understood\n"
    "  2   needs administrator rights: root, or a member of the group pellmora-admin\n"
    "  3   the pellmora-agent service could not be reached\n"
    "  78  service run: the configuration cannot be run (systemd does not restart the service)";

grammar::Command build_description() {
  grammar::Command root;
  root.name = "pellmora-agent";
  root.version = std::string(pellmora::BUILD_VERSION);
  root.about = "Pellmora Agent - headless UPS monitoring agent";
  root.args = global_options();
  root.after_long_help = std::string(EXIT_STATUS_HELP);
  root.subcommands = {
      leaf("run", "Run the service loop (this is the default when no subcommand is given)"),
      enroll_command(),
      service_command(),
      leaf("status", "Service and UPS status", {flag("json", "json", std::string(JSON_HELP))}),
      shutdown_command(),
      config_command(),
      device_command(),
      leaf("watch", "Follow what the agent sees, live, until you stop it with Ctrl-C",
           {flag("json", "json", std::string(JSON_HELP) + ": one JSON object per line, written as each event arrives")},
           "Follow what the agent sees, live, until you stop it with Ctrl-C.\n\n"
           "Prints one line per event: measurements as they are read, transitions (on battery, back on mains, "
           "fault), and an automatic shutdown while it counts down. If the service goes away this says so and "
           "reconnects; if there is no service to begin with it exits like every other command."),
  };
  return root;
}

// ---- Reading the records back ----------------------------------------------

// The parser has already checked every value against its type; reading back
// only converts.
class Reader {
 public:
  explicit Reader(const grammar::Level& level) : level_(level) {}

  bool flag(const std::string& id) const { return count(id) > 0; }

  std::size_t count(const std::string& id) const {
    const auto it = level_.counts.find(id);
    return it == level_.counts.end() ? 0 : it->second;
  }

  std::optional<std::string> text(const std::string& id) const {
    const auto it = level_.values.find(id);
    if (it == level_.values.end()) return std::nullopt;
    return it->second;
  }

  template <class T>
  std::optional<T> unsigned_value(const std::string& id) const {
    const auto raw = text(id);
    if (!raw) return std::nullopt;
    T value{};
    std::from_chars(raw->data(), raw->data() + raw->size(), value);
    return value;
  }

 private:
  const grammar::Level& level_;
};

std::optional<config::SourceKind> source_of(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  for (const auto& offered : config::offered_sources()) {
    if (offered.name == *name) return offered.kind;
  }
  return std::nullopt;
}

ConfigSetArgs config_set_args(const Reader& r) {
  ConfigSetArgs a;
  if (const auto v = r.text("set_source")) a.set_source = *v == "usb" ? SourceArg::Usb : SourceArg::Snmp;
  a.target = r.unsigned_value<std::uint32_t>("target");
  a.add_target = r.flag("add_target");
  a.host = r.text("host");
  a.port = r.unsigned_value<std::uint16_t>("port");
  a.name = r.text("name");
  a.community_stdin = r.flag("community_stdin");
  a.clear_community = r.flag("clear_community");
  if (const auto v = r.text("shutdown")) a.shutdown = *v == "on" ? OnOff::On : OnOff::Off;
  a.mains_device = r.text("mains_device");
  a.countdown = r.unsigned_value<std::uint32_t>("countdown");
  a.max_on_battery = r.unsigned_value<std::uint32_t>("max_on_battery");
  return a;
}

TestSnmpArgs test_snmp_args(const Reader& r) {
  TestSnmpArgs a;
  a.target = r.unsigned_value<std::uint32_t>("target");
  a.host = r.text("host");
  a.port = r.unsigned_value<std::uint16_t>("port");
  a.community_stdin = r.flag("community_stdin");
  return a;
}

DeviceCommandArgs device_command_args(const Reader& r) {
  DeviceCommandArgs a;
  const auto name = r.text("command").value_or("");
  for (const auto& c : DEVICE_COMMANDS) {
    if (c.name == name) a.command = c.command;
  }
  a.device = r.text("device");
  a.yes = r.flag("yes");
  return a;
}

ServiceAction service_action(std::string_view name) {
  if (name == "install") return ServiceAction::Install;
  if (name == "uninstall") return ServiceAction::Uninstall;
  if (name == "start") return ServiceAction::Start;
  if (name == "stop") return ServiceAction::Stop;
  return ServiceAction::Run;
}

ConfigAction config_action_of(const grammar::Level& action) {
  const Reader r(action);
  if (action.name == "show") return config_action::Show{r.flag("json")};
  if (action.name == "set") return config_action::Set{config_set_args(r)};
  return config_action::TestSnmp{test_snmp_args(r)};
}

// levels[1] is the subcommand, levels[2] its action when it has one.
Command command_of(const std::vector<grammar::Level>& levels) {
  const grammar::Level& sub = levels[1];
  const Reader r(sub);
  const grammar::Level* action = levels.size() > 2 ? &levels[2] : nullptr;
  if (sub.name == "enroll") return command::Enroll{r.text("code").value_or(""), r.text("url")};
  if (sub.name == "service") return command::Service{service_action(action->name)};
  if (sub.name == "status") return command::Status{r.flag("json")};
  if (sub.name == "shutdown") {
    std::optional<ShutdownAction> answer;
    if (action != nullptr && action->name == "defer") answer = ShutdownAction::Defer;
    if (action != nullptr && action->name == "ignore") answer = ShutdownAction::Ignore;
    return command::Shutdown{answer, r.flag("json")};
  }
  if (sub.name == "config") return command::Config{config_action_of(*action)};
  if (sub.name == "device") return command::Device{device_action::Command{device_command_args(Reader(*action))}};
  if (sub.name == "watch") return command::Watch{r.flag("json")};
  return command::Run{};
}

Cli cli_of(const grammar::Matches& m) {
  const Reader top(m.levels.front());
  Cli cli;
  if (const auto path = top.text("config")) cli.config = std::filesystem::path(*path);
  cli.source = source_of(top.text("source"));
  cli.verbose = static_cast<std::uint8_t>(std::min<std::size_t>(top.count("verbose"), 255));
  if (m.levels.size() > 1) cli.command = command_of(m.levels);
  return cli;
}

}  // namespace

Cli Cli::command_or_default(Cli cli) {
  if (!cli.command) cli.command = command::Run{};
  return cli;
}

const grammar::Command& command_description() {
  static const grammar::Command DESCRIPTION = build_description();
  return DESCRIPTION;
}

std::variant<Cli, ParseOutcome> parse(const std::vector<std::string>& args) {
  auto result = grammar::parse(command_description(), args);
  if (auto* outcome = std::get_if<ParseOutcome>(&result)) return std::move(*outcome);
  return cli_of(std::get<grammar::Matches>(result));
}

void hide_code_in_arguments(int argc, char** argv, std::string_view code) {
  if (code.empty()) return;
  constexpr std::string_view OPTION = "--code=";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg == code) {
      std::fill_n(argv[i], arg.size(), '\0');
    } else if (arg.starts_with(OPTION) && arg.substr(OPTION.size()) == code) {
      std::fill_n(argv[i] + OPTION.size(), code.size(), '\0');
    }
  }
}

}  // namespace pellmora_agent::cli
