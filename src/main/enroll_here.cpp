#include "enroll_here.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>
#include <set>
#include <utility>

#include <fmt/format.h>

#include <cli_client/enroll_cmd.hpp>
#include <cli_client/exchange.hpp>
#include <config/private_file.hpp>
#include <enroll/enroll.hpp>
#include <enroll/log_target.hpp>
#include <pellmora/async/blocking.hpp>
#include <pellmora/log.hpp>
#include <pellmora_ipc/connect.hpp>
#include <shipper/log_target.hpp>
#include <shipper/agent_run.hpp>
#include <shipper/start_checks.hpp>
#include <source_select/select.hpp>

namespace pellmora_agent {

namespace {

namespace fs = std::filesystem;
using enroll::EnrollError;

// The direct enrollment does what enrolled mode's start-up does when it finds
// no identity, and logs it the same way.

fs::path folder_of(const fs::path& file) {
  const fs::path parent = file.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// Whether a file can be made in `folder`: tried for real, since permission
// bits say nothing about a read-only file system, and root passes them all.
pellmora::Status can_write_in(const fs::path& folder) {
  std::string probe = (folder / ".pellmora-enroll-check-XXXXXX").string();
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) {
    return std::unexpected(
        pellmora::fail_errno("creating a file in " + config::display_path(folder), errno)
            .error()
            .context(fmt::format("{} cannot be written, so the enrollment was not started and the code "
                                 "is still unused",
                                 config::display_path(folder))));
  }
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

// Both folders this enrollment writes to, created when missing, each shown
// to take a file before the one-time code is spent at the cloud.
pellmora::Status check_folders(const fs::path& identity_path, const fs::path& config_path) {
  // The identity is made here: in a folder where another account can make
  // names, that account could put its own file there first, and the agent
  // would refuse to start on that folder anyway.
  const shipper::FolderRule identity_rule{.own = true, .create_mode = 0700, .holds = "the agent's identity"};
  PELLMORA_CHECK(shipper::open_trusted_folder(folder_of(identity_path), identity_rule));
  std::set<fs::path> folders{folder_of(identity_path), folder_of(config_path)};
  for (const auto& folder : folders) {
    (void)config::files::create_private_dirs(folder);  // the probe reports what matters
    PELLMORA_CHECK(can_write_in(folder));
  }
  // Every run reads the configuration and refuses it in a folder where
  // another account could have put a file of its own: spending the code for
  // an agent that will not start on it would waste it.
  const shipper::FolderRule config_rule{.own = true, .create_mode = 0700, .holds = "the agent's configuration"};
  PELLMORA_CHECK(shipper::open_trusted_folder(folder_of(config_path), config_rule));
  return {};
}

// The failure as the command shows it: the same sentence the service gives
// for it, so both ways of enrolling read alike.
pellmora::Error as_failure(const EnrollError& error) { return pellmora::Error(error.user_message()); }

void say(std::string_view line) { cli_client::standard_output() << line << '\n' << std::flush; }

}  // namespace

asio::awaitable<pellmora::Result<std::optional<std::string>>> enroll_here(config::AgentConfig config,
                                                                          fs::path config_path, std::string blob) {
  auto decoded = pellmora_ipc::connect::decode(blob);
  if (!decoded) co_return pellmora::fail(EnrollError{EnrollError::InvalidCode{}}.user_message());

  // The command's one thread does the blocking work (file checks, the HTTPS
  // call) itself: it has nothing else to do meanwhile, and so no pool thread
  // can still be handing a result back while the command's runtime is dropped.
  client::ClientOptions options;
  options.pool = co_await asio::this_coro::executor;
  const auto pool = options.blocking();
  auto checking =
      pellmora::async::run_blocking(pool, [path = config.identity_path, url = decoded->url]() -> pellmora::Status {
        if (auto refused = enroll::refuse_if_already_attached(path, url); !refused)
          return pellmora::fail(refused.error().user_message());
        return {};
      });
  auto checked = co_await std::move(checking);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  auto probing = pellmora::async::run_blocking(
      pool, [identity = config.identity_path, path = config_path] { return check_folders(identity, path); });
  auto probed = co_await std::move(probing);
  if (!probed) co_return std::unexpected(std::move(probed.error()));

  enroll::EnrollContext context = shipper::enroll_context(config, config_path);
  context.cloud_url = decoded->url;
  pellmora::log::info(shipper::LOG_TARGET, "no identity on disk — enrolling with cloud");
  // Ctrl-C (or a stop) during the cloud call ends the command at once, but
  // says first that the cloud may already have taken the code.
  std::optional<cli_client::enroll_cmd::InterruptionTold> told(std::in_place, cli_client::enroll_cmd::INTERRUPTED_HERE);
  auto obtaining = enroll::obtain_identity(context, *decoded, options);
  auto agent_id = co_await std::move(obtaining);
  told.reset();
  if (!agent_id) co_return std::unexpected(as_failure(agent_id.error()));
  pellmora::log::info(shipper::LOG_TARGET, "enrolled and saved identity", {{"agent_id", *agent_id}});

  auto persisting = pellmora::async::run_blocking(
      pool, [path = config_path, url = decoded->url] { return config::AgentConfig::persist_enrollment(path, url); });
  auto persisted = co_await std::move(persisting);

  if (auto reason = source::unavailable_reason(config.source, config_path, source::held_of(config))) {
    cli_client::standard_error() << "Warning: " << *reason << '\n' << std::flush;
  }
  say(fmt::format("Enrolled. agent_id = {}", *agent_id));
  say(fmt::format("Identity written to {}", config::display_path(config.identity_path)));
  if (!persisted) {
    // The identity is spent and saved: the enrollment stands, only the address is missing.
    const std::string shown = config::display_path(config_path);
    pellmora::log::warn(enroll::LOG_TARGET,
                        "enrolled, but the cloud URL was not persisted: a restart would use the previous address",
                        {{"config_path", shown}, {"error", persisted.error().render()}});
    co_return enroll::EnrollCaveat{shown, persisted.error().render()}.user_message();
  }
  say(fmt::format("Config written to {}", config::display_path(config_path)));
  co_return std::optional<std::string>();
}

asio::awaitable<cli_client::CliOutcome> enroll_command(cli::command::Enroll args, config::AgentConfig config,
                                                       fs::path config_path, std::optional<config::SourceKind> source) {
  namespace cmd = cli_client::enroll_cmd;
  auto prepared = cmd::prepare_blob(args.code, args.url, config.cloud_url, source);
  if (auto* failed = std::get_if<cli_client::CliOutcome>(&prepared)) co_return std::move(*failed);
  const auto& ready = std::get<cmd::Prepared>(prepared);
  for (const auto& note : ready.notes) cli_client::standard_error() << note << '\n' << std::flush;

  cmd::EnrollRoutes routes;
  routes.handover = cmd::oneshot_handover();
  routes.exchange = cli_client::oneshot_exchange();
  routes.direct = [config = std::move(config), config_path = std::move(config_path)](std::string blob) {
    return enroll_here(config, config_path, std::move(blob));
  };
  routes.held_data_folder = []() -> std::optional<fs::path> {
    fs::path data_dir = config::platform_data_dir();
    if (shipper::data_folder_held(data_dir)) return data_dir;
    return std::nullopt;
  };
  routes.say = say;
  routes.notes = &cli_client::standard_error();
  co_return co_await cmd::enroll_with(routes, ready);
}

}  // namespace pellmora_agent
