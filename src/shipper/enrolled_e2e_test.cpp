// An enrolled agent end to end: the built pellmora-agent on the simulated
// UPSes in a private data folder with its real buffer.db, enrolled through its
// socket with `pellmora-agent enroll` against the HTTPS test cloud, which then
// goes away and comes back.
// Beside it, an agent enrolled before it starts: a dpkg that never ends, a
// restart between carrying a command out and its acknowledgement, and a data
// folder on a full disk.
#include <fcntl.h>
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <client/testing/test_cloud.hpp>
#include <pellmora/sha256.hpp>
#include <pellmora/testing/agent_sandbox.hpp>
#include <pellmora/testing/files.hpp>
#include <pellmora/testing/line_client.hpp>
#include <pellmora/version.hpp>
#include <pellmora_ipc/connect.hpp>
#include <snmp/testing/snmpd.hpp>

namespace pellmora_agent::shipper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using client::testing::TestCloud;
using nlohmann::json;
using pellmora::testing::eventually;
using pellmora::testing::Process;
using pellmora::testing::Ran;

class EnrolledAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(sandbox_.data_dir());
    // The simulated on-battery UPS powers this machine and the cap is zero
    // minutes: a long countdown opens at once and stays open.
    pellmora::testing::write_file(sandbox_.data_dir() / "config.json",
                                  R"({"source": "mock", "log_level": "debug", "shutdown": {"enabled": true,
                                     "mains_device_id": "mock-onbattery", "max_on_battery_min": 0, "countdown_s": 300}})");
    sandbox_.env["SSL_CERT_FILE"] = cloud_.ca_file().string();
    // Rounds of one second.
    cloud_.settings(R"({"heartbeat_interval_s": 1})");
    start();
  }
  void TearDown() override {
    if (agent_.running()) {
      agent_.signal(SIGINT);
      EXPECT_EQ(agent_.wait(), 0) << agent_.err();
    }
    EXPECT_EQ(cloud_.take_breaches(), client::testing::NO_BREACHES) << "requests the cloud refused as malformed";
  }

  void start() {
    agent_ = sandbox_.start_agent();
    ASSERT_TRUE(agent_.running());
  }

  // The service part of `status --json`; null when the command failed.
  json service() const {
    const Ran ran = sandbox_.run({"status", "--json"});
    if (ran.code != 0) return nullptr;
    return json::parse(ran.out, nullptr, false).value("service", json());
  }
  bool status_says(const std::function<bool(const json&)>& ok, std::chrono::milliseconds limit = 30s) const {
    return eventually(
        [&] {
          const json s = service();
          return s.is_object() && ok(s);
        },
        limit);
  }
  std::string shutdown_json() const { return sandbox_.run({"shutdown", "--json"}).out; }

  // Every item the cloud was sent, in order.
  std::vector<json> items() const {
    std::vector<json> out;
    for (const auto& r : cloud_.requests_to("/v1/ingest")) {
      const json batch = json::parse(r.body);
      for (const auto& item : batch.at("items")) out.push_back(item);
    }
    return out;
  }
  std::size_t audits_received() const {
    std::set<std::string> keys;
    for (const auto& item : items()) {
      if (item.value("type", 0) == 12) keys.insert(item.at("idempotency_key").get<std::string>());
    }
    return keys.size();
  }

  Ran device_command() const {
    return sandbox_.run({"device", "command", "beeper-enable", "--device", "mock-online", "--yes"});
  }

  TestCloud cloud_;
  pellmora::testing::AgentSandbox sandbox_{"pellmora-enrolled-e2e"};
  Process agent_;
};

