// The entry of pellmora-agent: parse, load the configuration, set up logging,
// then hand over to exactly one handler (the foreground agent, a service
// action, or one client command) and end the process the way it decided.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <config/config.hpp>
#include <pellmora/error.hpp>
#include <service/service.hpp>

namespace pellmora_agent {

// The whole program; returns the process exit status (client commands end
// the process themselves).
int main(int argc, char** argv);

// The paragraph a client command prints when the configuration file could not
// be read, without its final newline.
std::string config_warning(const std::filesystem::path& config_path, const pellmora::Error& cause);

// An error text as the journal's stream takes it: every line is an entry of
// its own, so each carries the error priority "<3>"; blank lines are left out.
std::string journal_error(std::string_view text);

// The agent in the foreground until the first SIGINT or SIGTERM; logs "agent
// stopped" after a clean stop. Fails when the runtime cannot be built or the
// agent fails.
pellmora::Status run_interactive(config::AgentConfig config, std::filesystem::path config_path,
                                 const service::AgentRun& agent);

}  // namespace pellmora_agent
