/*
 * An SNMPv2c client over UDP that runs on asio coroutines. Client::create checks the addresses,
 * then opens, binds and connects a socket held in Impl. Impl also keeps a timer, one receive
 * buffer, a rolling request-id and a busy flag, which allow one exchange at a time. exchange
 * encodes a request, sends it, and waits through await_answer, resending on timeout. get and
 * get_next then check the answer against the names asked, and walk repeats get_next through a
 * subtree. resolve and SocketAddress turn host text into the numeric addresses the client takes.
 */
#include "client.hpp"

#include <limits>
#include <random>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "log_target.hpp"
#include <pellmora/log.hpp>

namespace pellmora_agent::snmp {
namespace {

// Completion tokens that return the error code in a tuple instead of throwing, so each failure
// becomes a ClientResult.
constexpr auto TUPLE = asio::experimental::as_tuple(asio::use_awaitable);
// Large enough for any UDP payload, so that no answer is silently cut.
constexpr std::size_t RECEIVE_BUFFER_SIZE = 65536;

using Udp = asio::ip::udp;

// Failures that are not from the agent carry a Null value and zero error-status and error-index.
std::unexpected<ClientError> client_error(Failure kind, std::string cause) {
  return std::unexpected(ClientError{kind, pellmora::Error(std::move(cause)), Null{}, 0, 0});
}

// SocketAddress is a plain record, so its text is checked again here rather
// than trusted (make_address would otherwise throw).
pellmora::Result<Udp::endpoint> endpoint_of(const SocketAddress& address) {
  // The error_code overload of make_address reports bad text through ec instead of throwing.
  std::error_code ec;
  const auto ip = asio::ip::make_address(address.ip, ec);
  if (ec) return pellmora::fail(fmt::format("\"{}\" is not an IP address", address.ip));
  return Udp::endpoint{ip, address.port};
}

SocketAddress address_of(const Udp::endpoint& endpoint) { return {endpoint.address().to_string(), endpoint.port()}; }

// Ids start at a random point in 1..INT32_MAX, so clients do not all begin with the same id. A
// fresh random_device is used on each call.
std::int32_t random_request_id() {
  std::random_device seed;
  std::uniform_int_distribution<std::int32_t> pick(1, std::numeric_limits<std::int32_t>::max());
  return pick(seed);
}

}  // namespace

// ---------------------------------------------------------------- SocketAddress

pellmora::Result<SocketAddress> SocketAddress::from_ip(std::string_view ip, std::uint16_t port) {
  std::error_code ec;
  // The stored text is what asio prints for the parsed address, not the input, so equal addresses
  // get the same text.
  const auto address = asio::ip::make_address(std::string(ip), ec);
  if (ec) return pellmora::fail(fmt::format("\"{}\" is not an IP address", ip));
  return SocketAddress{address.to_string(), port};
}

// The wildcard address of the same family, with port 0, so the system picks the local port.
SocketAddress SocketAddress::any_of_same_family() const { return {is_v6() ? "::" : "0.0.0.0", 0}; }

// The family is told by the presence of a colon, which only holds for numeric address text such as
// from_ip and resolve produce.
bool SocketAddress::is_v6() const { return ip.find(':') != std::string::npos; }

std::string SocketAddress::to_string() const {
  return is_v6() ? fmt::format("[{}]:{}", ip, port) : fmt::format("{}:{}", ip, port);
}

pellmora::Result<std::vector<SocketAddress>> resolve(const std::string& host, std::uint16_t port) {
  // Resolution blocks on its own io_context. numeric_service makes the port text count as a
  // number, never as a service name. Every address returned is kept in resolver order, and an
  // empty result counts as a failure.
  asio::io_context io;
  Udp::resolver resolver(io);
  std::error_code ec;
  const auto results = resolver.resolve(host, std::to_string(port), Udp::resolver::numeric_service, ec);
  if (ec) return pellmora::fail(fmt::format("resolving \"{}\": {}", host, ec.message()));
  std::vector<SocketAddress> out;
  for (const auto& entry : results) out.push_back(address_of(entry.endpoint()));
  if (out.empty()) return pellmora::fail(fmt::format("resolving \"{}\": no address", host));
  return out;
}

// ---------------------------------------------------------------- errors

std::string_view failure_name(Failure failure) {
  switch (failure) {
    case Failure::TimedOut: return "timed out";
    case Failure::SendFailed: return "send failed";
    case Failure::ReceiveFailed: return "receive failed";
    case Failure::NoValue: return "no value";
    case Failure::ErrorStatus: return "error status";
    case Failure::BadResponse: return "bad response";
    case Failure::WalkTooLong: return "walk too long";
    case Failure::Unusable: return "unusable request";
  }
  // Reached only for a value outside the listed enumerators.
  return "unknown";
}

std::string ClientError::render() const { return fmt::format("{}: {}", failure_name(kind), error.render()); }

// ---------------------------------------------------------------- Client

struct Client::Impl {
  Impl(const asio::any_io_executor& executor, ClientOptions opts)
      : socket(executor), timer(executor), options(std::move(opts)), next_id(random_request_id()) {}