TEST_F(EnrolledAgent, ReportsToTheCloudKeepsItsQueueThroughOutagesAndFollowsTheCloud) {
  // Enrolled through the running agent: enrolled mode follows without a restart.
  const Ran enrolled =
      sandbox_.run({"enroll", "--code=" + pellmora_ipc::connect::encode(cloud_.url(), "OneTimeCode7")});
  ASSERT_EQ(enrolled.code, 0) << enrolled.out << enrolled.err;

  ASSERT_TRUE(status_says([](const json& s) { return s["enrolled"] == true && s["cloud_reachable"] == true; }))
      << service().dump() << agent_.err();
  EXPECT_EQ(service()["agent_id"], "agent-1");
  // Its clients are told this build's own version; the cloud, which checks
  // every enrolment and heartbeat, heard the release.
  EXPECT_EQ(service()["agent_version"], std::string(pellmora::BUILD_VERSION));

  // Both simulated UPSes are declared, heartbeats count up, snapshots arrive.
  ASSERT_TRUE(eventually([&] { return cloud_.requests_to("/v1/heartbeat").size() >= 3; }, 20s));
  const auto declared = json::parse(cloud_.requests_to("/v1/devices").front().body);
  std::set<std::string> uids;
  for (const auto& d : declared.at("devices")) uids.insert(d.at("device_uid").get<std::string>());
  EXPECT_EQ(uids, (std::set<std::string>{"mock-online", "mock-onbattery"}));
  std::vector<std::uint64_t> seqs;
  for (const auto& r : cloud_.requests_to("/v1/heartbeat")) seqs.push_back(json::parse(r.body).at("seq"));
  EXPECT_EQ(seqs[0], 0u);
  for (std::size_t i = 1; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], seqs[i - 1] + 1);
  ASSERT_TRUE(eventually(
      [&] {
        std::set<std::string> snapshot_of;
        for (const auto& item : items()) {
          if (item.at("kind") == 1) snapshot_of.insert(item.at("device_uid").get<std::string>());
        }
        return snapshot_of.size() == 2;
      },
      20s));
  EXPECT_NE(shutdown_json().find(R"("phase":1)"), std::string::npos) << shutdown_json();

  // A signed command from the cloud reaches the simulated UPS and is acknowledged,
  // once the cloud's settings have handed over its signing key.
  const std::size_t fetched = cloud_.requests_to("/v1/config").size();
  cloud_.settings(R"({"heartbeat_interval_s": 1, "config_version": 2, "command_signing_public_key": ")" +
                  cloud_.signing_public_key() + R"("})");
  ASSERT_TRUE(eventually([&] { return cloud_.requests_to("/v1/config").size() > fetched; }, 20s));
  cloud_.commands(
      R"([{"command_id": "c-beep", "device_uid": "mock-online", "type": 1, "not_after": "2099-01-01T00:00:00Z"}])");
  ASSERT_TRUE(eventually([&] { return !cloud_.requests_to("/v1/commands/c-beep/ack").empty(); }, 20s)) << agent_.err();
  EXPECT_EQ(json::parse(cloud_.requests_to("/v1/commands/c-beep/ack").front().body).at("status"), 3)
      << cloud_.requests_to("/v1/commands/c-beep/ack").front().body;

  // A local command goes through the loop to the UPS and is audited.
  const Ran sent = device_command();
  EXPECT_EQ(sent.code, 0) << sent.out << sent.err;
  ASSERT_TRUE(eventually([&] { return audits_received() == 1; }, 20s));

  // The cloud refuses connections: not reachable, the queue grows, protection counts on.
  cloud_.outage("refuse");
  ASSERT_TRUE(status_says([](const json& s) { return s["cloud_reachable"] == false; })) << service().dump();
  const std::uint64_t before = service()["buffer_depth"];
  EXPECT_EQ(device_command().code, 0);
  ASSERT_TRUE(status_says([&](const json& s) { return s["buffer_depth"].get<std::uint64_t>() > before; }))
      << service().dump();
  EXPECT_NE(shutdown_json().find(R"("phase":1)"), std::string::npos) << shutdown_json();

  // The agent dies with its queue on disk; once the cloud is back, the agent
  // started again drains it, the audit made during the outage included.
  agent_.signal(SIGKILL);
  agent_.wait();
  cloud_.outage("none");
  start();
  ASSERT_TRUE(eventually([&] { return audits_received() == 2; }, 30s)) << agent_.err();
  ASSERT_TRUE(status_says([](const json& s) { return s["cloud_reachable"] == true; }));

  // A row that the cloud does not take yet outlives a change of source, which
  // restarts enrolled mode (the SNMP target is a closed port on this machine).
  // A new script starts a new request record.
  cloud_.script(R"({"/v1/ingest": [{"status": 503}]})");
  EXPECT_EQ(device_command().code, 0);
  // Heartbeats go through, uploads do not: the status says both.
  ASSERT_TRUE(status_says([](const json& s) {
    return s["cloud_reachable"] == true && s.value("upload_error", "").find("503") != std::string::npos;
  })) << service().dump();
  const Ran set = sandbox_.run({"config", "set", "--set-source", "snmp", "--add-target", "--host", "127.0.0.1",
                                "--port", "1", "--max-on-battery", "1"});
  ASSERT_EQ(set.code, 0) << set.out << set.err;
  ASSERT_TRUE(status_says([](const json& s) { return s["source"] == "snmp" && s["enrolled"] == true; }))
      << service().dump() << sandbox_.log();
  cloud_.script("{}");
  ASSERT_TRUE(eventually([&] { return audits_received() == 1; }, 30s)) << agent_.err();

  const std::string logs = agent_.err() + sandbox_.log();
  EXPECT_NE(logs.find("mock command executed"), std::string::npos);
  for (const char* secret : {"OneTimeCode7", "secret-1"}) EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
}

