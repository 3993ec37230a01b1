#include "backend.hpp"

#include <thread>

#include <gtest/gtest.h>

#include <pellmora/log.hpp>

namespace pellmora_agent::ipc_server::backend {
namespace {

using pellmora::async::broadcast::Lagged;
using pellmora::async::broadcast::TryRecvFailure;

DeviceView view(std::string uid, std::optional<DeviceState> state = std::nullopt) {
  DeviceView v;
  v.device_uid = std::move(uid);
  v.state = state;
  return v;
}

DeviceState reading(std::int64_t ts) {
  DeviceState s;
  s.ts = ts;
  s.status_flags = 0x1;
  return s;
}

// Everything waiting for this receiver, in order.
std::vector<Push> drain(pellmora::async::broadcast::Receiver<Push>& rx) {
  std::vector<Push> out;
  while (auto p = rx.try_recv()) out.push_back(std::move(*p));
  return out;
}

TEST(SharedState, DevicesKeepTheirLastReading) {
  auto shared = SharedState::create();
  auto rx = shared->subscribe_pushes();
  auto sink = std::make_shared<pellmora::log::MemorySink>();
  pellmora::log::ScopedSink guard(sink);

  shared->set_devices({view("a"), view("b")});
  shared->set_device_state("a", reading(10));
  shared->set_device_state("ghost", reading(11));  // not listed: dropped, no push
  EXPECT_EQ(sink->count("ipc: state for unknown device dropped"), 1u);

  // a keeps its reading, b has none, c arrives with its own.
  shared->set_devices({view("b"), view("a"), view("c", reading(5))});
  EXPECT_EQ(shared->devices()[1].state, reading(10));
  EXPECT_EQ(shared->devices()[0].state, std::nullopt);
  EXPECT_EQ(shared->devices()[2].state, reading(5));

  // A device that leaves and comes back starts without a reading.
  shared->set_devices({view("b")});
  shared->set_devices({view("a"), view("b")});
  EXPECT_EQ(shared->devices()[0].state, std::nullopt);

  const auto pushes = drain(rx);  // set_devices never pushes
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0], (Push{Push::Sample{"a", reading(10)}}));
}

TEST(SharedState, DuplicateUidsUseTheFirstView) {
  auto shared = SharedState::create();
  shared->set_devices({view("a"), view("a")});
  shared->set_device_state("a", reading(1));
  EXPECT_EQ(shared->devices()[0].state, reading(1));
  EXPECT_EQ(shared->devices()[1].state, std::nullopt);
  shared->set_devices({view("a")});
  EXPECT_EQ(shared->devices()[0].state, reading(1));
}

TEST(SharedState, StatusCarriesTheHeldBrandAndShutdownSummary) {
  auto shared = SharedState::create();
  auto rx = shared->subscribe_pushes();
  Brand brand{"Acme", "#112233"};
  shared->set_brand(brand);
  EXPECT_TRUE(drain(rx).empty());  // no status yet: nothing to push

  shared->set_shutdown_settings({true, "ups", 10, 60});
  ServiceStatus status;
  status.agent_version = "0.5.3";
  status.branding = Brand{"Caller", std::nullopt};                       // replaced
  status.shutdown = pellmora_ipc::shutdown::ShutdownStatus{false, "x"};  // replaced
  shared->set_service_status(status);
  ASSERT_TRUE(shared->service_status());
  EXPECT_EQ(shared->service_status()->branding, brand);
  EXPECT_EQ(shared->service_status()->shutdown, (ShutdownStatus{true, "ups"}));

  shared->set_brand(Brand{"Other", std::nullopt});
  auto pushes = drain(rx);
  ASSERT_EQ(pushes.size(), 2u);
  const auto& last = std::get<ServiceStatus>(pushes[1].kind);
  EXPECT_EQ(last.branding, (Brand{"Other", std::nullopt}));
  EXPECT_EQ(last, *shared->service_status());
}

// Beside an override a status says which source the file stores, and a
// saved change of it reaches clients at once: no mode need start anew for it.
TEST(SharedState, AStatusThatNamesAnOverrideCarriesTheStoredSource) {
  auto shared = SharedState::create();
  auto rx = shared->subscribe_pushes();
  shared->set_stored_source("unset");
  shared->set_service_status(ServiceStatus{});
  EXPECT_EQ(shared->service_status()->stored_source, std::nullopt) << "no override: nothing to say";
  shared->set_stored_source("usb");  // nothing pushed for it

  ServiceStatus held;
  held.source = "unset";
  held.source_override = "UPS_SOURCE=unset";
  shared->set_service_status(held);
  EXPECT_EQ(shared->service_status()->stored_source, "usb");
  shared->set_stored_source("usb");  // unchanged: nothing pushed
  shared->set_stored_source("snmp");
  const auto pushes = drain(rx);
  ASSERT_EQ(pushes.size(), 3u);
  EXPECT_EQ(std::get<ServiceStatus>(pushes[2].kind).stored_source, "snmp");
  EXPECT_EQ(shared->service_status()->stored_source, "snmp");
}

