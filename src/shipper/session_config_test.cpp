/*
 * Tests that the session config copies the configuration, takes its arguments over the configured
 * values, and matches what enroll_context carries for the same configuration.
 */
#include "session_config.hpp"

#include <gtest/gtest.h>

#include "agent_run.hpp"

namespace pellmora_agent::shipper {
namespace {

config::AgentConfig sample() {
  auto c = config::AgentConfig::defaults();
  c.cloud_url = "https://configured.example";
  c.identity_path = "/var/lib/pellmora/identity.json";
  c.hostname = "host-a";
  c.source = config::SourceKind::Snmp;
  // An empty but present key, checked below to stay present rather than become absent.
  c.command_signing_public_key = "";
  return c;
}

TEST(SessionConfig, CopiesTheConfigurationAndFixesTheAgentFacts) {
  const auto c = Config::from_agent_config(sample());
  EXPECT_EQ(c.cloud_url, "https://configured.example");
  EXPECT_EQ(c.identity_path, "/var/lib/pellmora/identity.json");
  EXPECT_EQ(c.hostname, "host-a");
  EXPECT_EQ(c.agent_version, "0.5.3");
  EXPECT_EQ(c.platform, 1);
  EXPECT_EQ(c.arch, 1);
  EXPECT_EQ(c.source, config::SourceKind::Snmp);
  // No code was passed, so none is carried.
  EXPECT_FALSE(c.enrollment_code);
  // An empty key stays empty; it does not become none.
  ASSERT_TRUE(c.command_signing_public_key);
  EXPECT_EQ(*c.command_signing_public_key, "");
}

TEST(SessionConfig, ArgumentsReplaceTheConfiguredUrlAndCarryTheCode) {
  const auto c = Config::from_agent_config(sample(), "Code1", "https://given.example");
  EXPECT_EQ(c.cloud_url, "https://given.example");
  EXPECT_EQ(c.enrollment_code, "Code1");

  auto bare = config::AgentConfig::defaults();
  bare.source = config::SourceKind::Unset;
  // From the defaults the URL is empty and the signing key absent.
  const auto d = Config::from_agent_config(bare);
  EXPECT_EQ(d.cloud_url, "");
  EXPECT_FALSE(d.command_signing_public_key);
  EXPECT_EQ(d.source, config::SourceKind::Unset);
}

TEST(SessionConfig, EnrollContextCarriesTheConfiguredValuesAndTheSessionFacts) {
  const auto config = sample();
  // enroll_context is compared field by field with the session config built from the same
  // configuration.
  const auto c = enroll_context(config, "/etc/pellmora/config.json");
  const auto session = Config::from_agent_config(config);
  EXPECT_EQ(c.identity_path, config.identity_path);
  EXPECT_EQ(c.config_path, "/etc/pellmora/config.json");
  EXPECT_EQ(c.cloud_url, "https://configured.example");
  EXPECT_EQ(c.hostname, session.hostname);
  EXPECT_EQ(c.agent_version, "0.5.3");
  EXPECT_EQ(c.platform, session.platform);
  EXPECT_EQ(c.arch, session.arch);
  EXPECT_EQ(c.source, config::SourceKind::Snmp);
}

}  // namespace
}  // namespace pellmora_agent::shipper