// Unprivileged clients flood the agent with refused commands for made-up
// UPS names while the cloud is down and the outbox holds at most 50 events.
// The shutdown episode's events stay queued and reach the cloud; the
// refusals become a few audits in their record form, and every refusal
// without an audit of its own is counted in the cycle's one warning.
TEST_F(EnrolledAgent, RefusedCommandFloodNeverPushesPowerEventsOut) {
  const Ran enrolled =
      sandbox_.run({"enroll", "--code=" + pellmora_ipc::connect::encode(cloud_.url(), "OneTimeCode7")});
  ASSERT_EQ(enrolled.code, 0) << enrolled.out << enrolled.err;
  ASSERT_TRUE(status_says([](const json& s) { return s["enrolled"] == true && s["cloud_reachable"] == true; }));

  // The same agent with a cap of 50 events, the cloud gone.
  agent_.signal(SIGINT);
  ASSERT_EQ(agent_.wait(), 0) << agent_.err();
  json config = json::parse(pellmora::testing::read_file(sandbox_.data_dir() / "config.json"));
  config["max_events"] = 50;
  pellmora::testing::write_file(sandbox_.data_dir() / "config.json", config.dump());
  start();
  ASSERT_TRUE(status_says([](const json& s) { return s["enrolled"] == true && s["cloud_reachable"] == true; }))
      << service().dump();
  cloud_.outage("refuse");
  ASSERT_TRUE(status_says([](const json& s) { return s["cloud_reachable"] == false; })) << service().dump();
  ASSERT_TRUE(eventually([&] { return shutdown_json().find(R"("phase":1)") != std::string::npos; }, 20s))
      << shutdown_json();
  const Ran deferred = sandbox_.run({"shutdown", "defer"});
  ASSERT_EQ(deferred.code, 0) << deferred.out << deferred.err;

  // Eight unprivileged clients at a time, each request on a connection of its own.
  sandbox_.let_others_in();
  constexpr int REFUSALS = 300;
  constexpr int CLIENTS = 8;
  std::vector<Process> clients;
  for (int c = 0; c < CLIENTS; ++c) {
    clients.push_back(Process::fork(
        [&, c] {
          for (int n = c; n < REFUSALS; n += CLIENTS) {
            const std::string request = R"({"t":"send_command","device_uid":"made-up-)" + std::to_string(n) +
                                        R"(","kind":)" + std::to_string(1 + n % 6) + "}";
            // One user holds only a share of the agent's connections, and the
            // agent may not have seen this client's last connection close yet:
            // a connection turned away before its greeting is tried again.
            std::optional<pellmora::testing::LineClient> client;
            for (int attempt = 0; attempt < 100; ++attempt) {
              client.emplace(sandbox_.socket());
              if (client->connected() && pellmora::testing::greet(*client)) break;
              client.reset();
              std::this_thread::sleep_for(50ms);
            }
            if (!client || !client->send(pellmora::testing::request_line(1, request))) return 1;
            const auto answer = client->line();
            if (!answer || answer->find("denied") == std::string::npos) return 2;
          }
          return 0;
        },
        pellmora::testing::NOBODY));
  }
  for (auto& client : clients) EXPECT_EQ(client.wait(), 0) << "every request is answered as refused";
  const Ran ignored = sandbox_.run({"shutdown", "ignore"});
  ASSERT_EQ(ignored.code, 0) << ignored.out << ignored.err;

  cloud_.outage("none");
  const auto episodes = [&] {
    std::set<std::string> outcomes;
    for (const auto& item : items()) {
      if (item.value("type", 0) == 11) outcomes.insert(item.at("payload").at("outcome").get<std::string>());
    }
    return outcomes;
  };
  ASSERT_TRUE(eventually([&] { return episodes() == std::set<std::string>{"deferred", "ignored"}; }, 60s))
      << agent_.err();

  // Audits received, each exactly the refusal record; with the warnings'
  // counts they account for every refusal (those the pipe's queue dropped
  // included) once the queued ones have had their round.
  std::set<std::string> audit_keys;
  std::uint64_t warned = 0;
  std::size_t warnings = 0;
  const auto account = [&] {
    audit_keys.clear();
    for (const auto& item : items()) {
      if (item.value("type", 0) != 13) continue;
      audit_keys.insert(item.at("idempotency_key").get<std::string>());
      const std::string command = item.at("payload").at("command");
      EXPECT_EQ(item.at("payload"), json({{"command", command}, {"reason", "not_privileged"}, {"source", "local"}}));
    }
    warned = 0;
    warnings = 0;
    const std::string log = sandbox_.log();
    const std::string line = "refused device commands left without an audit of their own count=";
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
      warned += std::stoull(log.substr(at + line.size()));
      ++warnings;
    }
    return audit_keys.size() + warned == static_cast<std::uint64_t>(REFUSALS);
  };
  EXPECT_TRUE(eventually(account, 30s)) << audit_keys.size() << " audits, " << warned << " counted";
  EXPECT_GE(warnings, 1u);
  // A cycle folds the made-up names into one audit per command, so the flood
  // leaves far fewer audits than refusals. (How many cycles it spans depends
  // on the machine's speed; the folding within one is pinned where the cycle
  // is driven by hand.)
  EXPECT_LT(audit_keys.size() * 4, static_cast<std::size_t>(REFUSALS));
}

