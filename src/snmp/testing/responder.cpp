#include "responder.hpp"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace pellmora_agent::snmp::testing {
namespace {

using Udp = asio::ip::udp;
constexpr auto TUPLE = asio::experimental::as_tuple(asio::use_awaitable);

asio::awaitable<void> send_later(Udp::socket& socket, Udp::endpoint peer, Reply reply) {
  if (reply.delay.count() > 0) {
    asio::steady_timer timer(socket.get_executor(), reply.delay);
    co_await timer.async_wait(TUPLE);
  }
  co_await socket.async_send_to(asio::buffer(reply.datagram), peer, TUPLE);
}

}  // namespace

Message response_to(const Message& request, std::vector<VarBind> varbinds) {
  return Message{request.community, Pdu{PduType::Response, request.pdu.request_id, 0, 0, std::move(varbinds)}};
}

Bytes encoded(const Message& message) {
  auto bytes = encode_message(message);
  if (!bytes) {
    std::fprintf(stderr, "test message does not encode: %s\n", bytes.error().render().c_str());
    std::abort();
  }
  return *bytes;
}

std::vector<Reply> answer(const Message& request, std::vector<VarBind> varbinds) {
  return {Reply{encoded(response_to(request, std::move(varbinds))), {}}};
}

struct Responder::Impl {
  asio::io_context io;
  Udp::socket socket{io};
  Behaviour behaviour;
  std::uint16_t port = 0;  // read by the test thread while the socket serves
  std::thread thread;

  asio::awaitable<void> serve(std::atomic<std::size_t>& seen) {
    std::vector<std::uint8_t> buffer(65536);
    while (true) {
      Udp::endpoint peer;
      auto [ec, size] = co_await socket.async_receive_from(asio::buffer(buffer), peer, TUPLE);
      if (ec == asio::error::operation_aborted || !socket.is_open()) co_return;
      if (ec) continue;
      auto request = decode_message(std::span(buffer.data(), size));
      if (!request) continue;
      ++seen;
      for (auto& reply : behaviour(*request)) {
        asio::co_spawn(io, send_later(socket, peer, std::move(reply)), asio::detached);
      }
    }
  }
};

Responder::Responder() : impl_(std::make_unique<Impl>()) {}

pellmora::Result<std::unique_ptr<Responder>> Responder::start(Behaviour behaviour) {
  std::unique_ptr<Responder> responder(new Responder());
  auto& impl = *responder->impl_;
  impl.behaviour = std::move(behaviour);
  std::error_code ec;
  if (impl.socket.open(Udp::v4(), ec); ec) return pellmora::fail("responder socket: " + ec.message());
  if (impl.socket.bind({asio::ip::address_v4::loopback(), 0}, ec); ec)
    return pellmora::fail("responder bind: " + ec.message());
  impl.port = impl.socket.local_endpoint().port();
  asio::co_spawn(impl.io, impl.serve(responder->requests_seen_), asio::detached);
  impl.thread = std::thread([&impl] { impl.io.run(); });
  return responder;
}

Responder::~Responder() {
  impl_->io.stop();
  impl_->thread.join();
}

SocketAddress Responder::address() const { return {"127.0.0.1", impl_->port}; }

ClientOptions Responder::client_options(std::chrono::milliseconds timeout, unsigned retries) const {
  ClientOptions options;
  options.target = address();
  options.community = "public";
  options.timeout = timeout;
  options.retries = retries;
  return options;
}

}  // namespace pellmora_agent::snmp::testing
