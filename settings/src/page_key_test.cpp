// The page keys: what changes them (and so rebuilds a page) and what does not.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <pellmora_settings/page_key.hpp>

namespace pellmora_settings::page {
namespace {

using pellmora_ipc::client::ClientEvent;
using pellmora_ipc::client::RequestKind;
using pellmora_ipc::payload::DeviceState;
using pellmora_ipc::payload::DeviceView;
using pellmora_ipc::payload::Push;
using pellmora_ipc::payload::ServiceStatus;

constexpr std::uint64_t T = 1'800'000'000;

DeviceView ups() {
  DeviceView d;
  d.device_uid = "usb:serial:A";
  d.model = "Back-UPS 700";
  d.capabilities = {"beeper_enable", "battery_test_quick"};
  DeviceState s;
  s.ts = T - 10;
  s.status_flags = 0x1;
  s.battery_charge = 87.0;
  s.battery_runtime_s = 1800;
  s.input_voltage = 230.0;
  d.state = s;
  return d;
}

ServiceStatus service() {
  ServiceStatus s;
  s.agent_version = "0.5.3";
  s.source = "usb";
  s.tick_interval_s = 30;
  return s;
}

state::Console base() {
  state::Console c;
  c.apply_at({ClientEvent::Connected{true, "0.5.3"}}, T);
  c.apply_at({ClientEvent::ServiceStatus{service()}}, T);
  c.apply_at({ClientEvent::Snapshot{{ups()}}}, T);
  return c;
}

void sample(state::Console& c, const std::function<void(DeviceState&)>& change) {
  DeviceState s = *c.devices[0].state;
  change(s);
  c.apply_at({ClientEvent::Push{{Push::Sample{"usb:serial:A", s}}}}, T);
}

ServiceStatus with(const std::function<void(ServiceStatus&)>& change) {
  auto s = service();
  change(s);
  return s;
}

struct Case {
  const char* name;
  std::function<void(state::Console&)> change;
  bool status_rebuilds;
  bool config_rebuilds;
};

TEST(PageKey, RebuildsExactlyWhenWhatIsShownChanges) {
  const std::vector<Case> cases = {
      {"a new time stamp", [](auto& c) { sample(c, [](auto& s) { s.ts += 30; }); }, false, false},
      {"battery voltage and frequency, not shown",
       [](auto& c) {
         sample(c, [](auto& s) {
           s.battery_voltage = 13.5;
           s.input_frequency = 50.0;
         });
       },
       false, false},
      {"a charge that rounds to the same text", [](auto& c) { sample(c, [](auto& s) { s.battery_charge = 87.4; }); },
       false, false},
      {"a charge shown differently", [](auto& c) { sample(c, [](auto& s) { s.battery_charge = 86.0; }); }, true, false},
      {"status flags", [](auto& c) { sample(c, [](auto& s) { s.status_flags = 0x2; }); }, true, false},
      {"a sample for an unknown UPS",
       [](auto& c) { c.apply_at({ClientEvent::Push{{Push::Sample{"usb:serial:Z", DeviceState{}}}}}, T); }, false,
       false},
      {"an event push", [](auto& c) { c.apply_at({ClientEvent::Push{{Push::Event{"usb:serial:A", 1, 2, 1000}}}}, T); },
       false, false},
      {"the queue depth",
       [](auto& c) { c.apply_at({ClientEvent::ServiceStatus{with([](auto& s) { s.buffer_depth = 7; })}}, T); }, false,
       false},
      {"the brand",
       [](auto& c) {
         c.apply_at({ClientEvent::ServiceStatus{with([](auto& s) { s.branding.raw_product_name = "Acme"; })}}, T);
       },
       false, false},
      {"privilege lost", [](auto& c) { c.apply_at({ClientEvent::Connected{false, "0.5.3"}}, T); }, true, true},
      {"link down",
       [](auto& c) {
         c.apply_at({ClientEvent::Disconnected{pellmora_ipc::client::DisconnectClass::NotRunning, "gone"}}, T);
       },
       true, true},
      {"shutdown on",
       [](auto& c) {
         c.apply_at({ClientEvent::ServiceStatus{with(
                        [](auto& s) { s.shutdown = pellmora_ipc::shutdown::ShutdownStatus{true, "usb:serial:A"}; })}},
                    T);
       },
       true, false},
      {"enrolled",
       [](auto& c) {
         c.apply_at({ClientEvent::ServiceStatus{with([](auto& s) {
                      s.enrolled = true;
                      s.cloud_url = "https://cloud.example.com";
                      s.agent_id = "ag-1";
                    })}},
                    T);
       },
       true, true},
      {"the source became unavailable",
       [](auto& c) {
         c.apply_at({ClientEvent::ServiceStatus{with([](auto& s) { s.source_unavailable = "no UPS"; })}}, T);
       },
       true, true},
      {"another capability",
       [](auto& c) {
         auto d = ups();
         d.capabilities.push_back("beeper_mute");
         c.apply_at({ClientEvent::Snapshot{{d}}}, T);
       },
       true, false},
      {"an unknown capability",
       [](auto& c) {
         auto d = ups();
         d.capabilities.push_back("self_destruct");
         c.apply_at({ClientEvent::Snapshot{{d}}}, T);
       },
       false, false},
      {"a command outcome", [](auto& c) { c.apply_at({ClientEvent::CommandDone{"usb:serial:A", 1}}, T); }, true, false},
      {"a failed request of another kind",
       [](auto& c) {
         c.apply_at({ClientEvent::RequestFailed{RequestKind::Snapshot, std::nullopt, "timed out", 0}}, T);
       },
       false, false},
  };
  for (const auto& c : cases) {
    auto console = base();
    const auto status_before = status_key(console, T);
    const auto config_before = config_key(console);
    c.change(console);
    EXPECT_EQ(status_key(console, T) != status_before, c.status_rebuilds) << c.name;
    EXPECT_EQ(config_key(console) != config_before, c.config_rebuilds) << c.name;
  }
}

// The Status banner says an agent that took the connection and never
// greeted it does not answer: that is shown apart from other failures of the
// same class.
TEST(PageKey, AnAgentThatNeverGreetedRebuildsTheStatusBanner) {
  using pellmora_ipc::client::DisconnectClass;
  auto console = base();
  console.apply_at({ClientEvent::Disconnected{DisconnectClass::OtherFailure, "Too many open files"}}, T);
  const auto other = status_key(console, T);
  console.apply_at({ClientEvent::Disconnected{DisconnectClass::OtherFailure, "no welcome", false, true}}, T);
  EXPECT_NE(status_key(console, T), other);
}

TEST(PageKey, TheOutcomeLineLeavesTheKeyWhenItStopsBeingVisible) {
  auto console = base();
  console.apply_at({ClientEvent::RequestFailed{RequestKind::Command, "usb:serial:A", "refused", 4}}, T);
  const auto plain = [] {
    auto c = base();
    return status_key(c, T);
  }();
  EXPECT_NE(status_key(console, T), plain);
  EXPECT_NE(status_key(console, T + 4), plain);
  EXPECT_EQ(status_key(console, T + 5), plain);
  EXPECT_EQ(status_key(console, T - 1), plain) << "an outcome stamped in the future is not shown";
}

// A UPS that stops answering keeps its reading; the card tells its age once
// it is older than three sampling intervals (30 s here), so the page follows the clock.
TEST(PageKey, AReadingThatGrowsOldRebuildsTheStatusPage) {
  const auto console = base();                                     // the reading is 10 s old at T
  EXPECT_EQ(status_key(console, T + 80), status_key(console, T));  // 90 s: not yet
  const auto old = status_key(console, T + 81);
  EXPECT_NE(old, status_key(console, T));
  EXPECT_NE(status_key(console, T + 200), old);  // 91 s ago, then 3 min ago
}

TEST(PageKey, OutsideTextCannotImitateAnotherLayout) {
  // Two UPS lists whose uids and labels would join to the same text without
  // a length before each part.
  auto one = base();
  auto two = base();
  auto a = ups();
  a.device_uid = "x|y";
  a.model = "z";
  auto b = ups();
  b.device_uid = "x";
  b.model = "y|z";
  one.apply_at({ClientEvent::Snapshot{{a}}}, T);
  two.apply_at({ClientEvent::Snapshot{{b}}}, T);
  EXPECT_NE(status_key(one, T), status_key(two, T));
}

TEST(PageKey, TheFirstStatusRebuildsTheConfigurationTab) {
  state::Console c;
  c.apply_at({ClientEvent::Connected{true, "0.5.3"}}, T);
  const auto before = config_key(c);
  c.apply_at({ClientEvent::ServiceStatus{service()}}, T);
  EXPECT_NE(config_key(c), before);
}

}  // namespace
}  // namespace pellmora_settings::page
