#include "config_handlers.hpp"

#include <optional>
#include <utility>

#include <config/config_patch.hpp>
#include "config_context.hpp"
#include "log_target.hpp"
#include <pellmora/log.hpp>

namespace pellmora_agent::ipc_server::backend {
namespace {

namespace cp = config_patch;
using pellmora_ipc::config::Application;
using pellmora_ipc::config::ProbeOutcome;

std::unexpected<std::string> refuse(std::string_view sentence) { return std::unexpected(std::string(sentence)); }
std::unexpected<std::string> refuse(const cp::PatchError& error) { return std::unexpected(error.user_message()); }

std::string joined(const std::vector<std::string>& sentences) {
  std::string out;
  for (const auto& s : sentences) {
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

// From the reading of the file to the publication of the new configuration,
// with nothing in between that waits: the caller holds the configuration lock.
WarnedOutcome edit_locked(SharedState& shared, const ConfigPatch& patch, const config::EnvLookup& env) {
  const auto context = shared.config_context();
  if (!context) return refuse(CONFIG_UNREACHABLE);
  const auto& path = context->path;

  auto stored = cp::read_stored(path);
  if (!stored) return refuse(stored.error());
  auto applied = cp::apply_patch(*stored, patch, env);
  if (!applied) return refuse(applied.error());
  // The command line's source holds for the whole run, as UPS_SOURCE does.
  if (patch.source && context->source_override) {
    applied->warnings.push_back(
        "Saved, but the agent was started with --source " +
        std::string(config::source_name(*context->source_override)) +
        ", which takes precedence over this file: the running agent goes on reading that source instead, and so "
        "does every start with that option.");
  }

  if (auto saved = config::persist_merge(path, applied->root); !saved) {
    return refuse(cp::PatchError::persist_failed(path, saved.error()));
  }

  // The file is saved: from here on nothing fails.
  const auto text = config::to_compact_json(applied->next);
  shared.set_config_raw(text ? std::string_view(*text) : std::string_view("{}"));
  shared.set_shutdown_settings(applied->next.shutdown);
  shared.set_stored_source(config::source_name(applied->next.source));
  const bool hot = applied->application == Application::Hot;
  // Only the source part needs the mode that reads the UPSes to start anew;
  // a change that needs the process restarted waits for that restart.
  if (applied->source_part_changed && hot) shared.bump_reconfig();

  pellmora::log::info(LOG_TARGET, "configuration updated from the local endpoint",
                      {{"source", config::source_name(applied->next.source)},
                       {"targets", static_cast<unsigned long long>(applied->next.snmp.targets.size())},
                       {"hot", hot}});

  if (applied->warnings.empty()) return std::optional<std::string>{};
  return std::optional<std::string>{joined(applied->warnings)};
}

BackendResult<config::SnmpTarget> resolve_locked(const SharedState& shared, const SnmpTargetPatch& target,
                                                 const std::string& based_on) {
  const auto context = shared.config_context();
  if (!context) return refuse(CONFIG_UNREACHABLE);
  auto stored = cp::read_stored(context->path);
  if (!stored) return refuse(stored.error());
  auto resolved = cp::resolve_probe_target(*stored, target, based_on);
  if (!resolved) return refuse(resolved.error());
  return std::move(*resolved);
}

}  // namespace

asio::awaitable<BackendResult<SnmpProbeResult>> probe_not_in_this_build(const config::SnmpTarget& target, ProbeParams) {
  // A version 3 target is never polled: that verdict needs no traffic.
  if (target.version == config::SnmpVersion::V3) {
    SnmpProbeResult result;
    result.outcome = ProbeOutcome::VersionUnsupported;
    co_return result;
  }
  co_return refuse(SNMP_PROBE_NOT_IN_THIS_BUILD);
}

BackendResult<ConfigView> config_view(const SharedState& shared) {
  // No lock: the file is replaced as a whole, so this reads the old or the new one.
  const auto context = shared.config_context();
  if (!context) return refuse(CONFIG_UNREACHABLE);
  auto stored = cp::read_stored(context->path);
  if (!stored) return refuse(stored.error());
  return cp::view_of(*stored);
}

asio::awaitable<WarnedOutcome> set_config(SharedState& shared, const ConfigPatch& patch, const config::EnvLookup& env) {
  auto guard = co_await shared.config_lock().lock();
  co_return edit_locked(shared, patch, env);
}

asio::awaitable<BackendResult<SnmpProbeResult>> test_snmp_target(SharedState& shared, const SnmpTargetPatch& target,
                                                                 const std::string& based_on, const SnmpProbe& probe,
                                                                 ProbeParams params) {
  std::optional<BackendResult<config::SnmpTarget>> resolved;
  {
    auto guard = co_await shared.config_lock().lock();
    resolved.emplace(resolve_locked(shared, target, based_on));
  }
  // The probe runs without the lock, so a slow target does not hold up saves.
  if (!*resolved) co_return refuse(resolved->error());
  const config::SnmpTarget& probed = **resolved;
  pellmora::log::info(LOG_TARGET, "probing an snmp target from the local endpoint",
                      {{"host", probed.host}, {"port", static_cast<unsigned>(probed.port)}});
  co_return co_await probe(probed, params);
}

}  // namespace pellmora_agent::ipc_server::backend
