#include "client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <fmt/format.h>

#include <pellmora/testing/files.hpp>
#include <pellmora/testing/run.hpp>
#include <snmp/testing/responder.hpp>
#include <snmp/testing/snmpd.hpp>

namespace pellmora_agent::snmp {
namespace {

using testing::start_snmpd;

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::Reply;

Oid oid(std::string_view text) { return Oid::parse(text).value(); }
OctetString text(std::string_view s) { return OctetString{Bytes(s.begin(), s.end())}; }

const Oid SYS_NAME = oid("1.3.6.1.2.1.1.5.0");
const Oid SYS_OBJECT_ID = oid("1.3.6.1.2.1.1.2.0");
const Oid SYS_DESCR = oid("1.3.6.1.2.1.1.1.0");
const Oid UPS_BATTERY = oid("1.3.6.1.2.1.33.1.2");
const Oid UPS_OUTPUT_SOURCE = oid("1.3.6.1.2.1.33.1.4.1.0");

// Runs one client operation to its end on a private io_context.
class SnmpClient : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> task) {
    return pellmora::testing::run(io_, std::move(task));
  }

  Client make_client(ClientOptions options) {
    auto client = Client::create(io_.get_executor(), std::move(options));
    EXPECT_TRUE(client) << client.error().render();
    return std::move(client).value();
  }

  asio::io_context io_;
};

// The recording's rows below a subtree, as the values snmpd should serve.
std::vector<VarBind> recorded_rows(const Oid& subtree) {
  std::ifstream in(testing::apc_recording());
  std::vector<VarBind> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line.starts_with('#')) continue;
    std::istringstream fields(line);
    std::string name, type, value;
    std::getline(fields, name, '|');
    std::getline(fields, type, '|');
    std::getline(fields, value);
    auto parsed = oid(name);
    if (!parsed.is_below(subtree)) continue;
    EXPECT_EQ(type, "2") << "this test reads only Integer rows";
    rows.push_back({parsed, Integer{std::stoi(value)}});
  }
  return rows;
}

// ---------------------------------------------------------------- real snmpd

TEST_F(SnmpClient, ReadsTheSystemObjectsOfARealAgent) {
  auto agent = start_snmpd();
  ASSERT_TRUE(agent);
  auto client = make_client(agent->client_options());

  auto name = run(client.get(SYS_NAME));
  ASSERT_TRUE(name) << name.error().render();
  EXPECT_EQ(*name, Value(text("APC Smart-UPS 5000")));

  const Oid both[] = {SYS_OBJECT_ID, SYS_DESCR};
  auto bindings = run(client.get(both));
  ASSERT_TRUE(bindings) << bindings.error().render();
  ASSERT_EQ(bindings->size(), 2u);
  EXPECT_EQ((*bindings)[0], (VarBind{SYS_OBJECT_ID, oid("1.3.6.1.4.1.318.1.3.2.7")}));
  EXPECT_EQ((*bindings)[1].value, Value(text("APC Web/SNMP Management Card (MB:v4.0.1 PF:v5.1.7 MN:AP9630)")));
}

TEST_F(SnmpClient, GetsAndWalksTheBatteryGroupAsRecorded) {
  auto agent = start_snmpd();
  ASSERT_TRUE(agent);
  auto client = make_client(agent->client_options());
  const auto expected = recorded_rows(UPS_BATTERY);
  ASSERT_EQ(expected.size(), 6u);

  auto walked = run(client.walk(UPS_BATTERY, 64));
  ASSERT_TRUE(walked) << walked.error().render();
  EXPECT_EQ(*walked, expected);

  for (const auto& row : expected) {
    auto value = run(client.get(row.name));
    ASSERT_TRUE(value) << row.name.to_string() << ": " << value.error().render();
    EXPECT_EQ(*value, row.value) << row.name.to_string();
  }

  // Kinds other than Integer, as the card reported them.
  auto alarms = run(client.get(oid("1.3.6.1.2.1.33.1.6.1.0")));
  ASSERT_TRUE(alarms);
  EXPECT_EQ(*alarms, Value(Gauge32{0}));
  auto test_id = run(client.get(oid("1.3.6.1.2.1.33.1.7.1.0")));
  ASSERT_TRUE(test_id);
  EXPECT_EQ(*test_id, Value(oid("1.3.6.1.2.1.33.1.7.7.4")));
  auto empty = run(client.get(oid("1.3.6.1.2.1.33.1.7.4.0")));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Value(text("")));
}

