/*
 * Runs the connection handler end to end over a Unix socket pair, with the test driving the client
 * end and the handler on the server end, both in one io_context. Each run_op of a client step
 * therefore also advances the handler. A Conversation turns a list of steps (send bytes, expect a
 * line, push, wait, expect the close) into that client. A FakeBackend records each call it
 * receives as a string, and a MemorySink installed per case catches the log lines. Cases cover the
 * timed greeting, the line cap and UTF-8 failures, pipelined and oversized answers, pushes and
 * lag, the privilege gate with its log lines and per-user fold, and who counts as at the machine
 * with and without logind.
 */
#include "conn.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "answerers.hpp"
#include "test_support.hpp"
#include <pellmora/log.hpp>
#include <pellmora_ipc/codec.hpp>

namespace pellmora_agent::ipc_server::conn {
namespace {

using namespace std::chrono_literals;
using Socket = asio::local::stream_protocol::socket;
using testing::FakeBackend;
using testing::run_op;
namespace log = pellmora::log;
namespace message = pellmora_ipc::message;

// HELLO carries its line feed so it can be concatenated with requests into a single write; the
// expected lines below have none, since the client's reader strips it.
const std::string HELLO = R"({"t":"hello","protocol_version":1})"
                          "\n";
// The agent version matches the "0.5.3" every connection here is started with; only the privileged
// flag differs between the two welcomes, following the peer.
const std::string WELCOME = R"({"t":"welcome","protocol_version":1,"agent_version":"0.5.3","privileged":false})";
const std::string WELCOME_PRIVILEGED =
    R"({"t":"welcome","protocol_version":1,"agent_version":"0.5.3","privileged":true})";
// Denials under id 0 are compared as whole line text, so these must match the encoder's exact key
// order and spacing.
const std::string MISMATCH = R"({"t":"response","id":0,"res":{"t":"denied","reason":2}})";
const std::string MALFORMED = R"({"t":"response","id":0,"res":{"t":"denied","reason":3}})";

// Splices `req` in unchanged, so a well-formed request needs a JSON object there; the result ends
// in a line feed, ready to send.
std::string request(std::uint64_t id, const std::string& req) {
  return R"({"t":"request","id":)" + std::to_string(id) + R"(,"req":)" + req + "}\n";
}
// No line feed: this is compared with what the reader returns.
std::string response(std::uint64_t id, const std::string& res) {
  return R"({"t":"response","id":)" + std::to_string(id) + R"(,"res":)" + res + "}";
}
std::string push_line(int n) {
  // Encoded through the real codec, so the expected push text follows the encoder rather than a
  // hand-written copy; the sample must encode, as the optional is dereferenced unchecked.
  const message::ServerMessage m{message::ServerMessage::Push{FakeBackend::sample(n)}};
  return *pellmora_ipc::codec::encode_line(m);
}
// A request line of exactly `size` bytes before its line feed (padded with blanks inside the object).
std::string padded_request(std::uint64_t id, std::size_t size) {
  // The head is padded with blanks before the closing brace to reach `size`; for size 100 it
  // appends 100 - head.size() - 1 blanks, then "}" makes 100 bytes. `size` must exceed the head's
  // length, or the unsigned subtraction wraps.
  std::string head = R"({"t":"request","id":)" + std::to_string(id) + R"(,"req":{"t":"get_snapshot"})";
  head.append(size - head.size() - 1, ' ');
  return head + "}\n";
}

// One step of a conversation, seen from the client.
struct Step {
  // Send writes bytes, Expect reads one line, ExpectClosed reads the end, Push makes the backend
  // publish, Wait lets the loop run for a while.
  enum class Kind { Send, Expect, ExpectClosed, Push, Wait };
  Kind kind;
  std::string text;  // Send: bytes; Expect: the whole line without its line feed
  // Push publishes samples first, first+1, ... first+n-1; Wait reuses `n` as milliseconds.
  int n = 0;         // Push: how many (numbered from `first`); Wait: milliseconds
  int first = 0;
};
// These helpers only fill a Step; nothing runs until Conversation::run.
Step send(std::string bytes) { return {Step::Kind::Send, std::move(bytes)}; }
Step expect(std::string line) { return {Step::Kind::Expect, std::move(line)}; }
Step closed() { return {Step::Kind::ExpectClosed, {}}; }
Step push(int count, int first = 0) { return {Step::Kind::Push, {}, count, first}; }
Step wait_ms(int ms) { return {Step::Kind::Wait, {}, ms}; }
// Half-open range: expect_pushes(44, 300) expects the 256 pushes numbered 44 to 299, in order.
std::vector<Step> expect_pushes(int from, int to) {
  std::vector<Step> steps;
  for (int i = from; i < to; ++i) steps.push_back(expect(push_line(i)));
  return steps;
}
// Flattens groups of steps so generated runs of expectations can sit between hand-written steps.
std::vector<Step> join(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// A handler on one end of a socket pair, the test on the other.
class Conversation {
 public:
  // A privileged peer gets uid 0, an unprivileged one uid 1000; both use pid 4312, which the log
  // checks look for as "who=pid=4312".
  explicit Conversation(std::shared_ptr<FakeBackend> backend, bool privileged = false,
                        std::chrono::steady_clock::duration handshake = 10s)
      : Conversation(std::move(backend), PeerIdentity{"pid=4312", privileged, privileged ? 0u : 1000u, 4312},
                     handshake) {}
  Conversation(std::shared_ptr<FakeBackend> backend, PeerIdentity peer,
               std::chrono::steady_clock::duration handshake = 10s)
      : backend_(std::move(backend)), reader_(client_, 1 << 20) {
    // The server end is moved into the handler, which owns it from then on and closes it when it
    // returns.
    Socket server(io_);
    asio::local::connect_pair(server, client_);
    // The completion handler rethrows, so an exception in the connection coroutine escapes from
    // whichever io_ run call reaches it and fails the test; otherwise `ended_` takes the handler's
    // error code.
    asio::co_spawn(io_,
                   handle_connection_with_timeout(std::move(server), std::move(peer), backend_, "0.5.3", handshake),
                   [this](std::exception_ptr e, std::error_code ec) {
                     if (e) std::rethrow_exception(e);
                     ended_ = ec;
                   });
  }

  // Steps run in order under a SCOPED_TRACE naming the case and step index, so a failed
  // expectation points at its step.
  void run(const std::vector<Step>& steps, const std::string& name) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE(name + ", step " + std::to_string(i));
      const auto& step = steps[i];
      switch (step.kind) {
        case Step::Kind::Send: write(step.text); break;
        case Step::Kind::Expect: {
          // run_op drives io_ until the read completes, which is also what lets the handler read,
          // answer and write.
          auto line = run_op(io_, reader_.next());
          ASSERT_TRUE(line && line->has_value() && line->value()) << "no line where one was expected";
          EXPECT_EQ(*line->value(), step.text);
          break;
        }
        case Step::Kind::ExpectClosed: {
          auto line = run_op(io_, reader_.next());
          ASSERT_TRUE(line);
          // The end of the stream, or a reset when the handler left unread bytes behind.
          if (line->has_value()) {
            EXPECT_FALSE(line->value()) << "unexpected line: " << *line->value();
          } else {
            EXPECT_EQ(line->error(), asio::error::connection_reset);
          }
          // Run what is left of the handler (its result) without blocking.
          io_.restart();
          io_.poll();
          // The handler must have finished and reported no error: every close these cases expect
          // is a normal end.
          ASSERT_TRUE(ended_.has_value());
          EXPECT_FALSE(*ended_) << ended_->message();
          break;
        }
        case Step::Kind::Push:
          // The fake only publishes; the handler sees the pushes the next time io_ runs, during a
          // later Expect or Wait.
          for (int k = 0; k < step.n; ++k) backend_->push(step.first + k);
          break;
        case Step::Kind::Wait: {
          // Runs the loop for the given time so timers, such as a short handshake limit, can fire
          // or be shown not to.
          auto waited = run_op(io_, pause(std::chrono::milliseconds(step.n)));
          ASSERT_TRUE(waited);
          break;
        }
      }
    }
  }

