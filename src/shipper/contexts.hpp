// What the pipe's configuration and enrollment requests need to know about the
// running agent. The agent run builds both and hands them to the shared state;
// the request handlers only read them. The configuration context lives with
// the handlers; the enrollment context is the run's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "config/config.hpp"
#include "ipc_server/config_context.hpp"

namespace pellmora_agent::enroll {

// The running configuration as a pipe enrollment sees it.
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