TEST_F(SnmpClient, AWalkStopsAtItsBound) {
  auto agent = start_snmpd();
  ASSERT_TRUE(agent);
  auto client = make_client(agent->client_options());

  auto exact = run(client.walk(UPS_BATTERY, 6));
  ASSERT_TRUE(exact) << exact.error().render();
  EXPECT_EQ(exact->size(), 6u);

  auto bounded = run(client.walk(UPS_BATTERY, 5));
  ASSERT_FALSE(bounded);
  EXPECT_EQ(bounded.error().kind, Failure::WalkTooLong);

  // The whole UPS-MIB subtree, to its end: every UPS-MIB row of the recording.
  auto whole = run(client.walk(oid("1.3.6.1.2.1.33"), 1000));
  ASSERT_TRUE(whole) << whole.error().render();
  EXPECT_EQ(whole->size(), 51u);
}

TEST_F(SnmpClient, AnObjectTheAgentLacksIsNoValueWithItsException) {
  auto agent = start_snmpd();
  ASSERT_TRUE(agent);
  auto client = make_client(agent->client_options());

  auto missing = run(client.get(oid("1.3.6.1.2.1.33.1.6.2.1.2.1")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Failure::NoValue);
  EXPECT_TRUE(is_exception(missing.error().binding)) << describe(missing.error().binding);
}

TEST_F(SnmpClient, AWrongCommunityTimesOutAfterTheRetries) {
  auto agent = start_snmpd();
  ASSERT_TRUE(agent);
  auto options = agent->client_options(100ms, 2);
  options.community = "not-the-community";
  auto client = make_client(options);

  const auto started = std::chrono::steady_clock::now();
  auto value = run(client.get(SYS_NAME));
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().kind, Failure::TimedOut) << value.error().render();
  // Three attempts of 100 ms each were waited out.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
}

TEST_F(SnmpClient, AClosedPortFailsAtOnceWithAReceiveError) {
  // A port that was free a moment ago: nothing listens there, so the kernel
  // answers with ICMP port-unreachable.
  asio::ip::udp::socket probe(io_, {asio::ip::address_v4::loopback(), 0});
  const auto port = probe.local_endpoint().port();
  probe.close();
  ClientOptions options;
  options.target = {"127.0.0.1", port};
  options.community = "public";
  // Long enough that a time-out could not pass for a fast failure.
  options.timeout = 30s;
  options.retries = 3;
  auto client = make_client(options);

  auto value = run(client.get(SYS_NAME));
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().kind, Failure::ReceiveFailed) << value.error().render();
}

TEST_F(SnmpClient, AStoppedAgentTimesOutAndAnswersAgainWhenResumed) {
  auto agent = start_snmpd();
  ASSERT_TRUE(agent);
  auto client = make_client(agent->client_options(150ms, 1));

  agent->pause();
  auto silent = run(client.get(SYS_NAME));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().kind, Failure::TimedOut) << silent.error().render();

  agent->resume();
  auto again = make_client(agent->client_options(300ms, 3));
  auto value = run(again.get(SYS_NAME));
  ASSERT_TRUE(value) << value.error().render();
}