  // Proves the connection still answers.
  void expect_alive(const std::string& name) {
    // get_service_status is served to every kind of peer, so this probe works whatever the peer's
    // rights are.
    run({send(request(99, R"({"t":"get_service_status"})"))}, name);
    auto line = run_op(io_, reader_.next());
    ASSERT_TRUE(line && line->has_value() && line->value()) << name << ": connection no longer answers";
    // Only the id is checked: what matters is that an answer to id 99 came back at all.
    EXPECT_NE(line->value()->find(R"("id":99)"), std::string::npos) << name << ": " << *line->value();
    // The handler must still be running, not merely have written a last line before ending.
    EXPECT_FALSE(ended_.has_value()) << name;
  }

  bool ended() const { return ended_.has_value(); }

  // The next line the handler writes, or "<none>".
  std::string next_line() {
    auto line = run_op(io_, reader_.next());
    if (!line || !line->has_value() || !line->value()) return "<none>";
    return *line->value();
  }

 private:
  void write(const std::string& bytes) {
    // The write goes through io_ rather than a blocking call, so the handler keeps reading while a
    // long write waits for room in the socket.
    auto op = [](Socket& s, const std::string& b) -> asio::awaitable<bool> {
      std::error_code ec;
      co_await asio::async_write(s, asio::buffer(b), asio::redirect_error(asio::use_awaitable, ec));
      co_return !ec;
    };
    auto written = run_op(io_, op(client_, bytes));
    ASSERT_TRUE(written && *written) << "client write failed";
  }
  static asio::awaitable<bool> pause(std::chrono::milliseconds ms) {
    // The timer uses the coroutine's executor, which is io_, so the handler runs during the pause.
    asio::steady_timer timer(co_await asio::this_coro::executor, ms);
    co_await timer.async_wait(asio::use_awaitable);
    co_return true;
  }

