#include "snmpd.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <pellmora/unique_fd.hpp>

namespace pellmora_agent::snmp::testing {
namespace {

constexpr const char* SNMPD = "/usr/sbin/snmpd";
constexpr const char* PYTHON = "/usr/bin/python3";
constexpr const char* UPS_MIB = ".1.3.6.1.2.1.33";
// How long snmpd may take to answer its first get, and how many fresh ports
// to try when another process took the one we picked.
constexpr auto STARTUP_BOUND = std::chrono::seconds(15);
constexpr int LAUNCH_ATTEMPTS = 3;

// A UDP port on loopback that is free right now. snmpd binds it a moment
// later; if something takes it in between, snmpd exits and we pick again.
pellmora::Result<std::uint16_t> free_udp_port() {
  const pellmora::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return pellmora::fail_errno("socket", errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return pellmora::fail_errno("binding a probe socket", errno);
  }
  return ntohs(addr.sin_port);
}

pellmora::Status write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) return pellmora::fail(fmt::format("writing {}", path.string()));
  return {};
}

pellmora::Result<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return pellmora::fail(fmt::format("reading {}", path.string()));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// snmpd.conf quotes: a value in double quotes with \ and " escaped.
std::string conf_quoted(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

std::string config_text(const SnmpdConfig& config, const std::filesystem::path& walk_file) {
  std::string text;
  text += fmt::format("rocommunity {} 127.0.0.1\n", config.community);
  if (config.sys_descr)
    text += fmt::format("override .1.3.6.1.2.1.1.1.0 octet_str {}\n", conf_quoted(*config.sys_descr));
  if (config.sys_object_id) text += fmt::format("override .1.3.6.1.2.1.1.2.0 object_id .{}\n", *config.sys_object_id);
  if (config.sys_name) text += fmt::format("override .1.3.6.1.2.1.1.5.0 octet_str {}\n", conf_quoted(*config.sys_name));
  // snmpd splits the program line at spaces; the paths come from our own
  // private folder and source tree, which hold none.
  text += fmt::format("pass_persist {} {} {}/snmprec_pass.py {} {}\n", UPS_MIB, PYTHON, PELLMORA_SNMP_TESTING_DIR,
                      UPS_MIB, walk_file.string());
  return text;
}

}  // namespace

std::filesystem::path apc_recording() {
  return std::filesystem::path(PELLMORA_SNMP_TESTDATA_DIR) / "apc-ap9630-smart-ups-5000.snmprec";
}

pellmora::Result<std::unique_ptr<Snmpd>> Snmpd::start(SnmpdConfig config) {
  std::unique_ptr<Snmpd> agent(new Snmpd());
  agent->config_ = std::move(config);
  agent->walk_file_ = agent->dir_ / "ups.snmprec";
  std::error_code ec;
  std::filesystem::copy_file(agent->config_.walk, agent->walk_file_, ec);
  if (ec) return pellmora::fail(fmt::format("copying {}: {}", agent->config_.walk.string(), ec.message()));
  PELLMORA_CHECK(write_file(agent->dir_ / "snmpd.conf", config_text(agent->config_, agent->walk_file_)));

  pellmora::Error last;
  for (int attempt = 0; attempt < LAUNCH_ATTEMPTS; ++attempt) {
    auto launched = agent->launch();
    if (launched) launched = agent->wait_until_answering();
    if (launched) return agent;
    last = std::move(launched).error();
  }
  return std::unexpected(std::move(last).context("starting snmpd"));
}

pellmora::Status Snmpd::launch() {
  if (config_.port) {
    port_ = *config_.port;
  } else {
    PELLMORA_TRY(port, free_udp_port());
    port_ = port;
  }
  const std::string conf = (dir_ / "snmpd.conf").string();
  const std::string listen = fmt::format("udp:127.0.0.1:{}", port_);
  // -f foreground, -Lo log to stdout (snmpd.out in our folder), -C no system
  // configuration, -I -smux no SMUX port, -c our configuration.
  pellmora::testing::Launch launch{
      .args = {"-f", "-Lo", "-C", "-I", "-smux", "-c", conf, listen},
      // Persistent state goes to our folder, never to /var/lib/snmp; no MIB
      // files are needed because every name is numeric.
      // Its own subfolder: snmpd names its persistent file snmpd.conf, which
      // would otherwise replace our configuration.
      .env = {{"SNMP_PERSISTENT_DIR", (dir_ / "state").string()}, {"MIBS", ""}, {"PATH", "/usr/sbin:/usr/bin:/bin"}},
      .output_dir = dir_.path(),
      .tag = "snmpd",
      // pause() holds it stopped (Launch::own_group says why it needs a group of its own).
      .own_group = true,
  };
  process_ = pellmora::testing::Process::start(SNMPD, launch);
  if (!process_.running()) return pellmora::fail_errno("fork", errno);
  return {};
}

