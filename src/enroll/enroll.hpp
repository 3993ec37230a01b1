// Attaching the agent to a cloud: the failure sentences every enrollment path
// shares, the check that refuses a machine which already holds an identity
// (readable or not, it is never overwritten), and the whole enrollment from a
// connection string that a privileged pipe client sends.
//
// Nothing here logs or returns the one-time code, the client secret or a token.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>

#include <client/cloud_client.hpp>
#include <pellmora/async/mutex.hpp>
#include "enroll_context.hpp"
#include <pellmora_ipc/connect.hpp>

namespace pellmora_agent::enroll {

// An enrollment failure as told to a person: one fixed sentence per kind.
struct EnrollError {
  struct InvalidCode {};
  struct AlreadyAttached {
    std::string host;
    std::string agent_id;
  };
  struct IdentityUnreadable {
    std::string reason;  // not part of the sentence; for logs
  };
  struct Rejected {};
  struct Unreachable {
    std::string host;
  };
  struct Timeout {};
  struct Unexpected {
    std::string text;
  };
  struct NotSaved {
    std::string error;
  };
  // An address the agent never sends to: plain http beyond this machine.
  struct InsecureAddress {
    std::string url;
  };
  // Nothing was sent: this machine's HTTPS library could not be loaded.
  struct NotSent {
    std::string cause;
  };
  std::variant<InvalidCode, AlreadyAttached, IdentityUnreadable, Rejected, Unreachable, Timeout, Unexpected, NotSaved,
               InsecureAddress, NotSent>
      kind;

  std::string user_message() const;
  // The enrollment call's failure as the case of the same name.
  static EnrollError from(const client::EnrollFailure& failure);
};

// InsecureAddress for a cloud address the agent would refuse to send to, so
// that a code is never spent on it; nothing when the address may be used.
std::optional<EnrollError> refuse_insecure_address(std::string_view cloud_url);

// Enrolled and running, but the cloud address did not reach config.json.
struct EnrollCaveat {
  std::string path;
  std::string error;
  std::string user_message() const;
};

// Success, or the refusal: an identity that exists (AlreadyAttached, naming
// host_of(cloud_url) or the whole URL) or cannot be read (IdentityUnreadable,
// with a warning in the log). Reads only; blocking (a file read).
std::expected<void, EnrollError> refuse_if_already_attached(const std::filesystem::path& identity_path,
                                                            std::string_view cloud_url);

struct Enrolled {
  std::string cloud_url;
  std::string agent_id;
  std::optional<EnrollCaveat> caveat;
};

struct EnrollOptions {
  client::ClientOptions client{};
  // Held around the write of config.json, so the write takes turns with the
  // pipe's configuration edits (the shared state's configuration lock).
  pellmora::async::AsyncMutex* config_lock = nullptr;
};

// The credentials for a decoded connection string, obtained once: the
// attachment check (naming context.cloud_url in a refusal), the cloud's
// enrollment call and the save of identity.json. Answers the new agent id.
// Nothing is written when it fails before the save. Every path that enrolls
// goes through here; file work runs on the blocking pool.
asio::awaitable<std::expected<std::string, EnrollError>> obtain_identity(
    EnrollContext context, pellmora_ipc::connect::ConnectionInfo connection, client::ClientOptions options);

// Decodes the connection string, checks the identity file, enrolls at the
// cloud it names, saves the identity, then records cloud_url and the source
// as config.json stores it at that moment. A failure before the identity is
// saved writes nothing. File work runs on the blocking pool.
asio::awaitable<std::expected<Enrolled, EnrollError>> enroll_from_blob(EnrollContext context, std::string blob,
                                                                       EnrollOptions options = {});

}  // namespace pellmora_agent::enroll
