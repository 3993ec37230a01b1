#include "server.hpp"

#include <future>
#include <memory>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "answerers.hpp"
#include "test_support.hpp"
#include <pellmora/async/queue.hpp>
#include <pellmora/log.hpp>
#include <pellmora_ipc/line_reader.hpp>

namespace pellmora_agent::ipc_server {
namespace {

using namespace std::chrono_literals;
using testing::FakeBackend;
using testing::run_op;
namespace log = pellmora::log;
namespace async = pellmora::async;

const std::string HELLO = R"({"t":"hello","protocol_version":1})"
                          "\n";
const std::string WELCOME = R"({"t":"welcome","protocol_version":1,"agent_version":"0.5.3","privileged":false})";

// Hands out what the test queues: connections (socket pairs) and failures.
class FakeListener final : public IpcListener {
 public:
  explicit FakeListener(async::queue::Receiver<AcceptResult> results) : results_(std::move(results)) {}
  asio::awaitable<AcceptResult> accept() override {
    auto next = co_await results_.recv();
    if (!next) co_return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
    co_return std::move(*next);
  }
  void close() override { ++closes; }
  int closes = 0;

 private:
  async::queue::Receiver<AcceptResult> results_;
};

class ServeTest : public ::testing::Test {
 protected:
  ServeTest() {
    auto [tx, rx] = async::queue::channel<AcceptResult>();
    results_.emplace(std::move(tx));
    listener_ = std::make_shared<FakeListener>(std::move(rx));
    ServeOptions options;
    options.accept_pause = 1ms;
    served_ = asio::co_spawn(io_, run(serve(listener_, backend_, "0.5.3", cancel_, options)), asio::use_future);
  }

  static asio::awaitable<bool> run(asio::awaitable<void> op) {
    co_await std::move(op);
    co_return true;
  }

  // A new client: the server's end goes to the accept loop, the test keeps the other.
  Stream connect(const std::string& who = "pid=7") { return connect(PeerIdentity{who, false}); }
  Stream connect(PeerIdentity peer) {
    Stream server(io_), client(io_);
    asio::local::connect_pair(server, client);
    results_->send(Accepted{std::move(server), std::move(peer)});
    return client;
  }
  std::string line(Stream& client) {
    pellmora_ipc::LineReader<Stream> reader(client, 1 << 20);
    auto got = run_op(io_, reader.next());
    if (!got || !got->has_value() || !got->value()) return "<closed>";
    return *got->value();
  }
  void settle() {
    io_.restart();
    while (io_.poll() > 0) {
    }
  }

  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  log::ScopedSink scoped_{sink_};
  asio::io_context io_;
  std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>();
  async::CancellationToken cancel_;
  std::optional<async::queue::Sender<AcceptResult>> results_;
  std::shared_ptr<FakeListener> listener_;
  std::future<bool> served_;
};

TEST_F(ServeTest, FailedAcceptIsLoggedAndTheLoopGoesOn) {
  results_->send(std::unexpected(std::make_error_code(std::errc::too_many_files_open)));
  Stream client = connect();
  const std::string hello = HELLO;
  asio::write(client, asio::buffer(hello));
  EXPECT_EQ(line(client), WELCOME);
  EXPECT_EQ(sink_->count("ipc: accept failed"), 1u);
}

TEST_F(ServeTest, CancelStopsTheLoopAndEndsEveryConnection) {
  Stream client = connect();
  const std::string hello = HELLO;
  asio::write(client, asio::buffer(hello));
  ASSERT_EQ(line(client), WELCOME);

  cancel_.cancel();
  auto done = testing::run_until(io_, served_);
  ASSERT_TRUE(done);
  EXPECT_EQ(listener_->closes, 1);
  EXPECT_EQ(line(client), "<closed>");
  EXPECT_EQ(sink_->count("ipc: shutdown requested; stopping listener"), 1u);
  EXPECT_EQ(sink_->count("ipc: connection ended"), 0u);  // abandoned on cancel: nothing to say
}

TEST_F(ServeTest, ConnectionEndingInErrorIsLogged) {
  Stream client = connect();
  const std::string hello = HELLO;
  asio::write(client, asio::buffer(hello));
  settle();        // the welcome waits unread in the client's socket
  client.close();  // closing with unread bytes resets the connection
  settle();
  ASSERT_EQ(sink_->count("ipc: connection ended"), 1u);
  for (const auto& r : sink_->records()) {
    if (r.message == "ipc: connection ended") {
      EXPECT_NE(r.field("error").find("reset"), std::string::npos) << r.field("error");
    }
  }
}

// Past its share a user's next client is told why in one line, closed and
// named in the log; root still comes in.
TEST_F(ServeTest, AUserPastItsShareIsTurnedAwayAndRootIsNot) {
  const std::string hello = HELLO;
  std::vector<Stream> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(connect(PeerIdentity{"pid=" + std::to_string(100 + i), false, 65534u, 100 + i}));
    asio::write(held.back(), asio::buffer(hello));
    ASSERT_EQ(line(held.back()), WELCOME) << i;
  }
  Stream extra = connect(PeerIdentity{"pid=200", false, 65534u, 200});
  EXPECT_EQ(line(extra),
            R"({"t":"response","id":0,"res":{"t":"error","message":"The agent refused the connection: this account )"
            R"(holds too many connections already."}})");
  EXPECT_EQ(line(extra), "<closed>");
  ASSERT_EQ(sink_->count("ipc: per-user connection share reached; dropping client"), 1u);
  for (const auto& r : sink_->records()) {
    if (r.message != "ipc: per-user connection share reached; dropping client") continue;
    EXPECT_EQ(r.level, log::Level::Warn);
    EXPECT_EQ(r.field("who"), "pid=200");
    EXPECT_EQ(r.field("uid"), "65534");
    EXPECT_EQ(r.field("max"), "8");
  }
  // Knocking again and again adds no line until a minute has passed.
  std::vector<Stream> knocks;
  for (int i = 0; i < 20; ++i) knocks.push_back(connect(PeerIdentity{"pid=201", false, 65534u, 201}));
  settle();
  EXPECT_EQ(sink_->count("ipc: per-user connection share reached; dropping client"), 1u);
  Stream root = connect(PeerIdentity{"pid=300", true, 0u, 300});
  asio::write(root, asio::buffer(hello));
  EXPECT_EQ(line(root), R"({"t":"welcome","protocol_version":1,"agent_version":"0.5.3","privileged":true})");
}

