#include "shipper/agent_run.hpp"

#include <gtest/gtest.h>

namespace pellmora_agent::shipper {
namespace {

TEST(AdoptHotReload, TakesOverOnlyWhatMayChangeWhileRunning) {
  config::AgentConfig running = config::AgentConfig::defaults();
  running.cloud_url = "https://old.example";
  running.source = config::SourceKind::Mock;
  running.log_level = "info";
  running.ipc_enabled = true;

  config::AgentConfig fresh = running;
  fresh.cloud_url = "https://new.example";
  fresh.identity_path = "/elsewhere/identity.json";
  fresh.log_level = "debug";
  fresh.ipc_enabled = false;
  fresh.max_events = 7;
  fresh.source = config::SourceKind::Unset;
  fresh.snmp.targets.resize(1);
  fresh.snmp.targets[0].host = "10.0.0.9";
  fresh.branding = config::Brand{"Acme Power", "#112233"};
  fresh.shutdown = {true, "mock-onbattery", 0, 5};

  config::AgentConfig expected = running;
  expected.source = fresh.source;
  expected.snmp = fresh.snmp;
  expected.branding = fresh.branding;
  expected.shutdown = fresh.shutdown;
  adopt_hot_reload(running, fresh);
  EXPECT_EQ(running, expected);
}

}  // namespace
}  // namespace pellmora_agent::shipper
