/*
 * Tests the probe against two kinds of agent. One is a real snmpd serving a recorded UPS walk. The
 * others are scripted responders whose answer for each object is a value, an error status or
 * silence. Each case runs probe_with_params to completion and compares the whole SnmpProbeResult.
 * Some cases also capture log records, to check the deadline warning and that the community text
 * never appears in a log field. A counting resolver checks when names are looked up.
 */
#include "snmp_probe.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <fmt/format.h>

#include <pellmora/log.hpp>
#include <pellmora/testing/run.hpp>
#include <snmp/testing/responder.hpp>
#include <snmp/testing/snmpd.hpp>
#include <snmp_source/test_support.hpp>

namespace pellmora_agent::snmp_probe {
namespace {

using namespace std::chrono_literals;
using pellmora::testing::run;
using snmp::testing::start_snmpd;
using snmp_source::oid;
using snmp_source::testing::target_of;
using snmp_source::testing::v2c;

// EXCHANGE is the per-request wait, kept short so silent objects cost little. DEADLINE is set far
// beyond any expected probe, so only the slow-agent test reaches an outer deadline.
constexpr auto EXCHANGE = 200ms;
constexpr auto DEADLINE = 8s;
// Debian's snmpd runs a script for each request to the UPS objects: on a busy
// machine one answer can take longer than a scripted responder's. An answer
// ends the exchange at once, so the longer bound costs nothing when it comes.
constexpr auto SNMPD_EXCHANGE = 2s;

// Written in dotted text so they match the Oid::to_string keys that the scripted responder looks
// up.
const std::string SYS_OBJECT_ID = "1.3.6.1.2.1.1.2.0";
const std::string SYS_DESCR = "1.3.6.1.2.1.1.1.0";
const std::string SYS_NAME = "1.3.6.1.2.1.1.5.0";
const std::string OUTPUT_SOURCE = "1.3.6.1.2.1.33.1.4.1.0";
const std::string MANUFACTURER = "1.3.6.1.2.1.33.1.1.1.0";
const std::string MODEL = "1.3.6.1.2.1.33.1.1.2.0";

// Builds an expected result; fields left out default to absent, as the probe reports them.
SnmpProbeResult result(ProbeOutcome o, std::optional<std::string> vendor = std::nullopt,
                       std::optional<std::string> model = std::nullopt,
                       std::optional<std::string> sysname = std::nullopt) {
  return SnmpProbeResult{o, std::move(vendor), std::move(model), std::move(sysname)};
}

snmp::OctetString octets(std::string_view s) { return snmp::OctetString{snmp::Bytes(s.begin(), s.end())}; }

// What a scripted agent does with a get of one object: answer a value (or a
// NULL / exception binding), answer an error status, or stay silent.
struct Silent {};
// An error status to answer with; the responder points error_index at the single binding.
struct Status {
  std::int32_t code;
};
using Script = std::map<std::string, std::variant<snmp::Value, Status, Silent>>;

// Answers from the first binding of each request. An object not in the script gets noSuchObject,
// and Silent sends nothing, so the client times out. The delay is applied to every reply. When the
// responder cannot start, this records a failed expectation and returns null.
std::unique_ptr<snmp::testing::Responder> scripted(Script script, std::chrono::milliseconds delay = 0ms) {
  auto behaviour = [script = std::move(script), delay](const snmp::Message& request) {
    const auto& asked = request.pdu.varbinds.at(0).name;
    const auto it = script.find(asked.to_string());
    if (it == script.end()) {
      return std::vector<snmp::testing::Reply>{
          {snmp::testing::encoded(snmp::testing::response_to(request, {{asked, snmp::NoSuchObject{}}})), delay}};
    }
    if (std::holds_alternative<Silent>(it->second)) return std::vector<snmp::testing::Reply>{};
    // The reply starts from the request's own bindings, so an error-status reply echoes the asked
    // object as an agent would.
    auto response = snmp::testing::response_to(request, request.pdu.varbinds);
    if (const auto* status = std::get_if<Status>(&it->second)) {
      response.pdu.error_status = status->code;
      // An index of 1 blames the first and only binding for the status.
      response.pdu.error_index = 1;
    } else {
      response.pdu.varbinds[0].value = std::get<snmp::Value>(it->second);
    }
    return std::vector<snmp::testing::Reply>{{snmp::testing::encoded(response), delay}};
  };
  auto responder = snmp::testing::Responder::start(std::move(behaviour));
  EXPECT_TRUE(responder) << responder.error().render();
  return responder ? std::move(*responder) : nullptr;
}

config::SnmpTarget target_of(const snmp::testing::Responder& responder) {
  return v2c(responder.address().ip, responder.address().port);
}

// A UPS as a scripted agent answers it, to be varied by each case.
Script ups_script() {
  // Every object the probe may ask for has an answer here, so each case overrides only what it
  // tests.
  return {{SYS_OBJECT_ID, snmp::Value{oid("1.3.6.1.4.1.318.1.3.27")}},
          {SYS_NAME, snmp::Value{octets("rack-ups-1")}},
          {SYS_DESCR, snmp::Value{octets("APC Web/SNMP Management Card")}},
          {OUTPUT_SOURCE, snmp::Value{snmp::Integer{3}}},
          {MANUFACTURER, snmp::Value{octets("APC")}},
          {MODEL, snmp::Value{octets("Smart-UPS 1500")}}};
}

// ---------------------------------------------------------------- a real agent

TEST(SnmpProbe, ARealUpsIsReachableWithItsIdentity) {
  auto agent = start_snmpd();
  ASSERT_TRUE(agent);
  // The sysName here comes from SnmpdConfig's override; the vendor and model come from the
  // recorded walk.
  EXPECT_EQ(run(probe_with_params(target_of(*agent), SNMPD_EXCHANGE, DEADLINE)),
            result(ProbeOutcome::Reachable, "APC", "Smart-UPS 5000", "APC Smart-UPS 5000"));

  // Without a model, sysDescr stands in; a blank sysName is no name.
  ASSERT_TRUE(agent->set_object(MODEL, "4", ""));
  snmp::testing::SnmpdConfig blank;
  // A sysName of spaces reads as no name, so the expected result leaves sysName absent.
  blank.sys_name = "   ";
  auto unnamed = start_snmpd(blank);
  ASSERT_TRUE(unnamed);
  // An empty model reads as absent, so SnmpdConfig's default sysDescr is reported as the model.
  ASSERT_TRUE(unnamed->set_object(MODEL, "4", ""));
  EXPECT_EQ(run(probe_with_params(target_of(*unnamed), SNMPD_EXCHANGE, DEADLINE)),
            result(ProbeOutcome::Reachable, "APC", "APC Web/SNMP Management Card (MB:v4.0.1 PF:v5.1.7 MN:AP9630)"));
}

TEST(SnmpProbe, AnAgentWithoutTheUpsMibIsNotAUps) {
  auto agent = start_snmpd();
  ASSERT_TRUE(agent);
  // An empty walk leaves upsOutputSource missing, so the verdict is NotAUps with sysDescr and
  // sysName still filled in.
  ASSERT_TRUE(agent->write_walk(""));
  EXPECT_EQ(run(probe_with_params(target_of(*agent), SNMPD_EXCHANGE, DEADLINE)),
            result(ProbeOutcome::NotAUps, std::nullopt, "APC Web/SNMP Management Card (MB:v4.0.1 PF:v5.1.7 MN:AP9630)",
                   "APC Smart-UPS 5000"));
}

TEST(SnmpProbe, SilentStoppedAndClosedTargetsGiveNoResponse) {
  auto agent = start_snmpd();
  ASSERT_TRUE(agent);
  asio::io_context io;
  // Binding port 0 and closing the socket gives a loopback port with nothing listening on it.
  asio::ip::udp::socket closed(io, {asio::ip::address_v4::loopback(), 0});
  const auto closed_port = closed.local_endpoint().port();
  closed.close();

  auto log = std::make_shared<pellmora::log::MemorySink>();
  pellmora::log::ScopedSink scoped(log);
  struct Case {
    const char* what;
    config::SnmpTarget target;
    bool paused;
  };
  const Case cases[] = {
      {"wrong community", v2c(agent->address().ip, agent->address().port, "not-the-secret-one"), false},
      {"stopped agent", target_of(*agent), true},
      {"closed port", v2c("127.0.0.1", closed_port), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // SIGSTOP keeps the port bound but unanswered, unlike the closed port. Resuming afterwards
    // leaves the agent running for the rest of the test.
    if (c.paused) agent->pause();
    EXPECT_EQ(run(probe_with_params(c.target, EXCHANGE, DEADLINE)), result(ProbeOutcome::NoResponse));
    if (c.paused) agent->resume();
  }
  for (const auto& record : log->records()) {
    // The wrong community contains "secret"; no logged field may carry it.
    for (const auto& [name, value] : record.fields) EXPECT_THAT(value, ::testing::Not(::testing::HasSubstr("secret")));
  }
}

// ---------------------------------------------------------------- scripted agents

TEST(SnmpProbe, ClassifiesWhatAScriptedAgentAnswers) {
  struct Case {
    const char* what;
    Script changes;
    SnmpProbeResult expected;
  };
  // "sysName silent" still succeeds because sysObjectID answered. "Both silent" is the only silent
  // case that gives NoResponse. A text value for upsOutputSource still counts as a UPS.
  const Case cases[] = {
      {"a UPS", {}, result(ProbeOutcome::Reachable, "APC", "Smart-UPS 1500", "rack-ups-1")},
      {"NULL for sysObjectID", {{SYS_OBJECT_ID, snmp::Value{snmp::Null{}}}}, result(ProbeOutcome::AuthRefused)},
      {"NULL for sysName", {{SYS_NAME, snmp::Value{snmp::Null{}}}}, result(ProbeOutcome::AuthRefused)},
      {"NULL for upsOutputSource", {{OUTPUT_SOURCE, snmp::Value{snmp::Null{}}}}, result(ProbeOutcome::AuthRefused)},
      {"authorizationError", {{SYS_OBJECT_ID, Status{16}}}, result(ProbeOutcome::AuthRefused)},
      {"noSuchName for upsOutputSource",
       {{OUTPUT_SOURCE, Status{2}}},
       result(ProbeOutcome::NotAUps, std::nullopt, "APC Web/SNMP Management Card", "rack-ups-1")},
      {"a printer",
       {{OUTPUT_SOURCE, snmp::Value{snmp::NoSuchInstance{}}}},
       result(ProbeOutcome::NotAUps, std::nullopt, "APC Web/SNMP Management Card", "rack-ups-1")},
      {"upsOutputSource silent",
       {{OUTPUT_SOURCE, Silent{}}},
       result(ProbeOutcome::NotAUps, std::nullopt, "APC Web/SNMP Management Card", "rack-ups-1")},
      {"sysName silent", {{SYS_NAME, Silent{}}}, result(ProbeOutcome::Reachable, "APC", "Smart-UPS 1500")},
      {"sysObjectID silent",
       {{SYS_OBJECT_ID, Silent{}}},
       result(ProbeOutcome::Reachable, "APC", "Smart-UPS 1500", "rack-ups-1")},
      {"both silent", {{SYS_OBJECT_ID, Silent{}}, {SYS_NAME, Silent{}}}, result(ProbeOutcome::NoResponse)},
      {"blank sysName, model of another kind",
       {{SYS_NAME, snmp::Value{octets(" \t ")}}, {MODEL, snmp::Value{snmp::Integer{7}}}},
       result(ProbeOutcome::Reachable, "APC", "APC Web/SNMP Management Card")},
      {"upsOutputSource of another kind",
       {{OUTPUT_SOURCE, snmp::Value{octets("normal")}}},
       result(ProbeOutcome::Reachable, "APC", "Smart-UPS 1500", "rack-ups-1")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto script = ups_script();
    // Each case starts from the full UPS script, and its changes replace or add entries.
    for (const auto& [name, answer] : c.changes) script[name] = answer;
    // A fresh responder for each case, so nothing carries over between cases.
    auto responder = scripted(script);
    ASSERT_TRUE(responder);
    EXPECT_EQ(run(probe_with_params(target_of(*responder), EXCHANGE, DEADLINE)), c.expected);
  }
}

TEST(SnmpProbe, ASlowAgentIsCutOffAtTheDeadline) {
  // With 150 ms per reply, the answers arrive at 150, 300 and 450 ms; the third falls past the 400
  // ms deadline below.
  auto responder = scripted(ups_script(), 150ms);
  ASSERT_TRUE(responder);
  auto log = std::make_shared<pellmora::log::MemorySink>();
  pellmora::log::ScopedSink scoped(log);

  // Every answer comes within the exchange time-out, but three of them
  // outlast the whole probe's deadline.
  const auto probe = target_of(*responder);
  EXPECT_EQ(run(probe_with_params(probe, 1s, 400ms)), result(ProbeOutcome::NoResponse));
  // Exactly one warning, and it is the last record, naming the probed host and port.
  ASSERT_EQ(log->count("snmp probe hit its outer deadline"), 1u);
  const auto records = log->records();
  EXPECT_EQ(records.back().level, pellmora::log::Level::Warn);
  EXPECT_EQ(records.back().target, "pellmora_agent::snmp_probe");
  EXPECT_EQ(records.back().field("host"), "127.0.0.1");
  EXPECT_EQ(records.back().field("port"), std::to_string(probe.port));
  // The probe is cut off during its third get, so at most three requests reach the agent.
  EXPECT_LT(responder->requests_seen(), 4u);

  // The same agent within a deadline it can meet.
  EXPECT_EQ(run(probe_with_params(probe, 1s, DEADLINE)),
            result(ProbeOutcome::Reachable, "APC", "Smart-UPS 1500", "rack-ups-1"));
}

TEST(SnmpProbe, AVersionThreeTargetIsRefusedWithoutTraffic) {
  auto responder = scripted(ups_script());
  ASSERT_TRUE(responder);
  auto v3 = target_of(*responder);
  v3.version = config::SnmpVersion::V3;
  EXPECT_EQ(run(probe_with_params(v3, EXCHANGE, DEADLINE)), result(ProbeOutcome::VersionUnsupported));
  // Refusing v3 must happen before any packet reaches the agent.
  EXPECT_EQ(responder->requests_seen(), 0u);
}

// ---------------------------------------------------------------- names

class CountingResolver final : public snmp_source::HostResolver {
 public:
  std::map<std::string, snmp::SocketAddress> names;
  std::chrono::milliseconds delay{0};
  // Mutable and atomic because resolve is const and runs on a thread of the blocking pool.
  mutable std::atomic<int> calls{0};

  pellmora::Result<std::vector<snmp::SocketAddress>> resolve(const std::string& host,
                                                             std::uint16_t /*port*/) const override {
    ++calls;
    // A resolver stuck on a slow name server: this thread is the system's
    // blocking call, so sleeping is what is being simulated.
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    // The port argument is ignored; the stored address brings its own port.
    if (const auto it = names.find(host); it != names.end()) return std::vector{it->second};
    return pellmora::fail("no such host");
  }
};

TEST(SnmpProbe, ResolvesNamesButNotAddresses) {
  auto responder = scripted(ups_script());
  ASSERT_TRUE(responder);
  const auto reachable = result(ProbeOutcome::Reachable, "APC", "Smart-UPS 1500", "rack-ups-1");
  auto resolver = std::make_shared<CountingResolver>();
  resolver->names["ups-a.lan"] = responder->address();
  const ProbeEnv env{resolver, 2s};

  EXPECT_EQ(run(probe_with_params(target_of(*responder), EXCHANGE, DEADLINE, env)), reachable);
  // An IP literal never calls the resolver.
  EXPECT_EQ(resolver->calls.load(), 0);

  EXPECT_EQ(run(probe_with_params(v2c("ups-a.lan", responder->address().port), EXCHANGE, DEADLINE, env)), reachable);
  // Exactly one lookup for one named probe.
  EXPECT_EQ(resolver->calls.load(), 1);
  // A name the resolver does not know fails the lookup, and the probe reports Unresolved.
  EXPECT_EQ(run(probe_with_params(v2c("ups-b.lan", 161), EXCHANGE, DEADLINE, env)), result(ProbeOutcome::Unresolved));
  // A name no resolver knows, through the system's own.
  EXPECT_EQ(run(probe_with_params(v2c("no-such-ups.invalid", 161), EXCHANGE, DEADLINE)),
            result(ProbeOutcome::Unresolved));
}

TEST(SnmpProbe, ANameThatResolvesTooSlowlyIsUnresolved) {
  auto responder = scripted(ups_script());
  ASSERT_TRUE(responder);
  auto resolver = std::make_shared<CountingResolver>();
  resolver->names["ups-a.lan"] = responder->address();
  resolver->delay = 300ms;
  // A lookup that takes 300 ms against a 50 ms limit.
  const ProbeEnv env{resolver, 50ms};
  EXPECT_EQ(run(probe_with_params(v2c("ups-a.lan", responder->address().port), EXCHANGE, DEADLINE, env)),
            result(ProbeOutcome::Unresolved));
  // An unresolved name means no request is sent.
  EXPECT_EQ(responder->requests_seen(), 0u);
}

}  // namespace
}  // namespace pellmora_agent::snmp_probe
