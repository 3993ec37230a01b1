// The enroll command as the entry point runs it, and its direct enrollment:
// the one done on this machine when no service took the request (during an
// installation, before the service has started).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include <cli/cli.hpp>
#include <cli_client/outcome.hpp>
#include <config/config.hpp>
#include <pellmora/error.hpp>

namespace pellmora_agent {

// Enrolls with the connection string and records the cloud address and the
// configuration's source in config.json. Refuses a machine that holds an
// identity, and checks that the identity's and the configuration's folders
// take a file before the code is spent. Writes its result lines to standard
// output. Success carries a note when the identity was saved but config.json
// could not be updated.
asio::awaitable<pellmora::Result<std::optional<std::string>>> enroll_here(config::AgentConfig config,
                                                                          std::filesystem::path config_path,
                                                                          std::string blob);

// `pellmora-agent enroll`: through the running service, directly when none took
// the request. `source` is the global --source as given.
asio::awaitable<cli_client::CliOutcome> enroll_command(cli::command::Enroll args, config::AgentConfig config,
                                                       std::filesystem::path config_path,
                                                       std::optional<config::SourceKind> source);

}  // namespace pellmora_agent
