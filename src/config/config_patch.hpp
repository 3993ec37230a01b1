// The agent's side of configuration edits over the pipe: the redacted view of
// what is stored, its fingerprint, and the checks and merge of a client's
// patch. Nothing here writes the file; the caller merges Applied::root with
// persist_merge while it holds the configuration write lock.
//
// This header pulls in nlohmann/json.hpp (the stored object is a value tree):
// include it only where edits are handled.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config.hpp"
#include <pellmora/json_tree.hpp>
#include <pellmora_ipc/config.hpp>

namespace pellmora_agent::config_patch {

namespace ipc = pellmora_ipc::config;

// The configuration as read for an edit.
struct Stored {
  config::AgentConfig config;  // missing keys at their defaults
  std::string fingerprint;     // the based_on of every view made from this state
  pellmora::json::Tree raw;    // the stored top-level object as parsed; {} without a file
};

struct Applied {
  pellmora::json::Tree root;  // raw with "source", "snmp" and "shutdown" replaced
  config::AgentConfig next;
  ipc::Application application = ipc::Application::Hot;
  bool source_part_changed = false;  // the patch carried a source or a target list
  bool shutdown_changed = false;     // the patch's shutdown settings differ from the stored ones
  std::vector<std::string> warnings;
};

struct PatchError {
  struct Stale {
    std::string current;
    std::string based_on;
  };
  struct UnknownTarget {
    std::uint32_t index;
  };
  struct Invalid {
    std::string field;
    std::string message;
    std::vector<Invalid> more;  // the request's other problems, all reported at once
  };
  struct Unreadable {
    std::string path;
    std::string error;
  };
  struct PersistFailed {
    std::string path;
    std::string error;  // the outermost line of the merge error
  };
  std::variant<Stale, UnknownTarget, Invalid, Unreadable, PersistFailed> kind;

  // The one sentence the user sees.
  std::string user_message() const;

  static PatchError invalid(std::string field, std::string message) {
    return PatchError{Invalid{std::move(field), std::move(message), {}}};
  }
  // The refusal for a failed merge of Applied::root into config.json.
  static PatchError persist_failed(const std::filesystem::path& path, const pellmora::Error& error);
};

template <class T>
using PatchResult = std::expected<T, PatchError>;

// Reads config.json for an edit. Only a file that does not exist reads as the
// defaults; anything else that stops the reading is Unreadable (a leading
// byte-order mark included), and such a file is never overwritten by an edit.
PatchResult<Stored> read_stored(const std::filesystem::path& path);

// The stored source, SNMP settings and shutdown settings, hashed.
std::string fingerprint_of(const config::AgentConfig& config);

// The view clients see: no secret, only whether each one is stored.
ipc::ConfigView view_of(const Stored& stored);

// Checks the patch against what is stored and builds the merged object.
// Pure apart from `env`, which only tells whether the UPS_* overrides are set.
PatchResult<Applied> apply_patch(const Stored& stored, const ipc::ConfigPatch& patch, const config::EnvLookup& env);

// The one target an SNMP test probes, its secrets resolved against the stored
// list; not validated.
PatchResult<config::SnmpTarget> resolve_probe_target(const Stored& stored, const ipc::SnmpTargetPatch& target,
                                                     std::string_view based_on);

// ---- Inner steps, public for tests ------------------------------------------

PatchResult<std::optional<std::string>> resolve_secret(const ipc::SecretPatch& patch,
                                                       const std::optional<std::string>& existing,
                                                       std::string_view field);
PatchResult<config::SnmpTarget> target_from_patch(const std::vector<config::SnmpTarget>& stored_targets,
                                                  const ipc::SnmpTargetPatch& target, std::size_t position);
std::vector<std::string> warnings_for(const config::AgentConfig& next, ipc::Application application,
                                      bool source_part_changed, bool shutdown_changed, const config::EnvLookup& env);

// Both directions of the mapping between the stored enumerations and the pipe's.
ipc::SourceChoice to_choice(config::SourceKind kind);
config::SourceKind from_choice(ipc::SourceChoice choice);

}  // namespace pellmora_agent::config_patch