// An agent enrolled before it starts (its identity and the cloud's address on
// disk), with a `dpkg` of the test's first on its PATH.
class PreEnrolledAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(sandbox_.data_dir());
    pellmora::testing::write_file(sandbox_.data_dir() / "identity.json",
                                  R"({"agent_id":"agent-1","client_id":"client-1","client_secret":"secret-1"})");
    fs::permissions(sandbox_.data_dir() / "identity.json", fs::perms::owner_read | fs::perms::owner_write);
    sandbox_.env["SSL_CERT_FILE"] = cloud_.ca_file().string();
    fs::create_directories(tools_);
    sandbox_.env["PATH"] = tools_.string() + ":" + sandbox_.env["PATH"];
    // Rounds of one second.
    cloud_.settings(R"({"heartbeat_interval_s": 1})");
  }
  void TearDown() override {
    pellmora::testing::write_file(release_, "");
    if (agent_.running()) {
      agent_.signal(SIGINT);
      EXPECT_EQ(agent_.wait(), 0) << agent_.err();
    }
    EXPECT_EQ(cloud_.take_breaches(), client::testing::NO_BREACHES) << "requests the cloud refused as malformed";
  }

  void write_config(const std::string& source, const std::string& more = "") {
    pellmora::testing::write_file(sandbox_.data_dir() / "config.json",
                                  R"({"source": ")" + source + R"(", "log_level": "debug", "cloud_url": ")" +
                                      cloud_.url() + R"(", "command_signing_public_key": ")" +
                                      cloud_.signing_public_key() + "\"" + more + "}");
  }
  void start() {
    agent_ = sandbox_.start_agent();
    ASSERT_TRUE(agent_.running());
  }
  std::size_t heartbeats() const { return cloud_.requests_to("/v1/heartbeat").size(); }
  std::string shutdown_json() const { return sandbox_.run({"shutdown", "--json"}).out; }

  TestCloud cloud_;
  pellmora::testing::AgentSandbox sandbox_{"pellmora-preenrolled-e2e"};
  fs::path tools_ = sandbox_.dir() / "tools";
  fs::path release_ = tools_ / "release";
  Process agent_;
};

