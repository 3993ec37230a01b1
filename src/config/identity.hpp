// The agent's cloud credentials in identity.json: written once at enrollment,
// never replaced, readable only by the agent's own account.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include <pellmora/error.hpp>
#include <pellmora/json.hpp>

namespace pellmora_agent::identity {

struct Found;
struct Missing;
struct Unreadable;
// What reading the file gave.
using LoadOutcome = std::variant<Found, Missing, Unreadable>;

struct Identity {
  std::string agent_id;
  std::string client_id;
  std::string client_secret;  // never logged or shown

  friend bool operator==(const Identity&, const Identity&) = default;

  // Far more than the three texts the cloud hands out.
  static constexpr std::size_t MAX_FILE_BYTES = 64 * 1024;

  // Missing when the file cannot even be examined; never fails otherwise.
  static LoadOutcome load_outcome(const std::filesystem::path& path);
  // Stores the identity unless a file already exists there (the error then
  // carries EEXIST): an enrolled agent's credentials are never replaced.
  static pellmora::Status save(const Identity& identity, const std::filesystem::path& path);
};

struct Found {
  Identity identity;
};
struct Missing {};
struct Unreadable {
  std::string message;  // one line
};

// The written form: the three keys in declared order, two-space indentation,
// no newline after the closing brace.
std::string to_file_text(const Identity& identity);
// The read form: keys in any order, unknown keys skipped, all three required.
pellmora::json::Read<Identity> parse_identity(std::string_view text);

// For logs: the secret shows as "[redacted]".
std::string to_string(const Identity& identity);

// The account the process runs as (its effective uid): the user name, or
// "uid <n>" when the account has no name. Never taken from the environment.
std::optional<std::string> current_user_principal();

}  // namespace pellmora_agent::identity