  // Declaration order matters: client_ needs io_ and must exist before reader_, which is
  // constructed over it.
  asio::io_context io_;
  std::shared_ptr<FakeBackend> backend_;
  Socket client_{io_};
  pellmora_ipc::LineReader<Socket> reader_;
  // Empty while the handler runs; set by its completion handler when it returns.
  std::optional<std::error_code> ended_;
};

struct LogLine {
  log::Level level;
  std::string message;
  // Split at its first '=', so "who=pid=4312" names the field "who" with the value "pid=4312".
  std::string field;  // "name=value" that the record must carry, or empty
};

struct LineCase {
  std::string name;
  std::vector<Step> steps;
  // Cases that end with the connection still open get a liveness probe afterwards.
  bool stays_open = false;              // then the test proves it still answers
  std::vector<std::string> calls = {};  // what reached the backend
  // Each listed line must appear exactly once, and no warning beyond the listed ones may appear;
  // lines at other levels are not restricted.
  std::vector<LogLine> logs = {};       // each exactly once, and no other warning
  std::chrono::steady_clock::duration handshake = 10s;
};

std::vector<LineCase> line_cases() {
  // Every get_snapshot in these cases is sent with id 7 and answered with an empty device list.
  const std::string snapshot = response(7, R"({"t":"snapshot","devices":[]})");
  // The two bytes inside the JSON string are not valid UTF-8, so the reader must reject the line
  // before it is parsed.
  const std::string not_utf8 =
      std::string(R"({"t":"request","id":1,"req":{"t":"get_snapshot"},"x":")") + "\xff\xfe" + "\"}\n";
  const std::string greeting_not_utf8 = std::string(R"({"t":"hello","protocol_version":1,"x":")") + "\xff" + "\"}\n";
  // The first two cases use a 20 ms handshake limit: silence hits it, while a greeting in time is
  // followed by a 60 ms wait, three times the limit, to show only the first line is timed. In the
  // lag case 300 pushes arrive at once; the handler reports 44 skipped, and pushes 44 to 299 still
  // arrive, followed by a later one.
  return {
      {"late greeting: nothing within the limit closes without a word",
       {closed()},
       false,
       {},
       {{log::Level::Debug, "ipc: handshake timed out", "who=pid=4312"}},
       20ms},
      {"greeting in time, then no limit any more",
       {send(HELLO), expect(WELCOME), wait_ms(60), send(request(7, R"({"t":"get_snapshot"})")), expect(snapshot)},
       true,
       {"snapshot"},
       {},
       20ms},
      {"blank greeting", {send("\n"), expect(MISMATCH), closed()}},
      {"greeting with text after the object",
       {send(R"({"t":"hello","protocol_version":1} x)"
             "\n"),
        expect(MISMATCH), closed()}},
      {"greeting of another version",
       {send(R"({"t":"hello","protocol_version":2})"
             "\n"),
        expect(MISMATCH), closed()}},
      {"request before the greeting is not carried out",
       {send(request(7, R"({"t":"get_snapshot"})")), expect(MISMATCH), closed()}},
      {"overlong greeting",
       {send(std::string(MAX_LINE + 1, 'a')), expect(MALFORMED), closed()},
       false,
       {},
       {{log::Level::Warn, "ipc: overlong line during handshake", "error=ipc: line exceeds maximum length"}}},
      {"greeting that is not UTF-8",
       {send(greeting_not_utf8), expect(MALFORMED), closed()},
       false,
       {},
       {{log::Level::Warn, "ipc: line not valid UTF-8 during handshake", "error=stream did not contain valid UTF-8"}}},
      {"greeting ended by CRLF",
       {send(R"({"t":"hello","protocol_version":1})"
             "\r\n"),
        expect(WELCOME)},
       true},
      {"blank lines after the greeting are skipped",
       {send(HELLO + "\n   \r\n\t\n" + request(7, R"({"t":"get_snapshot"})")), expect(WELCOME), expect(snapshot)},
       true,
       {"snapshot"}},
      {"invalid JSON later is answered and the connection kept",
       {send(HELLO + "{nope\n"), expect(WELCOME), expect(MALFORMED)},
       true,
       {},
       {{log::Level::Debug, "ipc: malformed line", "who=pid=4312"}}},
      {"a request of an unknown kind is malformed",
       {send(HELLO + request(5, R"({"t":"reboot"})")), expect(WELCOME), expect(MALFORMED)},
       true},
      {"second hello", {send(HELLO + HELLO), expect(WELCOME), expect(MISMATCH)}, true},
      {"a line of exactly 65,536 bytes is read",
       {send(HELLO + padded_request(7, MAX_LINE)), expect(WELCOME), expect(snapshot)},
       true,
       {"snapshot"}},
      {"65,537 bytes without a line feed end the connection",
       {send(HELLO + std::string(MAX_LINE + 1, ' ')), expect(WELCOME), expect(MALFORMED), closed()},
       false,
       {},
       {{log::Level::Warn, "ipc: overlong line", "error=ipc: line exceeds maximum length"}}},
      {"a longer line is refused even when its line feed comes with it",
       {send(HELLO + padded_request(7, MAX_LINE + 1)), expect(WELCOME), expect(MALFORMED), closed()},
       false,
       {},
       {{log::Level::Warn, "ipc: overlong line", "who=pid=4312"}}},
      {"a line that is not UTF-8 ends the connection",
       {send(HELLO + not_utf8), expect(WELCOME), expect(MALFORMED), closed()},
       false,
       {},
       {{log::Level::Warn, "ipc: line not valid UTF-8", "error=stream did not contain valid UTF-8"}}},
      {"subscribe twice: two answers, one receiver, nothing from before",
       join({{send(HELLO), expect(WELCOME), push(1, 100), send(request(1, R"({"t":"subscribe"})")),
              expect(response(1, R"({"t":"ok"})")), send(request(2, R"({"t":"subscribe"})")),
              expect(response(2, R"({"t":"ok"})")), push(2, 0)},
             expect_pushes(0, 2)}),
       true},
      // The fake backend sends push 5 while it serves the snapshot.
      {"a push waits for the answer in progress",
       {send(HELLO + request(1, R"({"t":"subscribe"})")), expect(WELCOME), expect(response(1, R"({"t":"ok"})")),
        send(request(7, R"({"t":"get_snapshot"})")), expect(snapshot), expect(push_line(5))},
       true,
       {"snapshot"}},
      {"a receiver that lags is told once and stays subscribed",
       join({{send(HELLO + request(1, R"({"t":"subscribe"})")), expect(WELCOME), expect(response(1, R"({"t":"ok"})")),
              push(300)},
             expect_pushes(44, 300),
             {push(1, 1000)},
             expect_pushes(1000, 1001)}),
       true,
       {},
       {{log::Level::Warn, "ipc: subscriber lagged", "skipped=44"}}},
      {"the client leaves", {send(HELLO), expect(WELCOME)}, false},
  };
}

TEST(Connection, LineCases) {
  for (const auto& c : line_cases()) {
    auto sink = std::make_shared<log::MemorySink>();
    log::ScopedSink scoped(sink);
    auto backend = std::make_shared<FakeBackend>();
    // The fake publishes push 5 while it serves a snapshot, which the "push waits for the answer"
    // case relies on; cases without a subscription never see it.
    backend->push_during_snapshot = 5;
    {
      Conversation conv(backend, false, c.handshake);
      conv.run(c.steps, c.name);
      if (c.stays_open) conv.expect_alive(c.name);
    }
    auto calls = backend->calls;
    // The liveness probe's get_service_status also reaches the backend, so that last call is
    // dropped before comparing.
    if (c.stays_open) calls.pop_back();  // the liveness probe's
    EXPECT_EQ(calls, c.calls) << c.name;
    for (const auto& want : c.logs) {
      std::size_t found = 0;
      for (const auto& r : sink->records()) {
        if (r.level != want.level || r.message != want.message) continue;
        ++found;
        const auto eq = want.field.find('=');
        // A matching line must carry the named field with exactly the given value, under the
        // connection module's log target.
        EXPECT_EQ(r.field(want.field.substr(0, eq)), want.field.substr(eq + 1)) << c.name;
        EXPECT_EQ(r.target, "pellmora_agent::ipc_server::conn");
      }
      EXPECT_EQ(found, 1u) << c.name << ": " << want.message;
    }
    const auto warned = [](const auto& lines) {
      return std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.level == log::Level::Warn; });
    };
    // Counts warnings on both sides, so a case that expects no warning fails if any warning is
    // logged.
    EXPECT_EQ(warned(sink->records()), warned(c.logs)) << c.name;
  }
}

TEST(Connection, ClientThatLeavesEndsTheHandlerNormally) {
  auto backend = std::make_shared<FakeBackend>();
  asio::io_context io;
  Socket server(io), client(io);
  asio::local::connect_pair(server, client);
  auto done = asio::co_spawn(
      io, handle_connection_with_timeout(std::move(server), PeerIdentity{"pid=1", false}, backend, "0.5.3", 10s),
      asio::use_future);
  const std::string hello = HELLO;
  // A blocking write is enough here: the short hello fits the socket buffer before the loop ever
  // runs.
  asio::write(client, asio::buffer(hello));
  pellmora_ipc::LineReader<Socket> reader(client, 1 << 20);
  auto welcome = run_op(io, reader.next());
  ASSERT_TRUE(welcome && welcome->has_value() && welcome->value());
  // Closing right after the welcome is the client leaving; the handler must see the end of stream
  // and return an empty error.
  client.close();
  auto ended = testing::run_until(io, done);
  ASSERT_TRUE(ended);
  EXPECT_FALSE(*ended) << ended->message();
}