TEST_F(SnmpClient, ServesTheRewrittenWalkWhilePolling) {
  auto agent = start_snmpd();
  ASSERT_TRUE(agent);
  auto client = make_client(agent->client_options());

  auto before = run(client.get(UPS_OUTPUT_SOURCE));
  ASSERT_TRUE(before) << before.error().render();
  EXPECT_EQ(*before, Value(Integer{2}));

  // The UPS goes to battery: upsOutputSource battery(5), one alarm row.
  ASSERT_TRUE(agent->set_object("1.3.6.1.2.1.33.1.4.1.0", "2", "5"));
  ASSERT_TRUE(agent->set_object("1.3.6.1.2.1.33.1.6.2.1.2.1", "6", "1.3.6.1.2.1.33.1.6.3.2"));

  auto after = run(client.get(UPS_OUTPUT_SOURCE));
  ASSERT_TRUE(after) << after.error().render();
  EXPECT_EQ(*after, Value(Integer{5}));
  // A hex row (the card's UTF-8 sysLocation bytes) comes back byte for byte.
  ASSERT_TRUE(agent->set_object("1.3.6.1.2.1.33.1.1.5.0", "4x", "d0a1d0b5d180d0b2d0b5d180"));
  auto ident_name = run(client.get(oid("1.3.6.1.2.1.33.1.1.5.0")));
  ASSERT_TRUE(ident_name) << ident_name.error().render();
  EXPECT_EQ(*ident_name, Value(OctetString{{0xd0, 0xa1, 0xd0, 0xb5, 0xd1, 0x80, 0xd0, 0xb2, 0xd0, 0xb5, 0xd1, 0x80}}));

  auto alarms = run(client.walk(oid("1.3.6.1.2.1.33.1.6.2.1.2"), 16));
  ASSERT_TRUE(alarms) << alarms.error().render();
  ASSERT_EQ(alarms->size(), 1u);
  EXPECT_EQ(alarms->front().value, Value(oid("1.3.6.1.2.1.33.1.6.3.2")));
}

// net-snmp's own reading of an object, value only, numeric (-Oqvn with
// -Oe for plain integers and -Ot for raw time ticks).
std::string snmpget_value(const testing::Snmpd& agent, const Oid& name, const std::string& private_dir) {
  const auto command =
      fmt::format("SNMP_PERSISTENT_DIR={} MIBS= snmpget -v2c -c {} -r 1 -t 1 -Oqvnet {} {} 2>/dev/null", private_dir,
                  agent.community(), agent.address().to_string(), name.to_string());
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 512> buffer{};
    while (std::fgets(buffer.data(), buffer.size(), pipe)) out += buffer.data();
    ::pclose(pipe);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Our value in the same notation.
std::string netsnmp_notation(const Value& value) {
  if (const auto* s = std::get_if<OctetString>(&value))
    return fmt::format("\"{}\"", std::string(s->bytes.begin(), s->bytes.end()));
  if (const auto* o = std::get_if<Oid>(&value)) return "." + o->to_string();
  if (const auto* i = std::get_if<Integer>(&value)) return std::to_string(i->value);
  if (const auto* g = std::get_if<Gauge32>(&value)) return std::to_string(g->value);
  if (const auto* t = std::get_if<TimeTicks>(&value)) return std::to_string(t->value);
  return describe(value);
}

TEST_F(SnmpClient, DecodesWhatNetSnmpDecodes) {
  auto agent = start_snmpd();
  ASSERT_TRUE(agent);
  auto client = make_client(agent->client_options());
  const pellmora::testing::TempDir snmpget_dir("pellmora-snmpget");

  const Oid names[] = {SYS_NAME,
                       SYS_OBJECT_ID,
                       oid("1.3.6.1.2.1.33.1.1.2.0"),
                       oid("1.3.6.1.2.1.33.1.2.5.0"),
                       oid("1.3.6.1.2.1.33.1.6.1.0"),
                       oid("1.3.6.1.2.1.33.1.7.1.0"),
                       oid("1.3.6.1.2.1.33.1.8.2.0")};
  for (const auto& name : names) {
    auto ours = run(client.get(name));
    ASSERT_TRUE(ours) << name.to_string() << ": " << ours.error().render();
    EXPECT_EQ(netsnmp_notation(*ours), snmpget_value(*agent, name, snmpget_dir.path())) << name.to_string();
  }
}

// ---------------------------------------------------------------- responder

std::unique_ptr<testing::Responder> start_responder(testing::Behaviour behaviour) {
  auto responder = testing::Responder::start(std::move(behaviour));
  EXPECT_TRUE(responder) << responder.error().render();
  return responder ? std::move(*responder) : nullptr;
}

TEST_F(SnmpClient, ABindingHoldingNullIsNoValueWithNull) {
  auto responder =
      start_responder([](const Message& request) { return testing::answer(request, request.pdu.varbinds); });
  ASSERT_TRUE(responder);
  auto client = make_client(responder->client_options());

  auto value = run(client.get(SYS_NAME));
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().kind, Failure::NoValue);
  EXPECT_EQ(value.error().binding, Value(Null{}));
}