// Two updates whose dpkg does not end, on an agent that reads a UPS through
// Debian's snmpd. The second update is refused; the wait for the first holds
// no thread that anything else needs: heartbeats go on, the UPS is still read
// on time, so the countdown opens as soon as it runs on battery, and the
// agent stops at once while dpkg still runs.
// The service on the simulated on-battery UPS, its cloud at the shortest
// interval the agent takes (2 s, as long as the re-read of a countdown, so
// every wake is a pass): the countdown opens at once and ends in the
// power-off request, which the recording systemctl takes.
TEST_F(PreEnrolledAgent, AtTheShortestIntervalTheCountdownEndsInThePowerOff) {
  const fs::path systemctl_calls = sandbox_.recording_systemctl();
  cloud_.settings(R"({"heartbeat_interval_s": 2})");
  write_config("mock", R"(, "shutdown": {"enabled": true, "mains_device_id": "mock-onbattery",
                          "max_on_battery_min": 0, "countdown_s": 10})");
  // The service's own run, the only one that may power the machine off, as systemd starts it.
  sandbox_.env["INVOCATION_ID"] = "4d2c6e0a9b8f47d1a3e5c7b9d1f3a5c7";
  agent_ = sandbox_.start_agent({"service", "run"});
  ASSERT_TRUE(agent_.running());
  EXPECT_TRUE(eventually(
      [&] { return pellmora::testing::read_file(systemctl_calls).find("poweroff") != std::string::npos; }, 120s))
      << shutdown_json() << agent_.err();
  EXPECT_NE(sandbox_.log().find("requesting an orderly shutdown via systemctl poweroff"), std::string::npos);
}

// Enrolled, started with UPS_SOURCE=unset and no source stored: the status
// asks for a source. Storing one (usb: taken up at the next start, so
// enrolled mode goes on as it is) makes the status say that the variable
// holds over it, at once and in every status the cloud rounds publish after.
TEST_F(PreEnrolledAgent, TheStatusSaysWhatTheOverrideHoldsOverOnceASourceIsStored) {
  write_config("unset");
  sandbox_.env["UPS_SOURCE"] = "unset";
  start();
  const auto service = [&] {
    const Ran ran = sandbox_.run({"status", "--json"});
    const json status = ran.code == 0 ? json::parse(ran.out, nullptr, false) : json();
    return status.is_object() ? status.value("service", json()) : json();
  };
  const std::string config = (sandbox_.data_dir() / "config.json").string();
  const std::string none_stored = "No source is stored in " + config +
                                  ", and the agent was started with UPS_SOURCE=unset: it produces no measurements. "
                                  "Choose one with \"pellmora-agent config set --set-source usb\" (or snmp), then "
                                  "start the service without UPS_SOURCE=unset.";
  const std::string over_stored =
      "The agent was started with UPS_SOURCE=unset, which holds over the source stored in " + config +
      ": it produces no measurements until the service is started without it.";
  ASSERT_TRUE(eventually(
      [&] {
        const json s = service();
        return s.is_object() && s.value("cloud_reachable", false) && s.value("source_unavailable", "") == none_stored;
      },
      30s))
      << service().dump() << agent_.err();

  const Ran set = sandbox_.run({"config", "set", "--set-source", "usb"});
  ASSERT_EQ(set.code, 0) << set.out << set.err;
  json now = service();
  EXPECT_EQ(now.value("stored_source", ""), "usb") << now.dump();
  EXPECT_EQ(now.value("source_unavailable", ""), over_stored) << now.dump();
  // The rounds that follow publish the session's own status.
  const std::size_t seen = heartbeats();
  ASSERT_TRUE(eventually([&] { return heartbeats() >= seen + 2; }, 30s));
  now = service();
  EXPECT_EQ(now.value("source", ""), "unset") << now.dump();
  EXPECT_EQ(now.value("source_unavailable", ""), over_stored) << now.dump();
}

