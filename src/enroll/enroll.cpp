/*
 * Turns enrollment failures into one sentence each and runs an enrollment from a connection
 * string. enroll_from_blob decodes the string and hands it to obtain_identity. obtain_identity
 * refuses an address the agent will not send to, checks on the blocking pool that no identity file
 * exists, calls the cloud's enroll endpoint, then saves the returned credentials on the pool. Only
 * after that save does enroll_from_blob take the optional configuration lock and persist the cloud
 * URL to config.json. A failure before the save writes nothing, while a failed config write after
 * it is returned as a caveat beside the success.
 */
#include "enroll.hpp"

#include <utility>

#include <fmt/format.h>

#include <config/config.hpp>
#include <config/identity.hpp>
#include "log_target.hpp"
#include <pellmora/async/blocking.hpp>
#include <pellmora/log.hpp>
#include <client/http.hpp>
#include <pellmora_ipc/connect.hpp>

namespace pellmora_agent::enroll {
namespace {

// Overload set for std::visit: it inherits each lambda's call operator, so one object handles
// every alternative of a variant, and an alternative with no lambda fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

std::string host_or_whole(std::string_view url) {
  auto host = pellmora_ipc::connect::host_of(url);
  return std::string(host ? *host : url);
}

}  // namespace

// Each alternative of kind yields a fixed sentence, with only its text fields filled in.
// IdentityUnreadable's reason is never part of the sentence; it reaches only the warning logged by
// refuse_if_already_attached.
std::string EnrollError::user_message() const {
  return std::visit(
      Overloaded{
          [](const InvalidCode&) -> std::string {
            return "Invalid or incomplete connection code. Copy it again from the portal.";
          },
          [](const AlreadyAttached& a) -> std::string {
            return fmt::format("This agent is already attached to {} (agent {}). Use the portal to move it.", a.host,
                               a.agent_id);
          },
          [](const IdentityUnreadable&) -> std::string {
            return "An identity already exists on this machine and cannot be read. It will not be overwritten.";
          },
          [](const Rejected&) -> std::string {
            return "Invalid code, already used, or expired. Generate a new one from the portal.";
          },
          [](const Unreachable& u) -> std::string {
            return fmt::format("Cannot reach {}. Check the connection.", u.host);
          },
          [](const Timeout&) -> std::string { return "The server did not answer in time."; },
          [](const Unexpected& u) -> std::string {
            return fmt::format("The server answered unexpectedly: {}.", u.text);
          },
          [](const NotSaved& n) -> std::string {
            return fmt::format("Enrollment succeeded but the credentials were not saved: {}. A new code is needed.",
                               n.error);
          },
          [](const InsecureAddress& a) -> std::string {
            return fmt::format(
                "The cloud address must use https:// (\"{}\" was refused: plain http:// is accepted only for this "
                "machine's own loopback address). Nothing was sent and the code is still unused.",
                a.url);
          },
          [](const NotSent& n) -> std::string {
            return fmt::format(
                "Nothing was sent: this machine cannot make HTTPS requests ({}). Install the package libcurl4 and try "
                "again; the code is still unused.",
                n.cause);
          },
      },
      kind);
}

// The https and loopback rule lives in client::http::allowed_url. obtain_identity calls this
// before any request, so a refused address never spends the one-time code.
std::optional<EnrollError> refuse_insecure_address(std::string_view cloud_url) {
  if (client::http::allowed_url(cloud_url)) return std::nullopt;
  return EnrollError{EnrollError::InsecureAddress{std::string(cloud_url)}};
}

// Each client failure kind maps to the case of the same name, carrying its host or text; NotSent's
// text becomes cause. Adding a kind to EnrollFailure without a lambda here stops compilation.
EnrollError EnrollError::from(const client::EnrollFailure& failure) {
  using F = client::EnrollFailure;
  return std::visit(Overloaded{
                        [](const F::Rejected&) { return EnrollError{Rejected{}}; },
                        [](const F::Unreachable& u) { return EnrollError{Unreachable{u.host}}; },
                        [](const F::Timeout&) { return EnrollError{Timeout{}}; },
                        [](const F::Unexpected& u) { return EnrollError{Unexpected{u.text}}; },
                        [](const F::NotSent& n) { return EnrollError{NotSent{n.text}}; },
                    },
                    failure.kind);
}

std::string EnrollCaveat::user_message() const {
  return fmt::format(
      "Enrollment succeeded: this agent is now attached to the cloud and running. The address, however, was not saved "
      "to "
      "{} ({}), so on the next service restart it would fall back to the previous address. Fix that file before "
      "restarting.",
      path, error);
}

// Reads the identity file once through load_outcome. Missing passes. Unreadable is refused and
// logged with its reason, and the file is left as it is. Any other outcome is read as Found.
std::expected<void, EnrollError> refuse_if_already_attached(const std::filesystem::path& identity_path,
                                                            std::string_view cloud_url) {
  const auto outcome = identity::Identity::load_outcome(identity_path);
  if (std::holds_alternative<identity::Missing>(outcome)) return {};
  if (const auto* unreadable = std::get_if<identity::Unreadable>(&outcome)) {
    pellmora::log::warn(LOG_TARGET, "enroll refused: an unreadable identity exists and will NOT be overwritten",
                        {{"identity_path", config::display_path(identity_path)}, {"reason", unreadable->message}});
    return std::unexpected(EnrollError{EnrollError::IdentityUnreadable{unreadable->message}});
  }
  const auto& found = std::get<identity::Found>(outcome);
  // The refusal names the host of cloud_url, the cloud being enrolled with, together with the
  // agent id stored in the existing identity.
  return std::unexpected(EnrollError{EnrollError::AlreadyAttached{host_or_whole(cloud_url), found.identity.agent_id}});
}

asio::awaitable<std::expected<std::string, EnrollError>> obtain_identity(
    EnrollContext context, pellmora_ipc::connect::ConnectionInfo connection, client::ClientOptions options) {
  // An address the agent never sends to (plain http beyond this machine):
  // nothing is sent, and the code stays good for a usable address.
  if (auto refused = refuse_insecure_address(connection.url)) co_return std::unexpected(std::move(*refused));
  // One pool handle, shared by the attachment check and the identity save.
  const auto pool = options.blocking();
  // An agent with no cloud configured yet names the cloud it is being
  // enrolled with: another enrollment may have attached it meanwhile, and
  // an empty name would leave a gap in the sentence.
  std::string named = context.cloud_url.empty() ? connection.url : context.cloud_url;
  // The identity file is read on the blocking pool, so the coroutine's executor is not held up by
  // file I/O.
  auto check = pellmora::async::run_blocking(
      pool, [path = context.identity_path, url = std::move(named)] { return refuse_if_already_attached(path, url); });
  auto attached = co_await std::move(check);
  if (!attached) co_return std::unexpected(std::move(attached.error()));

  // The client is built only after the check passes, so an attached machine makes no request;
  // AnAttachedMachineSendsNothing asserts this.
  client::CloudClient cloud(connection.url, options);
  model::AgentInfo agent{context.hostname, context.platform, context.arch, context.agent_version};
  auto call = cloud.enroll(std::move(connection.code), std::move(agent));
  auto answer = co_await std::move(call);
  if (!answer) co_return std::unexpected(EnrollError::from(answer.error()));

  // The credentials from the answer are copied into the save lambda, because id is captured by
  // value.
  identity::Identity id{answer->agent_id, answer->client_id, answer->client_secret};
  auto save = pellmora::async::run_blocking(
      pool, [id, path = context.identity_path] { return identity::Identity::save(id, path); });
  auto saved = co_await std::move(save);
  // The cloud has already consumed the code, so this error carries only the rendered save error.
  // It holds no credentials, and the sentence asks for a new code.
  if (!saved) co_return std::unexpected(EnrollError{EnrollError::NotSaved{saved.error().render()}});
  co_return std::move(answer->agent_id);
}

// Decode, obtain and save the identity, then record the URL under the lock, in this order. Because
// of that order a config failure can never undo an enrollment.
asio::awaitable<std::expected<Enrolled, EnrollError>> enroll_from_blob(EnrollContext context, std::string blob,
                                                                       EnrollOptions options) {
  auto decoded = pellmora_ipc::connect::decode(blob);
  // A blob that fails to decode is refused before any file is touched or any request is made.
  if (!decoded) co_return std::unexpected(EnrollError{EnrollError::InvalidCode{}});
  const auto pool = options.client.blocking();

  // context is passed by value, so this call gets a copy and the original context_path stays
  // usable below.
  auto obtaining = obtain_identity(context, *decoded, options.client);
  auto agent_id = co_await std::move(obtaining);
  // Only the sentence and the decoded host are logged, never the blob.
  if (!agent_id) {
    // The client hears the sentence; the service's log keeps it too, since a
    // failure of the service's own (no HTTPS library, a file it cannot write)
    // is for its administrator to mend. No sentence carries the code.
    pellmora::log::warn(LOG_TARGET, "enrollment from the local endpoint failed",
                        {{"host", decoded->host}, {"error", agent_id.error().user_message()}});
    co_return std::unexpected(std::move(agent_id.error()));
  }

  // The lock is optional: with no config_lock the write runs without it. With a lock, it is held
  // only across the config write and is released by reset before logging.
  std::optional<pellmora::async::AsyncMutex::Guard> guard;
  if (options.config_lock) {
    auto locking = options.config_lock->lock();
    guard.emplace(co_await std::move(locking));
  }
  // Gets the decoded URL, not context.cloud_url. The tests show persist_enrollment keeping the
  // file's other fields, including its own source.
  auto write = pellmora::async::run_blocking(pool, [path = context.config_path, url = decoded->url] {
    return config::AgentConfig::persist_enrollment(path, url);
  });
  auto recorded = co_await std::move(write);
  guard.reset();

  std::optional<EnrollCaveat> caveat;
  // The identity is saved at this point, so a failed write is not an error. It becomes a caveat
  // holding the display path and the rendered error.
  if (!recorded) {
    pellmora::log::warn(
        LOG_TARGET, "enrolled, but the cloud URL was not persisted: a restart would use the previous address",
        {{"config_path", config::display_path(context.config_path)}, {"error", recorded.error().render()}});
    caveat = EnrollCaveat{config::display_path(context.config_path), recorded.error().render()};
  }
  pellmora::log::info(LOG_TARGET, "enrolled from the local endpoint",
                      {{"agent_id", *agent_id}, {"host", decoded->host}});
  // The returned URL is the one enrollment used, taken from the decoded string.
  co_return Enrolled{decoded->url, std::move(*agent_id), std::move(caveat)};
}

}  // namespace pellmora_agent::enroll
