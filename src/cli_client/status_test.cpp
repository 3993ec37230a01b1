#include "status.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include <gtest/gtest.h>

#include <pellmora/json_writer.hpp>
#include <pellmora_ipc/message.hpp>
#include <pellmora_ipc/testing/fake_agent.hpp>

namespace pellmora_agent::cli_client {
namespace {

using pellmora_ipc::message::Response;
using pellmora_ipc::payload::DeviceState;
using pellmora_ipc::payload::DeviceView;
using pellmora_ipc::payload::ServiceStatus;
using pellmora_ipc::payload::SnapshotPayload;
using pellmora_ipc::testing::FakeAgent;
using pellmora_ipc::testing::Step;
namespace st = pellmora_ipc::testing::steps;

TEST(StatusRender, RuntimeAndReadingFormats) {
  const std::vector<std::pair<std::optional<std::uint32_t>, std::optional<std::string>>> runtimes = {
      {std::nullopt, std::nullopt}, {0, "0 s"},          {59, "59 s"},        {60, "1 min 0 s"}, {725, "12 min 5 s"},
      {3599, "59 min 59 s"},        {3600, "1 h 0 min"}, {7530, "2 h 5 min"},
  };
  for (const auto& [in, out] : runtimes) EXPECT_EQ(render::runtime_human(in), out) << in.value_or(0);

  const std::vector<std::pair<double, std::string>> percents = {
      {42.5, "43%"},
      {99.5, "100%"},
      {12.4, "12%"},
      {-0.5, "-1%"},
      {0.0, "0%"},
      {std::numeric_limits<double>::quiet_NaN(), "0%"},
      {1e300, "9223372036854775807%"},
      {-1e300, "-9223372036854775808%"},
  };
  for (const auto& [in, out] : percents) EXPECT_EQ(render::percent(in), out) << in;

  EXPECT_EQ(render::volts(229.96), "230.0 V");
  EXPECT_EQ(render::hertz(50), "50.0 Hz");
  EXPECT_EQ(render::celsius(24.5), "24.5 C");
}

TEST(StatusRender, FlagLabelsInDisplayOrder) {
  EXPECT_EQ(render::flag_text(0x2 | 0x4), "low battery, on battery");
  EXPECT_EQ(render::flag_text(0x3FF),
            "fault, low battery, replace battery, overload, on battery, bypass, output off, "
            "on mains, charging, discharging");
  EXPECT_EQ(render::flag_text(0), "no status reported");
  EXPECT_EQ(render::flag_text(0x400 | 0x80000000), "no status reported");
  EXPECT_EQ(render::flag_labels(0x11), (std::vector<std::string_view>{"on mains", "charging"}));
}

// --- the command against a scripted agent on a real socket -------------------

ServiceStatus plain_status() {
  ServiceStatus s;
  s.agent_version = "0.5.3";
  s.cloud_url = "https://cloud.example";
  s.source = "mock";
  s.buffer_depth = 12;
  s.tick_interval_s = 10;
  return s;
}

std::vector<DeviceView> three_devices() {
  DeviceView unread;
  unread.device_uid = "usb-1";
  unread.vendor = "APC";
  DeviceState full;
  full.ts = 1700000000;
  full.status_flags = 0x2 | 0x4 | 0x20;
  full.battery_charge = 99.5;
  full.battery_runtime_s = 725;
  full.load_pct = 12.4;
  full.battery_voltage = 13.56;
  full.input_voltage = 0;
  full.output_voltage = 229.96;
  full.input_frequency = 50;
  full.output_frequency = 49.95;
  full.temperature = 24.5;
  DeviceView nameless;
  nameless.device_uid = "snmp-10.0.0.5";
  nameless.source = pellmora_ipc::payload::SOURCE_SNMP;
  nameless.state = full;
  DeviceState sparse;
  sparse.status_flags = 0x400;
  sparse.load_pct = 7;
  DeviceView odd;
  odd.device_uid = "usb-2";
  odd.vendor = "Eaton";
  odd.model = "5E 650i";
  odd.state = sparse;
  return {unread, nameless, odd};
}

std::string res_json(const Response& res) {
  std::string out;
  pellmora::json::Writer w(out);
  res.write(w);
  return out;
}

std::vector<Step> answering(const Response& res) {
  auto steps = st::greet();
  steps.push_back(st::answer(res_json(res)));
  return steps;
}

struct Shown {
  std::string out;
  std::string err;
  int code = -1;
  bool operator==(const Shown&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Shown& s) {
  return os << "code " << s.code << "\nstdout:\n" << s.out << "\nstderr:\n" << s.err;
}

// The time the status is asked at: the full reading below is 5 s old then.
constexpr std::int64_t NOW = 1700000005;

Shown run_status(const std::string& path, bool json, std::int64_t now = NOW) {
  char* buf = nullptr;
  std::size_t len = 0;
  std::FILE* out = open_memstream(&buf, &len);
  const auto outcome = block_on_cli([&]() { return status_at(json, path, out, now); });
  std::fclose(out);
  Shown shown{std::string(buf, len), {}, outcome.exit_code()};
  std::free(buf);
  char* ebuf = nullptr;
  std::size_t elen = 0;
  std::FILE* err = open_memstream(&ebuf, &elen);
  report(outcome, err);
  std::fclose(err);
  shown.err.assign(ebuf, elen);
  std::free(ebuf);
  return shown;
}

// While an override holds, a source stored with `config set` is not read:
// the source line names what holds it, whatever the stored source is, and
// promises none when the agent says that none is stored.
TEST(StatusRender, TheSourceLineNamesAnOverrideThatHolds) {
  const std::string held = " holds over the stored source until the agent is started without it)\n";
  const std::string none_stored = " holds until the agent is started without it; no source is stored)\n";
  struct Case {
    std::string_view what;
    std::string source;
    std::optional<std::string> override;
    std::string line;
    std::optional<std::string> stored = std::nullopt;  // none: an agent that does not say
  };
  const Case cases[] = {
      {"no override", "snmp", std::nullopt, "Configured source: snmp\n"},
      {"UPS_SOURCE over another stored source", "mock", "UPS_SOURCE=mock",
       "Configured source: mock (UPS_SOURCE=mock" + held},
      {"--source over another stored source", "usb", "--source usb", "Configured source: usb (--source usb" + held},
      {"UPS_SOURCE=unset over a stored source", "unset", "UPS_SOURCE=unset",
       "Configured source: unset (UPS_SOURCE=unset" + held, "usb"},
      {"an override equal to the stored source", "snmp", "UPS_SOURCE=snmp",
       "Configured source: snmp (UPS_SOURCE=snmp" + held},
      {"UPS_SOURCE=unset over no stored source", "unset", "UPS_SOURCE=unset",
       "Configured source: unset (UPS_SOURCE=unset" + none_stored, "unset"},
      {"--source over no stored source", "mock", "--source mock",
       "Configured source: mock (--source mock" + none_stored, "unset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what));
    ServiceStatus s = plain_status();
    s.source = c.source;
    s.source_override = c.override;
    s.stored_source = c.stored;
    const std::string text = render::render_status(s, {}, NOW);
    EXPECT_NE(text.find("\n" + c.line), std::string::npos) << text;
  }
}

TEST(StatusCommand, PrintsBothAnswersAsText) {
  ServiceStatus enrolled = plain_status();
  enrolled.enrolled = true;
  enrolled.source_unavailable = "no UPS on the USB bus";
  enrolled.cloud_error = "opening buffer db /var/lib/pellmora/buffer.db: disk I/O error";
  FakeAgent agent({answering(Response{enrolled}), answering(Response{SnapshotPayload{three_devices()}})});
  const Shown expected{
      "Enrolled with https://cloud.example (agent ?).\n"
      "WARNING - source unavailable: no UPS on the USB bus\n"
      "Cloud: not reachable\n"
      "WARNING - cloud link stopped: opening buffer db /var/lib/pellmora/buffer.db: disk I/O error\n"
      "Configured source: mock\n"
      "Queued items: 12\n"
      "Agent version: 0.5.3\n"
      "\n"
      "- APC\n"
      "    Device uid: usb-1\n"
      "    No reading received.\n"
      "- snmp-10.0.0.5\n"
      "    Device uid: snmp-10.0.0.5\n"
      "    Status: low battery, on battery, discharging\n"
      "    Battery charge: 100%\n"
      "    Estimated runtime: 12 min 5 s\n"
      "    Load: 12%\n"
      "    Battery voltage: 13.6 V\n"
      "    Input voltage: 0.0 V\n"
      "    Output voltage: 230.0 V\n"
      "    Input frequency: 50.0 Hz\n"
      "    Output frequency: 50.0 Hz\n"
      "    Temperature: 24.5 C\n"
      "- 5E 650i\n"
      "    Device uid: usb-2\n"
      "    Status: no status reported\n"
      "    Load: 7%\n"
      "\n",
      "", 0};
  EXPECT_EQ(run_status(agent.path(), false), expected);
  // Two connections, the status asked first.
  ASSERT_EQ(agent.connections(), 2u);
  EXPECT_NE(agent.received(0).at(1).find("get_service_status"), std::string::npos);
  EXPECT_NE(agent.received(1).at(1).find("get_snapshot"), std::string::npos);
}

// A UPS that stopped answering keeps its last reading: once that is older
// than three sampling intervals, the status tells its age.
TEST(StatusCommand, AnOldReadingShowsItsAge) {
  struct Case {
    std::uint64_t tick_interval_s;
    std::int64_t age;
    std::string warning;  // empty: none
  };
  const Case cases[] = {
      {10, 30, ""},
      {10, 31, "    WARNING - last reading 31 s ago: the values below may no longer be true.\n"},
      {30, 162, "    WARNING - last reading 2 min 42 s ago: the values below may no longer be true.\n"},
      {30, 7300, "    WARNING - last reading 2 h 1 min ago: the values below may no longer be true.\n"},
      {0, 7300, ""},   // no interval known: no age either
      {30, -100, ""},  // a reading from the future is not old
  };
  for (const auto& c : cases) {
    ServiceStatus s = plain_status();
    s.tick_interval_s = c.tick_interval_s;
    DeviceView ups;
    ups.device_uid = "snmp:sysname:ups-7";
    DeviceState state;
    state.ts = NOW - c.age;
    state.status_flags = 0x1;
    ups.state = state;
    FakeAgent agent({answering(Response{s}), answering(Response{SnapshotPayload{{ups}}})});
    const Shown shown = run_status(agent.path(), false);
    EXPECT_EQ(shown.code, 0);
    EXPECT_TRUE(
        shown.out.ends_with("- snmp:sysname:ups-7\n"
                            "    Device uid: snmp:sysname:ups-7\n" +
                            c.warning +
                            "    Status: on mains\n"
                            "\n"))
        << c.tick_interval_s << " " << c.age << "\n"
        << shown.out;
  }
}

TEST(StatusCommand, NoUpsAsTextAndJson) {
  ServiceStatus s = plain_status();
  s.enrolled = true;
  s.agent_id = "ag-7";
  s.cloud_reachable = true;
  const auto scripts = std::vector<std::vector<Step>>{answering(Response{s}), answering(Response{SnapshotPayload{}})};
  {
    FakeAgent agent(scripts);
    EXPECT_EQ(run_status(agent.path(), false), (Shown{"Enrolled with https://cloud.example (agent ag-7).\n"
                                                      "Cloud: reachable\n"
                                                      "Configured source: mock\n"
                                                      "Queued items: 12\n"
                                                      "Agent version: 0.5.3\n"
                                                      "\n"
                                                      "No UPS detected by the agent.\n"
                                                      "\n",
                                                      "", 0}));
  }
  {
    FakeAgent agent(scripts);
    EXPECT_EQ(run_status(agent.path(), true),
              (Shown{R"({"service":{"agent_version":"0.5.3","agent_id":"ag-7","enrolled":true,)"
                     R"("cloud_url":"https://cloud.example","cloud_reachable":true,"last_ship_ts":null,)"
                     R"("buffer_depth":12,"source":"mock","source_unavailable":null,"tick_interval_s":10,)"
                     R"("branding":{"product_name":null,"accent_color":null},"shutdown":null},"devices":[]})"
                     "\n",
                     "", 0}));
  }
}

// Heartbeats go through while uploads fail: the status says so, with the
// last upload that went, in text and in JSON.
TEST(StatusCommand, UploadsFailingWhileTheCloudAnswersHeartbeats) {
  ServiceStatus s = plain_status();
  s.enrolled = true;
  s.agent_id = "ag-7";
  s.cloud_reachable = true;
  s.upload_error = "POST /v1/ingest status: HTTP 400 Bad Request";
  struct Case {
    std::optional<std::int64_t> last_ship_ts;
    std::string last_line;
  };
  const Case cases[] = {{std::nullopt, "Last upload: none yet\n"}, {1767225600, "Last upload: 2026-01-01T00:00:00Z\n"}};
  for (const auto& c : cases) {
    s.last_ship_ts = c.last_ship_ts;
    const auto scripts = std::vector<std::vector<Step>>{answering(Response{s}), answering(Response{SnapshotPayload{}})};
    {
      FakeAgent agent(scripts);
      EXPECT_EQ(run_status(agent.path(), false),
                (Shown{"Enrolled with https://cloud.example (agent ag-7).\n"
                       "Cloud: reachable\n"
                       "WARNING - uploads failing: POST /v1/ingest status: HTTP 400 Bad Request\n" +
                           c.last_line +
                           "Configured source: mock\n"
                           "Queued items: 12\n"
                           "Agent version: 0.5.3\n"
                           "\n"
                           "No UPS detected by the agent.\n"
                           "\n",
                       "", 0}));
    }
    {
      FakeAgent agent(scripts);
      const auto shown = run_status(agent.path(), true);
      EXPECT_NE(shown.out.find(R"("shutdown":null,"upload_error":"POST /v1/ingest status: HTTP 400 Bad Request"})"),
                std::string::npos)
          << shown.out;
    }
  }
}

// A full disk: power events wait in memory, and the status says why.
TEST(StatusCommand, AnOutboxThatCannotBeWrittenIsShown) {
  ServiceStatus s = plain_status();
  s.enrolled = true;
  s.agent_id = "ag-7";
  s.cloud_reachable = true;
  s.outbox_error = "insert outbox row: database or disk is full";
  const auto scripts = std::vector<std::vector<Step>>{answering(Response{s}), answering(Response{SnapshotPayload{}})};
  {
    FakeAgent agent(scripts);
    EXPECT_EQ(run_status(agent.path(), false),
              (Shown{"Enrolled with https://cloud.example (agent ag-7).\n"
                     "Cloud: reachable\n"
                     "WARNING - the outbox cannot be written: insert outbox row: database or disk is full\n"
                     "Configured source: mock\n"
                     "Queued items: 12\n"
                     "Agent version: 0.5.3\n"
                     "\n"
                     "No UPS detected by the agent.\n"
                     "\n",
                     "", 0}));
  }
  {
    FakeAgent agent(scripts);
    const auto shown = run_status(agent.path(), true);
    EXPECT_NE(shown.out.find(R"("outbox_error":"insert outbox row: database or disk is full"})"), std::string::npos)
        << shown.out;
  }
}

TEST(StatusCommand, JsonCarriesTheValuesThemselves) {
  FakeAgent agent({answering(Response{plain_status()}), answering(Response{SnapshotPayload{three_devices()}})});
  const auto shown = run_status(agent.path(), true);
  ASSERT_EQ(shown.code, 0) << shown;
  EXPECT_NE(shown.out.find(R"("devices":[{"device_uid":"usb-1","vendor":"APC","model":null,"serial":null,"source":1,)"
                           R"("capabilities":[],"state":null},)"),
            std::string::npos)
      << shown.out;
  EXPECT_NE(shown.out.find(R"("battery_charge":99.5,"battery_runtime_s":725,)"), std::string::npos) << shown.out;
  EXPECT_EQ(shown.out.back(), '\n');
  EXPECT_EQ(shown.out.find('\n'), shown.out.size() - 1);
}

TEST(StatusCommand, FailuresPrintNothingOnStandardOutput) {
  const auto status_answer = answering(Response{plain_status()});
  const std::string not_answering = std::string(NOT_ANSWERING) + "\n";
  struct Case {
    const char* name;
    std::vector<std::vector<Step>> scripts;
    Shown expected;
  };
  const std::vector<Case> cases = {
      {"first answer of the wrong kind",
       {answering(Response{Response::Ok{}})},
       {"", "The agent gave an unexpected answer to GetServiceStatus: Ok\n", 1}},
      {"second answer of the wrong kind",
       {status_answer, answering(Response{Response::Ok{}})},
       {"", "The agent gave an unexpected answer to GetSnapshot: Ok\n", 1}},
      {"the agent stops after the first answer", {status_answer, {st::close()}}, {"", not_answering, 3}},
      {"the agent answers with an error",
       {answering(Response{Response::Error{"the agent is shutting down"}})},
       {"", "the agent is shutting down\n", 1}},
      {"refused for want of rights",
       {answering(Response{Response::Denied{pellmora_ipc::message::DenyReason::NotPrivileged}})},
       {"", std::string(NEEDS_ADMINISTRATOR) + "\n", 2}},
      {"greeting of another protocol version",
       {st::greet(2)},
       {"", "the service speaks protocol version 2, this program speaks 1\n", 1}},
  };
  for (const auto& c : cases) {
    FakeAgent agent(c.scripts);
    EXPECT_EQ(run_status(agent.path(), false), c.expected) << c.name;
  }
}

TEST(StatusCommand, NoAgentRunning) {
  const std::string path = ::testing::TempDir() + "/no-agent-here.sock";
  EXPECT_EQ(run_status(path, false), (Shown{"", std::string(NOT_ANSWERING) + "\n", 3}));
}

}  // namespace
}  // namespace pellmora_agent::cli_client
