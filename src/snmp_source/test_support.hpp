// What the tests of the SNMP source and of the SNMP probe share: v2c targets,
// given by hand or for a test snmpd.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <config/snmp_config.hpp>
#include <snmp/testing/snmpd.hpp>

namespace pellmora_agent::snmp_source::testing {

inline config::SnmpTarget v2c(std::string host, std::uint16_t port, std::optional<std::string> community = "public") {
  config::SnmpTarget t;
  t.host = std::move(host);
  t.port = port;
  t.community = std::move(community);
  return t;
}

inline config::SnmpTarget target_of(const snmp::testing::Snmpd& agent) {
  return v2c(agent.address().ip, agent.address().port, agent.community());
}

}  // namespace pellmora_agent::snmp_source::testing
