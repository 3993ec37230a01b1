#include "outcome.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <thread>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <pellmora_ipc/client.hpp>
#include <pellmora_ipc/message.hpp>
#include <pellmora_ipc/oneshot.hpp>

namespace pellmora_agent::cli_client {
namespace {

using pellmora_ipc::client::DisconnectClass;
using pellmora_ipc::message::DenyReason;
using pellmora_ipc::message::Response;
using pellmora_ipc::oneshot::OneShotError;
using Kind = CliOutcome::Kind;

// What report() writes to a stream, and the code it returns.
std::pair<std::string, int> shown(const CliOutcome& outcome) {
  char* buf = nullptr;
  std::size_t len = 0;
  std::FILE* f = open_memstream(&buf, &len);
  const int code = report(outcome, f);
  std::fclose(f);
  std::string text(buf, len);
  std::free(buf);
  return {text, code};
}

TEST(CliOutcome, EachKindShowsItsMessageAndExitCode) {
  struct Case {
    CliOutcome outcome;
    std::string stderr_text;
    int code;
  };
  const std::vector<Case> cases = {
      {CliOutcome::done(), "", 0},
      {CliOutcome::note("saved; restart needed"), "saved; restart needed\n", 0},
      {CliOutcome::failed("no UPS"), "no UPS\n", 1},
      {CliOutcome::needs_administrator("be root"), "be root\n", 2},
      {CliOutcome::service_unreachable("not there"), "not there\n", 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(c.outcome), std::make_pair(c.stderr_text, c.code)) << c.stderr_text;
    EXPECT_EQ(c.outcome.exit_code(), c.code);
  }
}

TEST(CliOutcome, FinishExitsWithTheCodeAfterTheMessage) {
  EXPECT_EXIT(finish(CliOutcome::needs_administrator("be root")), ::testing::ExitedWithCode(2), "be root");
  EXPECT_EXIT(finish(CliOutcome::done()), ::testing::ExitedWithCode(0), "^$");
}

TEST(CliOutcome, OneShotFailuresMapToFixedSentences) {
  struct Case {
    OneShotError error;
    CliOutcome expected;
  };
  const std::vector<Case> cases = {
      {OneShotError::transport("Connection refused (os error 111)"),
       CliOutcome::service_unreachable(std::string(NOT_ANSWERING))},
      {OneShotError::transport("the agent did not answer within the expected time"),
       CliOutcome::service_unreachable(std::string(NOT_ANSWERING))},
      {OneShotError{OneShotError::Kind::UntrustedOwner, {}, {}},
       CliOutcome::service_unreachable(std::string(NOT_THE_SERVICE))},
      {OneShotError::protocol("no greeting from the service"), CliOutcome::failed("no greeting from the service")},
      {OneShotError{OneShotError::Kind::Denied, {}, DenyReason::NotPrivileged},
       CliOutcome::needs_administrator(std::string(NEEDS_ADMINISTRATOR))},
      {OneShotError{OneShotError::Kind::Denied, {}, DenyReason::ProtocolMismatch},
       CliOutcome::failed(std::string(PROTOCOL_MISMATCH))},
      {OneShotError{OneShotError::Kind::Denied, {}, DenyReason::Malformed},
       CliOutcome::failed(std::string(NOT_RECOGNISED))},
      {OneShotError{OneShotError::Kind::AgentError, "no UPS with uid x", {}}, CliOutcome::failed("no UPS with uid x")},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome_from(c.error), c.expected) << c.error.message();
  // The exact sentences, quotation marks included, since users and scripts read them.
  EXPECT_EQ(NOT_THE_SERVICE,
            "Something on this machine answered, but it is not the UPS service. It was not used, deliberately. "
            "Check that the \"pellmora-agent\" service is running.");
}

TEST(CliOutcome, FirstDisconnectClassesMapLikeOneShotFailures) {
  EXPECT_EQ(outcome_from_disconnect(DisconnectClass::NotRunning, "connect: refused"),
            CliOutcome::service_unreachable(std::string(NOT_ANSWERING)));
  EXPECT_EQ(outcome_from_disconnect(DisconnectClass::AccessRefused, "denied"),
            CliOutcome::service_unreachable(std::string(NOT_THE_SERVICE)));
  EXPECT_EQ(outcome_from_disconnect(DisconnectClass::GreetingFailed, "version 2"),
            CliOutcome::failed(std::string(PROTOCOL_MISMATCH)));
  EXPECT_EQ(outcome_from_disconnect(DisconnectClass::ClosedByAgent, "connection reset"),
            CliOutcome::failed("connection reset"));
  EXPECT_EQ(outcome_from_disconnect(DisconnectClass::OtherFailure, "too many open files"),
            CliOutcome::failed("too many open files"));
  // Turned away for holding too many connections: the agent's sentence, and
  // the exit code of an agent that does not serve this command.
  const std::string over_share = "The agent refused the connection: this account holds too many connections already.";
  EXPECT_EQ(outcome_from_disconnect(DisconnectClass::ClosedByAgent, over_share, true),
            CliOutcome::service_unreachable(over_share));
  EXPECT_EQ(outcome_from_disconnect(DisconnectClass::ClosedByAgent, over_share, true).exit_code(), 3);
}

TEST(CliOutcome, UnexpectedAnswerNamesOnlyTheKind) {
  const Response warning{Response::OkWithWarning{"secret detail"}};
  const auto out = unexpected_answer("SendCommand", warning);
  EXPECT_EQ(out, CliOutcome::failed("The agent gave an unexpected answer to SendCommand: OkWithWarning"));
}

TEST(CliOutcome, ErrorRenderingWithItsCauses) {
  struct Case {
    pellmora::Error error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {pellmora::Error("something broke"), "Error: something broke\n"},
      {pellmora::Error("File exists").context("creating the service"),
       "Error: creating the service\n\nCaused by:\n    File exists\n"},
      {pellmora::Error("unexpected end of input").context("reading /x").context("parsing config file /x as JSON"),
       "Error: parsing config file /x as JSON\n\nCaused by:\n    0: reading /x\n    1: unexpected end of input\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_error(c.error), c.text);
}

TEST(BlockOnCli, RunsTheBodyAndDropsWhatItLeftBehind) {
  auto body = []() -> asio::awaitable<CliOutcome> {
    auto ex = co_await asio::this_coro::executor;
    // A task the command leaves running; dropping the runtime must end it.
    auto timer = std::make_shared<asio::steady_timer>(ex, std::chrono::hours(1));
    timer->async_wait([timer](std::error_code) {});
    asio::steady_timer short_wait(ex, std::chrono::milliseconds(1));
    co_await short_wait.async_wait(asio::use_awaitable);
    co_return CliOutcome::note("done waiting");
  };
  EXPECT_EQ(block_on_cli(body), CliOutcome::note("done waiting"));
}

std::size_t threads_in_process() {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator{}));
}

TEST(BlockOnCli, RunsOnTheCallingThreadAndStartsNoOther) {
  const auto caller = std::this_thread::get_id();
  const std::size_t before = threads_in_process();
  auto body = [&]() -> asio::awaitable<CliOutcome> {
    // Waiting on a timer drives the runtime's reactor, as a socket read does.
    asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    co_await wait.async_wait(asio::use_awaitable);
    if (std::this_thread::get_id() != caller) co_return CliOutcome::failed("ran on another thread");
    if (threads_in_process() != before) co_return CliOutcome::failed("started a thread");
    co_return CliOutcome::done();
  };
  EXPECT_EQ(block_on_cli(body), CliOutcome::done());
}

TEST(BlockOnCli, ABodyThatThrowsFails) {
  auto body = []() -> asio::awaitable<CliOutcome> {
    throw std::runtime_error("boom");
    co_return CliOutcome::done();
  };
  EXPECT_EQ(block_on_cli(body), CliOutcome::failed("boom"));
}

}  // namespace
}  // namespace pellmora_agent::cli_client