// While an override holds the source to none, why nothing is read depends
// on what the file stores: each status, pushed for a saved change or
// published anew, says it for the source stored at that moment, whatever its
// publisher built the sentence from. Without the rule (a run that reads no
// source at all) the publisher's own sentence stands.
TEST(SharedState, TheHeldReasonFollowsTheStoredSource) {
  auto shared = SharedState::create();
  auto rx = shared->subscribe_pushes();
  shared->set_stored_source("unset");
  shared->set_held_reason([](std::string_view stored) { return "held over " + std::string(stored); });
  ServiceStatus held;
  held.source = "unset";
  held.source_override = "UPS_SOURCE=unset";
  held.source_unavailable = "held over unset";
  shared->set_service_status(held);
  shared->set_stored_source("usb");
  held.source_unavailable = "held over unset";  // a source built before the save
  shared->set_service_status(held);
  std::vector<std::optional<std::string>> said;
  for (const Push& push : drain(rx)) said.push_back(std::get<ServiceStatus>(push.kind).source_unavailable);
  EXPECT_EQ(said, (std::vector<std::optional<std::string>>{"held over unset", "held over usb", "held over usb"}));

  shared->set_held_reason({});
  held.source_unavailable = "the identity file cannot be read";
  shared->set_service_status(held);
  shared->set_stored_source("snmp");
  EXPECT_EQ(shared->service_status()->source_unavailable, "the identity file cannot be read");
}

TEST(SharedState, ShutdownSummary) {
  struct Case {
    ShutdownSettings settings;
    ShutdownStatus expected;
  };
  const Case cases[] = {
      {{true, "ups", 10, 60}, {true, "ups"}},
      {{true, " ups\t", 10, 60}, {true, " ups\t"}},  // untrimmed
      {{true, "  ", 10, 60}, {false, std::nullopt}},
      // Unicode white space names no UPS either: no-break space, ideographic space.
      {{true, "\u00A0", 10, 60}, {false, std::nullopt}},
      {{true, "\u3000 \u2003", 10, 60}, {false, std::nullopt}},
      {{true, std::nullopt, 10, 60}, {false, std::nullopt}},
      {{false, "ups", 10, 60}, {false, std::nullopt}},
  };
  auto shared = SharedState::create();
  EXPECT_EQ(shared->shutdown_status(), (ShutdownStatus{false, std::nullopt}));
  for (const auto& c : cases) {
    shared->set_shutdown_settings(c.settings);
    EXPECT_EQ(shared->shutdown_status(), c.expected);
  }
}

TEST(SharedState, WatchChannels) {
  auto shared = SharedState::create();
  auto settings = shared->shutdown_settings_rx();
  EXPECT_EQ(settings.borrow(), ShutdownSettings{});
  EXPECT_FALSE(*settings.has_changed());
  shared->set_shutdown_settings(ShutdownSettings{});  // unchanged, still wakes
  EXPECT_TRUE(*settings.has_changed());

  auto before = shared->enrolled_rx();
  shared->publish_enrolled("https://cloud.example");
  auto after = shared->enrolled_rx();
  EXPECT_TRUE(*before.has_changed());
  EXPECT_EQ(before.borrow_and_update(), "https://cloud.example");
  EXPECT_FALSE(*after.has_changed());  // made after the enrollment: no news

  auto reconfig = shared->reconfig_rx();
  shared->bump_reconfig();
  shared->bump_reconfig();
  EXPECT_EQ(reconfig.borrow_and_update(), 2u);
  EXPECT_EQ(next_generation(std::numeric_limits<std::uint64_t>::max()), 0u);
}