// Subordinate uids cost an account nothing: while the unprivileged share is
// full, each further uid is told why, and the log gets one line a minute
// however many uids knock.
TEST_F(ServeTest, RefusalsForTheFullShareAreFoldedAcrossUids) {
  const std::string hello = HELLO;
  std::vector<Stream> held;
  for (uid_t uid = 100000; uid < 100003; ++uid) {
    for (int i = 0; i < 8; ++i) {
      held.push_back(connect(PeerIdentity{"pid=" + std::to_string(uid), false, uid, 1}));
      asio::write(held.back(), asio::buffer(hello));
      ASSERT_EQ(line(held.back()), WELCOME) << uid << " " << i;
    }
  }
  for (uid_t uid = 100003; uid < 100023; ++uid) {
    Stream knock = connect(PeerIdentity{"pid=" + std::to_string(uid), false, uid, 2});
    EXPECT_EQ(line(knock), R"({"t":"response","id":0,"res":{"t":"error","message":"The agent refused the connection: )"
                           R"(accounts without administrator rights hold too many connections already."}})")
        << uid;
  }
  EXPECT_EQ(sink_->count("ipc: unprivileged connection share reached; dropping client"), 1u);
}

// With the unprivileged share full, a user with a logind session still comes
// in, two connections of its own; a service account that asks does not.
TEST_F(ServeTest, AUserWithASessionComesInPastTheFullShare) {
  auto sessions = std::make_shared<testing::FakeSessions>();
  sessions->listed.push_back({"c2", true, "x11", "user", 1000, ":0"});
  const auto answerers = std::make_shared<const CountdownAnswerers>(sessions);
  const auto peer = [&answerers](uid_t uid) {
    return PeerIdentity{"pid=" + std::to_string(uid), false, uid, 1, answerers};
  };
  const std::string hello = HELLO;
  std::vector<Stream> held;
  const auto greeted = [&](uid_t uid) {
    held.push_back(connect(peer(uid)));
    asio::write(held.back(), asio::buffer(hello));
    return line(held.back());
  };
  for (uid_t uid = 100000; uid < 100003; ++uid) {
    for (int i = 0; i < 8; ++i) ASSERT_EQ(greeted(uid), WELCOME) << uid << " " << i;
  }
  EXPECT_EQ(greeted(1000), WELCOME);
  EXPECT_EQ(greeted(1000), WELCOME);
  EXPECT_EQ(greeted(1000), R"({"t":"response","id":0,"res":{"t":"error","message":"The agent refused the )"
                           R"(connection: this account holds too many connections already."}})");
  EXPECT_EQ(greeted(33), R"({"t":"response","id":0,"res":{"t":"error","message":"The agent refused the )"
                         R"(connection: accounts without administrator rights hold too many connections already."}})");
}

