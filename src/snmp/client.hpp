// An SNMP v2c client for one target, on asio UDP.
//
// Read-only by construction: it sends GetRequest and GetNextRequest only, and
// speaks only v2c (callers refuse v3 targets before they get here). Each
// client owns one connected UDP socket, so an ICMP port-unreachable from the
// target ends a request at once as a receive failure instead of a time-out.
//
// One request at a time per client: the source and the probe issue their
// requests strictly one after another.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "ber.hpp"
#include <pellmora/error.hpp>

namespace pellmora_agent::snmp {

// An IP address (v4 or v6, by its literal text) with a UDP port.
struct SocketAddress {
  std::string ip;  // normalised literal: "192.0.2.7", "fe80::1%eth0"
  std::uint16_t port = 0;

  // An IP literal (no name lookup) and a port.
  static pellmora::Result<SocketAddress> from_ip(std::string_view ip, std::uint16_t port);
  // The unspecified address of the same family with port 0 (0.0.0.0 or ::).
  SocketAddress any_of_same_family() const;
  bool is_v6() const;
  // "192.0.2.7:161", "[2001:db8::1]:161".
  std::string to_string() const;

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// Resolves a host name or literal with the system resolver, in its order.
// Blocks the calling thread; an empty answer is an error.
pellmora::Result<std::vector<SocketAddress>> resolve(const std::string& host, std::uint16_t port);

struct ClientOptions {
  SocketAddress target;
  std::string community;  // sent as its bytes; never logged
  // Local address to bind; none binds the unspecified address of the target's
  // family with port 0.
  std::optional<SocketAddress> bind;
  std::chrono::milliseconds timeout{2000};  // per attempt
  unsigned retries = 1;                     // attempts after the first
};

// The failures a caller tells apart. Only the first five matter to the SNMP
// source and probe; the rest are "every other failure" to them and exist so
// that logs and tests can say what went wrong.
enum class Failure : std::uint8_t {
  TimedOut,       // no matching answer within the time-out on any attempt
  SendFailed,     // the socket refused to send
  ReceiveFailed,  // the socket reported an error while waiting (e.g. port unreachable)
  NoValue,        // the answer's binding holds NULL or a v2c exception (see ClientError::binding)
  ErrorStatus,    // the answer carries error-status ≠ 0
  BadResponse,    // an answer to our request id that does not fit the request
  WalkTooLong,    // a walk reached its entry bound while still inside the subtree
  Unusable,       // the request could not be built (bad name, message too large) or the client is busy
};

std::string_view failure_name(Failure failure);

struct ClientError {
  Failure kind = Failure::BadResponse;
  pellmora::Error error;  // what happened, for logs
  // NoValue: what the binding held instead of a value (Null, NoSuchObject,
  // NoSuchInstance or EndOfMibView). Callers read Null as a rejected request.
  Value binding;
  // ErrorStatus: the agent's error-status and error-index.
  std::int32_t error_status = 0;
  std::int32_t error_index = 0;

  // "timed out: ...": the failure's name and the error chain.
  std::string render() const;
};

template <class T>
using ClientResult = std::expected<T, ClientError>;

class Client {
 public:
  // Opens, binds and connects the socket on `executor`. Fails when the socket
  // cannot be made (bind address in use, families differ, ...).
  static pellmora::Result<Client> create(const asio::any_io_executor& executor, ClientOptions options);

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  const SocketAddress& target() const;

  // One object; the answer must carry a value for it.
  asio::awaitable<ClientResult<Value>> get(const Oid& name);
  // Several objects in one request; every binding must carry a value.
  asio::awaitable<ClientResult<std::vector<VarBind>>> get(std::span<const Oid> names);
  // One get-next request. The bindings come back as the agent sent them
  // (endOfMibView included), but each name must follow the one requested.
  asio::awaitable<ClientResult<std::vector<VarBind>>> get_next(std::span<const Oid> names);
  // The bindings below `subtree` in name order, by successive get-next
  // requests. Stops when a name leaves the subtree or at endOfMibView; fails
  // when names do not strictly increase or when more than `max_entries` lie
  // in the subtree.
  asio::awaitable<ClientResult<std::vector<VarBind>>> walk(const Oid& subtree, std::size_t max_entries);

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pellmora_agent::snmp