TEST_F(PreEnrolledAgent, AHangingInstallerNeverHoldsUpProtectionOrTheStop) {
  pellmora::testing::write_file(
      tools_ / "dpkg", "#!/bin/sh\necho \"$$\" >>'" + (tools_ / "dpkg.started").string() + "'\ni=0\nwhile [ ! -e '" +
                           release_.string() + "' ] && [ $i -lt 1800 ]; do sleep 0.1; i=$((i+1)); done\nexit 1\n");
  fs::permissions(tools_ / "dpkg", fs::perms::owner_all);
  auto ups = snmp::testing::start_snmpd();
  ASSERT_TRUE(ups);
  write_config("snmp", R"(, "snmp": {"targets": [{"host": "127.0.0.1", "port": )" +
                           std::to_string(ups->address().port) + R"(, "community": "public"}]})");
  const fs::path package = sandbox_.dir() / "package.deb";
  pellmora::testing::write_file(package, "read by nobody: dpkg is the test's");
  const std::string sha = pellmora::to_hex(pellmora::sha256(pellmora::testing::read_file(package)));
  cloud_.script(R"({"/pkg/a.deb": [{"status": 200, "file": ")" + package.string() +
                R"("}], "/pkg/b.deb": [{"status": 200, "file": ")" + package.string() + R"("}]})");
  start();
  std::string uid;
  ASSERT_TRUE(eventually(
      [&] {
        const Ran ran = sandbox_.run({"status", "--json"});
        const json status = json::parse(ran.out, nullptr, false);
        if (!status.is_object() || !status.contains("devices") || status["devices"].empty()) return false;
        uid = status["devices"][0].value("device_uid", "");
        return !uid.empty();
      },
      30s))
      << agent_.err();

  const auto update = [&](const std::string& id, const std::string& version, const std::string& path) -> std::string {
    return R"({"command_id": ")" + id +
           R"(", "device_uid": "", "type": 8, "not_after": "2099-01-01T00:00:00Z", "params": {"version": ")" + version +
           R"(", "msi_url": ")" + cloud_.url() + path + R"(", "msi_sha256": ")" + sha + R"("}})";
  };
  cloud_.commands("[" + update("u-first", "0.6.0", "/pkg/a.deb") + "," + update("u-second", "0.7.0", "/pkg/b.deb") +
                  "]");
  ASSERT_TRUE(eventually([&] { return fs::exists(tools_ / "dpkg.started"); }, 30s)) << agent_.err();
  EXPECT_TRUE(eventually([&] { return !cloud_.requests_to("/v1/commands/u-second/ack").empty(); }, 20s))
      << agent_.err();
  if (const auto acks = cloud_.requests_to("/v1/commands/u-second/ack"); !acks.empty()) {
    EXPECT_EQ(json::parse(acks.front().body).at("result"),
              json::parse(R"({"reason": "an update is already running"})"));
  }

  // The rounds go on while dpkg runs.
  const std::size_t before = heartbeats();
  EXPECT_TRUE(eventually([&] { return heartbeats() >= before + 3; }, 20s)) << agent_.err();

  // The UPS that powers this machine goes on battery, and its battery runs
  // low: the countdown opens with the next reading.
  const Ran set = sandbox_.run(
      {"config", "set", "--shutdown", "on", "--mains-device", uid, "--max-on-battery", "1", "--countdown", "300"});
  EXPECT_EQ(set.code, 0) << set.out << set.err;
  ASSERT_TRUE(ups->set_object("1.3.6.1.2.1.33.1.4.1.0", "2", "5"));  // output source: battery
  ASSERT_TRUE(ups->set_object("1.3.6.1.2.1.33.1.2.1.0", "2", "3"));  // battery status: low
  EXPECT_TRUE(eventually([&] { return shutdown_json().find(R"("phase":1)") != std::string::npos; }, 60s))
      << shutdown_json() << agent_.err();

  // One dpkg, and the record of the first update.
  EXPECT_EQ(pellmora::testing::read_file(tools_ / "dpkg.started").find('\n'),
            pellmora::testing::read_file(tools_ / "dpkg.started").size() - 1)
      << "a second dpkg was started";
  EXPECT_NE(pellmora::testing::read_file(sandbox_.data_dir() / "update.json").find("u-first"), std::string::npos);

  // A stop while dpkg runs ends the agent at once.
  agent_.signal(SIGINT);
  const auto code = agent_.wait_for(20s);
  EXPECT_EQ(code, 0) << "the agent did not stop while dpkg ran";
  if (!code) {
    agent_.signal(SIGKILL);
    agent_.wait();
  }
}

