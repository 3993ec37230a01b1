// The built pellmora-agent as a process under test, and raw clients of its
// socket: what the load and abuse tests need beyond the entry tests' helpers.
// Header-only and local to these tests.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace pellmora_agent::agent_process {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const fs::path kProgram = fs::path(PELLMORA_BINARY_DIR) / "src" / "pellmora-agent";
inline const std::string kHello = R"({"t":"hello","protocol_version":1})"
                                  "\n";

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string request(unsigned long id, std::string_view req) {
  return R"({"t":"request","id":)" + std::to_string(id) + R"(,"req":)" + std::string(req) + "}\n";
}

// A private folder with the agent's data folder, its socket, the simulated
// source stored in config.json and a systemctl that only records.
struct Scratch {
  fs::path dir;
  std::map<std::string, std::string> env;

  explicit Scratch(std::string_view tag) {
    dir = fs::path(::testing::TempDir()) / (std::string(tag) + "-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "data");
    // Clients dropped to another user must reach the socket's folder.
    fs::permissions(dir, fs::perms::all);
    const fs::path fake = dir / "bin" / "systemctl";
    std::ofstream(fake) << "#!/bin/sh\necho \"$@\" >> '" << (dir / "systemctl.log").string() << "'\nexit 0\n";
    fs::permissions(fake, fs::perms::owner_all);
    std::ofstream(dir / "data" / "config.json") << R"({"source":"mock"})";
    env = {{"PATH", (dir / "bin").string() + ":/usr/sbin:/usr/bin:/sbin:/bin"},
           {"PELLMORA_DATA_DIR", (dir / "data").string()},
           {"PELLMORA_PIPE", (dir / "agent.sock").string()},
           // A sanitizer report names where it happened.
           {"UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1"}};
  }
  ~Scratch() { fs::remove_all(dir); }
  fs::path socket() const { return dir / "agent.sock"; }
};

struct Child {
  pid_t pid = -1;
  fs::path out;
  fs::path err;

  Child() = default;
  Child(pid_t p, fs::path o, fs::path e) : pid(p), out(std::move(o)), err(std::move(e)) {}
  Child(Child&& other) noexcept : pid(std::exchange(other.pid, -1)), out(std::move(other.out)), err(std::move(other.err)) {}
  Child& operator=(Child&& other) noexcept {
    std::swap(pid, other.pid);
    out = std::move(other.out);
    err = std::move(other.err);
    return *this;
  }
  // Waits for the end; the exit status, or 128 + signal.
  int wait() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // Still running (not ended, not a zombie).
  bool running() const {
    if (pid <= 0) return false;
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == 0;
  }
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

inline Child spawn(const Scratch& s, const std::vector<std::string>& args, const std::string& tag,
                   const std::map<std::string, std::string>& extra_env = {}) {
  Child c{-1, s.dir / (tag + ".out"), s.dir / (tag + ".err")};
  std::vector<std::string> argv_s{kProgram.string()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  auto env = s.env;
  for (const auto& [k, v] : extra_env) env[k] = v;
  std::vector<std::string> env_s;
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  c.pid = ::fork();
  if (c.pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(c.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(c.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return c;
}

struct Ran {
  int code;
  std::string out;
  std::string err;
};

inline Ran run(const Scratch& s, const std::vector<std::string>& args) {
  static std::atomic<int> n{0};
  Child c = spawn(s, args, "run" + std::to_string(++n));
  const int code = c.wait();
  return {code, slurp(c.out), slurp(c.err)};
}

template <class Ready>
bool eventually(Ready ready, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// One raw client connection (blocking socket, bounded waits).
class Conn {
 public:
  explicit Conn(const fs::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) close();
  }
  ~Conn() { close(); }
  Conn(Conn&& o) noexcept : fd_(std::exchange(o.fd_, -1)), buffer_(std::move(o.buffer_)) {}
  Conn& operator=(Conn&& o) noexcept {
    std::swap(fd_, o.fd_);
    std::swap(buffer_, o.buffer_);
    return *this;
  }

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Writes all of `data`; false when the peer is gone or the wait runs out.
  bool send(std::string_view data, std::chrono::milliseconds limit = 5000ms) {
    while (!data.empty() && fd_ >= 0) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return fd_ >= 0;
  }

  // The next line without its line feed; nullopt at the end or when the wait runs out.
  std::optional<std::string> line(std::chrono::milliseconds limit = 10000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string out = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return out;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (fd_ < 0 || left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[16384];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Greets and takes the welcome.
  bool greet() { return send(kHello) && line().has_value(); }

 private:
  int fd_ = -1;
  std::string buffer_;
};

// The agent's resident memory in KiB and its open descriptors, from /proc.
inline long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      long v = 0;
      in >> v;
      return v;
    }
    std::string rest;
    std::getline(in, rest);
  }
  return -1;
}

inline long open_fds(pid_t pid) {
  long n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

// The agent started with `run` on the simulated source; SIGINT and a clean
// exit at the end.
class RunningAgent {
 public:
  explicit RunningAgent(std::string_view tag, std::map<std::string, std::string> extra_env = {})
      : scratch_(tag), extra_env_(std::move(extra_env)) {}

  ::testing::AssertionResult start() {
    child_ = spawn(scratch_, {"run"}, "agent", extra_env_);
    const bool up = eventually([&] { return !child_.running() || Conn(scratch_.socket()).ok(); }, 60s);
    if (!up || !child_.running()) return ::testing::AssertionFailure() << "agent did not start: " << slurp(child_.err);
    return ::testing::AssertionSuccess();
  }
  // SIGINT, then the exit code (the agent's own, or 128 + signal).
  int stop() {
    ::kill(child_.pid, SIGINT);
    return child_.wait();
  }
  // A one-request exchange on a fresh connection: the answer line, or nullopt.
  std::optional<std::string> ask(std::string_view req) const {
    Conn c(scratch_.socket());
    if (!c.ok() || !c.greet() || !c.send(request(1, req))) return std::nullopt;
    return c.line();
  }

  Scratch& scratch() { return scratch_; }
  Child& child() { return child_; }
  pid_t pid() const { return child_.pid; }
  fs::path socket() const { return scratch_.socket(); }
  std::string err() const { return slurp(child_.err); }

 private:
  Scratch scratch_;
  std::map<std::string, std::string> extra_env_;
  Child child_;
};

// Runs `body` in a child process dropped to uid/gid 65534 (nobody); its exit
// code, or 128 + signal.
template <class Body>
pid_t fork_as_nobody(Body body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
    ::_exit(body());
  }
  return pid;
}

inline int wait_exit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace pellmora_agent::agent_process
