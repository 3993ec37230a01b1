/*
 * Builds a session's Config from the agent configuration, the release version and optional
 * enrollment code and cloud URL overrides.
 */
#include "session_config.hpp"

#include <utility>

#include <pellmora/version.hpp>

namespace pellmora_agent::shipper {

Config Config::from_agent_config(const config::AgentConfig& config, std::optional<std::string> enrollment_code,
                                 std::optional<std::string> cloud_url) {
  Config c;
  // A given URL is used as is, even an empty one.
  c.cloud_url = cloud_url ? std::move(*cloud_url) : config.cloud_url;
  c.identity_path = config.identity_path;
  c.hostname = config.resolved_hostname();
  c.agent_version = std::string(pellmora::RELEASE);
  c.enrollment_code = std::move(enrollment_code);
  c.command_signing_public_key = config.command_signing_public_key;
  c.source = config.source;
  c.source_override = config::source_override_text(config);
  return c;
}

}  // namespace pellmora_agent::shipper
