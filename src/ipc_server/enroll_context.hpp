// The running configuration as a pipe enrollment sees it. The agent run builds
// it and hands it to the shared state; the request handlers only read it. It
// lives here, beside the shared state that holds it, so that the pipe server
// needs nothing from the agent run above it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "config/config.hpp"

namespace pellmora_agent::enroll {

struct EnrollContext {
  std::filesystem::path identity_path;
  std::filesystem::path config_path;
  std::string cloud_url;
  std::string hostname;
  std::string agent_version;
  std::uint8_t platform = 1;
  std::uint8_t arch = 1;
  config::SourceKind source = config::SourceKind::Unset;
};

}  // namespace pellmora_agent::enroll