// Requests sent in one go, far more than one read takes, with a line split
// across reads and CRLF endings: every one is answered, in order.
TEST(Connection, PipelinedRequestsAcrossManyReadsAreAnsweredInOrder) {
  auto backend = std::make_shared<FakeBackend>();
  asio::io_context io;
  Socket server(io), client(io);
  asio::local::connect_pair(server, client);
  auto done = asio::co_spawn(
      io, handle_connection_with_timeout(std::move(server), PeerIdentity{"pid=1", false}, backend, "0.5.3", 10s),
      asio::use_future);
  // 600 lines are far more than one read of the socket takes, so lines, including one split across
  // two reads, cross read boundaries.
  constexpr std::uint64_t REQUESTS = 600;
  std::string burst = HELLO;
  for (std::uint64_t id = 1; id <= REQUESTS; ++id) {
    // Every third id uses a 100-byte padded request; the others are plain. Both ask for a
    // snapshot, so every answer has the same shape.
    std::string line = id % 3 ? request(id, R"({"t":"get_snapshot"})") : padded_request(id, 100);
    // Odd ids get a carriage return before the line feed: id 3 is both padded and CRLF-ended, and
    // id 2 is plain with a bare line feed.
    if (id % 2) line.insert(line.size() - 1, "\r");
    burst += line;
  }
  pellmora_ipc::LineReader<Socket> reader(client, 1 << 20);
  auto write_and_read = [&]() -> asio::awaitable<std::vector<std::string>> {
    // The whole burst is written before anything is read, so the handler must keep answering while
    // its requests pile up.
    co_await asio::async_write(client, asio::buffer(burst), asio::use_awaitable);
    std::vector<std::string> lines;
    // REQUESTS + 1 reads: the welcome followed by one answer per request.
    for (std::uint64_t i = 0; i <= REQUESTS; ++i) {
      auto line = co_await reader.next();
      if (!line || !line->has_value()) break;
      lines.push_back(**line);
    }
    // Closing the client lets the handler reach the end of stream and return, which run_until then
    // waits for.
    client.close();
    co_return lines;
  };
  auto got = run_op(io, write_and_read());
  ASSERT_TRUE(got);
  const auto& lines = *got;
  ASSERT_EQ(lines.size(), REQUESTS + 1);
  EXPECT_EQ(lines[0], WELCOME);
  for (std::uint64_t id = 1; id <= REQUESTS; ++id) {
    // ASSERT stops at the first mismatch so one lost or reordered answer does not flood the
    // output.
    ASSERT_EQ(lines[id], response(id, R"({"t":"snapshot","devices":[]})")) << id;
  }
  auto ended = testing::run_until(io, done);
  // Only that the handler ended is checked here, not its error code.
  ASSERT_TRUE(ended);
}

