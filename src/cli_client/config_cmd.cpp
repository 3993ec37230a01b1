/*
 * Runs the client's config show, config set and config test-snmp against the agent through an
 * Exchange. Each action first fetches the stored ConfigView, then turns the parsed options into a
 * ConfigPatch or a probe target that carries the view's based_on fingerprint, and sends one
 * request. Options are checked with the community kept before any community is read, so a bad
 * command never prompts. The community is read one line from standard input, with terminal echo
 * off and signal handlers that restore the terminal. The renderers turn a view into the text or
 * JSON printed by config show.
 */
#include "config_cmd.hpp"

#include <cerrno>
#include <csignal>
#include <ostream>
#include <system_error>
#include <variant>

#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>

#include <pellmora/json_writer.hpp>
#include <pellmora/unicode.hpp>
#include <pellmora_ipc/form.hpp>
#include <pellmora_ipc/payload.hpp>

namespace pellmora_agent::cli_client::config_cmd {

namespace {

using pellmora_ipc::message::Request;
using pellmora_ipc::message::Response;

// Used when --port is absent, both for an added target and for a direct query with --host.
constexpr std::uint16_t DEFAULT_PORT = 161;
constexpr std::string_view ADD_HINT = "Add one with \"--add-target --host <HOST>\".";
constexpr std::string_view QUERY_HINT = "Query an address directly with \"--host <HOST>\".";
constexpr std::string_view EMPTY_HOST = "\"--host\" cannot be empty.";

// Blank means nothing left after trimming, so "  " counts as empty.
bool is_blank(std::string_view text) { return pellmora::unicode::trim(text).empty(); }
std::string trimmed(std::string_view text) { return std::string(pellmora::unicode::trim(text)); }

// Naming any of these sends the whole target list; otherwise the patch leaves targets untouched.
bool names_a_target_option(const cli::ConfigSetArgs& a) {
  return a.target || a.add_target || a.host || a.port || a.name || a.community_stdin || a.clear_community;
}
bool names_a_shutdown_option(const cli::ConfigSetArgs& a) {
  return a.shutdown || a.mains_device || a.countdown || a.max_on_battery;
}

// Starts from every stored target unchanged and tied to its index, then either appends one new
// target or edits the selected one. For example, two stored targets plus --add-target give three
// entries, the new one last and tied to no index.
Checked<std::vector<ipc::SnmpTargetPatch>> targets_from_args(const ipc::ConfigView& view,
                                                             const cli::ConfigSetArgs& args,
                                                             const ipc::SecretPatch& community) {
  std::vector<ipc::SnmpTargetPatch> list;
  for (std::uint32_t i = 0; i < view.snmp_targets.size(); ++i)
    list.push_back(unchanged_target(i, view.snmp_targets[i]));

  if (args.add_target) {
    // On this path --target is not consulted, and an added target is always SNMP v2c.
    if (!args.host || is_blank(*args.host)) {
      return std::unexpected(
          "\"--add-target\" needs \"--host <HOST>\": a target with no address is not one the agent could query.");
    }
    ipc::SnmpTargetPatch added;
    added.host = trimmed(*args.host);
    added.port = args.port.value_or(DEFAULT_PORT);
    added.version = ipc::SnmpVersionChoice::V2c;
    // A new target's label is kept as typed; only a blank one means "no label".
    if (args.name && !is_blank(*args.name)) added.name = *args.name;
    added.community = community;
    list.push_back(std::move(added));
    return list;
  }

  // With a single stored target --target may be left out. With none, or several and no index, this
  // fails with a message.
  auto index = selected_index(list.size(), args.target, ADD_HINT);
  if (!index) return std::unexpected(std::move(index.error()));
  auto& edited = list[*index];
  if (args.host) {
    if (is_blank(*args.host)) return std::unexpected(std::string(EMPTY_HOST));
    edited.host = trimmed(*args.host);
  }
  if (args.port) edited.port = *args.port;
  // On an edit the name is trimmed, and a blank one removes the label.
  if (args.name) {
    const std::string name = trimmed(*args.name);
    edited.name = name.empty() ? std::nullopt : std::optional<std::string>(name);
  }
  // Applied even when the community was not named: a keep patch leaves the stored secret as it is.
  edited.community = community;
  return list;
}

// Every field not named is copied from the current block, so the patch is always complete. For
// example, only --countdown 10 keeps enabled, device and cap from the view and sets the countdown
// to 10. A blank device becomes "none declared".
ipc::ShutdownPatch shutdown_from_args(const ipc::ConfigView& view, const cli::ConfigSetArgs& args) {
  const ipc::ShutdownView base = pellmora_ipc::form::view_shutdown(view);
  ipc::ShutdownPatch patch;
  patch.enabled = args.shutdown ? *args.shutdown == cli::OnOff::On : base.enabled;
  std::optional<std::string> device = args.mains_device ? args.mains_device : base.mains_device_id;
  if (device && is_blank(*device)) device.reset();
  patch.mains_device_id = std::move(device);
  patch.max_on_battery_min = args.max_on_battery.value_or(base.max_on_battery_min);
  patch.countdown_s = args.countdown.value_or(base.countdown_s);
  return patch;
}

std::string_view source_name(ipc::SourceChoice source) {
  switch (source) {
    case ipc::SourceChoice::Mock: return "mock (simulated UPS)";
    case ipc::SourceChoice::Usb: return "usb";
    case ipc::SourceChoice::Snmp: return "snmp";
    case ipc::SourceChoice::Unconfigured: return "none chosen - the agent reads no UPS";
  }
  return "unknown";
}

// As the status names sources.
std::string_view status_name(ipc::SourceChoice source) {
  switch (source) {
    case ipc::SourceChoice::Mock: return "mock";
    case ipc::SourceChoice::Usb: return "usb";
    case ipc::SourceChoice::Snmp: return "snmp";
    case ipc::SourceChoice::Unconfigured: return "unset";
  }
  // Reached only for a value outside the enumerators.
  return "unset";
}

// Said after a refused change while no source is stored: the agent refuses
// every change until one is, and the option that chooses it is not obvious.
constexpr std::string_view NO_SOURCE_HINT =
    "No source is stored yet: choose one in the same command with \"--set-source usb\", or \"--set-source snmp\" "
    "with a target (\"--add-target --host <HOST>\").";

std::string_view level_name(ipc::SecurityLevel level) {
  switch (level) {
    case ipc::SecurityLevel::NoAuthNoPriv: return "no authentication, no privacy";
    case ipc::SecurityLevel::AuthNoPriv: return "authentication, no privacy";
    case ipc::SecurityLevel::AuthPriv: return "authentication and privacy";
  }
  return "unknown";
}

std::string_view auth_name(const std::optional<ipc::AuthProto>& proto) {
  if (!proto) return "none";
  switch (*proto) {
    case ipc::AuthProto::Md5: return "md5";
    case ipc::AuthProto::Sha: return "sha";
    case ipc::AuthProto::Sha256: return "sha256";
  }
  return "unknown";
}

std::string_view priv_name(const std::optional<ipc::PrivProto>& proto) {
  if (!proto) return "none";
  switch (*proto) {
    case ipc::PrivProto::Des: return "des";
    case ipc::PrivProto::Aes: return "aes";
  }
  return "unknown";
}

std::string_view set_or_not(bool set) { return set ? "set" : "not set"; }

void render_target(std::string& text, std::size_t index, const ipc::SnmpTargetView& t) {
  if (t.name && !t.name->empty()) {
    text += fmt::format("- [{}] {}:{} ({})\n", index, t.host, t.port, *t.name);
  } else {
    text += fmt::format("- [{}] {}:{}\n", index, t.host, t.port);
  }
  text += fmt::format("    SNMP version: {}\n", t.version == ipc::SnmpVersionChoice::V3 ? "3" : "2c");
  text += fmt::format("    Community: {}\n", set_or_not(t.community_set));
  if (t.v3) {
    text += fmt::format("    SNMPv3 user: {}\n", t.v3->user);
    text += fmt::format("    SNMPv3 security: {}\n", level_name(t.v3->security_level));
    text += fmt::format("    SNMPv3 authentication: {}, key {}\n", auth_name(t.v3->auth_proto),
                        set_or_not(t.v3->auth_key_set));
    text +=
        fmt::format("    SNMPv3 privacy: {}, key {}\n", priv_name(t.v3->priv_proto), set_or_not(t.v3->priv_key_set));
  }
}

// The community of the command: cleared, read, or kept.
Checked<ipc::SecretPatch> community_patch(bool clear, bool from_stdin, const CommunityReader& reader) {
  // Clearing is checked first, and the reader runs only when the community is to come from
  // standard input.
  if (clear) return ipc::SecretPatch::clear();
  if (!from_stdin) return ipc::SecretPatch::keep();
  auto community = reader();
  if (!community) return std::unexpected(std::move(community.error()));
  return ipc::SecretPatch::set(std::move(*community));
}

// ---- Reading the community -------------------------------------------------

// Typing a community on a terminal does not show it: terminal echo is off
// while the line is read. A signal that ends the program meanwhile (Ctrl-C)
// puts the terminal back first, or the shell would be left without echo.
struct termios g_saved_terminal;
// -1 means no terminal state is saved, so the handler and the destructor leave the terminal alone.
int g_terminal_fd = -1;

// After restoring the terminal, the default action is put back and the signal is raised again, so
// the process still ends by that signal.
extern "C" void restore_terminal_and_reraise(int sig) {
  if (g_terminal_fd >= 0) ::tcsetattr(g_terminal_fd, TCSANOW, &g_saved_terminal);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

class EchoOff {
 public:
  explicit EchoOff(int fd) {
    // If the terminal state cannot be read, nothing is installed: active stays false and the
    // destructor returns at once. The handlers go in before echo is turned off, so a signal at any
    // point after that finds them.
    if (::tcgetattr(fd, &g_saved_terminal) != 0) return;
    g_terminal_fd = fd;
    struct sigaction act{};
    act.sa_handler = restore_terminal_and_reraise;
    sigemptyset(&act.sa_mask);
    for (std::size_t i = 0; i < std::size(SIGNALS); ++i) ::sigaction(SIGNALS[i], &act, &previous_[i]);
    struct termios quiet = g_saved_terminal;
    // Only ECHO is cleared; line editing and Enter keep working as usual.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    active_ = ::tcsetattr(fd, TCSANOW, &quiet) == 0;
  }
  ~EchoOff() {
    if (g_terminal_fd < 0) return;
    ::tcsetattr(g_terminal_fd, TCSANOW, &g_saved_terminal);
    // The exact handlers in place before are restored from previous_.
    for (std::size_t i = 0; i < std::size(SIGNALS); ++i) ::sigaction(SIGNALS[i], &previous_[i], nullptr);
    g_terminal_fd = -1;
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  bool active() const { return active_; }

 private:
  // Not SIGTSTP: the shell keeps a stopped job's terminal state and gives it back on fg.
  static constexpr int SIGNALS[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP};
  struct sigaction previous_[std::size(SIGNALS)]{};
  bool active_ = false;
};

struct LineRead {
  std::string line;
  // Tells an empty line ("\n", got_any true) apart from input that ended before any byte (got_any
  // false).
  bool got_any = false;  // at least one byte, or a line end, arrived
  int error = 0;
};

// One byte at a time, so nothing after the first line is taken from the input.
LineRead read_line(int fd) {
  LineRead r;
  for (;;) {
    char c = 0;
    // Interrupted reads are retried. End of input returns whatever was gathered, so a last line
    // without a line break is still accepted.
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r.error = errno;
      return r;
    }
    if (n == 0) return r;
    r.got_any = true;
    if (c == '\n') return r;
    r.line.push_back(c);
  }
}

}  // namespace

// ---- Pure parts --------------------------------------------------------------

Checked<std::uint32_t> selected_index(std::size_t count, std::optional<std::uint32_t> target, std::string_view hint) {
  // No targets is an error even when --target is given. A bad index names the valid range: with 3
  // targets and --target 5, "numbered 0 to 2".
  if (count == 0) return std::unexpected(fmt::format("The agent has no SNMP target. {}", hint));
  if (target) {
    if (*target < count) return *target;
    return std::unexpected(fmt::format(
        "There is no SNMP target {}: the agent has {}, numbered 0 to {}. \"pellmora-agent config show\" lists them.",
        *target, count, count - 1));
  }
  if (count == 1) return 0u;
  return std::unexpected(fmt::format(
      "The agent has {} SNMP targets, so say which one with \"--target <INDEX>\". \"pellmora-agent config show\" "
      "numbers them.",
      count));
}

// Both community and v3 keys are keep patches, so no secret is ever sent back. from ties the entry
// to the stored target at that index.
ipc::SnmpTargetPatch unchanged_target(std::uint32_t index, const ipc::SnmpTargetView& target) {
  ipc::SnmpTargetPatch patch;
  patch.from = index;
  patch.host = target.host;
  patch.port = target.port;
  patch.version = target.version;
  patch.name = target.name;
  patch.community = ipc::SecretPatch::keep();
  if (target.v3) {
    patch.v3 = ipc::SnmpV3Patch{target.v3->user,          target.v3->security_level, target.v3->auth_proto,
                                ipc::SecretPatch::keep(), target.v3->priv_proto,     ipc::SecretPatch::keep()};
  }
  return patch;
}

// Only the groups the options name are filled in. --set-source can only choose usb or snmp.
Checked<ipc::ConfigPatch> patch_from_args(const ipc::ConfigView& view, const cli::ConfigSetArgs& args,
                                          const ipc::SecretPatch& community) {
  ipc::ConfigPatch patch;
  patch.based_on = view.based_on;
  if (args.set_source) {
    patch.source = *args.set_source == cli::SourceArg::Usb ? ipc::SourceChoice::Usb : ipc::SourceChoice::Snmp;
  }
  if (names_a_target_option(args)) {
    auto targets = targets_from_args(view, args, community);
    if (!targets) return std::unexpected(std::move(targets.error()));
    patch.snmp_targets = std::move(*targets);
  }
  if (names_a_shutdown_option(args)) patch.shutdown = shutdown_from_args(view, args);
  return patch;
}

Checked<ipc::SnmpTargetPatch> probe_target_from_args(const ipc::ConfigView& view, const cli::TestSnmpArgs& args,
                                                     const ipc::SecretPatch& community) {
  std::optional<std::string> host;
  if (args.host) {
    if (is_blank(*args.host)) return std::unexpected(std::string(EMPTY_HOST));
    host = trimmed(*args.host);
  }
  // --host without --target probes a fresh v2c target. With --target, the stored target is used,
  // keeping its name and v3 settings, with host and port overridden when given.
  if (host && !args.target) {
    ipc::SnmpTargetPatch fresh;
    fresh.host = std::move(*host);
    fresh.port = args.port.value_or(DEFAULT_PORT);
    fresh.version = ipc::SnmpVersionChoice::V2c;
    fresh.community = community;
    return fresh;
  }
  auto index = selected_index(view.snmp_targets.size(), args.target, QUERY_HINT);
  if (!index) return std::unexpected(std::move(index.error()));
  ipc::SnmpTargetPatch probe = unchanged_target(*index, view.snmp_targets[*index]);
  if (host) probe.host = std::move(*host);
  if (args.port) probe.port = *args.port;
  probe.community = community;
  return probe;
}

Verdict probe_verdict(const ipc::SnmpProbeResult& result, std::string_view host, std::uint16_t port) {
  std::string line = result.user_message(host, port);
  // Only a reachable target prints a line on standard output. Any other result is handed back as a
  // note outcome with the probe's message.
  if (result.outcome == ipc::ProbeOutcome::Reachable) return {std::move(line), CliOutcome::done()};
  // A target that does not answer is what the probe found, not a failure of the command.
  return {std::nullopt, CliOutcome::note(std::move(line))};
}

Checked<std::string> read_community(int fd, bool console, std::ostream& prompt) {
  LineRead got;
  if (console) {
    // Echo goes off before the prompt shows, so nothing typed after it is echoed.
    const EchoOff quiet(fd);
    prompt << "SNMP community: " << std::flush;
    got = read_line(fd);
    // The line end the user typed was not echoed either.
    if (quiet.active()) prompt << '\n' << std::flush;
  } else {
    got = read_line(fd);
  }
  if (got.error != 0) {
    return std::unexpected(fmt::format("The community could not be read from standard input: {}",
                                       std::system_category().message(got.error)));
  }
  if (!got.got_any) {
    if (console) return std::unexpected("No community was typed, so nothing was changed.");
    return std::unexpected(
        "Nothing arrived on standard input. With \"--community-stdin\" the community is read from there, for "
        "instance: echo public | pellmora-agent config set --community-stdin");
  }
  std::string& line = got.line;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (line.empty()) {
    return std::unexpected(
        "An empty community is not a community. To delete the stored one, use \"--clear-community\".");
  }
  // The pipe carries text only; saying so here beats a protocol failure later.
  if (!pellmora::unicode::is_valid_utf8(line)) {
    return std::unexpected("The community read from standard input is not valid UTF-8 text, so nothing was changed.");
  }
  return std::move(line);
}

Checked<std::string> ask_for_community() {
  // Standard input counts as a console only when isatty reports a terminal; the prompt goes to
  // standard error.
  return read_community(STDIN_FILENO, ::isatty(STDIN_FILENO) == 1, standard_error());
}

}  // namespace pellmora_agent::cli_client::config_cmd

namespace pellmora_agent::cli_client::render {

namespace ipc = pellmora_ipc::config;
using namespace config_cmd;

// Adds at most one line under Source about what the running agent reads. With running and held_by
// both known, it names the override, or, if running matches the stored source, says the override
// also holds. Without held_by, a running mock that is not stored, or any other mismatch, gets its
// own sentence. With no running source, or a running source matching the stored one and no
// held_by, nothing is added.
std::string render_config(const ipc::ConfigView& view, const std::optional<std::string>& running,
                          const std::optional<std::string>& held_by) {
  std::string text = fmt::format("Source: {}\n", source_name(view.source));
  // With no source stored, an override holds over none.
  const bool none_stored = view.source == ipc::SourceChoice::Unconfigured;
  // With no source stored there is nothing to hold over, so the phrase is left out.
  const std::string_view over = none_stored ? "" : " over the stored source";
  if (running && held_by) {
    // The agent names what holds its source: said as it was given, also when
    // it is the stored source, since a source stored now would not be read.
    const std::string_view said = *running == "unset"  ? "no source"
                                  : *running == "mock" ? "the simulated UPSes"
                                                       : std::string_view(*running);
    text += *running == status_name(view.source)
                ? fmt::format(
                      "    The running agent was also started with {}, which holds over any stored source "
                      "until it is started without it.\n",
                      *held_by)
                : fmt::format(
                      "    The running agent reads {} instead: it was started with {}, which holds{} until it is "
                      "started without it.\n",
                      said, *held_by, over);
  } else if (running && *running == "mock" && view.source != ipc::SourceChoice::Mock) {
    // The stored configuration never names the simulator unless edited by hand: only an override runs it.
    text += fmt::format(
        "    The running agent reads the simulated UPSes instead: it was started with --source mock (or "
        "UPS_SOURCE=mock), which holds{} until it is started without it.\n",
        over);
  } else if (running && *running != status_name(view.source)) {
    text += none_stored ? fmt::format(
                              "    The running agent reads {} instead: its command line (--source) or UPS_SOURCE "
                              "names it.\n",
                              *running)
                        : fmt::format(
                              "    The running agent reads {} instead: its command line (--source) or UPS_SOURCE "
                              "overrides the stored source, or a change of source waits for a restart of the "
                              "service.\n",
                              *running == "unset" ? "no source" : *running);
  }
  text += "\n";
  if (view.snmp_targets.empty()) {
    text += "SNMP targets: none.\n";
  } else {
    text += "SNMP targets:\n";
    for (std::size_t i = 0; i < view.snmp_targets.size(); ++i) render_target(text, i, view.snmp_targets[i]);
  }
  const ipc::ShutdownView block = pellmora_ipc::form::view_shutdown(view);
  text += fmt::format("\nAutomatic shutdown: {}\n", block.enabled ? "on" : "off");
  // A missing or empty device id is shown as not declared.
  const bool declared = block.mains_device_id && !block.mains_device_id->empty();
  text += fmt::format("    UPS powering this machine: {}\n", declared ? *block.mains_device_id : "not declared");
  text += fmt::format("    Countdown: {} s\n", block.countdown_s);
  text += fmt::format("    Max time on battery: {} min\n", block.max_on_battery_min);
  text += fmt::format("\nConfiguration fingerprint: {}\n", view.based_on);
  return text;
}

std::string render_config_json(const ipc::ConfigView& view) {
  std::string out;
  pellmora::json::Writer w(out);
  w.begin_object().key("config");
  view.write(w);
  w.end_object();
  // Text that is not valid UTF-8 is never printed; "{}" is printed instead.
  if (!pellmora::unicode::is_valid_utf8(out)) return "{}";
  return out;
}

}  // namespace pellmora_agent::cli_client::render

namespace pellmora_agent::cli_client::config_cmd {

// ---- The exchanges -------------------------------------------------------------

asio::awaitable<std::expected<ipc::ConfigView, CliOutcome>> fetch_view(const Exchange& exchange) {
  const Request ask{Request::GetConfigView{}};
  auto got = co_await exchange(ask);
  if (!got) co_return std::unexpected(outcome_from(got.error()));
  auto* view = std::get_if<ipc::ConfigView>(&got->kind);
  // Any other kind of answer becomes an unexpected-answer outcome naming the request.
  if (view == nullptr) co_return std::unexpected(unexpected_answer("GetConfigView", *got));
  co_return std::move(*view);
}

asio::awaitable<CliOutcome> config_show_with(const Exchange& exchange, bool json, std::ostream& out) {
  auto view = co_await fetch_view(exchange);
  if (!view) co_return std::move(view.error());
  if (json) {
    out << render::render_config_json(*view) << '\n';
  } else {
    // Only to say what the running agent reads; without it the stored view stands alone.
    const Request ask{Request::GetServiceStatus{}};
    // A failed or different status answer is not an error: running and held_by stay empty, and
    // render_config adds no override line.
    auto status = co_await exchange(ask);
    std::optional<std::string> running;
    std::optional<std::string> held_by;
    if (status) {
      if (const auto* s = std::get_if<pellmora_ipc::payload::ServiceStatus>(&status->kind)) {
        running = s->source;
        held_by = s->source_override;
      }
    }
    out << render::render_config(*view, running, held_by);
  }
  out.flush();
  co_return CliOutcome::done();
}

asio::awaitable<CliOutcome> config_set_with(const Exchange& exchange, const CommunityReader& reader,
                                            const cli::ConfigSetArgs& args, std::ostream& out) {
  // Arguments left all at their defaults fail before the agent is contacted.
  if (args == cli::ConfigSetArgs{}) {
    co_return CliOutcome::failed(
        "Nothing to change: name at least one setting. \"pellmora-agent config set --help\" lists them, and "
        "\"pellmora-agent config show\" shows what is stored now.");
  }
  auto view = co_await fetch_view(exchange);
  if (!view) co_return std::move(view.error());

  // Options that cannot work are reported before anyone types a community.
  if (auto check = patch_from_args(*view, args, ipc::SecretPatch::keep()); !check) {
    co_return CliOutcome::failed(std::move(check.error()));
  }
  auto community = community_patch(args.clear_community, args.community_stdin, reader);
  if (!community) co_return CliOutcome::failed(std::move(community.error()));
  auto patch = patch_from_args(*view, args, *community);
  if (!patch) co_return CliOutcome::failed(std::move(patch.error()));

  const Request save{Request::SetConfig{std::move(*patch)}};
  auto got = co_await exchange(save);
  if (!got) {
    CliOutcome refused = outcome_from(got.error());
    // The hint is appended only to a refusal while no source is stored and the command did not
    // choose one.
    if (refused.kind == CliOutcome::Kind::Failed && view->source == ipc::SourceChoice::Unconfigured &&
        !args.set_source) {
      refused.message += " ";
      refused.message += NO_SOURCE_HINT;
    }
    co_return refused;
  }
  // Both kinds of success print the same line; a warning is carried on as a note outcome.
  if (std::holds_alternative<Response::Ok>(got->kind)) {
    out << "Configuration saved.\n" << std::flush;
    co_return CliOutcome::done();
  }
  if (auto* warned = std::get_if<Response::OkWithWarning>(&got->kind)) {
    out << "Configuration saved.\n" << std::flush;
    co_return CliOutcome::note(std::move(warned->message));
  }
  co_return unexpected_answer("SetConfig", *got);
}

asio::awaitable<CliOutcome> config_test_snmp_with(const Exchange& exchange, const CommunityReader& reader,
                                                  const cli::TestSnmpArgs& args, std::ostream& out) {
  auto view = co_await fetch_view(exchange);
  if (!view) co_return std::move(view.error());
  if (auto check = probe_target_from_args(*view, args, ipc::SecretPatch::keep()); !check) {
    co_return CliOutcome::failed(std::move(check.error()));
  }
  auto community = community_patch(false, args.community_stdin, reader);
  if (!community) co_return CliOutcome::failed(std::move(community.error()));
  auto target = probe_target_from_args(*view, args, *community);
  if (!target) co_return CliOutcome::failed(std::move(target.error()));

  // Copied before the target is moved into the request, because the verdict message needs them
  // afterwards.
  const std::string host = target->host;
  const std::uint16_t port = target->port;
  const Request probe{Request::TestSnmpTarget{std::move(*target), view->based_on}};
  auto got = co_await exchange(probe);
  if (!got) co_return outcome_from(got.error());
  const auto* result = std::get_if<ipc::SnmpProbeResult>(&got->kind);
  if (result == nullptr) co_return unexpected_answer("TestSnmpTarget", *got);
  Verdict verdict = probe_verdict(*result, host, port);
  if (verdict.line) out << *verdict.line << '\n' << std::flush;
  co_return std::move(verdict.outcome);
}

}  // namespace pellmora_agent::cli_client::config_cmd

namespace pellmora_agent {

asio::awaitable<cli_client::CliOutcome> config_command(cli::ConfigAction action) {
  namespace cc = cli_client::config_cmd;
  // Each action gets its own oneshot exchange, and the community reader reads the process's
  // standard input.
  const cli_client::Exchange exchange = cli_client::oneshot_exchange();
  const cc::CommunityReader reader = cc::ask_for_community;
  if (const auto* show = std::get_if<cli::config_action::Show>(&action)) {
    co_return co_await cc::config_show_with(exchange, show->json, cli_client::standard_output());
  }
  if (const auto* set = std::get_if<cli::config_action::Set>(&action)) {
    co_return co_await cc::config_set_with(exchange, reader, set->args, cli_client::standard_output());
  }
  // Any action that is neither Show nor Set is taken as TestSnmp.
  co_return co_await cc::config_test_snmp_with(exchange, reader, std::get<cli::config_action::TestSnmp>(action).args,
                                               cli_client::standard_output());
}

}  // namespace pellmora_agent