pellmora::Status Snmpd::wait_until_answering() {
  asio::io_context io;
  auto client = Client::create(io.get_executor(), client_options(std::chrono::milliseconds(200), 0));
  if (!client) return std::unexpected(std::move(client).error());
  const auto sys_uptime = *Oid::parse("1.3.6.1.2.1.1.3.0");
  const auto give_up = std::chrono::steady_clock::now() + STARTUP_BOUND;
  // snmpd starts the pass_persist helper on the first request into its
  // subtree; a Python start-up on a busy machine can outlast a test's short
  // time-outs, so the first such request is made here, with time to spare.
  auto wait_for_pass_persist = [&]() -> asio::awaitable<pellmora::Status> {
    auto patient = Client::create(io.get_executor(), client_options(std::chrono::seconds(2), 4));
    if (!patient) co_return std::unexpected(std::move(patient).error());
    const auto ups_mib = *Oid::parse(UPS_MIB);
    auto first = co_await patient->get_next(std::span(&ups_mib, 1));
    if (!first) co_return pellmora::fail("the UPS-MIB helper did not answer: " + first.error().render() + ": " + log());
    co_return pellmora::Status{};
  };
  auto poll = [&]() -> asio::awaitable<pellmora::Status> {
    asio::steady_timer pause_timer(io);
    while (std::chrono::steady_clock::now() < give_up) {
      if (const auto code = process_.wait_for(std::chrono::milliseconds(0))) {
        co_return pellmora::fail(fmt::format("snmpd exited at start (status {}): {}", *code, log()));
      }
      auto answer = co_await client->get(sys_uptime);
      if (answer) co_return co_await wait_for_pass_persist();
      // Until snmpd has bound its port the kernel refuses at once; pause a
      // little so that the loop does not spin.
      if (answer.error().kind == Failure::ReceiveFailed || answer.error().kind == Failure::SendFailed) {
        pause_timer.expires_after(std::chrono::milliseconds(20));
        co_await pause_timer.async_wait(asio::use_awaitable);
      }
    }
    co_return pellmora::fail(fmt::format("snmpd did not answer within {} s: {}", STARTUP_BOUND.count(), log()));
  };
  auto done = asio::co_spawn(io, poll(), asio::use_future);
  io.run();
  auto result = done.get();
  if (!result) process_ = {};  // killed and reaped
  return result;
}

// The process owner kills snmpd with SIGKILL, which works on a stopped process
// too; the pass_persist helper ends when its input closes.
Snmpd::~Snmpd() = default;

ClientOptions Snmpd::client_options(std::chrono::milliseconds timeout, unsigned retries) const {
  ClientOptions options;
  options.target = address();
  options.community = config_.community;
  options.timeout = timeout;
  options.retries = retries;
  return options;
}

pellmora::Status Snmpd::write_walk(std::string_view text) {
  const auto staging = dir_ / "ups.snmprec.new";
  PELLMORA_CHECK(write_file(staging, text));
  std::error_code ec;
  std::filesystem::rename(staging, walk_file_, ec);
  if (ec) return pellmora::fail(fmt::format("replacing the walk file: {}", ec.message()));
  return {};
}

pellmora::Status Snmpd::set_object(std::string_view oid, std::string_view type, std::string_view value) {
  PELLMORA_TRY(text, read_file(walk_file_));
  const std::string key = std::string(oid) + "|";
  const std::string line = fmt::format("{}|{}|{}", oid, type, value);
  std::istringstream in(text);
  std::string out, current;
  bool replaced = false;
  while (std::getline(in, current)) {
    if (current.starts_with(key)) {
      current = line;
      replaced = true;
    }
    out += current + '\n';
  }
  if (!replaced) out += line + '\n';
  return write_walk(out);
}

void Snmpd::pause() {
  if (!process_.running()) return;
  process_.signal(SIGSTOP);
  // Wait for the stop itself, so that nothing sent afterwards is answered.
  int status = 0;
  ::waitpid(process_.pid(), &status, WUNTRACED);
}

void Snmpd::resume() {
  if (!process_.running()) return;
  process_.signal(SIGCONT);
  int status = 0;
  ::waitpid(process_.pid(), &status, WCONTINUED);
}

std::string Snmpd::log() const { return process_.out() + process_.err(); }

std::unique_ptr<Snmpd> start_snmpd(SnmpdConfig config) {
  auto agent = Snmpd::start(std::move(config));
  if (!agent) ADD_FAILURE() << agent.error().render();
  return agent ? std::move(*agent) : nullptr;
}

}  // namespace pellmora_agent::snmp::testing