// An answer far larger than the socket's buffer leaves in pieces, part of it
// at once and the rest as the client reads: the client gets the very line a
// roomy socket carries, whole and in order, and the connection goes on.
TEST(Connection, AnswerLargerThanTheSocketBufferArrivesWhole) {
  auto backend = std::make_shared<FakeBackend>();
  // 400 devices with 600-byte models put 240,000 bytes of model text alone in each snapshot
  // answer, which the size check below rests on.
  for (int i = 0; i < 400; ++i) {
    pellmora_ipc::payload::DeviceView device;
    device.device_uid = "ups-" + std::to_string(i);
    device.model = std::string(600, static_cast<char>('a' + i % 26));
    backend->snapshot_answer.devices.push_back(std::move(device));
  }
  const std::string requests = HELLO + request(7, R"({"t":"get_snapshot"})") + request(8, R"({"t":"get_snapshot"})");
  // The lines a client reads for `requests` when the server's send buffer is `sndbuf` bytes (0: the default).
  auto lines_through = [&](int sndbuf) {
    asio::io_context io;
    Socket server(io), client(io);
    asio::local::connect_pair(server, client);
    if (sndbuf > 0) {
      // Shrinking both buffers makes the handler's immediate write take only part of the answer
      // and leaves the rest to the asynchronous path.
      server.set_option(asio::socket_base::send_buffer_size(sndbuf));
      client.set_option(asio::socket_base::receive_buffer_size(sndbuf));
    }
    auto done = asio::co_spawn(
        io, handle_connection_with_timeout(std::move(server), PeerIdentity{"pid=1", false}, backend, "0.5.3", 10s),
        asio::use_future);
    pellmora_ipc::LineReader<Socket> reader(client, 1 << 20);
    auto talk = [&]() -> asio::awaitable<std::vector<std::string>> {
      co_await asio::async_write(client, asio::buffer(requests), asio::use_awaitable);
      std::vector<std::string> lines;
      // Three lines: the welcome and the answers to ids 7 and 8; the answer to id 8 shows the
      // connection goes on after the large one.
      for (int i = 0; i < 3; ++i) {
        auto line = co_await reader.next();
        if (!line || !line->has_value()) break;
        lines.push_back(**line);
      }
      client.close();
      co_return lines;
    };
    auto got = run_op(io, talk());
    auto ended = testing::run_until(io, done);
    EXPECT_TRUE(ended);
    return got ? *got : std::vector<std::string>{};
  };
  const auto roomy = lines_through(0);
  const auto narrow = lines_through(4096);
  ASSERT_EQ(roomy.size(), 3u);
  EXPECT_GT(roomy[1].size(), 240'000u) << "the answer must dwarf the narrow buffer";
  EXPECT_TRUE(roomy[1].starts_with(R"({"t":"response","id":7,)")) << roomy[1].substr(0, 80);
  EXPECT_TRUE(roomy[2].starts_with(R"({"t":"response","id":8,)")) << roomy[2].substr(0, 80);
  ASSERT_EQ(narrow.size(), 3u);
  // Compared with == inside EXPECT_TRUE so that a failure reports only the line index, not a
  // quarter-megabyte string.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(narrow[i] == roomy[i]) << "line " << i << " differs";
}

TEST(Connection, FailedWriteEndsWithTheError) {
  auto backend = std::make_shared<FakeBackend>();
  asio::io_context io;
  Socket server(io), client(io);
  asio::local::connect_pair(server, client);
  auto done = asio::co_spawn(
      io, handle_connection_with_timeout(std::move(server), PeerIdentity{"pid=1", false}, backend, "0.5.3", 10s),
      asio::use_future);
  // The client is gone before the welcome can be written.
  const std::string hello = HELLO;
  // The hello is still buffered when the client closes, so the handler reads it and fails only
  // when writing the welcome.
  asio::write(client, asio::buffer(hello));
  client.close();
  auto ended = testing::run_until(io, done);
  ASSERT_TRUE(ended);
  // Writing to a Unix socket whose peer has closed fails with EPIPE, and the handler returns that
  // write error unchanged.
  EXPECT_EQ(ended->value(), EPIPE) << ended->message();
}

// ---- the privilege gate and the dispatch ------------------------------------

struct GateCase {
  std::string name;
  std::string req;
  bool privileged;
  std::string res;                 // the expected `res` object
  std::vector<std::string> calls;  // what reached the backend
  // Only meaningful for an unprivileged peer: it decides whether the countdown answers are let
  // through.
  bool at_the_machine = false;     // the unprivileged peer has a desktop session
  // Set-up: the backend passes on the shutdown supervisor's refusal of a
  // countdown answer; none: the supervisor takes it.
  std::optional<std::string> supervisor_refusal = {};
  // The text the request is logged under; checked against redacted_for_log's output, such as the
  // enrollment blob shown as <redacted>.
  std::string logged_req = {};  // the `req` field of the request's log line; empty: not pinned
};

// Peers of uid 1000 (pid 4312), as the listener hands them over, with logind
// knowing of a desktop session of uid 1000 when `at_the_machine`.
PeerIdentity peer_of(bool privileged, bool at_the_machine) {
  // Both peers have uid 1000 and pid 4312; only the privileged flag and the presence of a desktop
  // session of uid 1000 differ.
  auto sessions = std::make_shared<testing::FakeSessions>();
  if (at_the_machine) sessions->listed.push_back({"c4", true, "x11", "user", 1000, ":0"});
  return PeerIdentity{"pid=4312", privileged, 1000u, 4312, std::make_shared<const CountdownAnswerers>(sessions)};
}

TEST(Connection, PrivilegeGateAndDispatch) {
  const std::string denied = R"({"t":"denied","reason":1})";
  // The community value is a secret the log checks below search every field for.
  const std::string patch =
      R"({"t":"set_config","patch":{"based_on":"abc","snmp_targets":[{"host":"h","port":161,"version":1,"community":{"t":"set","value":"s3cret"}}]}})";
  const std::string probe =
      R"({"t":"test_snmp_target","target":{"host":"10.0.0.9","port":161,"version":1,"community":{"t":"set","value":"s3cret"}},"based_on":"abc"})";
  const std::vector<GateCase> cases = {
      {"send_command refused and audited",
       R"({"t":"send_command","device_uid":"usb:1","kind":3})",
       false,
       denied,
       {"audit_denied_command usb:1 3"},
       false,
       {},
       R"(SendCommand { device_uid: "usb:1", kind: 3 })"},
      {"send_command served",
       R"({"t":"send_command","device_uid":"usb:1","kind":3})",
       true,
       R"({"t":"ok"})",
       {"send_command usb:1 3"}},
      {"enroll refused",
       R"({"t":"enroll","blob":"UPS1-secret"})",
       false,
       denied,
       {},
       false,
       {},
       "Enroll { blob: <redacted> }"},
      {"enroll with a warning",
       R"({"t":"enroll","blob":"UPS1-secret"})",
       true,
       R"({"t":"ok_with_warning","message":"restart needed"})",
       {"enroll UPS1-secret"}},
      {"raw configuration refused", R"({"t":"get_config_raw"})", false, denied, {}, false, {}, "GetConfigRaw"},
      {"raw configuration served",
       R"({"t":"get_config_raw"})",
       true,
       R"({"t":"config_raw","json":"{\"source\":\"mock\"}"})",
       {"config_raw"}},
      {"configuration view refused", R"({"t":"get_config_view"})", false, denied, {}, false, {}, "GetConfigView"},
      {"configuration view fails",
       R"({"t":"get_config_view"})",
       true,
       R"({"t":"error","message":"no config"})",
       {"config_view"}},
      {"set_config refused", patch, false, denied, {}},
      {"set_config served", patch, true, R"({"t":"ok"})", {"set_config"}},
      {"SNMP test refused", probe, false, denied, {}},
      {"SNMP test served",
       probe,
       true,
       R"({"t":"snmp_probe","outcome":1,"vendor":"APC","model":null,"sysname":null})",
       {"test_snmp_target abc"}},
      {"postpone from the desktop, refused by the supervisor",
       R"({"t":"shutdown_defer","episode":4})",
       false,
       R"({"t":"error","message":"No shutdown is running that could be postponed."})",
       {"answer_shutdown 4 defer"},
       true,
       "No shutdown is running that could be postponed.",
       "ShutdownDefer { episode: 4 }"},
      {"ignore from the desktop",
       R"({"t":"shutdown_ignore","episode":4})",
       false,
       R"({"t":"ok"})",
       {"answer_shutdown 4 ignore"},
       true,
       {},
       "ShutdownIgnore { episode: 4 }"},
      {"ignore from a service account",
       R"({"t":"shutdown_ignore","episode":4})",
       false,
       denied,
       {},
       false,
       {},
       "ShutdownIgnore { episode: 4 }"},
      {"postpone from a service account",
       R"({"t":"shutdown_defer","episode":4})",
       false,
       denied,
       {},
       false,
       {},
       "ShutdownDefer { episode: 4 }"},
      {"ignore from root",
       R"({"t":"shutdown_ignore","episode":4})",
       true,
       R"({"t":"ok"})",
       {"answer_shutdown 4 ignore"},
       false,
       {},
       "ShutdownIgnore { episode: 4 }"},
      {"no current notice",
       R"({"t":"get_shutdown_notice"})",
       false,
       R"({"t":"shutdown_notice","notice":null})",
       {"shutdown_notice"}},
      {"snapshot for anyone", R"({"t":"get_snapshot"})", false, R"({"t":"snapshot","devices":[]})", {"snapshot"}},
  };
  for (const auto& c : cases) {
    auto sink = std::make_shared<log::MemorySink>();
    log::ScopedSink scoped(sink);
    auto backend = std::make_shared<FakeBackend>();
    // Every case's backend gives these answers, so the served cases can be told apart by their
    // result text.
    backend->enroll_answer = std::optional<std::string>("restart needed");
    backend->view_answer = std::unexpected(std::string("no config"));
    backend->probe_answer = pellmora_ipc::config::SnmpProbeResult{pellmora_ipc::config::ProbeOutcome::Reachable, "APC",
                                                                  std::nullopt, std::nullopt};
    // With a refusal set, the supervisor turns down the countdown answer and the backend passes
    // its text back as an error response.
    if (c.supervisor_refusal) backend->shutdown_answer = std::unexpected(*c.supervisor_refusal);
    Conversation conv(backend, peer_of(c.privileged, c.at_the_machine));
    // Hello and the request go out in one write, so the request is read right after the greeting
    // from the same buffer.
    conv.run({send(HELLO + request(41, c.req)), expect(c.privileged ? WELCOME_PRIVILEGED : WELCOME),
              expect(response(41, c.res))},
             c.name);
    EXPECT_EQ(backend->calls, c.calls) << c.name;

    // A case counts as refused when the expected answer is the denial; a supervisor refusal is an
    // error response, not a denial.
    const bool refused = c.res == denied;
    const bool countdown =
        c.req.find("shutdown_defer") != std::string::npos || c.req.find("shutdown_ignore") != std::string::npos;
    // Refused requests of other kinds log "privileged request denied"; countdown answers are
    // logged under their own messages instead.
    EXPECT_EQ(sink->count("ipc: privileged request denied"), refused && !countdown ? 1u : 0u) << c.name;
    // Every countdown answer is on record with the peer's uid and pid, given or refused.
    EXPECT_EQ(sink->count("ipc: countdown answer refused"), refused && countdown ? 1u : 0u) << c.name;
    // A given countdown answer, including one the supervisor turned down, logs "ipc: countdown
    // answer" exactly once.
    EXPECT_EQ(sink->count("ipc: countdown answer"), !refused && countdown ? 1u : 0u) << c.name;
    for (const auto& r : sink->records()) {
      if (!r.message.starts_with("ipc: countdown answer")) continue;
      EXPECT_EQ(r.level, refused ? log::Level::Warn : log::Level::Info) << c.name;
      // A given answer is written even to a log file full of other lines.
      EXPECT_EQ(r.target, "pellmora_agent::ipc_server::countdown") << c.name;
      EXPECT_EQ(r.field("uid"), "1000") << c.name;
      EXPECT_EQ(r.field("pid"), "4312") << c.name;
      if (!refused) {
        // The result field holds the supervisor's refusal text, or "ok" when it took the answer.
        EXPECT_EQ(r.field("result"), c.supervisor_refusal.value_or("ok")) << c.name;
      }
    }
    for (const auto& r : sink->records()) {
      // Neither the enrollment code nor a secret of a patch reaches a log.
      for (const auto& [name, value] : r.fields) {
        // Checks every field of every record, so neither secret may leak through any log line,
        // whatever its message.
        EXPECT_EQ(value.find("UPS1-secret"), std::string::npos) << c.name;
        EXPECT_EQ(value.find("s3cret"), std::string::npos) << c.name;
      }
      if (r.message == "ipc: privileged request denied") {
        EXPECT_EQ(r.level, log::Level::Info);
        EXPECT_EQ(r.field("who"), "pid=4312");
      }
      const bool about_the_request =
          r.message == "ipc: privileged request denied" || r.message.starts_with("ipc: countdown answer");
      if (about_the_request && !c.logged_req.empty()) {
        EXPECT_EQ(r.field("req"), c.logged_req) << c.name;
      }
      // A refusal, or an answer the countdown did not take, is what an
      // unprivileged client can repeat at will: it gets no room kept in the
      // log file. An accepted answer, and anything root does, does.
      if (about_the_request) {
        // For example, "postpone from the desktop, refused by the supervisor" is unprivileged with
        // a supervisor refusal, so Peer; "ignore from the desktop" and "ignore from root" are Own.
        const bool repeatable = !c.privileged && (refused || c.supervisor_refusal.has_value());
        EXPECT_EQ(r.origin, repeatable ? log::Origin::Peer : log::Origin::Own) << c.name;
      }
    }
  }
}