  Udp::socket socket;
  asio::steady_timer timer;
  ClientOptions options;
  std::int32_t next_id;
  bool busy = false;
  // Allocated once per client and reused for every receive. This is one reason only one exchange
  // may run at a time.
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(RECEIVE_BUFFER_SIZE);

  std::int32_t take_request_id() {
    const auto id = next_id;
    // Wraps from INT32_MAX back to 1, so ids stay positive and never take 0.
    next_id = next_id == std::numeric_limits<std::int32_t>::max() ? 1 : next_id + 1;
    return id;
  }

  // Waits until the attempt's deadline for the answer with `request_id`.
  // Datagrams that do not decode or that answer another request are skipped.
  // None when the deadline passes.
  asio::awaitable<ClientResult<std::optional<Message>>> await_answer(std::int32_t request_id,
                                                                     std::chrono::steady_clock::time_point deadline) {
    using namespace asio::experimental::awaitable_operators;
    while (true) {
      // Rearming to the same deadline on each pass means skipped datagrams never extend the wait.
      timer.expires_at(deadline);
      // The || operator waits for whichever finishes first and cancels the other. Index 0 is the
      // receive, and index 1 is the timer.
      auto outcome = co_await (socket.async_receive(asio::buffer(buffer), TUPLE) || timer.async_wait(TUPLE));
      // A passed deadline is not an error here: the empty optional tells exchange to try again.
      if (outcome.index() == 1) co_return std::optional<Message>{};
      const auto [ec, size] = std::get<0>(outcome);
      // A receive error ends the whole exchange at once, without further attempts.
      if (ec) co_return client_error(Failure::ReceiveFailed, fmt::format("receiving: {}", ec.message()));
      // decode_response also refuses requests, so anything but a Response is skipped like noise.
      auto message = decode_response(std::span(buffer.data(), size));
      if (!message) {
        pellmora::log::debug(LOG_TARGET, "ignored undecodable datagram",
                             {{"addr", options.target.to_string()}, {"error", message.error().render()}});
        continue;
      }
      // A mismatched id is most often a late answer to an earlier exchange on this socket, whose
      // id has since moved on.
      if (message->pdu.request_id != request_id) {
        pellmora::log::debug(LOG_TARGET, "ignored answer to another request",
                             {{"addr", options.target.to_string()},
                              {"request_id", static_cast<long>(message->pdu.request_id)},
                              {"expected", static_cast<long>(request_id)}});
        continue;
      }
      co_return std::optional<Message>{std::move(*message)};
    }
  }

