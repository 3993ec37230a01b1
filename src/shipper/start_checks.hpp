// What an agent run checks before it touches anything: that it trusts the
// folders and files it is about to read as its own (as sshd's StrictModes
// does), and that no other agent runs on the same data folder.
//
// A folder the agent reads from is trusted when it and every folder above it
// belong to root or to the agent's own account and no other account can write
// to it (a sticky folder such as /tmp excepted: others cannot replace what is
// not theirs there). Its files (config.json, identity.json,
// handled-commands.json, buffer.db) are trusted when they belong to the
// agent's own account: a file that another account made is refused, never
// adopted, since that account chose its content (a cloud address, an
// identity, a record of commands).
#pragma once

#include <filesystem>

#include <config/config.hpp>
#include <pellmora/error.hpp>
#include <pellmora/unique_fd.hpp>

namespace pellmora_agent::shipper {

// The exclusive lock on the data folder's lock file, held while it lives.
class DataFolderLock {
 public:
  explicit DataFolderLock(pellmora::UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  pellmora::UniqueFd fd_;
};

// The name of the lock file in the data folder.
inline constexpr std::string_view LOCK_FILE = "agent.lock";

// The folders and files of `config` (read from `config_path`) and the data
// folder, checked as above. A refusal is one sentence naming the path, what
// was found, and the chmod or chown that mends it.
pellmora::Status check_trusted_files(const config::AgentConfig& config, const std::filesystem::path& config_path,
                                     const std::filesystem::path& data_dir);

// Creates the data folder when it is missing (mode 0700) and locks it for
// this process. Another agent holding it: "another pellmora-agent (pid N) is
// already running with the data folder …".
pellmora::Result<DataFolderLock> lock_data_folder(const std::filesystem::path& data_dir);

// Both, in that order: what `run` and `service run` do before anything else.
pellmora::Result<DataFolderLock> claim_data_folder(const config::AgentConfig& config,
                                                   const std::filesystem::path& config_path);

}  // namespace pellmora_agent::shipper
