#include "listener.hpp"

#include <grp.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "server.hpp"
#include <platform/accounts.hpp>
#include "test_support.hpp"
#include <pellmora/log.hpp>
#include <pellmora/testing/files.hpp>
#include <pellmora/testing/process.hpp>
#include <pellmora/version.hpp>
#include <pellmora_ipc/line_reader.hpp>
#include <pellmora_ipc/oneshot.hpp>
#include <pellmora_ipc/transport.hpp>

namespace pellmora_agent::ipc_server {
namespace {

using namespace std::chrono_literals;
using pellmora::testing::TempDir;
using testing::FakeBackend;
using testing::run_op;
namespace log = pellmora::log;
namespace fs = std::filesystem;
namespace message = pellmora_ipc::message;

const std::string HELLO = R"({"t":"hello","protocol_version":1})"
                          "\n";
const std::string GET_CONFIG_RAW = R"({"t":"request","id":3,"req":{"t":"get_config_raw"}})"
                                   "\n";

// A server on a real socket in a private folder, run by the test's own thread.
class Server {
 public:
  explicit Server(std::string path, std::optional<gid_t> admin_group = std::nullopt)
      : path_(std::move(path)), backend_(std::make_shared<FakeBackend>()) {
    ServerSettings settings{path_, admin_group, ServeOptions{}};
    started_ = spawn_with(io_.get_executor(), true, backend_, cancel_, settings);
  }
  ~Server() { stop(); }

  bool started() const { return started_; }
  asio::io_context& io() { return io_; }
  const std::string& path() const { return path_; }
  FakeBackend& backend() { return *backend_; }

  // Cancels and runs the server until it has closed everything.
  void stop() {
    cancel_.cancel();
    io_.restart();
    io_.run_for(2s);
  }
  // Runs whatever is ready, until nothing is.
  void settle() {
    io_.restart();
    while (io_.poll() > 0) {
    }
  }

 private:
  std::string path_;
  asio::io_context io_;
  std::shared_ptr<FakeBackend> backend_;
  pellmora::async::CancellationToken cancel_;
  bool started_ = false;
};

// A client of the server's socket, on the server's io_context.
class Client {
 public:
  Client(Server& server) : server_(server), channel_(open(server)), reader_(channel_, 1 << 20) {}

  // The next line, or "<closed>" at the end of the stream.
  std::string line() {
    auto got = run_op(server_.io(), reader_.next());
    if (!got) return "<no answer>";
    if (!got->has_value()) return "<closed>";  // a reset counts as closed too
    if (!got->value()) return "<closed>";
    return *got->value();
  }
  void send(const std::string& text) { asio::write(channel_, asio::buffer(text)); }
  std::string greet() {
    send(HELLO);
    return line();
  }
  void close() { channel_.close(); }

 private:
  static pellmora_ipc::transport::Channel open(Server& server) {
    auto channel = pellmora_ipc::transport::open_channel_at(server.io().get_executor(), server.path());
    EXPECT_TRUE(channel.has_value()) << (channel ? "" : channel.error().message());
    if (!channel) return pellmora_ipc::transport::Channel(server.io());
    return std::move(*channel);
  }

  Server& server_;
  pellmora_ipc::transport::Channel channel_;
  pellmora_ipc::LineReader<pellmora_ipc::transport::Channel> reader_;
};

const std::string WELCOME_ROOT = R"({"t":"welcome","protocol_version":1,"agent_version":")" +
                                 std::string(pellmora::BUILD_VERSION) + R"(","privileged":true})";