// A user who asks again and again for what it may not have, on one
// connection or a new one each time: every request is answered, the log gets
// the first line of each kind from each user (the server's fold is shared by
// all connections), and each counts as what a client can repeat at will.
TEST(Connection, RepeatedDenialsOfOneUserAreFoldedAcrossItsConnections) {
  auto sink = std::make_shared<log::MemorySink>();
  log::ScopedSink scoped(sink);
  const std::string denied = R"({"t":"denied","reason":1})";
  // One fold shared by every connection below, standing in for the server's, so repeats are folded
  // across connections too.
  const auto per_user_lines = std::make_shared<log::Fold>();
  const auto peer = [&](uid_t uid, bool at_the_machine) {
    PeerIdentity p = peer_of(false, at_the_machine);
    p.uid = uid;
    // Each peer carries the shared fold; without it a connection would fold only its own lines.
    p.per_user_lines = per_user_lines;
    return p;
  };
  struct Asking {
    PeerIdentity peer;
    std::string req;
    std::string answer;
  };
  auto backend = std::make_shared<FakeBackend>();
  // Every countdown answer that gets through is turned down by the supervisor, so it is also a
  // repeatable line.
  backend->shutdown_answer = std::unexpected(std::string("No shutdown is running that could be postponed."));
  const std::string not_running = R"({"t":"error","message":"No shutdown is running that could be postponed."})";
  std::vector<Asking> askings;
  // Ten rounds of four askings: uid 1000 and uid 65534 ask for the raw configuration, uid 65534
  // (no session) tries to ignore a countdown, and uid 1000 at the machine tries to postpone one.
  for (int i = 0; i < 10; ++i) {
    askings.push_back({peer(1000, true), R"({"t":"get_config_raw"})", denied});
    askings.push_back({peer(65534, false), R"({"t":"get_config_raw"})", denied});
    askings.push_back({peer(65534, false), R"({"t":"shutdown_ignore","episode":4})", denied});
    askings.push_back({peer(1000, true), R"({"t":"shutdown_defer","episode":4})", not_running});
  }
  for (std::size_t i = 0; i < askings.size(); ++i) {
    Conversation conv(backend, askings[i].peer);
    std::vector<Step> steps{send(HELLO), expect(WELCOME)};
    // Three requests on each of 40 connections: 120 answers in all, each checked.
    for (std::uint64_t id = 1; id <= 3; ++id) {
      steps.push_back(send(request(id, askings[i].req)));
      steps.push_back(expect(response(id, askings[i].answer)));
    }
    conv.run(steps, "connection " + std::to_string(i));
  }
  // One denial line for each of the two users asking for the raw configuration, whatever the
  // number of repeats.
  EXPECT_EQ(sink->count("ipc: privileged request denied"), 2u);
  EXPECT_EQ(sink->count("ipc: countdown answer refused"), 1u);
  EXPECT_EQ(sink->count("ipc: countdown answer"), 1u);
  for (const auto& r : sink->records()) EXPECT_EQ(r.origin, log::Origin::Peer) << r.message;
  // 120 requests leave exactly four log lines, one per user and kind.
  EXPECT_EQ(sink->records().size(), 4u);
}

