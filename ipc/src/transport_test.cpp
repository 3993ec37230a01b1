#include <pellmora_ipc/transport.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <pellmora/testing/files.hpp>
#include <pellmora/testing/scoped_env.hpp>

namespace pellmora_ipc::transport {
namespace {

namespace fs = std::filesystem;

using pellmora::testing::TempDir;

// A socket path in `dir`.
std::string file(const TempDir& dir, const char* name) { return (dir / name).string(); }

int listen_at(const std::string& path, int backlog = 8) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(Transport, RootListenerIsAccepted) {
  TempDir dir;
  const auto path = file(dir, "agent.sock");
  int listener = listen_at(path);
  ASSERT_GE(listener, 0);
  asio::io_context io;
  auto channel = open_channel_at(io.get_executor(), path);
  ASSERT_TRUE(channel.has_value()) << channel.error().message();
  EXPECT_TRUE(channel->is_open());
  ::close(listener);
}

TEST(Transport, ListenerOfAnotherUserIsRefusedBeforeAnyByteIsSent) {
  TempDir dir;
  dir.let_others_write();  // the impostor, dropped to nobody, binds here
  const auto path = file(dir, "agent.sock");
  int ready[2], result[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(result), 0);

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The impostor: an ordinary user's process listening on the agent's path.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(10);
    int listener = listen_at(path);
    if (listener < 0) _exit(11);
    char c = 'r';
    if (::write(ready[1], &c, 1) != 1) _exit(12);
    int conn = ::accept(listener, nullptr, nullptr);
    if (conn < 0) _exit(13);
    long received = 0;
    char buf[256];
    for (ssize_t n; (n = ::read(conn, buf, sizeof buf)) > 0;) received += n;
    if (::write(result[1], &received, sizeof received) != sizeof received) _exit(14);
    _exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);

  asio::io_context io;
  auto channel = open_channel_at(io.get_executor(), path);
  ASSERT_FALSE(channel.has_value());
  EXPECT_TRUE(channel.error().untrusted.has_value());
  EXPECT_EQ(channel.error().code, std::errc::permission_denied);
  EXPECT_EQ(channel.error().message(), "the pipe is not owned by a SYSTEM process; refusing to talk to it");

  long received = -1;
  ASSERT_EQ(::read(result[0], &received, sizeof received), static_cast<ssize_t>(sizeof received));
  EXPECT_EQ(received, 0) << "the impostor must not receive a single byte";
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (int fd : {ready[0], ready[1], result[0], result[1]}) ::close(fd);
}

TEST(Transport, OpenFailuresComeBackAtOnceWithTheSystemError) {
  TempDir dir;
  asio::io_context io;

  // Nobody listens: no file at all.
  auto missing = open_channel_at(io.get_executor(), file(dir, "missing.sock"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code.value(), ENOENT);
  EXPECT_FALSE(missing.error().untrusted);
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");

  // A stale socket file left by an agent that died.
  const auto stale = file(dir, "stale.sock");
  ::close(listen_at(stale));
  auto refused = open_channel_at(io.get_executor(), stale);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code.value(), ECONNREFUSED);

  // Every slot taken: a listener that never accepts, with its backlog full,
  // fails once the wait for room is over.
  const auto busy = file(dir, "busy.sock");
  int listener = listen_at(busy, 0);
  std::vector<Channel> held;
  std::optional<OpenError> last;
  for (int i = 0; i < 16 && !last; ++i) {
    auto ch = open_channel_at(io.get_executor(), busy, std::chrono::milliseconds(50));
    if (ch) {
      held.push_back(std::move(*ch));
    } else {
      last = ch.error();
    }
  }
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->code.value(), EAGAIN);
  ::close(listener);
}

// Whether `thread` of this process is blocked in connect().
bool in_connect(pid_t thread) {
  std::ifstream syscall("/proc/self/task/" + std::to_string(thread) + "/syscall");
  long number = -1;
  return syscall >> number && number == SYS_connect;
}

// A listener whose backlog another account keeps full: a connect waits in
// the kernel's queue for room instead of failing at once, and gets in with
// the next accept.
TEST(Transport, AFullBacklogIsWaitedForUpToTheBound) {
  TempDir dir;
  const auto busy = file(dir, "busy.sock");
  const int listener = listen_at(busy, 0);
  ASSERT_GE(listener, 0);
  asio::io_context io;
  std::vector<Channel> held;
  while (held.size() < 16) {
    auto ch = open_channel_at(io.get_executor(), busy, std::chrono::milliseconds(1));
    if (!ch) break;
    held.push_back(std::move(*ch));
  }
  ASSERT_LT(held.size(), 16u) << "the backlog never filled";

  std::atomic<pid_t> thread = 0;
  std::atomic<bool> done = false;
  std::optional<std::expected<Channel, OpenError>> got;
  std::thread waiting([&] {
    thread = static_cast<pid_t>(::syscall(SYS_gettid));
    got = open_channel_at(io.get_executor(), busy, std::chrono::minutes(2));
    done = true;
  });
  // Room is made only once the connect waits for it.
  while (!done && (thread == 0 || !in_connect(thread))) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_GE(accepted, 0);
  waiting.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->has_value()) << got->error().message();
  ::close(accepted);
  ::close(listener);
}

TEST(Transport, PipePathFollowsTheEnvironment) {
  {
    pellmora::testing::ScopedEnv unset("PELLMORA_PIPE", nullptr);
    EXPECT_EQ(pipe_path(), "/run/pellmora/pellmora.sock");
  }
  pellmora::testing::ScopedEnv set("PELLMORA_PIPE", "/tmp/x.sock");
  EXPECT_EQ(pipe_path(), "/tmp/x.sock");
}

}  // namespace
}  // namespace pellmora_ipc::transport
