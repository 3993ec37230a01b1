// The running configuration as a pipe enrollment sees it. The agent run builds
// it and hands it to the shared state; the pipe's enroll request only reads
// it. It lives with the enrollment, below the pipe server that holds it, so
// that neither needs anything from the agent run above them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <config/config.hpp>

namespace pellmora_agent::enroll {

struct EnrollContext {
  std::filesystem::path identity_path;
  std::filesystem::path config_path;
  std::string cloud_url;
  std::string hostname;
  // The release, the version the cloud hears (as in shipper::Config).
  std::string agent_version;
  std::uint8_t platform = 1;
  std::uint8_t arch = 1;
  config::SourceKind source = config::SourceKind::Unset;
};

}  // namespace pellmora_agent::enroll
