// Test support: Debian's snmpd on a private loopback port, serving a recorded
// UPS-MIB walk.
//
// snmpd runs in the foreground with a test-only configuration (no system
// configuration, no SMUX port, persistent files in a private folder). The
// UPS-MIB subtree is handed to snmprec_pass.py, which answers from a walk file
// and re-reads it whenever it changes; sysName, sysObjectID and sysDescr are
// pinned with override lines. A wrong community gets no answer at all, as with
// any snmpd.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <pellmora/error.hpp>
#include <pellmora/testing/files.hpp>
#include <pellmora/testing/process.hpp>
#include <snmp/client.hpp>

namespace pellmora_agent::snmp::testing {

// The APC AP9630 / Smart-UPS 5000 recording in src/snmp/testdata.
std::filesystem::path apc_recording();

struct SnmpdConfig {
  std::string community = "public";
  // The walk served under 1.3.6.1.2.1.33; copied into the private folder.
  std::filesystem::path walk = apc_recording();
  // Values for the override lines; none leaves snmpd's own object.
  std::optional<std::string> sys_name = "APC Smart-UPS 5000";
  std::optional<std::string> sys_object_id = "1.3.6.1.4.1.318.1.3.2.7";
  std::optional<std::string> sys_descr = "APC Web/SNMP Management Card (MB:v4.0.1 PF:v5.1.7 MN:AP9630)";
  // The loopback UDP port to serve; none picks a free one. A fixed port lets
  // a test start the agent where a source already looks, as a UPS card that
  // boots later than the server.
  std::optional<std::uint16_t> port = std::nullopt;
};

class Snmpd {
 public:
  // Starts snmpd and returns once it answers a get (bounded wait).
  static pellmora::Result<std::unique_ptr<Snmpd>> start(SnmpdConfig config = {});
  // Kills snmpd (even when stopped) and removes the private folder.
  ~Snmpd();
  Snmpd(const Snmpd&) = delete;
  Snmpd& operator=(const Snmpd&) = delete;

  SocketAddress address() const { return {"127.0.0.1", port_}; }
  const std::string& community() const { return config_.community; }
  // Client options for this agent, with short time-outs suited to tests.
  ClientOptions client_options(std::chrono::milliseconds timeout = std::chrono::milliseconds(300),
                               unsigned retries = 1) const;
  pid_t pid() const { return process_.pid(); }

  // The walk file snmpd serves; replace it with write_walk or set_object.
  const std::filesystem::path& walk_file() const { return walk_file_; }
  // Replaces the whole walk (atomically: a poll never sees half a file).
  pellmora::Status write_walk(std::string_view text);
  // Sets one object of the walk ("1.3.6.1.2.1.33.1.4.1.0", "2", "5"),
  // replacing its line or adding one.
  pellmora::Status set_object(std::string_view oid, std::string_view type, std::string_view value);

  // SIGSTOP: the agent falls silent without closing its port.
  void pause();
  // SIGCONT.
  void resume();

  // What snmpd logged so far.
  std::string log() const;

 private:
  Snmpd() = default;
  pellmora::Status launch();
  pellmora::Status wait_until_answering();

  SnmpdConfig config_;
  pellmora::testing::TempDir dir_{"pellmora-snmpd"};
  std::filesystem::path walk_file_;
  // Declared after the folder, so that snmpd is gone before its folder goes.
  pellmora::testing::Process process_;
  std::uint16_t port_ = 0;
};

// Starts snmpd for a test: when it cannot start, the test fails with the
// reason and the answer is null.
std::unique_ptr<Snmpd> start_snmpd(SnmpdConfig config = {});

}  // namespace pellmora_agent::snmp::testing