// After an outage the UPS's network card often boots later than the server.
// The agent starts while the card's port takes requests and answers none; the
// card's agent then comes up on that port with the UPS on battery. The UPS
// gets its own uid with the next pass, so the shutdown armed on that uid
// opens its countdown at once instead of five minutes later.
TEST_F(PreEnrolledAgent, AUpsCardThatAnswersLateIsProtectedAsSoonAsItAnswers) {
  asio::io_context io;
  auto booting =
      std::make_unique<asio::ip::udp::socket>(io, asio::ip::udp::endpoint{asio::ip::address_v4::loopback(), 0});
  // The agent must not inherit it: the card's agent binds that port later.
  ASSERT_EQ(::fcntl(booting->native_handle(), F_SETFD, FD_CLOEXEC), 0);
  const auto port = booting->local_endpoint().port();
  const std::string named = "snmp:sysname:APC Smart-UPS 5000";
  const std::string stand_in = "snmp:host:127.0.0.1:" + std::to_string(port);
  write_config("snmp", R"(, "snmp": {"targets": [{"host": "127.0.0.1", "port": )" + std::to_string(port) +
                           R"(, "community": "public"}]}, "shutdown": {"enabled": true, "mains_device_id": ")" + named +
                           R"(", "max_on_battery_min": 0, "countdown_s": 300})");
  start();
  const auto devices = [&] { return sandbox_.run({"status", "--json"}).out; };
  ASSERT_TRUE(eventually([&] { return devices().find(stand_in) != std::string::npos; }, 60s)) << agent_.err();

  booting.reset();
  snmp::testing::SnmpdConfig late;
  late.port = port;
  auto ups = snmp::testing::start_snmpd(late);
  ASSERT_TRUE(ups);
  ASSERT_TRUE(ups->set_object("1.3.6.1.2.1.33.1.4.1.0", "2", "5"));  // output source: battery
  EXPECT_TRUE(eventually(
      [&] {
        const std::string notice = shutdown_json();
        return notice.find(R"("phase":1)") != std::string::npos && notice.find(named) != std::string::npos;
      },
      60s))
      << devices() << shutdown_json() << agent_.err();
  EXPECT_EQ(devices().find(stand_in), std::string::npos);
}

// The agent dies between carrying a command out and the cloud getting its
// acknowledgement. The agent started again answers the resent command as the
// first did, without carrying it out a second time.
TEST_F(PreEnrolledAgent, ARestartBetweenFetchAndAcknowledgementNeverRunsACommandTwice) {
  write_config("mock");
  std::string lost;
  for (int i = 0; i < 50; ++i) lost += std::string(i ? "," : "") + R"({"status": 500})";
  cloud_.script(R"({"/v1/commands/c-once/ack": [)" + lost + "]}");
  cloud_.commands(
      R"([{"command_id": "c-once", "device_uid": "mock-online", "type": 1, "not_after": "2099-01-01T00:00:00Z"}])");
  start();
  ASSERT_TRUE(eventually([&] { return !cloud_.requests_to("/v1/commands/c-once/ack").empty(); }, 30s)) << agent_.err();
  agent_.signal(SIGKILL);
  agent_.wait();
  const std::string first_run = agent_.err();
  EXPECT_EQ(json::parse(cloud_.requests_to("/v1/commands/c-once/ack").front().body).at("status"), 3);

  // The cloud takes acknowledgements again, and still waits for this one.
  cloud_.script("{}");
  start();
  ASSERT_TRUE(eventually([&] { return !cloud_.requests_to("/v1/commands/c-once/ack").empty(); }, 30s)) << agent_.err();
  const json ack = json::parse(cloud_.requests_to("/v1/commands/c-once/ack").front().body);
  EXPECT_EQ(ack.at("status"), 3) << ack.dump();
  EXPECT_EQ(ack.at("result"), json::parse(R"({"executed": "beeper.enable"})"));
  // Counted in the log files and in what both runs wrote to standard error,
  // whichever of the two carries the line.
  const auto count = [](const std::string& text) {
    std::size_t n = 0;
    for (auto at = text.find("mock command executed"); at != std::string::npos;
         at = text.find("mock command executed", at + 1)) {
      ++n;
    }
    return n;
  };
  const std::string streams = first_run + agent_.err();
  EXPECT_EQ(std::max(count(streams), count(sandbox_.log())), 1u) << streams;
}