TEST(UnixListener, CreatesFolderAndOpenSocketAndRemovesItOnStop) {
  TempDir dir;
  const std::string path = (dir.path() / "run" / "pellmora" / "pellmora.sock").string();
  {
    Server server(path);
    ASSERT_TRUE(server.started());
    struct stat folder{}, sock{};
    ASSERT_EQ(::stat((dir.path() / "run" / "pellmora").c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 07777, 0755u);
    ASSERT_EQ(::lstat(path.c_str(), &sock), 0);
    EXPECT_TRUE(S_ISSOCK(sock.st_mode));
    EXPECT_EQ(sock.st_mode & 07777, 0666u);

    Client client(server);
    EXPECT_EQ(client.greet(), WELCOME_ROOT);  // the test runs as root
    server.stop();
    // A clean stop ends the connections and removes the socket file.
    EXPECT_EQ(client.line(), "<closed>");
    EXPECT_FALSE(fs::exists(path));
  }
}

TEST(UnixListener, StaleSocketIsReplaced) {
  TempDir dir;
  const std::string path = (dir.path() / "agent.sock").string();
  {
    // What a crashed agent leaves: a bound socket file that nobody listens on.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
    ASSERT_TRUE(fs::exists(path));
  }
  auto sink = std::make_shared<log::MemorySink>();
  log::ScopedSink scoped(sink);
  Server server(path);
  ASSERT_TRUE(server.started());
  EXPECT_EQ(sink->count("ipc: replaced stale socket"), 1u);
  Client client(server);
  EXPECT_EQ(client.greet(), WELCOME_ROOT);
}

TEST(UnixListener, SecondServerOnTheSamePathServesNoPipe) {
  TempDir dir;
  const std::string path = (dir.path() / "agent.sock").string();
  Server first(path);
  ASSERT_TRUE(first.started());

  auto sink = std::make_shared<log::MemorySink>();
  {
    log::ScopedSink scoped(sink);
    Server second(path);
    EXPECT_FALSE(second.started());
  }
  ASSERT_EQ(sink->count("ipc: pipe creation failed"), 1u);
  for (const auto& r : sink->records()) {
    if (r.message == "ipc: pipe creation failed") {
      EXPECT_EQ(r.level, log::Level::Warn);
      EXPECT_NE(r.field("error").find("another agent is already listening"), std::string::npos) << r.field("error");
    }
  }
  // The failed second server left the first one's socket alone.
  Client client(first);
  EXPECT_EQ(client.greet(), WELCOME_ROOT);
}

TEST(UnixListener, SomethingElseAtThePathIsNotDeleted) {
  TempDir dir;
  const std::string path = (dir.path() / "agent.sock").string();
  std::ofstream(path) << "not a socket";
  auto io = asio::io_context();
  auto bound = UnixIpcListener::bind(io.get_executor(), path, std::nullopt);
  ASSERT_FALSE(bound.has_value());
  EXPECT_NE(bound.error().render().find("is not a socket"), std::string::npos) << bound.error().render();
  EXPECT_TRUE(fs::is_regular_file(path));
}

// Another account with write access to the socket's folder swaps a link to
// a file of root's in at the socket's name, again and again, while sockets
// are made there: neither the socket's mode nor its group ever reaches that
// file, whatever the timing.
TEST(UnixListener, ALinkSwappedInAtTheSocketsNameNeverGetsItsMode) {
  TempDir dir;
  dir.let_others_enter();
  const fs::path open_folder = dir / "open";
  fs::create_directory(open_folder);
  fs::permissions(open_folder, fs::perms::all);
  const fs::path secret = dir / "secret";
  std::ofstream(secret) << "root's own";
  fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
  constexpr gid_t ADMIN = 4242;
  const std::string path = (open_folder / "agent.sock").string();

  // The racer puts its link in place of whatever is at the name, and clears
  // the name between two links so that a socket can be made there at all.
  pellmora::testing::Process racer = pellmora::testing::Process::fork(
      [&] {
        const std::string staged = (open_folder / "staged").string();
        for (;;) {
          ::unlink(path.c_str());
          ::symlink(secret.c_str(), staged.c_str());
          ::rename(staged.c_str(), path.c_str());
        }
        return 0;
      },
      pellmora::testing::NOBODY);

  asio::io_context io;
  int made = 0;
  for (int round = 0; round < 600; ++round) {
    const bool admin = round % 2 == 1;
    auto bound = admin ? UnixIpcListener::bind_admin(io.get_executor(), path, ADMIN)
                       : UnixIpcListener::bind(io.get_executor(), path, std::nullopt);
    if (bound) ++made;
    struct stat st{};
    ASSERT_EQ(::stat(secret.c_str(), &st), 0);
    ASSERT_EQ(st.st_mode & 07777, 0600u) << "round " << round << (admin ? " (administrators' socket)" : "");
    ASSERT_EQ(st.st_gid, 0u) << "round " << round;
  }
  racer.signal(SIGKILL);
  racer.wait();
  EXPECT_GT(made, 0);  // the race was run, not lost at every bind
  EXPECT_EQ(pellmora::testing::read_file(secret), "root's own");
}

// Making the administrators' socket changes no credential of the agent's: a
// change of one thread's file-system group would leave the whole process
// undumpable, and another agent of root's with only the service's
// capabilities could then not see which lock it holds.
TEST(UnixListener, MakingTheAdministratorsSocketLeavesTheAgentOneOthersMayLookAt) {
  TempDir dir;
  constexpr gid_t ADMIN = 4242;
  const std::string path = (dir / "agent-admin.sock").string();
  pellmora::testing::Process agent = pellmora::testing::Process::fork([&] {
    asio::io_context io;
    auto socket = UnixIpcListener::bind_admin(io.get_executor(), path, ADMIN);
    if (!socket) return 2;
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || st.st_gid != ADMIN) return 3;
    return ::prctl(PR_GET_DUMPABLE) == 1 ? 0 : 1;
  });
  EXPECT_EQ(agent.wait(), 0) << "1: undumpable; 2: no socket; 3: not the administrators' group";
}

