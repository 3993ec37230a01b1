#include "test_cloud.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <pellmora/json.hpp>

#ifndef PELLMORA_TEST_CLOUD_SCRIPT
#error "PELLMORA_TEST_CLOUD_SCRIPT must name test_cloud.py"
#endif

namespace pellmora_agent::client::testing {
namespace {

namespace fs = std::filesystem;

// Debian's interpreter, not whatever python3 comes first on PATH: the set-up
// installs the cryptography module the script needs for it, and a version
// manager's shim on PATH costs a third of a second of CPU for every cloud.
constexpr const char* PYTHON = "/usr/bin/python3";

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_atomically(const fs::path& path, std::string_view text) {
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << text;
  }
  fs::rename(tmp, path);
}

}  // namespace

TestCloud::TestCloud() {
  char tmpl[] = "/tmp/pellmora-cloud-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  try {
    start();
  } catch (...) {
    stop();
    throw;
  }
}

void TestCloud::start() {
  // The script's stdin: it ends when this end closes, and each line on it
  // makes the script look at outage.json at once. A socket rather than a
  // pipe, so that a line to a script that died fails instead of raising
  // SIGPIPE.
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair failed");
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(fds[0], 0);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execl(PYTHON, PYTHON, PELLMORA_TEST_CLOUD_SCRIPT, dir_.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[0]);
  stdin_fd_ = fds[1];

  // Ready once the script has made its certificates and written its ports.
  // Loading Python and its cryptography module takes seconds on a busy
  // machine, so the wait ends on the script's own signs, the file or its
  // exit; the bound only catches a script that hangs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  while (!fs::exists(dir_ / "ports.json")) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("the test cloud ended before it was ready (wait status " + std::to_string(status) + ")");
    }
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("the test cloud did not start within three minutes");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto ports = pellmora::json::parse(read_file(dir_ / "ports.json"));
  if (!ports) throw std::runtime_error("the test cloud wrote no ports");
  for (const auto& m : ports->members) ports_[m.key] = static_cast<int>(m.value.u);
}

TestCloud::~TestCloud() { stop(); }

void TestCloud::stop() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

std::string TestCloud::url(std::string_view listener) const {
  const auto it = ports_.find(listener);
  const int port = it == ports_.end() ? 0 : it->second;
  return std::string(listener == "http" ? "http" : "https") + "://127.0.0.1:" + std::to_string(port);
}

void TestCloud::script(std::string_view json_object) const {
  std::error_code ignored;
  fs::remove(dir_ / "requests.jsonl", ignored);
  write_atomically(dir_ / "script.json", json_object);
}

void TestCloud::commands(std::string_view json_array, CommandServing serving) const {
  // The mode first: a fetch between the two writes must not serve the new
  // commands under the old one.
  write_atomically(dir_ / "serving.json", serving == CommandServing::Once ? "{\"once\":true}" : "{}");
  write_atomically(dir_ / "commands.json", json_array);
}

void TestCloud::settings(std::string_view json_object) const { write_atomically(dir_ / "settings.json", json_object); }

void TestCloud::verdicts(std::string_view json_object) const { write_atomically(dir_ / "verdicts.json", json_object); }

void TestCloud::max_body(std::size_t bytes) const {
  write_atomically(dir_ / "limits.json", bytes == 0 ? "{}" : "{\"max_body\":" + std::to_string(bytes) + "}");
}

void TestCloud::outage(std::string_view mode, double delay_s) const {
  write_atomically(dir_ / "outage.json",
                   "{\"mode\":\"" + std::string(mode) + "\",\"delay\":" + std::to_string(delay_s) + "}");
  // A line on its stdin makes the script look now rather than at its next
  // round; a script that died fails the wait below, whose bound only catches
  // a hung script.
  ::send(stdin_fd_, "\n", 1, MSG_NOSIGNAL);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (read_file(dir_ / "outage.state") != mode) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the test cloud did not take the outage");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string TestCloud::signing_public_key() const {
  std::string key = read_file(dir_ / "signing_key.pub");
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
  return key;
}

std::vector<RecordedRequest> TestCloud::requests() const {
  std::vector<RecordedRequest> out;
  std::istringstream lines(read_file(dir_ / "requests.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    auto v = pellmora::json::parse(line);
    if (!v) continue;
    RecordedRequest r;
    for (const auto& m : v->members) {
      if (m.key == "method") r.method = m.value.text;
      if (m.key == "path") r.path = m.value.text;
      if (m.key == "body") r.body = m.value.text;
      if (m.key == "listener") r.listener = m.value.text;
      if (m.key == "headers") {
        for (const auto& h : m.value.members) r.headers[h.key] = h.value.text;
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<RecordedRequest> TestCloud::requests_to(std::string_view path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : requests()) {
    if (r.path.substr(0, r.path.find('?')) == path) out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::string> TestCloud::take_breaches() const {
  std::vector<std::string> out;
  const fs::path file = dir_ / "breaches.jsonl";
  const fs::path taken = dir_ / "breaches.taken";
  std::error_code missing;
  fs::rename(file, taken, missing);  // the cloud starts a new file with the next breach
  if (missing) return out;
  std::istringstream lines(read_file(taken));
  for (std::string line; std::getline(lines, line);) {
    auto v = pellmora::json::parse(line);
    if (!v) {
      out.push_back("unreadable breach line: " + line);
      continue;
    }
    std::string request, why;
    for (const auto& m : v->members) {
      if (m.key == "request") request = m.value.text;
      if (m.key == "breach") why = m.value.text;
    }
    out.push_back(request + ": " + why);
  }
  fs::remove(taken, missing);
  return out;
}

int TestCloud::closed_port() {
  // Bound and never listening, the socket refuses every connection. It is
  // kept open on purpose: a port given back at once is the next one a test
  // cloud starting beside this test may get, and a loaded machine then turns
  // "nothing listens" into another server's answer.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error(std::string("reserving a closed port: ") + std::strerror(errno));
  }
  return ntohs(addr.sin_port);
}

TrustTestCa::TrustTestCa(const TestCloud& cloud) {
  if (const char* p = std::getenv("SSL_CERT_FILE")) {
    previous_ = p;
    had_previous_ = true;
  }
  ::setenv("SSL_CERT_FILE", cloud.ca_file().c_str(), 1);
}

TrustTestCa::~TrustTestCa() {
  if (had_previous_) {
    ::setenv("SSL_CERT_FILE", previous_.c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
}

}  // namespace pellmora_agent::client::testing