// The data folder lies on a small file system that fills up. A command whose
// record cannot be written is not carried out but refused, saying so;
// once there is room again the cloud's resend is carried out, and after a
// SIGKILL the agent that runs next answers it without a second run.
TEST_F(PreEnrolledAgent, ACommandIsNotCarriedOutWhileItsRecordCannotBeWritten) {
  const fs::path data = sandbox_.data_dir();
  if (::mount("pellmora-full", data.c_str(), "tmpfs", 0, "size=4m,mode=0700") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{data};
  pellmora::testing::write_file(data / "identity.json",
                                R"({"agent_id":"agent-1","client_id":"client-1","client_secret":"secret-1"})");
  fs::permissions(data / "identity.json", fs::perms::owner_read | fs::perms::owner_write);
  write_config("mock");
  start();
  ASSERT_TRUE(eventually([&] { return heartbeats() > 0; }, 30s)) << agent_.err();

  // Fill the disk to its last byte.
  const fs::path filler = data / "filler";
  {
    std::FILE* f = std::fopen(filler.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const std::string block(4096, 'f');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
    }
    std::fclose(f);
  }

  // Every acknowledgement is lost for now: the cloud sends the command again and again.
  std::string lost;
  for (int i = 0; i < 200; ++i) lost += std::string(i ? "," : "") + R"({"status": 500})";
  cloud_.script(R"({"/v1/commands/c-full/ack": [)" + lost + "]}");
  cloud_.commands(
      R"([{"command_id": "c-full", "device_uid": "mock-online", "type": 1, "not_after": "2099-01-01T00:00:00Z"}])");
  const auto acks = [&] { return cloud_.requests_to("/v1/commands/c-full/ack"); };
  ASSERT_TRUE(eventually([&] { return acks().size() >= 2; }, 30s)) << agent_.err();
  for (const auto& ack : acks()) {
    const json body = json::parse(ack.body);
    EXPECT_EQ(body.at("status"), 4) << ack.body;
    EXPECT_TRUE(body.at("result")
                    .value("reason", "")
                    .starts_with("the agent could not record the command, so it did not carry it out: "))
        << ack.body;
  }
  // The log files lie on the full disk too, and the agent drops log lines
  // while it is full: what tells a run is the answer, whose time is that of
  // the one run and is sent again unchanged for every resend.
  const auto count = [](const std::string& text) {
    std::size_t n = 0;
    for (auto at = text.find("mock command executed"); at != std::string::npos;
         at = text.find("mock command executed", at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(count(sandbox_.log()), 0u);

  // Room again: the next resend is carried out.
  fs::remove(filler);
  const auto bodies = [&] {
    std::string all;
    for (const auto& ack : acks()) all += ack.body + "\n";
    return all;
  };
  ASSERT_TRUE(eventually([&] { return json::parse(acks().back().body).at("status") == 3; }, 30s)) << bodies();
  std::set<std::string> answers;
  for (const auto& ack : acks()) {
    if (json::parse(ack.body).at("status") == 3) answers.insert(ack.body);
  }
  agent_.signal(SIGKILL);
  agent_.wait();

  cloud_.script("{}");
  start();
  ASSERT_TRUE(eventually([&] { return !acks().empty(); }, 30s)) << agent_.err();
  const json ack = json::parse(acks().front().body);
  EXPECT_EQ(ack.at("status"), 3) << ack.dump();
  EXPECT_EQ(ack.at("result"), json::parse(R"({"executed": "beeper.enable"})"));
  answers.insert(acks().front().body);
  EXPECT_EQ(answers.size(), 1u) << "the command was carried out more than once";
  EXPECT_LE(count(sandbox_.log()), 1u);
  agent_.signal(SIGINT);
  EXPECT_EQ(agent_.wait(), 0) << agent_.err();
}

}  // namespace
}  // namespace pellmora_agent::shipper
