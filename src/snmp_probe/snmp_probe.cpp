/*
 * Implements the probe as coroutines. probe_with_params turns a v3 target away at once and
 * otherwise bounds probe_v2c by one outer deadline. probe_v2c turns the host into an address,
 * trying a literal IP first and otherwise the resolver on the blocking pool under resolve_limit,
 * then makes one client whose requests are not repeated and sends a fixed series of gets through
 * get, which folds each answer into a Got kind. The order of the gets decides the verdict:
 * sysObjectID and sysName test the community, upsOutputSource separates a UPS from any other
 * agent, and manufacturer, model and sysDescr fill in the identity.
 */
#include "snmp_probe.hpp"

#include <utility>
#include <variant>

#include <asio/this_coro.hpp>

#include <pellmora/async/blocking.hpp>
#include <pellmora/async/pool.hpp>
#include <pellmora/async/time.hpp>
#include <pellmora/log.hpp>
#include "log_target.hpp"

namespace pellmora_agent::snmp_probe {

using namespace snmp_source::mib;

namespace {

constexpr std::string_view DEFAULT_COMMUNITY = "public";
// noSuchName: how an agent that translates for SNMPv1 says an object does not
// exist. It is no refusal, so it must not read as a rejected community.
constexpr std::int32_t NO_SUCH_NAME = 2;

// A result that carries only the verdict, with vendor, model and sysName all absent, as every
// early exit of the probe returns.
SnmpProbeResult outcome(ProbeOutcome o) { return SnmpProbeResult{o, std::nullopt, std::nullopt, std::nullopt}; }

bool is(const Got& got, Got::Kind kind) { return got.kind == kind; }

}  // namespace

std::optional<std::string> Got::text() const {
  // Only a Value yields text; value_as_string decides which value kinds have a text form.
  if (kind != Kind::Value || !value) return std::nullopt;
  auto text = snmp_source::value_as_string(*value);
  // An empty text is reported as absent, so a caller needs one check to fall back, as the model
  // falls back to sysDescr.
  if (text && text->empty()) return std::nullopt;
  return text;
}

asio::awaitable<Got> get(snmp::Client& client, const snmp::Oid& name) {
  auto answer = co_await client.get(name);
  if (answer) co_return Got{Got::Kind::Value, std::move(*answer)};
  const auto& error = answer.error();
  switch (error.kind) {
    // A NULL binding is the request echoed back, which is a rejection; any other non-value
    // binding, such as noSuchObject or noSuchInstance, means the object is missing.
    case snmp::Failure::NoValue:
      // An agent that rejects a request echoes the request's NULL binding.
      co_return Got{std::holds_alternative<snmp::Null>(error.binding) ? Got::Kind::Refused : Got::Kind::NoSuchObject,
                    std::nullopt};
    // Only noSuchName counts as missing; any other status, for example authorizationError (16),
    // reads as a refusal.
    case snmp::Failure::ErrorStatus:
      co_return Got{error.error_status == NO_SUCH_NAME ? Got::Kind::NoSuchObject : Got::Kind::Refused, std::nullopt};
    case snmp::Failure::TimedOut: co_return Got{Got::Kind::NoAnswer, std::nullopt};
    default: break;
  }
  // Any other failure is logged at debug and classed as NoAnswer, so it can never become
  // AuthRefused.
  pellmora::log::debug(LOG_TARGET, "snmp probe: exchange failed",
                       {{"oid", name.to_string()}, {"error", error.render()}});
  co_return Got{Got::Kind::NoAnswer, std::nullopt};
}

asio::awaitable<std::optional<snmp::SocketAddress>> resolve(std::string host, std::uint16_t port,
                                                            std::shared_ptr<snmp_source::HostResolver> resolver) {
  // The lambda takes ownership of host and resolver, so the blocking task has its own copies while
  // it runs on another thread.
  auto lookup = [resolver = std::move(resolver), host = std::move(host), port] {
    return resolver->resolve(host, port);
  };
  // Running on the blocking pool keeps a slow system lookup off the coroutine's executor.
  auto addresses = co_await pellmora::async::run_blocking(pellmora::async::blocking_pool(), std::move(lookup));
  // A failed lookup and an empty list both give none; when there are several addresses, only the
  // first is ever tried.
  if (!addresses || addresses->empty()) co_return std::nullopt;
  co_return addresses->front();
}

asio::awaitable<SnmpProbeResult> probe_v2c(config::SnmpTarget target, std::chrono::milliseconds timeout, ProbeEnv env) {
  std::optional<snmp::SocketAddress> address;
  // A literal IP address never reaches the resolver, and then no lookup time limit applies.
  if (auto literal = snmp::SocketAddress::from_ip(target.host, target.port)) {
    address = std::move(*literal);
  } else {
    // The system resolver is only set up when a name actually has to be looked up.
    if (!env.resolver) env.resolver = snmp_source::system_resolver();
    auto lookup = resolve(target.host, target.port, env.resolver);
    try {
      // A lookup still running after resolve_limit gives no value and counts as Unresolved; with a
      // 300 ms lookup and a 50 ms limit the probe sends nothing.
      auto resolved = co_await pellmora::async::with_timeout(std::move(lookup), env.resolve_limit);
      if (resolved) address = std::move(*resolved);
    } catch (const std::exception&) {
      // A failure of the resolution task itself: the same verdict as no address.
    }
  }
  if (!address) co_return outcome(ProbeOutcome::Unresolved);

  const auto executor = co_await asio::this_coro::executor;
  const std::string community = target.community.value_or(std::string(DEFAULT_COMMUNITY));
  // The final 0 asks for no retries, so each get waits `timeout` once.
  auto client = snmp_source::make_client(executor, *address, community, timeout, 0);
  if (!client) {
    pellmora::log::warn(LOG_TARGET, "snmp probe: client init failed",
                        {{"addr", address->to_string()}, {"error", client.error().render()}});
    // A client that cannot be built ends as NoResponse rather than as an error, which keeps the
    // probe free of failures.
    co_return outcome(ProbeOutcome::NoResponse);
  }

  const auto sysoid = co_await get(*client, sys_object_id());
  // A refusal of either of the first two objects ends the probe at once; a silent one does not, so
  // sysName alone answering is enough to go on.
  if (is(sysoid, Got::Kind::Refused)) co_return outcome(ProbeOutcome::AuthRefused);
  const auto name = co_await get(*client, sys_name());
  if (is(name, Got::Kind::Refused)) co_return outcome(ProbeOutcome::AuthRefused);
  // NoResponse only when both identity objects got no answer; an agent that said noSuchObject to
  // both still goes on to the UPS check.
  if (is(sysoid, Got::Kind::NoAnswer) && is(name, Got::Kind::NoAnswer)) co_return outcome(ProbeOutcome::NoResponse);
  const auto sysname = name.text();

  const auto output_source = co_await get(*client, ups_output_source());
  if (is(output_source, Got::Kind::Refused)) co_return outcome(ProbeOutcome::AuthRefused);
  // Anything but a value here (missing, noSuchName or silence) means NotAUps. In that case the
  // model field carries sysDescr. A value of any type, even a string, counts as a UPS.
  if (!is(output_source, Got::Kind::Value)) {
    const auto descr = co_await get(*client, sys_descr());
    co_return SnmpProbeResult{ProbeOutcome::NotAUps, std::nullopt, descr.text(), sysname};
  }

  const auto vendor = co_await get(*client, ups_ident_manufacturer());
  const auto model = co_await get(*client, ups_ident_model());
  auto model_text = model.text();
  // The model is absent when it is empty or has no text form (for example an Integer), and then
  // sysDescr is used in its place.
  if (!model_text) {
    const auto descr = co_await get(*client, sys_descr());
    model_text = descr.text();
  }
  co_return SnmpProbeResult{ProbeOutcome::Reachable, vendor.text(), std::move(model_text), sysname};
}

asio::awaitable<SnmpProbeResult> probe_with_params(config::SnmpTarget target,
                                                   std::chrono::milliseconds exchange_timeout,
                                                   std::chrono::milliseconds deadline, ProbeEnv env) {
  // A v3 target is turned away before any lookup or packet.
  if (target.version == config::SnmpVersion::V3) co_return outcome(ProbeOutcome::VersionUnsupported);
  // Host and port are copied because target is moved into probe_v2c, and only they are needed for
  // the deadline warning.
  const std::string host = target.host;
  const auto port = target.port;
  auto probe = probe_v2c(std::move(target), exchange_timeout, std::move(env));
  // An empty result from with_timeout means the deadline passed; the unfinished probe is abandoned
  // and reported as NoResponse.
  auto result = co_await pellmora::async::with_timeout(std::move(probe), deadline);
  if (result) co_return std::move(*result);
  pellmora::log::warn(LOG_TARGET, "snmp probe hit its outer deadline",
                      {{"host", host}, {"port", static_cast<unsigned>(port)}});
  co_return outcome(ProbeOutcome::NoResponse);
}

}  // namespace pellmora_agent::snmp_probe
