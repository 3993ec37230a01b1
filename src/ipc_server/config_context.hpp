// Where the running agent keeps its configuration file, published by the agent
// run into the shared state so that the pipe's configuration requests (view,
// edit, SNMP test) and the cloud's brand write work on the same file.
#pragma once

#include <filesystem>
#include <optional>

#include <config/config.hpp>

namespace pellmora_agent::config_patch {

struct ConfigContext {
  std::filesystem::path path;
  // The source the command line (--source) named for the whole run: a source
  // saved to the file is not read while it holds.
  std::optional<config::SourceKind> source_override = std::nullopt;
};

}  // namespace pellmora_agent::config_patch