// Every kind of request, from each kind of peer: served (+) or refused (-),
// for a service account, a user at the machine and an administrator.
TEST(Connection, EveryKindOfRequestAndWhoMayMakeIt) {
  struct KindCase {
    std::string req;
    // Character p is '+' when peer p (in the order of `peers`) is served.
    std::string served;  // service account, user at the machine, administrator
  };
  const std::vector<KindCase> cases = {
      {R"({"t":"subscribe"})", "+++"},
      {R"({"t":"get_snapshot"})", "+++"},
      {R"({"t":"get_service_status"})", "+++"},
      {R"({"t":"get_shutdown_notice"})", "+++"},
      {R"({"t":"shutdown_defer","episode":4})", "-++"},
      {R"({"t":"shutdown_ignore","episode":4})", "-++"},
      {R"({"t":"get_config_raw"})", "--+"},
      {R"({"t":"send_command","device_uid":"usb:1","kind":3})", "--+"},
      {R"({"t":"enroll","blob":"UPS1-secret"})", "--+"},
      {R"({"t":"get_config_view"})", "--+"},
      {R"({"t":"set_config","patch":{"based_on":"abc","snmp_targets":[{"host":"h","port":161,"version":1,"community":{"t":"set","value":"s3cret"}}]}})",
       "--+"},
      {R"({"t":"test_snmp_target","target":{"host":"10.0.0.9","port":161,"version":1,"community":{"t":"set","value":"s3cret"}},"based_on":"abc"})",
       "--+"},
  };
  std::set<std::string_view> tags;
  const std::string denied = response(41, R"({"t":"denied","reason":1})");
  for (const auto& c : cases) {
    std::string line = request(41, c.req);
    // decode_line takes the line without its line feed.
    line.pop_back();
    const auto decoded = pellmora_ipc::codec::decode_line<message::ClientMessage>(line);
    ASSERT_TRUE(decoded) << c.req;
    // The set collects the tag of each request kind in the table, so the final count shows whether
    // every kind is covered.
    tags.insert(std::get<message::ClientMessage::Request>(decoded->kind).req.tag());
    const PeerIdentity peers[] = {peer_of(false, false), peer_of(false, true), peer_of(true, false)};
    for (std::size_t p = 0; p < 3; ++p) {
      auto backend = std::make_shared<FakeBackend>();
      auto sink = std::make_shared<log::MemorySink>();
      log::ScopedSink scoped(sink);
      Conversation conv(backend, peers[p]);
      conv.run({send(HELLO + request(41, c.req)), expect(p == 2 ? WELCOME_PRIVILEGED : WELCOME)}, c.req);
      const std::string answer = conv.next_line();
      EXPECT_TRUE(answer.starts_with(R"({"t":"response","id":41,)")) << answer;
      // An answer other than the denial counts as served, even when it is an error from the
      // backend.
      EXPECT_EQ(answer != denied, c.served[p] == '+') << c.req << " from peer " << p << ": " << answer;
      // The connection also stays open after each refusal.
      conv.expect_alive(c.req);
    }
  }
  // Every kind of the protocol is in the table.
  EXPECT_EQ(tags.size(), std::size(message::Request::TAGS));
}

TEST(CountdownAnswerers, WhoIsAtTheMachine) {
  using platform::SessionInfo;
  struct AnswererCase {
    std::string name;
    std::vector<SessionInfo> sessions;
    bool listing_fails;
    bool may_answer;  // uid 1000
  };
  const std::vector<AnswererCase> cases = {
      {"a desktop session", {{"c2", true, "x11", "user", 1000, ":0"}}, false, true},
      {"a text console or ssh, in the background", {{"7", false, "tty", "user", 1000, ""}}, false, true},
      {"no session at all (a service account)", {}, false, false},
      {"another user's session", {{"c2", true, "x11", "user", 1001, ":0"}}, false, false},
      {"only a background session (cron)", {{"9", true, "unspecified", "background", 1000, ""}}, false, false},
      {"the login screen's", {{"c1", true, "x11", "greeter", 1000, ":0"}}, false, false},
      {"sessions that cannot be read", {{"c2", true, "x11", "user", 1000, ":0"}}, true, false},
  };
  for (const auto& c : cases) {
    auto sessions = std::make_shared<testing::FakeSessions>();
    sessions->listed = c.sessions;
    if (c.listing_fails)
      sessions->user_listing_fails = pellmora::Error("sd_uid_get_sessions of uid 1000: Permission denied");
    // With logind, a login record alone counts for nothing.
    sessions->shells[1000] = "/bin/bash";
    sessions->records = {{1000, 4001}};
    sessions->processes[4001] = 1000;
    const CountdownAnswerers answerers(sessions);
    EXPECT_EQ(answerers.may_answer(1000), c.may_answer) << c.name;
  }
}

// Without logind: a login account (login.defs' users' range, a shell
// /etc/shells lists that lets it log in) whose login record names a process
// that runs as that account. Every case starts from the one that answers and
// changes one thing.
TEST(CountdownAnswerers, WithoutLogindALoginAccountWithALiveRecord) {
  using testing::FakeSessions;
  struct Case {
    std::string name;
    uid_t uid;
    std::function<void(FakeSessions&)> change;
    bool may_answer;
  };
  const auto nothing = [](FakeSessions&) {};
  // Each case changes the working set-up by one thing; "nothing" keeps it, and that case must
  // answer.
  const std::vector<Case> cases = {
      {"a login of a real shell account", 1000, nothing, true},
      {"a second record of the same account, its login ended", 1000,
       [](FakeSessions& f) { f.records.insert(f.records.begin(), {1000, 4999}); }, true},
      {"no login record", 1000, [](FakeSessions& f) { f.records.clear(); }, false},
      {"only another account's record", 1000, [](FakeSessions& f) { f.records = {{1001, 4002}}; }, false},
      {"a record whose login has ended", 1000, [](FakeSessions& f) { f.processes.clear(); }, false},
      {"a record naming another account's process", 1000, [](FakeSessions& f) { f.processes[4001] = 1001; }, false},
      {"a record naming a root process", 1000, [](FakeSessions& f) { f.processes[4001] = 0; }, false},
      {"a nologin shell", 1000, [](FakeSessions& f) { f.shells[1000] = "/usr/sbin/nologin"; }, false},
      {"a nologin shell that /etc/shells lists", 1000,
       [](FakeSessions& f) {
         // Listing a nologin shell in /etc/shells does not make it a login shell.
         f.shells[1000] = "/usr/sbin/nologin";
         f.login_shells.push_back("/usr/sbin/nologin");
       },
       false},
      {"/bin/false, listed", 1000,
       [](FakeSessions& f) {
         // /bin/false is refused even when /etc/shells lists it.
         f.shells[1000] = "/bin/false";
         f.login_shells.push_back("/bin/false");
       },
       false},
      {"a shell /etc/shells does not list", 1000, [](FakeSessions& f) { f.shells[1000] = "/bin/sync"; }, false},
      {"no account with the uid", 1000, [](FakeSessions& f) { f.shells.clear(); }, false},
      {"a system account (below UID_MIN)", 999,
       [](FakeSessions& f) {
         // Given everything else a login needs, uid 999 is refused because it is below the login
         // range.
         f.shells[999] = "/bin/bash";
         f.records = {{999, 4001}};
         f.processes[4001] = 999;
       },
       false},
      {"nobody, with a record of its own and a shell", 65534,
       [](FakeSessions& f) {
         // Refused even with a record of its own and a shell.
         f.shells[65534] = "/bin/sh";
         f.records = {{65534, 4001}};
         f.processes[4001] = 65534;
       },
       false},
      {"UID_MIN set at the uid", 500,
       [](FakeSessions& f) {
         // The login range includes its lower bound: uid 500 answers once UID_MIN is 500.
         f.login_range.min = 500;
         f.shells[500] = "/bin/bash";
         f.records = {{500, 4001}};
         f.processes[4001] = 500;
       },
       true},
      {"UID_MAX set below the uid", 1000, [](FakeSessions& f) { f.login_range.max = 999; }, false},
      {"login records that cannot be read", 1000,
       [](FakeSessions& f) { f.records_fail = pellmora::Error("reading /var/run/utmp: Input/output error"); }, false},
  };
  for (const auto& c : cases) {
    auto sessions = std::make_shared<FakeSessions>();
    sessions->logind = false;
    sessions->shells[1000] = "/bin/bash";
    sessions->shells[1001] = "/bin/bash";
    sessions->records = {{1000, 4001}};
    sessions->processes[4001] = 1000;
    sessions->processes[4002] = 1001;
    // The base set-up gives uid 1000 a bash shell and a record naming pid 4001, which runs as uid
    // 1000; each case then makes its one change.
    c.change(*sessions);
    const CountdownAnswerers answerers(sessions);
    EXPECT_EQ(answerers.may_answer(c.uid), c.may_answer) << c.name;
  }
}