TEST(SharedState, SlowSubscriberLosesTheOldestPushesAndStays) {
  auto shared = SharedState::create();
  shared->push_event("nobody", 1, 2, 0);  // no subscriber: silently lost
  auto rx = shared->subscribe_pushes();
  for (std::int64_t ts = 0; ts < 300; ++ts) shared->push_event("ups", 1, 2, ts);

  auto first = rx.try_recv();
  ASSERT_FALSE(first);
  EXPECT_EQ(std::get<Lagged>(first.error()), Lagged{300 - PUSH_CAPACITY});
  auto next = rx.try_recv();
  ASSERT_TRUE(next);
  EXPECT_EQ(std::get<Push::Event>(next->kind).ts, 300 - static_cast<std::int64_t>(PUSH_CAPACITY));
  EXPECT_EQ(drain(rx).size(), PUSH_CAPACITY - 1);

  shared->push_shutdown(ShutdownNotice{});
  EXPECT_EQ(drain(rx).size(), 1u);
}

TEST(SharedState, QueuesAndNoticeSourceAreReplaced) {
  auto shared = SharedState::create();
  EXPECT_FALSE(shared->shutdown_answer_sender());
  auto [tx1, rx1] = pellmora::async::queue::channel<ShutdownAnswer>();
  shared->set_shutdown_answer_sender(std::move(tx1));
  auto [tx2, rx2] = pellmora::async::queue::channel<ShutdownAnswer>();
  shared->set_shutdown_answer_sender(std::move(tx2));
  EXPECT_TRUE(rx1.is_closed());  // the first sender was dropped
  ASSERT_TRUE(shared->shutdown_answer_sender()->send(ShutdownAnswer{3, true, std::nullopt}));
  EXPECT_EQ(rx2.try_recv()->episode, 3u);

  auto [cmd_tx, cmd_rx] = pellmora::async::queue::channel<LocalCommand>();
  shared->set_command_sender(std::move(cmd_tx));
  auto [reply_tx, reply_rx] = pellmora::async::oneshot::channel<Outcome>();
  ASSERT_TRUE(shared->command_sender()->send(LocalCommand{"ups", 1, std::move(reply_tx)}));
  auto cmd = cmd_rx.try_recv();
  ASSERT_TRUE(cmd);
  EXPECT_FALSE(cmd->abandoned());
  {
    auto gone = std::move(reply_rx);
  }  // the pipe caller gave up
  EXPECT_TRUE(cmd->abandoned());

  std::optional<pellmora::async::watch::Sender<std::optional<ShutdownNotice>>> notice_tx;
  {
    auto [tx, rx] = pellmora::async::watch::channel<std::optional<ShutdownNotice>>(std::nullopt);
    notice_tx.emplace(std::move(tx));
    shared->set_shutdown_notice_source(std::move(rx));
  }
  EXPECT_FALSE(shared->shutdown_notice_source()->is_closed());
  notice_tx.reset();  // the protector went away
  EXPECT_TRUE(shared->shutdown_notice_source()->is_closed());
}

#ifndef NDEBUG
// The state is reached without locks: a second thread touching it is a broken
// promise that debug builds stop at once, naming the state.
TEST(SharedStateDeathTest, UseFromASecondThreadStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto touch_from_two_threads = [] {
    auto shared = SharedState::create();
    shared->set_config_raw("{}");
    std::thread([&] { (void)shared->devices(); }).join();
  };
  EXPECT_DEATH(touch_from_two_threads(), "SharedState\\) was used on a thread other than the one that owns it");
}
#endif

TEST(SharedState, RawConfigurationNeverHoldsASecret) {
  struct Case {
    const char* in;
    const char* held;
  };
  const Case cases[] = {
      {R"({"source":"snmp","snmp":{"targets":[{"host":"h","community":"public","v3":null},)"
       R"({"host":"k","community":null,"v3":{"user":"u","auth_key":"a1","priv_key":null}}]},"z":1})",
       R"({"source":"snmp","snmp":{"targets":[{"host":"h","community":"[redacted]","v3":null},)"
       R"({"host":"k","community":null,"v3":{"user":"u","auth_key":"[redacted]","priv_key":null}}]},"z":1})"},
      {R"({"snmp":{"targets":[{"community":"x","community":"y"}]}})",
       R"({"snmp":{"targets":[{"community":"[redacted]","community":"[redacted]"}]}})"},
      {R"({"cloud_url":"https://c"})", R"({"cloud_url":"https://c"})"},
      {R"(not json "secret")", "{}"},
  };
  auto shared = SharedState::create();
  EXPECT_EQ(shared->config_raw(), "{}");
  for (const auto& c : cases) {
    shared->set_config_raw(c.in);
    EXPECT_EQ(shared->config_raw(), c.held);
  }
}

}  // namespace
}  // namespace pellmora_agent::ipc_server::backend
