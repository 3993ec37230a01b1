// The SNMP probe: does this host answer SNMP v2c with this community, and is
// it a UPS? One target, tested once, with short time-outs and an overall
// deadline, for a person setting the target up. It shares nothing with the
// SNMP source: no cache, its own client and socket per probe.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include <config/snmp_config.hpp>
#include <pellmora_ipc/config.hpp>
#include <snmp/ber.hpp>
#include <snmp/client.hpp>
#include <snmp_source/snmp_source.hpp>

namespace pellmora_agent::snmp_probe {

using pellmora_ipc::config::ProbeOutcome;
using pellmora_ipc::config::SnmpProbeResult;

// One probe request as the probe classifies its answer.
struct Got {
  enum class Kind : std::uint8_t {
    Value,         // the agent returned a value (of any kind)
    NoSuchObject,  // the agent answered that the object does not exist there
    Refused,       // the agent rejected the request (NULL binding or an error status)
    NoAnswer,      // timed out, or the exchange failed in any other way
  };
  Kind kind = Kind::NoAnswer;
  std::optional<snmp::Value> value;  // for Value only

  // For a Value that is an OCTET STRING: its trimmed text, absent when empty.
  // Absent for everything else.
  std::optional<std::string> text() const;
};

// What a probe takes from its surroundings; the defaults are the real ones.
struct ProbeEnv {
  std::shared_ptr<snmp_source::HostResolver> resolver;  // none: the system resolver
  std::chrono::milliseconds resolve_limit{2000};        // a name taking longer counts as unresolved
};

// The whole probe: VersionUnsupported for a v3 target without sending
// anything; otherwise probe_v2c bounded by `deadline` (NoResponse, with a
// warning, when it passes). Never fails.
asio::awaitable<SnmpProbeResult> probe_with_params(config::SnmpTarget target,
                                                   std::chrono::milliseconds exchange_timeout,
                                                   std::chrono::milliseconds deadline, ProbeEnv env = {});

// The probe proper, without the version check and the deadline; each request
// waits `timeout` and is not repeated.
asio::awaitable<SnmpProbeResult> probe_v2c(config::SnmpTarget target, std::chrono::milliseconds timeout,
                                           ProbeEnv env = {});

// The first address of (host, port) from the resolver, run on a pool for
// blocking work; none when resolution fails or yields nothing.
asio::awaitable<std::optional<snmp::SocketAddress>> resolve(std::string host, std::uint16_t port,
                                                            std::shared_ptr<snmp_source::HostResolver> resolver);

// One get through the client, classified.
asio::awaitable<Got> get(snmp::Client& client, const snmp::Oid& name);

}  // namespace pellmora_agent::snmp_probe
