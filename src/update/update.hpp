// The platform-neutral half of self-update: the updater interface, the
// parameters of an update command, version texts, and the pending-update
// record `update.json` that carries an update command across the restart of
// the agent by the installer and turns into its acknowledgement afterwards.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include <pellmora/error.hpp>
#include <pellmora/json.hpp>
#include <pellmora_agent/model/cloud_api.hpp>

namespace pellmora_agent::update {

struct UpdateRequest {
  std::string version;
  // The update command's wire keys keep their "msi" names on every platform:
  // here they are the https address and SHA-256 of the Debian package.
  std::string msi_url;
  std::string msi_sha256;

  // The three texts exactly as given, or the refusal text.
  static std::expected<UpdateRequest, std::string> from_params(const pellmora::json::Value& params);
};

// An update command that still has to be acknowledged.
struct Pending {
  std::string command_id;
  std::string version;
  bool operator==(const Pending&) const = default;
};

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  auto operator<=>(const Version&) const = default;
};

std::optional<Version> parse_version(std::string_view text);

// The version of a build of this tree: a release, and in a build from a git
// checkout `+<commits>.g<hash>` after it, with `.dirty` when it was built with
// changes not committed (cmake/PellmoraVersion.cmake); the agent runs one of
// these. Ordered as dpkg orders them where the order means something: by
// release, then a release below every build of it, then by the number of
// commits. Two builds with as many commits (two branches, or a commit and its
// changes) are neither newer than the other.
struct BuildVersion {
  Version release;
  std::optional<std::uint64_t> commits;
  auto operator<=>(const BuildVersion&) const = default;
};

// A release (parse_version) or a release with a build's suffix.
std::optional<BuildVersion> parse_build_version(std::string_view text);
// True exactly when both texts are versions of builds and the candidate is
// greater; an update command names a release (parse_version).
bool version_is_newer(std::string_view candidate, std::string_view current);

std::filesystem::path pending_path(const std::filesystem::path& data_dir);
// None for a missing, unreadable or malformed file; nothing is reported.
std::optional<Pending> read_pending(const std::filesystem::path& data_dir);
// Written through a temporary file (mode 0600) and a rename, so a crash leaves
// the old record or the new one; remembered as written by this process.
pellmora::Status write_pending(const std::filesystem::path& data_dir, const Pending& pending);
// Deletes the record (errors ignored) and forgets that this process wrote it.
void clear_pending(const std::filesystem::path& data_dir);
void forget_written(const std::filesystem::path& data_dir);
bool pending_written_by_this_process(const std::filesystem::path& data_dir);

// The record's compact form: {"command_id":"..","version":".."}.
std::string serialize_pending(const Pending& pending);
std::optional<Pending> parse_pending(std::string_view text);

// The release a version is of: the text before a build's suffix
// ("0.5.3+765.gcd2235c" is of "0.5.3"), a release itself as it is.
std::string_view release_of(std::string_view version);

// The acknowledgement of a pending update in an agent running `running` (a
// build's version, which decides): status 3 with {"version"} when it took
// effect, else 4 with {"reason"} ending in the detail, which is computed only
// then. The cloud is told the running release, as its records name versions.
model::AckRequest reconcile(const Pending& pending, std::string_view running,
                            const std::function<std::string()>& failure_detail);

// Why `start` did not leave an installer running.
struct NotStarted {
  enum class Why : std::uint8_t {
    Failed,     // refused or failed: `reason` is the acknowledgement's reason
    Postponed,  // a blocker arose before the installer could start: `reason` is the blocker's
    Stopped,    // the agent is stopping: nothing is acknowledged
  };
  Why why = Why::Failed;
  std::string reason;

  static NotStarted failed(std::string reason) { return {Why::Failed, std::move(reason)}; }
};

// What the command processor and the reconciliation need of a platform's updater.
class AgentUpdater {
 public:
  virtual ~AgentUpdater() = default;
  // A reason the update must not start now (a UPS on battery, a shutdown under way).
  virtual asio::awaitable<std::optional<std::string>> blocker() = 0;
  // Success: the installer runs and the pending record is written.
  virtual asio::awaitable<std::expected<void, NotStarted>> start(std::string command_id, UpdateRequest request) = 0;
  virtual const std::filesystem::path& data_dir() const = 0;
  // What is known of the installer's run for the record's command. May read
  // files: called on the blocking pool, so it must be safe from any thread.
  virtual std::string failure_detail(const Pending& pending) const = 0;
  // Whether this process saw the installer of the record's command end.
  virtual bool installer_finished(const Pending& pending) const = 0;
  // After an update took effect: the tray relaunch.
  virtual asio::awaitable<void> after_update_applied() = 0;
};

}  // namespace pellmora_agent::update