// Whether logind runs is asked at each answer: a rule fixed at start would
// outlive logind's start or stop.
TEST(CountdownAnswerers, FollowLogindStartingAndStopping) {
  auto sessions = std::make_shared<testing::FakeSessions>();
  sessions->logind = false;
  sessions->shells[1000] = "/bin/bash";
  sessions->records = {{1000, 4001}};
  sessions->processes[4001] = 1000;
  const CountdownAnswerers answerers(sessions);
  EXPECT_TRUE(answerers.may_answer(1000));
  // No logind session for uid 1000, and the utmp record no longer counts.
  sessions->logind = true;  // no logind session for uid 1000
  EXPECT_FALSE(answerers.may_answer(1000));
  sessions->listed.push_back({"c2", true, "x11", "user", 1000, ":0"});
  sessions->records.clear();
  // The session alone is enough with logind, even with the records gone.
  EXPECT_TRUE(answerers.may_answer(1000));
  sessions->logind = false;
  // Without logind the session is ignored and the records are gone, so the answer is refused.
  EXPECT_FALSE(answerers.may_answer(1000));
}

// Without logind, whether a user is at the machine comes from utmp, which
// any account can grow by thousands of records: it is read off the
// connection's thread, and once however many answers come while it stays as
// it was. A file changed a moment ago may change again unseen within the
// same tick of the file system's clock, and a provider that cannot tell a
// change at all gives no stamp: both are read at every answer.
TEST(CountdownAnswerers, UtmpIsReadOffTheLoopOncePerChange) {
  // A stamp time far in the past, so the file counts as settled.
  const std::int64_t long_ago = 1'000'000'000;
  // A stamp time of this very moment, in nanoseconds since the epoch, so the file counts as just
  // changed.
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  struct Case {
    const char* name;
    std::optional<platform::FileStamp> stamp;
    // How many times the records are read over five answers: one read when the stamp shows a
    // settled file, five when it cannot be trusted.
    std::size_t reads;  // of five answers
  };
  const std::vector<Case> cases = {
      {"utmp as it was", platform::FileStamp{8, 42, 384, long_ago, long_ago}, 1},
      {"no utmp at all", platform::FileStamp{}, 1},
      {"utmp changed a moment ago", platform::FileStamp{8, 42, 384, now, now}, 5},
      {"a provider that cannot tell", std::nullopt, 5},
  };
  const std::string denied = R"({"t":"denied","reason":1})";
  for (const auto& c : cases) {
    auto sessions = std::make_shared<testing::FakeSessions>();
    sessions->logind = false;
    sessions->shells[1000] = "/bin/bash";
    sessions->records = {{1000, 4001}};
    sessions->processes[4001] = 1000;
    sessions->records_stamp = c.stamp;
    const PeerIdentity peer{"pid=4312", false, 1000u, 4312, std::make_shared<const CountdownAnswerers>(sessions)};
    auto backend = std::make_shared<FakeBackend>();
    Conversation conv(backend, peer);
    conv.run({send(HELLO), expect(WELCOME)}, c.name);
    // Five countdown answers, each of which must be let through.
    for (std::uint64_t id = 1; id <= 5; ++id) {
      conv.run({send(request(id, R"({"t":"shutdown_ignore","episode":4})"))}, c.name);
      EXPECT_EQ(conv.next_line().find(denied), std::string::npos) << c.name << ", answer " << id;
    }
    EXPECT_EQ(sessions->records_read_on.size(), c.reads) << c.name;
    // Every read must have happened on another thread than the one running the connection.
    for (const auto& thread : sessions->records_read_on) EXPECT_NE(thread, std::this_thread::get_id()) << c.name;

    // The login ends and utmp says so: the next answer is refused.
    sessions->records.clear();
    // A changed stamp lets the cached read be dropped; without a stamp the records are read again
    // anyway.
    if (sessions->records_stamp) sessions->records_stamp = platform::FileStamp{8, 43, 0, long_ago, long_ago};
    conv.run({send(request(6, R"({"t":"shutdown_ignore","episode":4})"))}, c.name);
    EXPECT_EQ(conv.next_line(), response(6, denied)) << c.name;
  }
}

TEST(Connection, RedactedForLogNeverShowsTheBlob) {
  const message::Request enroll{message::Request::Enroll{"UPS1-abc"}};
  // The blob never appears, whatever it holds; kinds without fields are logged by their name
  // alone.
  EXPECT_EQ(redacted_for_log(enroll), "Enroll { blob: <redacted> }");
  const message::Request raw{message::Request::GetConfigRaw{}};
  EXPECT_EQ(redacted_for_log(raw), "GetConfigRaw");
}

}  // namespace
}  // namespace pellmora_agent::ipc_server::conn