TEST_F(SnmpClient, AnErrorStatusIsReportedWithItsIndex) {
  auto responder = start_responder([](const Message& request) {
    auto response = testing::response_to(request, request.pdu.varbinds);
    response.pdu.error_status = 16;  // authorizationError
    response.pdu.error_index = 1;
    return std::vector<Reply>{{testing::encoded(response), {}}};
  });
  ASSERT_TRUE(responder);
  auto client = make_client(responder->client_options());

  auto value = run(client.get(SYS_NAME));
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().kind, Failure::ErrorStatus);
  EXPECT_EQ(value.error().error_status, 16);
  EXPECT_EQ(value.error().error_index, 1);
}

TEST_F(SnmpClient, IgnoresDatagramsThatAreNotTheAnswer) {
  struct Case {
    const char* name;
    std::function<std::vector<Reply>(const Message&)> behaviour;
  };
  const Case cases[] = {
      {"broken BER first",
       [](const Message& request) {
         auto good = testing::answer(request, {{SYS_NAME, text("ups")}});
         good.insert(good.begin(), Reply{{0x30, 0x80, 0x02, 0x01, 0x01, 0x00, 0x00}, {}});
         return good;
       }},
      {"another request id first",
       [](const Message& request) {
         auto stray = testing::response_to(request, {{SYS_NAME, text("stray")}});
         stray.pdu.request_id = request.pdu.request_id + 1;
         auto good = testing::answer(request, {{SYS_NAME, text("ups")}});
         good.insert(good.begin(), Reply{testing::encoded(stray), {}});
         return good;
       }},
      {"a request echoed back first",
       [](const Message& request) {
         auto good = testing::answer(request, {{SYS_NAME, text("ups")}});
         good.insert(good.begin(), Reply{testing::encoded(request), {}});
         return good;
       }},
  };
  for (const auto& c : cases) {
    auto responder = start_responder(c.behaviour);
    ASSERT_TRUE(responder);
    auto client = make_client(responder->client_options());
    auto value = run(client.get(SYS_NAME));
    ASSERT_TRUE(value) << c.name << ": " << value.error().render();
    EXPECT_EQ(*value, Value(text("ups"))) << c.name;
  }
}

TEST_F(SnmpClient, OnlyMalformedAnswersEndInATimeOut) {
  auto responder = start_responder(
      [](const Message&) { return std::vector<Reply>{{{0x30, 0x03, 0x02, 0x01}, {}}, {{0x30, 0x80}, {}}}; });
  ASSERT_TRUE(responder);
  auto client = make_client(responder->client_options(100ms, 1));

  auto value = run(client.get(SYS_NAME));
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().kind, Failure::TimedOut);
  EXPECT_EQ(responder->requests_seen(), 2u);
}

TEST_F(SnmpClient, ALateAnswerCountsDuringTheRetry) {
  // Every answer comes 150 ms late; attempts last 100 ms. The retry reuses the
  // request id, so the first attempt's late answer completes the second.
  auto late = [](const Message& request) {
    auto replies = testing::answer(request, {{SYS_NAME, text("slow ups")}});
    replies.front().delay = 150ms;
    return replies;
  };
  auto responder = start_responder(late);
  ASSERT_TRUE(responder);

  auto once = make_client(responder->client_options(100ms, 0));
  auto timed_out = run(once.get(SYS_NAME));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, Failure::TimedOut);

  auto retrying = make_client(responder->client_options(100ms, 2));
  auto value = run(retrying.get(SYS_NAME));
  ASSERT_TRUE(value) << value.error().render();
  EXPECT_EQ(*value, Value(text("slow ups")));
}

