// The fixed facts one cloud session needs (which cloud, where the
// credentials live, what the agent calls itself), computed once from the
// configuration when the session is set up and never re-read through it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <config/config.hpp>

namespace pellmora_agent::shipper {

// The cloud's codes for this agent's platform and architecture: always 1.
inline constexpr std::uint8_t PLATFORM_CODE = 1;
inline constexpr std::uint8_t ARCH_CODE = 1;

struct Config {
  std::string cloud_url;
  std::filesystem::path identity_path;
  std::string hostname;
  // The version the cloud hears, at enrolment and in every heartbeat: the
  // release (pellmora::RELEASE), never this build's own version.
  std::string agent_version;
  std::optional<std::string> enrollment_code;  // a one-time secret: never logged
  std::optional<std::string> command_signing_public_key;
  config::SourceKind source = config::SourceKind::Unset;
  // What holds `source` over the stored one (config::source_override_text).
  std::optional<std::string> source_override;
  std::uint8_t platform = PLATFORM_CODE;
  std::uint8_t arch = ARCH_CODE;

  // A given cloud URL replaces the configured one; the code is taken over.
  static Config from_agent_config(const config::AgentConfig& config,
                                  std::optional<std::string> enrollment_code = std::nullopt,
                                  std::optional<std::string> cloud_url = std::nullopt);
};

}  // namespace pellmora_agent::shipper
