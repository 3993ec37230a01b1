// The built pellmora-agent, enrolled against the HTTPS test cloud, while its
// wall clock is set back and forward under libfaketime (its monotonic clock
// left alone), as NTP or a resumed virtual machine would do: the readings and
// the heartbeats go on at their pace, stamped with whatever the wall clock says.
#include <csignal>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <client/testing/test_cloud.hpp>
#include <pellmora/testing/agent_sandbox.hpp>
#include <pellmora/testing/files.hpp>
#include <pellmora/testing/process.hpp>
#include <pellmora_ipc/connect.hpp>

namespace pellmora_agent::shipper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using client::testing::TestCloud;
using nlohmann::json;
using pellmora::testing::eventually;
using pellmora::testing::Ran;

// Debian's faketime package.
const fs::path LIBFAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

// Unix seconds of a stamp "YYYY-MM-DDTHH:MM:SSZ".
std::int64_t unix_of(const std::string& stamp) {
  std::tm parts{};
  if (::strptime(stamp.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parts) == nullptr) return 0;
  return ::timegm(&parts);
}

class ClockStep : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(LIBFAKETIME)) << "the faketime package is needed";
    fs::create_directories(sandbox_.data_dir());
    pellmora::testing::write_file(sandbox_.data_dir() / "config.json", R"({"source": "mock"})");
    set_offset("+0");
    sandbox_.env["SSL_CERT_FILE"] = cloud_.ca_file().string();
    sandbox_.env["LD_PRELOAD"] = LIBFAKETIME.string();
    sandbox_.env["FAKETIME_TIMESTAMP_FILE"] = offset_file().string();
    sandbox_.env["FAKETIME_CACHE_DURATION"] = "1";
    sandbox_.env["DONT_FAKE_MONOTONIC"] = "1";
    // libfaketime comes before the AddressSanitizer's runtime in the list of libraries.
    auto& asan = sandbox_.env["ASAN_OPTIONS"];
    asan += std::string(asan.empty() ? "" : ":") + "verify_asan_link_order=0";
    cloud_.settings(R"({"heartbeat_interval_s": 1})");  // rounds and snapshots every second
    agent_ = sandbox_.start_agent();
    ASSERT_TRUE(agent_.running());
  }
  void TearDown() override {
    if (agent_.running()) {
      agent_.signal(SIGINT);
      EXPECT_EQ(agent_.wait(), 0) << agent_.err();
    }
    EXPECT_EQ(cloud_.take_breaches(), client::testing::NO_BREACHES) << "requests the cloud refused as malformed";
  }

  fs::path offset_file() const { return dir_ / "faketime"; }
  // The offset of the agent's wall clock from the real one, in libfaketime's
  // form; replaced whole, so the agent never reads half a file.
  void set_offset(const std::string& offset) const {
    pellmora::testing::write_file(dir_ / "faketime.next", offset);
    fs::rename(dir_ / "faketime.next", offset_file());
  }

  // The stamps of the snapshots of one UPS the cloud was sent, in order.
  std::vector<std::int64_t> snapshots_of(const std::string& uid) const {
    std::vector<std::int64_t> out;
    for (const auto& r : cloud_.requests_to("/v1/ingest")) {
      const json batch = json::parse(r.body);
      for (const auto& item : batch.at("items")) {
        if (item.at("kind") == 1 && item.at("device_uid") == uid) out.push_back(unix_of(item.at("ts_device")));
      }
    }
    return out;
  }
  std::size_t heartbeats() const { return cloud_.requests_to("/v1/heartbeat").size(); }

  pellmora::testing::TempDir dir_{"pellmora-clock-step"};
  TestCloud cloud_;
  pellmora::testing::AgentSandbox sandbox_{"pellmora-clock-step-e2e"};
  pellmora::testing::Process agent_;
};

TEST_F(ClockStep, SnapshotsAndHeartbeatsGoOnWhenTheWallClockIsSetBackAndForward) {
  const Ran enrolled =
      sandbox_.run({"enroll", "--code=" + pellmora_ipc::connect::encode(cloud_.url(), "OneTimeCode7")});
  ASSERT_EQ(enrolled.code, 0) << enrolled.out << enrolled.err;
  ASSERT_TRUE(eventually([&] { return snapshots_of("mock-online").size() >= 2; }, 90s)) << agent_.err();
  const std::int64_t before = snapshots_of("mock-online").front();

  // Counted from the step: readings stamped in the time the clock was set to.
  const auto stamped = [&](auto in_range) {
    std::size_t n = 0;
    for (const auto ts : snapshots_of("mock-online")) n += in_range(ts) ? 1 : 0;
    return n;
  };
  struct Step {
    const char* offset;
    std::function<bool(std::int64_t)> in_range;
  };
  const Step steps[] = {
      {"-3h", [before](std::int64_t ts) { return ts < before - 2 * 3600; }},
      {"+3h", [before](std::int64_t ts) { return ts > before + 2 * 3600; }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.offset);
    const std::size_t beats = heartbeats();
    set_offset(step.offset);
    EXPECT_TRUE(eventually([&] { return stamped(step.in_range) >= 3; }, 90s))
        << "snapshots after the step: " << stamped(step.in_range) << "\n"
        << agent_.err();
    EXPECT_TRUE(eventually([&] { return heartbeats() >= beats + 3; }, 60s)) << heartbeats() - beats;
  }
}

}  // namespace
}  // namespace pellmora_agent::shipper