TEST_F(SnmpClient, RefusesAnswersThatDoNotFitTheRequest) {
  struct Case {
    const char* name;
    std::function<std::vector<Reply>(const Message&)> behaviour;
  };
  const Case cases[] = {
      {"another name", [](const Message& r) { return testing::answer(r, {{SYS_DESCR, text("x")}}); }},
      {"no binding", [](const Message& r) { return testing::answer(r, {}); }},
      {"two bindings",
       [](const Message& r) { return testing::answer(r, {{SYS_NAME, text("x")}, {SYS_DESCR, text("y")}}); }},
  };
  for (const auto& c : cases) {
    auto responder = start_responder(c.behaviour);
    ASSERT_TRUE(responder);
    auto client = make_client(responder->client_options());
    auto value = run(client.get(SYS_NAME));
    ASSERT_FALSE(value) << c.name;
    EXPECT_EQ(value.error().kind, Failure::BadResponse) << c.name << ": " << value.error().render();
  }
}

// A table served by get-next: answers the first row after the requested name.
testing::Behaviour table_agent(std::map<Oid, Value> rows) {
  return [rows = std::move(rows)](const Message& request) {
    const auto& asked = request.pdu.varbinds.at(0).name;
    auto next = rows.upper_bound(asked);
    if (next == rows.end()) return testing::answer(request, {{asked, EndOfMibView{}}});
    return testing::answer(request, {{next->first, next->second}});
  };
}

TEST_F(SnmpClient, AWalkEndsAtEndOfMibView) {
  const Oid column = oid("1.3.6.1.2.1.33.1.6.2.1.2");
  auto responder = start_responder(table_agent({{oid("1.3.6.1.2.1.33.1.6.2.1.2.1"), oid("1.3.6.1.2.1.33.1.6.3.2")},
                                                {oid("1.3.6.1.2.1.33.1.6.2.1.2.2"), oid("1.3.6.1.2.1.33.1.6.3.8")}}));
  ASSERT_TRUE(responder);
  auto client = make_client(responder->client_options());

  auto walked = run(client.walk(column, 16));
  ASSERT_TRUE(walked) << walked.error().render();
  ASSERT_EQ(walked->size(), 2u);
  EXPECT_EQ((*walked)[1].value, Value(oid("1.3.6.1.2.1.33.1.6.3.8")));
  EXPECT_EQ(responder->requests_seen(), 3u);
}

TEST_F(SnmpClient, AWalkWhoseNamesDoNotIncreaseIsRefused) {
  struct Case {
    const char* name;
    int step;  // what the agent adds to the last arc of the name it was asked
  };
  const Case cases[] = {{"the same name again", 0}, {"an earlier name", -1}};
  for (const auto& c : cases) {
    auto responder = start_responder([step = c.step](const Message& request) {
      auto name = request.pdu.varbinds.at(0).name;
      if (name.arcs.size() == 12) {
        name.arcs.push_back(5);  // the first step answers a proper row
      } else {
        name.arcs.back() = static_cast<std::uint32_t>(static_cast<int>(name.arcs.back()) + step);
      }
      return testing::answer(request, {{name, Integer{1}}});
    });
    ASSERT_TRUE(responder);
    auto client = make_client(responder->client_options());
    auto walked = run(client.walk(oid("1.3.6.1.2.1.33.1.6.2.1.2"), 100));
    ASSERT_FALSE(walked) << c.name;
    EXPECT_EQ(walked.error().kind, Failure::BadResponse) << c.name << ": " << walked.error().render();
    EXPECT_EQ(responder->requests_seen(), 2u) << c.name;
  }
}

TEST_F(SnmpClient, ClientsRefuseWhatCannotWork) {
  ClientOptions options;
  options.target = {"127.0.0.1", 161};
  options.bind = SocketAddress{"::", 0};
  EXPECT_FALSE(Client::create(io_.get_executor(), options));
  options.bind.reset();
  options.target = {"ups.example", 161};  // a name where an address belongs
  EXPECT_FALSE(Client::create(io_.get_executor(), options));

  EXPECT_FALSE(SocketAddress::from_ip("ups.example", 161));
  auto v6 = SocketAddress::from_ip("2001:db8::1", 161);
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->to_string(), "[2001:db8::1]:161");
  EXPECT_EQ(v6->any_of_same_family().ip, "::");

  auto resolved = resolve("localhost", 161);
  ASSERT_TRUE(resolved) << resolved.error().render();
  EXPECT_EQ(resolved->front().port, 161);
}

}  // namespace
}  // namespace pellmora_agent::snmp