  // Sends one request and waits for its answer, sending it again (same
  // request id, so a late answer to an earlier attempt still counts) up to
  // `retries` more times.
  asio::awaitable<ClientResult<Message>> exchange(PduType type, std::span<const Oid> names) {
    // The socket, timer and buffer are shared, so a second concurrent exchange on the same client
    // is refused instead of interleaved.
    if (busy) co_return client_error(Failure::Unusable, "another request is already running on this client");
    busy = true;
    // Clears busy on every way out of the coroutine, including early co_returns and destruction of
    // a suspended frame.
    struct Release {
      bool& flag;
      ~Release() { flag = false; }
    } release{busy};

    const auto request_id = take_request_id();
    auto request = encode_request(type, options.community, request_id, names);
    // Encoding failures come from the request itself, so they are reported as Unusable and never
    // retried.
    if (!request) co_return std::unexpected(ClientError{Failure::Unusable, std::move(request).error(), Null{}, 0, 0});

    // The loop sends retries + 1 times in all. With retries 2 and a 1000 ms timeout, that is three
    // sends and up to about 3 s before TimedOut.
    for (unsigned attempt = 0; attempt <= options.retries; ++attempt) {
      const auto [send_ec, sent] = co_await socket.async_send(asio::buffer(*request), TUPLE);
      if (send_ec) co_return client_error(Failure::SendFailed, fmt::format("sending: {}", send_ec.message()));
      // UDP sends a datagram whole or not at all, so a short count is treated as a failed send.
      if (sent != request->size()) co_return client_error(Failure::SendFailed, "sending: datagram cut short");
      auto answer = co_await await_answer(request_id, std::chrono::steady_clock::now() + options.timeout);
      if (!answer) co_return std::unexpected(std::move(answer).error());
      if (*answer) {
        auto& message = **answer;
        // A nonzero error-status ends the exchange with the agent's status and index kept in the
        // ClientError, and it is not retried.
        if (message.pdu.error_status != 0) {
          ClientError error{Failure::ErrorStatus,
                            pellmora::Error(fmt::format("agent answered error-status {} at index {}",
                                                        message.pdu.error_status, message.pdu.error_index)),
                            Null{}, message.pdu.error_status, message.pdu.error_index};
          co_return std::unexpected(std::move(error));
        }
        // The count is checked here so that get and get_next can index the bindings by the
        // position of each asked name.
        if (message.pdu.varbinds.size() != names.size()) {
          co_return client_error(Failure::BadResponse, fmt::format("answer has {} bindings for {} requested",
                                                                   message.pdu.varbinds.size(), names.size()));
        }
        co_return std::move(message);
      }
    }
    co_return client_error(Failure::TimedOut,
                           fmt::format("no answer from {} after {} attempt(s) of {} ms", options.target.to_string(),
                                       options.retries + 1, options.timeout.count()));
  }
};

pellmora::Result<Client> Client::create(const asio::any_io_executor& executor, ClientOptions options) {
  // With no bind address given, the wildcard of the target's family is used.
  const auto bind = options.bind.value_or(options.target.any_of_same_family());
  // Families are compared from the address text before any socket exists, so a mismatch is
  // reported with both addresses.
  if (bind.is_v6() != options.target.is_v6()) {
    return pellmora::fail(fmt::format("bind address {} and target {} are of different families", bind.to_string(),
                                      options.target.to_string()));
  }
  PELLMORA_TRY(local, endpoint_of(bind));
  PELLMORA_TRY(remote, endpoint_of(options.target));
  // options is moved into Impl here, which is why the messages below read the target through impl.
  auto impl = std::make_unique<Impl>(executor, std::move(options));
  std::error_code ec;
  if (impl->socket.open(local.protocol(), ec); ec)
    return pellmora::fail(fmt::format("opening a UDP socket: {}", ec.message()));
  if (impl->socket.bind(local, ec); ec)
    return pellmora::fail(fmt::format("binding {}: {}", bind.to_string(), ec.message()));
  // Connecting sets the peer that async_send uses. On a connected UDP socket, the kernel delivers
  // only datagrams from that peer.
  if (impl->socket.connect(remote, ec); ec) {
    return pellmora::fail(fmt::format("connecting to {}: {}", impl->options.target.to_string(), ec.message()));
  }
  return Client(std::move(impl));
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The move operations and destructor are defaulted here, where Impl is a complete type, as
// unique_ptr needs.
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

const SocketAddress& Client::target() const { return impl_->options.target; }

asio::awaitable<ClientResult<Value>> Client::get(const Oid& name) {
  // front() exists because exchange accepted exactly as many bindings as names, here one.
  auto bindings = co_await get(std::span(&name, 1));
  if (!bindings) co_return std::unexpected(std::move(bindings).error());
  co_return std::move(bindings->front().value);
}

asio::awaitable<ClientResult<std::vector<VarBind>>> Client::get(std::span<const Oid> names) {
  auto answer = co_await impl_->exchange(PduType::GetRequest, names);
  if (!answer) co_return std::unexpected(std::move(answer).error());
  auto& bindings = answer->pdu.varbinds;
  // Bindings must answer the names in the order asked. A NULL or exception value fails the whole
  // call with that value kept in the error.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (bindings[i].name != names[i]) {
      co_return client_error(Failure::BadResponse, fmt::format("answer names {} where {} was asked",
                                                               bindings[i].name.to_string(), names[i].to_string()));
    }
    if (!has_value(bindings[i].value)) {
      ClientError error{Failure::NoValue,
                        pellmora::Error(fmt::format("{} holds {}", names[i].to_string(), kind_name(bindings[i].value))),
                        bindings[i].value, 0, 0};
      co_return std::unexpected(std::move(error));
    }
  }
  co_return std::move(bindings);
}

