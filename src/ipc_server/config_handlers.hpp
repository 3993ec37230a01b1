// The pipe's requests on the configuration file: the stored view without its
// secrets, an edit sent by the settings window or the command line, and the
// test of one SNMP target before it is saved.
//
// Edits take turns on the shared state's configuration lock, from the reading
// of the file to the publication of the new configuration, so a second edit
// made from the same view is compared with the file the first one left and
// refused as stale.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include <config/config.hpp>
#include "backend.hpp"
#include "ipc_backend.hpp"
#include <pellmora_ipc/config.hpp>

namespace pellmora_agent::ipc_server::backend {

using pellmora_ipc::config::ConfigPatch;
using pellmora_ipc::config::ConfigView;
using pellmora_ipc::config::SnmpProbeResult;
using pellmora_ipc::config::SnmpTargetPatch;

inline constexpr std::string_view CONFIG_UNREACHABLE = "The configuration is not reachable from here.";
inline constexpr std::string_view SNMP_PROBE_NOT_IN_THIS_BUILD =
    "SNMP target tests are not available in this build of the agent.";

// The limits of one SNMP target test: each exchange, and the whole probe.
struct ProbeParams {
  std::chrono::milliseconds exchange_timeout{1000};
  std::chrono::milliseconds deadline{8000};
};

// Probes one resolved target: the verdict, or a sentence when no probe can be
// made. Unreachable, refusing or silent targets are verdicts, not failures.
// The target is borrowed until the returned task ends.
using SnmpProbe = std::function<asio::awaitable<BackendResult<SnmpProbeResult>>(const config::SnmpTarget& target,
                                                                                ProbeParams params)>;

// The probe of this build: a version 3 target is unsupported without any
// traffic; every other target is answered with SNMP_PROBE_NOT_IN_THIS_BUILD.
asio::awaitable<BackendResult<SnmpProbeResult>> probe_not_in_this_build(const config::SnmpTarget& target,
                                                                        ProbeParams params);

// The stored configuration as clients see it: no secret, only whether one is set.
BackendResult<ConfigView> config_view(const SharedState& shared);

// Applies the patch to the stored file and makes the running agent follow it:
// the file, the raw configuration text, the shutdown settings and, for a hot
// change of the source part, the reconfiguration counter, in that order. A
// refused or unsaved edit changes none of them. Success carries the patch's
// warnings joined by single spaces, if any.
asio::awaitable<WarnedOutcome> set_config(SharedState& shared, const ConfigPatch& patch, const config::EnvLookup& env);

// Resolves the target against the stored file (its kept secrets, the
// fingerprint check) under the configuration lock, then probes it without the
// lock. Nothing is saved.
asio::awaitable<BackendResult<SnmpProbeResult>> test_snmp_target(SharedState& shared, const SnmpTargetPatch& target,
                                                                 const std::string& based_on, const SnmpProbe& probe,
                                                                 ProbeParams params = {});

}  // namespace pellmora_agent::ipc_server::backend
