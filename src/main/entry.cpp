#include "entry.hpp"

#include <unistd.h>

#include <csignal>
#include <iterator>
#include <cstdio>
#include <optional>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include <cli/cli.hpp>
#include <cli_client/config_cmd.hpp>
#include <cli_client/device_cmd.hpp>
#include <cli_client/outcome.hpp>
#include <cli_client/shutdown_cmd.hpp>
#include <cli_client/status.hpp>
#include <cli_client/watch.hpp>
#include <config/logging.hpp>
#include "enroll_here.hpp"
#include "log_target.hpp"
#include <pellmora/async/cancellation.hpp>
#include <pellmora/log.hpp>
#include <platform/capabilities.hpp>
#include <service/runtime.hpp>
#include <shipper/agent_run.hpp>
#include <shipper/start_checks.hpp>
#include <shutdown/platform.hpp>

namespace pellmora_agent {

namespace {

using cli_client::CliOutcome;
namespace cmds = cli::command;

void write_to(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// Ends an agent mode: nothing more on success, the error with its causes
// otherwise, then `code`.
int end_agent_mode(const pellmora::Status& status, int code = 1) {
  if (status) return 0;
  const std::string text = cli_client::render_error(status.error());
  write_to(stderr, logging::journal_stream(config::process_env(), STDERR_FILENO) ? journal_error(text) : text);
  return code;
}

// The log of an agent mode: the daily file when the folder is one no other
// account could spoil, else standard error alone (the journal, for the
// service) with the warning naming the folder and why. The log folder never
// stops an agent: whoever could make it untrusted would otherwise switch the
// protection off.
std::optional<logging::Guard> start_agent_log(std::string_view level, const std::filesystem::path& dir) {
  if (auto trusted = shipper::check_log_folder(dir); !trusted) {
    logging::init_file_unavailable(level, dir, trusted.error().render());
    return std::nullopt;
  }
  return logging::init(level, dir);
}

bool is_agent_mode(const cli::Command& c) {
  return std::holds_alternative<cmds::Run>(c) || std::holds_alternative<cmds::Enroll>(c) ||
         std::holds_alternative<cmds::Service>(c);
}

bool runs_agent(const cli::Command& c) {
  if (std::holds_alternative<cmds::Run>(c)) return true;
  const auto* svc = std::get_if<cmds::Service>(&c);
  return svc != nullptr && svc->action == cli::ServiceAction::Run;
}

bool is_service_run(const cli::Command& c) {
  const auto* svc = std::get_if<cmds::Service>(&c);
  return svc != nullptr && svc->action == cli::ServiceAction::Run;
}

// What the start logs before its log exists (a file whose mode the checks
// set back, an override ignored) is kept, and handed to the log set up by
// then when this ends (standard error when none was), so the day's file and
// the journal see it with its level.
class EarlyLog {
 public:
  EarlyLog() : previous_(pellmora::log::current_sink()) { pellmora::log::set_sink(kept_); }
  ~EarlyLog() {
    if (pellmora::log::current_sink() == kept_) pellmora::log::set_sink(previous_);
    const auto to = pellmora::log::current_sink();
    for (const auto& r : kept_->records()) {
      if (!to->enabled(r.level, r.target)) continue;
      std::vector<pellmora::log::Field> fields;
      fields.reserve(r.fields.size());
      for (const auto& [name, value] : r.fields) fields.emplace_back(name, value);
      to->write(pellmora::log::Event{.level = r.level, .target = r.target, .message = r.message, .fields = fields});
    }
  }
  EarlyLog(const EarlyLog&) = delete;
  EarlyLog& operator=(const EarlyLog&) = delete;

 private:
  std::shared_ptr<pellmora::log::MemorySink> kept_ =
      std::make_shared<pellmora::log::MemorySink>(pellmora::log::Level::Info);
  std::shared_ptr<pellmora::log::Sink> previous_;
};

std::string_view client_level(std::uint8_t verbose) {
  if (verbose == 0) return "warn";
  return verbose == 1 ? "debug" : "trace";
}

// The agent as this build runs it: the runtime's run_agent with its defaults
// (the real power-off, which refuses unless `service run` armed it), its
// blocking work on the runtime's pools.
asio::awaitable<pellmora::Status> real_agent(config::AgentConfig config, std::filesystem::path config_path,
                                             pellmora::async::CancellationToken token, service::Pools pools,
                                             service::Ready ready) {
  shipper::RunOptions options;
  options.started = std::move(ready);
  options.blocking = std::move(pools.blocking);
  options.protection = std::move(pools.protection);
  co_return co_await shipper::run_agent(std::move(config), std::move(config_path), std::move(token),
                                        std::move(options));
}

int service_action(cli::ServiceAction action, config::AgentConfig config, const std::filesystem::path& config_path) {
  const auto host = service::real_host();
  const std::string name(service::SERVICE_NAME);
  const auto done = [&](pellmora::Status status, std::string_view line) {
    if (status) write_to(stdout, fmt::format(fmt::runtime(line), name) + "\n");
    return end_agent_mode(status);
  };
  switch (action) {
    case cli::ServiceAction::Install: return done(service::install(host), "Service '{}' installed (auto-start).");
    case cli::ServiceAction::Uninstall: return done(service::uninstall(host), "Service '{}' uninstalled.");
    case cli::ServiceAction::Start: return done(service::start(host), "Service '{}' started.");
    case cli::ServiceAction::Stop: return done(service::stop(host), "Service '{}' stopped.");
    case cli::ServiceAction::Run: {
      auto code = service::run_dispatcher(std::move(config), config_path, host, real_agent);
      if (!code) return end_agent_mode(std::unexpected(std::move(code.error())));
      return *code;
    }
  }
  return 1;
}

[[noreturn]] void run_client(const cli::Command& c) {
  const CliOutcome outcome = cli_client::block_on_cli([&c]() -> asio::awaitable<CliOutcome> {
    if (auto* s = std::get_if<cmds::Status>(&c)) co_return co_await cli_client::status(s->json);
    if (auto* s = std::get_if<cmds::Shutdown>(&c)) co_return co_await shutdown_command(s->action, s->json);
    // Arguments are named copies: the g++ 12 coroutine trap (doc/architecture.md).
    if (auto* s = std::get_if<cmds::Config>(&c)) {
      const cli::ConfigAction action = s->action;
      co_return co_await config_command(action);
    }
    if (auto* s = std::get_if<cmds::Device>(&c)) {
      const cli::DeviceCommandArgs args = std::get<cli::device_action::Command>(s->action).args;
      co_return co_await device_command(args);
    }
    const bool watch_json = std::get<cmds::Watch>(c).json;
    co_return co_await cli_client::watch::watch(watch_json);
  });
  cli_client::finish(outcome);
}

}  // namespace

std::string journal_error(std::string_view text) {
  std::string out;
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t end = text.find('\n', from);
    if (end == std::string_view::npos) end = text.size();
    // A blank line would be an empty entry of its own.
    if (end > from) fmt::format_to(std::back_inserter(out), "<3>{}\n", text.substr(from, end - from));
    from = end + 1;
  }
  return out;
}

std::string config_warning(const std::filesystem::path& config_path, const pellmora::Error& cause) {
  return fmt::format(
      "Warning: {} could not be read, so this command is continuing on defaults. It only talks to the running "
      "service, which keeps its own configuration in memory, so nothing in that file was needed. Cause: {}",
      config::display_path(config_path), cause.render());
}

pellmora::Status run_interactive(config::AgentConfig config, std::filesystem::path config_path,
                                 const service::AgentRun& agent) {
  auto runtime = service::Runtime::create();
  if (!runtime) return std::unexpected(std::move(runtime.error()).context("building the asynchronous runtime"));
  const pellmora::async::CancellationToken token;
  (*runtime)->stop_on_signals(token, [](int signo) {
    pellmora::log::info(LOG_TARGET, signo == SIGINT ? "ctrl-c received; initiating graceful shutdown"
                                                    : "termination signal received; initiating graceful shutdown");
  });
  auto ran = (*runtime)->block_on(
      [&]() { return agent(std::move(config), std::move(config_path), token, (*runtime)->pools(), [] {}); });
  runtime->reset();
  if (ran) pellmora::log::info(LOG_TARGET, "agent stopped");
  return ran;
}

int main(int argc, char** argv) {
  // No capability beyond the service's, whoever started this process: the
  // service may not look at the descriptors of a process of root's that kept
  // more (sudo gives every one), so it could not see such an agent hold its
  // lock.
  const pellmora::Status cut = platform::capabilities::cut();
  // A client that went away must be a write error, never the end of the agent.
  std::signal(SIGPIPE, SIG_IGN);

  const std::vector<std::string> args(argv, argv + argc);
  auto parsed = cli::parse(args);
  if (auto* early = std::get_if<cli::ParseOutcome>(&parsed)) {
    write_to(early->to_stdout ? stdout : stderr, early->text);
    return early->exit_code;
  }
  const cli::Cli line = cli::Cli::command_or_default(std::get<cli::Cli>(std::move(parsed)));
  const cli::Command& cmd = *line.command;
  // The one-time code is a secret until the cloud spends it, and every local
  // user can read a process's arguments: from here on only the parsed copy holds it.
  if (const auto* e = std::get_if<cmds::Enroll>(&cmd)) cli::hide_code_in_arguments(argc, argv, e->code);
  const bool agent_mode = is_agent_mode(cmd);
  const std::filesystem::path config_path = line.config.value_or(config::platform_config_path());

  // An agent that runs (not one that installs or stops the service) first
  // makes sure its data is its own: before config.json is read, on the
  // folder as it opened it.
  // A refusal there under systemd is a configuration error: the unit is
  // marked failed instead of restarted every few seconds on the same files.
  const int refused = is_service_run(cmd) ? service::EXIT_CONFIG : 1;
  std::optional<EarlyLog> early_log(std::in_place);
  if (!cut && agent_mode) {
    pellmora::log::warn(LOG_TARGET,
                        "the agent keeps capabilities beyond the service's; a service started beside it cannot "
                        "see whether it holds its data folder",
                        {{"error", cut.error().render()}});
  }
  std::optional<shipper::DataFolder> data_folder;
  if (runs_agent(cmd)) {
    auto checked = shipper::check_data_folder(config::platform_data_dir(), config_path);
    if (!checked) {
      early_log.reset();
      // Another agent on the data folder passes: systemd asks again in 5 s.
      const bool passing = checked.error().code() == pellmora::Error::Code::Held;
      return end_agent_mode(std::unexpected(std::move(checked.error())), passing ? 1 : refused);
    }
    data_folder.emplace(std::move(*checked));
  }

  auto loaded = config::AgentConfig::load(line.config);
  std::optional<pellmora::Error> load_failure;
  if (!loaded) {
    if (agent_mode) {
      const auto defaults = config::AgentConfig::defaults();
      std::optional<logging::Guard> guard = start_agent_log(defaults.log_level, defaults.resolved_log_dir());
      early_log.reset();
      pellmora::log::error(LOG_TARGET, "config not loaded; the agent will not start",
                           {{"error", loaded.error().render()}, {"path", config::display_path(config_path)}});
      if (guard) guard->flush();
      // systemd does not restart the service on EX_CONFIG: the same file would fail the same way.
      return end_agent_mode(std::unexpected(std::move(loaded.error())), refused);
    }
    load_failure = std::move(loaded.error());
  }
  config::AgentConfig config = loaded ? std::move(*loaded) : config::AgentConfig::defaults();
  if (line.source) {
    config.source = *line.source;
    config.source_override = line.source;
  }
  if (line.verbose == 1) config.log_level = "debug";
  if (line.verbose >= 2) config.log_level = "trace";

  // Then the rest of what the configuration names. The data folder's lock,
  // taken above, is held to the end of the process.
  if (data_folder) {
    if (auto checked = shipper::check_configured(*data_folder, config, config_path); !checked) {
      early_log.reset();
      return end_agent_mode(std::unexpected(std::move(checked.error())), refused);
    }
  }

  // Kept to the end of the process: it owns the log file's writer.
  std::optional<logging::Guard> log_guard;
  if (agent_mode) {
    log_guard = start_agent_log(config.log_level, config.resolved_log_dir());
  } else {
    logging::init_stderr_only(client_level(line.verbose));
  }
  early_log.reset();
  if (load_failure) write_to(stderr, config_warning(config_path, *load_failure) + "\n");

  if (auto* svc = std::get_if<cmds::Service>(&cmd)) {
    // Only the process systemd starts as the service may ever power the machine off.
    if (svc->action == cli::ServiceAction::Run) shutdown::platform::arm();
    return service_action(svc->action, std::move(config), config_path);
  }
  if (std::holds_alternative<cmds::Run>(cmd)) {
    return end_agent_mode(run_interactive(std::move(config), config_path, real_agent));
  }
  if (const auto* e = std::get_if<cmds::Enroll>(&cmd)) {
    cli_client::finish(
        cli_client::block_on_cli([&]() { return enroll_command(*e, std::move(config), config_path, line.source); }));
  }
  run_client(cmd);
}

}  // namespace pellmora_agent
