/*
 * Drives the one-shot client against a scripted fake agent and checks each way an exchange can
 * end. The helper ask opens a channel to the agent's path and turns an open failure into a
 * OneShotError; otherwise it sends one request under a time limit. The table test gives each case
 * its own agent script and compares either the answer's tag or the exact error. Two smaller tests
 * check the lines the client writes and the failure when nothing listens at the configured pipe
 * path.
 */
#include <pellmora_ipc/oneshot.hpp>

#include <cstdlib>

#include <asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <pellmora/testing/run.hpp>
#include <pellmora/testing/scoped_env.hpp>
#include <pellmora_ipc/testing/fake_agent.hpp>

namespace pellmora_ipc::oneshot {
namespace {

namespace st = testing::steps;
using testing::FakeAgent;
using testing::Step;
using Kind = OneShotError::Kind;

// Runs one request against `path` with a short limit; the answer or the failure.
Outcome ask(const std::string& path, message::Request req, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  // The coroutine captures path, req and limit by reference; this holds because run yields the
  // finished Outcome before ask returns.
  auto exchange = [&]() -> asio::awaitable<Outcome> {
    auto channel = transport::open_channel_at(co_await asio::this_coro::executor, path);
    // An open failure never reaches the request step; classify_open_error chooses its kind and
    // text, as the no-agent test checks.
    if (!channel) co_return std::unexpected(classify_open_error(channel.error()));
    co_return co_await request_on_with_timeout(std::move(*channel), std::move(req), limit);
  };
  return pellmora::testing::run(exchange());
}

// Appends b after a, so the greeting steps run before a case's own steps.
std::vector<Step> then(std::vector<Step> a, std::vector<Step> b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Case {
  const char* name;
  std::vector<Step> script;
  std::variant<std::string, OneShotError> expected;  // the answer's tag, or the failure
};

// Cases cover answers the client accepts, where ok_with_warning counts as an answer and an error
// answer becomes AgentError. They cover lines skipped while waiting for id 1: a push, a second
// welcome, a response with id 2. They cover a denial sent under id 0, and failures of the channel,
// greeting, protocol version, line framing, UTF-8 and timing.
TEST(OneShot, ExchangeOutcomes) {
  const std::string snapshot = R"({"t":"snapshot","devices":[]})";
  const std::vector<Case> cases = {
      {"answer", then(st::greet(), {st::answer(snapshot)}), "snapshot"},
      {"ok with warning is an answer", then(st::greet(), {st::answer(R"({"t":"ok_with_warning","message":"m"})")}),
       "ok_with_warning"},
      {"error answer", then(st::greet(), {st::answer(R"({"t":"error","message":"no such UPS"})")}),
       OneShotError{Kind::AgentError, "no such UPS", {}}},
      {"denied under id 0",
       then(st::greet(), {st::read_line(), st::write(R"({"t":"response","id":0,"res":{"t":"denied","reason":3}})"
                                                     "\n")}),
       OneShotError{Kind::Denied, {}, message::DenyReason::Malformed}},
      {"pushes, a second welcome and foreign ids are skipped",
       then(st::greet(),
            {st::read_line(),
             st::write(R"({"t":"push","push":{"t":"event","device_uid":"u","event_type":1,"severity":2,"ts":5}})"
                       "\n"),
             st::welcome(),
             st::write(R"({"t":"response","id":2,"res":{"t":"ok"}})"
                       "\n"),
             st::write(R"({"t":"response","id":1,"res":)" + snapshot + "}\n")}),
       "snapshot"},
      {"closed before any line",
       {st::read_line(), st::close()},
       OneShotError::transport("the service closed the channel")},
      {"closed after the welcome", then(st::greet(), {st::read_line(), st::close()}),
       OneShotError::transport("the service closed without answering")},
      {"refused greeting",
       {st::read_line(), st::write(R"({"t":"response","id":0,"res":{"t":"denied","reason":2}})"
                                   "\n")},
       OneShotError::protocol("no greeting from the service")},
      {"greeting that is not JSON",
       {st::read_line(), st::write("hello\n")},
       OneShotError::protocol("no greeting from the service")},
      {"other protocol version", st::greet(2),
       OneShotError::protocol("the service speaks protocol version 2, this program speaks 1")},
      {"blank line while waiting", then(st::greet(), {st::read_line(), st::write("\n")}),
       OneShotError::protocol("unexpected end of input at byte 0")},
      {"line that is not UTF-8", then(st::greet(), {st::read_line(), st::write("{\"t\":\"\xff\"}\n")}),
       OneShotError::transport("stream did not contain valid UTF-8")},
      {"silent agent",
       {st::read_line(), st::hold()},
       OneShotError::transport("the agent did not answer within the expected time")},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh agent, so no script leaks into the next case.
    FakeAgent agent({c.script});
    // Only the silent agent needs the limit to pass; the others get time to spare on a loaded machine.
    const bool silent = c.script.back().kind == Step::Kind::Hold;
    auto got = ask(agent.path(), {message::Request::GetSnapshot{}},
                   silent ? std::chrono::milliseconds(300) : std::chrono::milliseconds(10000));
    // A string expectation means the exchange must succeed; if it failed, the error text is
    // printed before the tag is compared.
    if (auto* tag = std::get_if<std::string>(&c.expected)) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->tag(), *tag) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name << ": answered " << got->tag();
      EXPECT_EQ(got.error(), std::get<OneShotError>(c.expected)) << c.name << ": " << got.error().message();
    }
  }
}

// The agent must have received exactly two lines in this order: the hello with protocol version 1,
// then the request numbered 1.
TEST(OneShot, SendsHelloThenRequestWithIdOne) {
  FakeAgent agent({then(st::greet(), {st::answer(R"({"t":"ok"})")})});
  ASSERT_TRUE(ask(agent.path(), {message::Request::ShutdownDefer{7}}));
  ASSERT_TRUE(agent.wait_for_lines(0, 2));
  EXPECT_EQ(agent.received(0),
            (std::vector<std::string>{R"({"t":"hello","protocol_version":1})",
                                      R"({"t":"request","id":1,"req":{"t":"shutdown_defer","episode":7}})"}));
}

TEST(OneShot, NoAgentFailsAtOnceWithTheSystemText) {
  // With the pipe setting aimed at a path that cannot exist, the failure must be a transport error
  // carrying the operating system's text unchanged.
  pellmora::testing::ScopedEnv pipe("PELLMORA_PIPE", "/nonexistent/pellmora-test.sock");
  const Outcome out = pellmora::testing::run(request({message::Request::GetSnapshot{}}));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), OneShotError::transport("No such file or directory (os error 2)"));
}

}  // namespace
}  // namespace pellmora_ipc::oneshot