// However narrow the umask, the sockets are born with the modes they serve
// by (the public one open to every local user, the administrators' one to
// their group, also in a folder that hands its own group to new files), and
// making them leaves nothing else in their folder but their locks.
TEST(UnixListener, SocketsHaveTheirModesFromTheStart) {
  TempDir dir;
  constexpr gid_t ADMIN = 4242;
  const fs::path grouped = dir / "grouped";
  fs::create_directory(grouped);
  ASSERT_EQ(::chown(grouped.c_str(), 0, 4343), 0);
  ASSERT_EQ(::chmod(grouped.c_str(), 02755), 0);
  const std::string open_path = (dir / "agent.sock").string();
  const std::string admin_path = (dir / "agent-admin.sock").string();
  const std::string alone_path = (dir / "alone-admin.sock").string();
  const std::string grouped_path = (grouped / "agent-admin.sock").string();
  const mode_t before = ::umask(077);
  asio::io_context io;
  auto open_socket = UnixIpcListener::bind(io.get_executor(), open_path, ADMIN);
  auto admin_socket = UnixIpcListener::bind_admin(io.get_executor(), admin_path, ADMIN);
  auto alone_socket = UnixIpcListener::bind_admin(io.get_executor(), alone_path, std::nullopt);
  auto grouped_socket = UnixIpcListener::bind_admin(io.get_executor(), grouped_path, ADMIN);
  ::umask(before);
  ASSERT_TRUE(open_socket && admin_socket && alone_socket && grouped_socket);
  struct Expected {
    std::string path;
    mode_t mode;
    gid_t gid;
  };
  for (const auto& e : std::vector<Expected>{
           {open_path, 0666, 0}, {admin_path, 0660, ADMIN}, {alone_path, 0600, 0}, {grouped_path, 0660, ADMIN}}) {
    struct stat st{};
    ASSERT_EQ(::lstat(e.path.c_str(), &st), 0) << e.path;
    EXPECT_TRUE(S_ISSOCK(st.st_mode)) << e.path;
    EXPECT_EQ(st.st_mode & 07777, e.mode) << e.path;
    EXPECT_EQ(st.st_gid, e.gid) << e.path;
  }
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    names.push_back(fs::relative(entry.path(), dir.path()).string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"agent-admin.sock", "agent-admin.sock.lock", "agent.sock",
                                             "agent.sock.lock", "alone-admin.sock", "alone-admin.sock.lock", "grouped",
                                             "grouped/agent-admin.sock", "grouped/agent-admin.sock.lock"}));
}

TEST(UnixListener, ConnectionCapClosesTheNextClientUntilOneLeaves) {
  TempDir dir;
  Server server((dir.path() / "agent.sock").string());
  ASSERT_TRUE(server.started());
  auto sink = std::make_shared<log::MemorySink>();
  log::ScopedSink scoped(sink);

  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 32; ++i) {
    clients.push_back(std::make_unique<Client>(server));
    ASSERT_EQ(clients.back()->greet(), WELCOME_ROOT) << "client " << i;
  }
  Client extra(server);
  // Told why in one line, before any greeting, then closed.
  EXPECT_EQ(extra.line(),
            R"({"t":"response","id":0,"res":{"t":"error","message":"The agent refused the connection: it serves as )"
            R"(many connections as it can already."}})");
  EXPECT_EQ(extra.line(), "<closed>");
  ASSERT_EQ(sink->count("ipc: connection cap reached; dropping client"), 1u);
  for (const auto& r : sink->records()) {
    if (r.message != "ipc: connection cap reached; dropping client") continue;
    EXPECT_EQ(r.field("max"), "32");
    EXPECT_TRUE(r.field("who").starts_with("pid=")) << r.field("who");
  }

  clients.front()->close();
  server.settle();  // the server sees that client leave and frees its place
  Client admitted(server);
  EXPECT_EQ(admitted.greet(), WELCOME_ROOT);
  EXPECT_EQ(sink->count("ipc: connection cap reached; dropping client"), 1u);
}

// ---- identity of a client in another process --------------------------------

struct ChildCase {
  std::string name;
  std::vector<gid_t> groups;  // the child's supplementary groups after it dropped to uid 65534
  bool privileged;
};

