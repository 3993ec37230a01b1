// Where the running agent keeps its configuration file, published by the agent
// run into the shared state so that the pipe's configuration requests (view,
// edit, SNMP test) and the cloud's brand write work on the same file.
#pragma once

#include <filesystem>

namespace pellmora_agent::config_patch {

struct ConfigContext {
  std::filesystem::path path;
};

}  // namespace pellmora_agent::config_patch
