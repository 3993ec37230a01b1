// Test support: a scriptable SNMP agent on a loopback UDP port, for the
// answers a real snmpd never gives (a NULL binding, broken BER, a walk that
// goes backwards, a late answer, an answer to another request id).
//
// It runs its own thread. For each request that decodes, it calls the
// behaviour with the request and sends back the replies it returns, each after
// its delay. The behaviour runs on the responder's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include <pellmora/error.hpp>
#include <snmp/ber.hpp>
#include <snmp/client.hpp>

namespace pellmora_agent::snmp::testing {

struct Reply {
  Bytes datagram;
  std::chrono::milliseconds delay{0};
};

using Behaviour = std::function<std::vector<Reply>(const Message& request)>;

// A Response to `request` (same community and request id) with these bindings.
Message response_to(const Message& request, std::vector<VarBind> varbinds);
// Encodes a message that must be encodable (test data).
Bytes encoded(const Message& message);
// The one-reply answer most behaviours give: `response_to` encoded, at once.
std::vector<Reply> answer(const Message& request, std::vector<VarBind> varbinds);

class Responder {
 public:
  static pellmora::Result<std::unique_ptr<Responder>> start(Behaviour behaviour);
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  SocketAddress address() const;
  // Requests that decoded and reached the behaviour.
  std::size_t requests_seen() const { return requests_seen_.load(); }
  // Client options for this responder. The responder answers at once, so the
  // default wait only ends a test whose answer never comes: it is long enough
  // that a loaded machine never turns a late answer into a time-out. Tests of
  // time-outs pass their own short one.
  ClientOptions client_options(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000),
                               unsigned retries = 0) const;

 private:
  struct Impl;
  Responder();
  std::unique_ptr<Impl> impl_;
  std::atomic<std::size_t> requests_seen_{0};
};

}  // namespace pellmora_agent::snmp::testing