// Runs a client in a child process that first becomes uid/gid 65534 with
// `groups`; returns the two lines it read (welcome and the answer to a
// privileged request).
std::string run_child_client(Server& server, const std::vector<gid_t>& groups) {
  int out[2];
  if (::pipe(out) != 0) return "<pipe failed>";
  const std::string request = HELLO + GET_CONFIG_RAW;
  const std::string path = server.path();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only plain system calls from here on: the parent has threads.
    ::close(out[0]);
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) ::_exit(3);
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) ::_exit(4);
    char buf[4096];
    int lines = 0;
    while (lines < 2) {
      const ssize_t n = ::read(fd, buf, sizeof(buf));
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) lines += buf[i] == '\n';
      if (::write(out[1], buf, static_cast<std::size_t>(n)) != n) ::_exit(5);
    }
    ::_exit(0);
  }
  ::close(out[1]);
  // The server runs on this thread until the child has exited; a helper
  // thread waits for the child and wakes it.
  bool exited = false;
  int status = 0;
  std::thread waiter([&] {
    ::waitpid(pid, &status, 0);
    asio::post(server.io(), [&] { exited = true; });
  });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!exited && std::chrono::steady_clock::now() < deadline) {
    server.io().restart();
    server.io().run_one_for(100ms);
  }
  if (!exited) ::kill(pid, SIGKILL);
  waiter.join();
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof(buf))) > 0) got.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return got;
}

TEST(UnixListener, ClientIdentityFromTheKernel) {
  constexpr gid_t ADMIN = 4242;  // stands for the machine's sudo group
  const std::vector<ChildCase> cases = {
      {"plain user", {}, false},
      {"user in another group", {4343}, false},
      {"member of the admin group", {4343, ADMIN}, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Server server((dir.path() / "agent.sock").string(), ADMIN);
    ASSERT_TRUE(server.started());
    // The child (uid 65534) must be able to reach the socket in the private folder.
    ::chmod(dir.path().c_str(), 0755);
    const std::string got = run_child_client(server, c.groups);
    const std::string welcome = std::string(R"({"t":"welcome","protocol_version":1,"agent_version":")") +
                                std::string(pellmora::BUILD_VERSION) + R"(","privileged":)" +
                                (c.privileged ? "true" : "false") + "}\n";
    const std::string answer =
        c.privileged ? R"({"t":"response","id":3,"res":{"t":"config_raw","json":"{\"source\":\"mock\"}"}})"
                     : R"({"t":"response","id":3,"res":{"t":"denied","reason":1}})";
    EXPECT_EQ(got, welcome + answer + "\n") << c.name;
  }
}

TEST(UnixListener, RootIsPrivileged) {
  TempDir dir;
  Server server((dir.path() / "agent.sock").string());
  Client client(server);
  EXPECT_EQ(client.greet(), WELCOME_ROOT);
  client.send(GET_CONFIG_RAW);
  EXPECT_EQ(client.line(), R"({"t":"response","id":3,"res":{"t":"config_raw","json":"{\"source\":\"mock\"}"}})");
}

TEST(UnixListener, OneShotClientAgainstTheServer) {
  TempDir dir;
  Server server((dir.path() / "agent.sock").string());
  ASSERT_TRUE(server.started());
  auto channel = pellmora_ipc::transport::open_channel_at(server.io().get_executor(), server.path());
  ASSERT_TRUE(channel.has_value()) << channel.error().message();
  const message::Request req{message::Request::GetShutdownNotice{}};
  auto outcome = run_op(server.io(), pellmora_ipc::oneshot::request_on(std::move(*channel), req));
  ASSERT_TRUE(outcome && outcome->has_value());
  EXPECT_EQ(**outcome, (message::Response{message::Response::ShutdownNotice{std::nullopt}}));
}

TEST(PeerIdentity, TheSudoGroupGrantsNothing) {
  const auto admin = listener::find_admin_group();
  EXPECT_EQ(admin, platform::find_group("pellmora-admin"));
  for (const char* name : {"sudo", "wheel", "admin"}) {
    if (const auto gid = platform::find_group(name)) {
      EXPECT_NE(admin, gid) << name;
    }
  }
}

TEST(PeerIdentity, FromCredentials) {
  struct Case {
    std::string name;
    uid_t uid;
    std::vector<gid_t> groups;
    std::optional<gid_t> admin;
    bool privileged;
  };
  const std::vector<Case> cases = {
      {"root", 0, {}, std::nullopt, true},
      {"user", 1000, {100, 27}, std::nullopt, false},
      {"admin member", 1000, {100, 27}, 27, true},
      {"not a member", 1000, {100}, 27, false},
  };
  for (const auto& c : cases) {
    const pellmora::Result<listener::Credentials> creds = listener::Credentials{4312, c.uid, c.groups};
    EXPECT_EQ(listener::identify(creds, c.admin), (PeerIdentity{"pid=4312", c.privileged, c.uid, 4312})) << c.name;
  }

  auto sink = std::make_shared<log::MemorySink>();
  log::ScopedSink scoped(sink);
  const pellmora::Result<listener::Credentials> failed = pellmora::fail("SO_PEERCRED: Bad file descriptor");
  EXPECT_EQ(listener::identify(failed, 27), (PeerIdentity{"named-pipe client", false}));
  EXPECT_EQ(sink->count("ipc: impersonation failed, treating client as unprivileged"), 1u);
}

}  // namespace
}  // namespace pellmora_agent::ipc_server