asio::awaitable<ClientResult<std::vector<VarBind>>> Client::get_next(std::span<const Oid> names) {
  auto answer = co_await impl_->exchange(PduType::GetNextRequest, names);
  if (!answer) co_return std::unexpected(std::move(answer).error());
  auto& bindings = answer->pdu.varbinds;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // An agent at the end of its view echoes the name it was given.
    if (std::holds_alternative<EndOfMibView>(bindings[i].value)) continue;
    // Each name returned must sort strictly after the one asked. This prevents a walk from looping
    // on a name that does not advance.
    if (bindings[i].name <= names[i]) {
      co_return client_error(Failure::BadResponse,
                             fmt::format("get-next after {} answered {}, which does not follow it",
                                         names[i].to_string(), bindings[i].name.to_string()));
    }
  }
  co_return std::move(bindings);
}

// The walk starts at the subtree itself and ends without error at EndOfMibView or at the first
// name outside the subtree. An empty subtree yields an empty vector.
asio::awaitable<ClientResult<std::vector<VarBind>>> Client::walk(const Oid& subtree, std::size_t max_entries) {
  std::vector<VarBind> entries;
  Oid cursor = subtree;
  while (true) {
    auto step = co_await get_next(std::span(&cursor, 1));
    if (!step) {
      auto error = std::move(step).error();
      // The failing step's error gains the subtree as context, but its kind stays the same.
      error.error.context(fmt::format("walking {}", subtree.to_string()));
      co_return std::unexpected(std::move(error));
    }
    auto& binding = step->front();
    if (std::holds_alternative<EndOfMibView>(binding.value) || !binding.name.is_below(subtree)) break;
    if (!has_value(binding.value)) {
      ClientError error{Failure::NoValue,
                        pellmora::Error(fmt::format("walking {}: {} holds {}", subtree.to_string(),
                                                    binding.name.to_string(), kind_name(binding.value))),
                        binding.value, 0, 0};
      co_return std::unexpected(std::move(error));
    }
    // The check comes before the push, so a walk returns at most max_entries entries. With
    // max_entries 2 and three entries inside the subtree, the third step fails as WalkTooLong, and
    // a limit of 0 fails on any entry.
    if (entries.size() == max_entries) {
      co_return client_error(Failure::WalkTooLong,
                             fmt::format("walking {}: more than {} entries", subtree.to_string(), max_entries));
    }
    // The cursor advances to the name just returned, so the next get-next asks for what follows
    // it.
    cursor = binding.name;
    entries.push_back(std::move(binding));
  }
  co_return entries;
}

}  // namespace pellmora_agent::snmp