// With the unprivileged share full, whether a user is at the machine is
// asked before its connection is taken or refused, and the accept loop waits
// for the answer. An account database that answers slowly holds that one
// connection for a moment only: it is refused, in one folded line, and the
// connections behind it (root's here) come in.
TEST_F(ServeTest, ASlowAccountDatabaseHoldsNoConnectionBehindTheOneAsked) {
  auto sessions = std::make_shared<testing::FakeSessions>();
  sessions->listed.push_back({"c2", true, "x11", "user", 1000, ":0"});
  std::promise<void> database;
  sessions->answer_when = database.get_future().share();
  const auto answerers = std::make_shared<const CountdownAnswerers>(sessions);
  const auto peer = [&answerers](uid_t uid) {
    return PeerIdentity{"pid=" + std::to_string(uid), false, uid, 1, answerers};
  };
  const std::string hello = HELLO;
  std::vector<Stream> held;
  for (uid_t uid = 100000; uid < 100003; ++uid) {
    for (int i = 0; i < 8; ++i) {
      held.push_back(connect(peer(uid)));
      asio::write(held.back(), asio::buffer(hello));
      ASSERT_EQ(line(held.back()), WELCOME) << uid << " " << i;
    }
  }
  std::vector<Stream> asked;
  for (int i = 0; i < 3; ++i) asked.push_back(connect(peer(1000)));
  Stream root = connect(PeerIdentity{"pid=300", true, 0u, 300});
  asio::write(root, asio::buffer(hello));
  EXPECT_EQ(line(root), R"({"t":"welcome","protocol_version":1,"agent_version":"0.5.3","privileged":true})");
  for (auto& client : asked) {
    EXPECT_EQ(line(client),
              R"({"t":"response","id":0,"res":{"t":"error","message":"The agent refused the )"
              R"(connection: accounts without administrator rights hold too many connections already."}})");
  }
  const std::string_view unanswered =
      "ipc: unprivileged connection share reached and whether the user is at the machine was not known in time; "
      "dropping client";
  ASSERT_EQ(sink_->count(unanswered), 1u);
  for (const auto& r : sink_->records()) {
    if (r.message != unanswered) continue;
    EXPECT_EQ(r.level, log::Level::Warn);
    EXPECT_EQ(r.field("uid"), "1000");
    EXPECT_EQ(r.field("waited_ms"), "200");
  }
  database.set_value();
}

// A user who reconnects to send an unreadable line again and again gets one
// line in the log a minute, whatever the number of connections.
TEST_F(ServeTest, AUserReconnectingToSendUnreadableLinesIsFolded) {
  for (int i = 0; i < 10; ++i) {
    Stream bad = connect(PeerIdentity{"pid=" + std::to_string(400 + i), false, 65533u, 400 + i});
    const std::string invalid = "\xff\xfe\n";
    asio::write(bad, asio::buffer(invalid));
    EXPECT_EQ(line(bad), R"({"t":"response","id":0,"res":{"t":"denied","reason":3}})") << i;
  }
  EXPECT_EQ(sink_->count("ipc: line not valid UTF-8 during handshake"), 1u);
}

TEST_F(ServeTest, DisabledByConfiguration) {
  EXPECT_FALSE(spawn_with(io_.get_executor(), false, backend_, cancel_, ServerSettings{"/nonexistent/x.sock", {}, {}}));
  EXPECT_EQ(sink_->count("ipc: disabled by configuration"), 1u);
}

}  // namespace
}  // namespace pellmora_agent::ipc_server
