#include <pellmora/testing/process.hpp>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include <pellmora/testing/files.hpp>

namespace pellmora::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// Only async-signal-safe calls between fork and exec: the test process may
// have threads (asio's, gtest's) whose locks the child would inherit held.
[[noreturn]] void become(const char* input, const char* out, const char* err, const std::optional<uid_t>& user,
                         pid_t group_parent, char* const* argv, char* const* envp) {
  // Close-on-exec: only the copies made by dup2 reach the program.
  const int in_fd = ::open(input, O_RDONLY | O_CLOEXEC);
  const int out_fd = ::open(out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err_fd = ::open(err, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (in_fd < 0 || out_fd < 0 || err_fd < 0) ::_exit(126);
  ::dup2(in_fd, 0);
  ::dup2(out_fd, 1);
  ::dup2(err_fd, 2);
  if (user) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(*user) != 0 || ::setuid(*user) != 0) ::_exit(126);
  }
  // After the change of user, which would clear the death signal.
  if (group_parent > 0) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != group_parent || ::setpgid(0, 0) != 0) ::_exit(126);
  }
  ::execve(argv[0], argv, envp);
  ::_exit(127);
}

}  // namespace

fs::path reachable_copy(const fs::path& program) {
  constexpr auto OPEN = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                        fs::perms::others_exec;
  static std::mutex lock;
  static std::optional<TempDir> folder;
  static std::map<fs::path, fs::path> copies;
  const std::lock_guard held(lock);
  if (const auto found = copies.find(program); found != copies.end()) return found->second;
  if (!folder) {
    folder.emplace("pellmora-programs");
    fs::permissions(folder->path(), OPEN);
  }
  // A numbered folder for each keeps every copy's own name, which a program
  // may print, even for two programs of one name.
  const fs::path copy = folder->path() / std::to_string(copies.size()) / program.filename();
  fs::create_directory(copy.parent_path());
  fs::permissions(copy.parent_path(), OPEN);
  fs::copy_file(program, copy);
  fs::permissions(copy, OPEN);
  return copies.emplace(program, copy).first->second;
}

Process Process::start(const fs::path& program, const Launch& launch) {
  Process p;
  const fs::path dir = launch.output_dir.empty() ? fs::temp_directory_path() : launch.output_dir;
  p.out_ = dir / (launch.tag + ".out");
  p.err_ = dir / (launch.tag + ".err");

  std::vector<std::string> argv_text{(launch.user ? reachable_copy(program) : program).string()};
  argv_text.insert(argv_text.end(), launch.args.begin(), launch.args.end());
  std::vector<std::string> env_text;
  for (const auto& [name, value] : launch.env) env_text.push_back(name + "=" + value);
  std::vector<char*> argv, envp;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string input = launch.input.string();

  const pid_t group_parent = launch.own_group ? ::getpid() : 0;
  p.pid_ = ::fork();
  if (p.pid_ == 0) {
    become(input.c_str(), p.out_.c_str(), p.err_.c_str(), launch.user, group_parent, argv.data(), envp.data());
  }
  // The child does the same, but a signal sent before it gets there must
  // already find it in its group (once it runs the program this fails, done).
  if (group_parent > 0 && p.pid_ > 0) ::setpgid(p.pid_, p.pid_);
  return p;
}

Process Process::fork(const std::function<int()>& body, std::optional<uid_t> user) {
  Process p;
  p.pid_ = ::fork();
  if (p.pid_ == 0) {
    if (user && (::setgroups(0, nullptr) != 0 || ::setgid(*user) != 0 || ::setuid(*user) != 0)) ::_exit(126);
    int code = 125;
    try {
      code = body();
    } catch (...) {
    }
    // Never back into the test: the copy must not run the rest of the suite
    // or the exit handlers of a process that is not its own.
    ::_exit(code);
  }
  return p;
}

Process::~Process() { kill_and_reap(); }

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      ended_(std::exchange(other.ended_, std::nullopt)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    kill_and_reap();
    pid_ = std::exchange(other.pid_, -1);
    ended_ = std::exchange(other.ended_, std::nullopt);
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
  }
  return *this;
}

void Process::signal(int sig) const {
  if (pid_ > 0 && !ended_) ::kill(pid_, sig);
}

bool Process::alive() {
  if (pid_ <= 0 || ended_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
  ended_ = exit_code_of(status);
  return false;
}

int Process::wait() {
  if (pid_ <= 0) return -1;  // waitpid(-1) would take any child of the test
  if (ended_) {
    pid_ = -1;
    return *std::exchange(ended_, std::nullopt);
  }
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return exit_code_of(status);
}

std::optional<int> Process::wait_for(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  if (ended_) return wait();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      pid_ = -1;
      return exit_code_of(status);
    }
    if (got < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

int Process::stop(std::chrono::milliseconds grace) {
  signal(SIGTERM);
  if (auto code = wait_for(grace)) return *code;
  signal(SIGKILL);
  return wait();
}

std::string Process::out() const { return read_file(out_); }
std::string Process::err() const { return read_file(err_); }

long Process::resident_kib() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

long Process::open_descriptors() const {
  std::error_code ec;
  fs::directory_iterator it("/proc/" + std::to_string(pid_) + "/fd", ec);
  if (ec) return -1;
  long n = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return -1;
    ++n;
  }
  return n;
}

std::map<std::string, std::uint64_t> capability_sets(const std::string& status) {
  std::map<std::string, std::uint64_t> sets;
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("Cap")) continue;
    std::istringstream words(line);
    std::string key;
    std::uint64_t set = 0;
    if (words >> key >> std::hex >> set) sets[key.substr(0, key.size() - 1)] = set;
  }
  return sets;
}

void Process::kill_and_reap() {
  // A process whose end alive() saw is already reaped: its pid may be another's.
  if (pid_ > 0 && !ended_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
  ended_.reset();
}

Ran run_program(const fs::path& program, const Launch& launch) {
  Process p = Process::start(program, launch);
  const int code = p.wait();
  return {code, p.out(), p.err()};
}

bool wait_for_socket(const fs::path& path, std::chrono::milliseconds limit) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  return eventually(
      [&] {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool up = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        return up;
      },
      limit);
}

bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::chrono::milliseconds pause = 20ms;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::milliseconds>(pause * 3 / 2, 250ms);
  }
  return ready();
}

std::map<std::string, std::string> sanitizer_env() {
  std::map<std::string, std::string> out;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = ::getenv(name)) out[name] = value;
  }
  return out;
}

}  // namespace pellmora::testing
