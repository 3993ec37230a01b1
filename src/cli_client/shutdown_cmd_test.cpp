#include "shutdown_cmd.hpp"

#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "test_support.hpp"
#include <pellmora/testing/fake_clock.hpp>

namespace pellmora_agent::cli_client {
namespace {

using namespace test;
using cli::ShutdownAction;

constexpr std::int64_t EPOCH_NOW = 1'000'000;

// A notice answer: phase and cause as numbers, the deadline relative to EPOCH_NOW.
std::string notice_json(int phase, int cause, std::int64_t left, bool can_defer, std::uint64_t episode = 7) {
  return fmt::format(
      R"({{"t":"shutdown_notice","notice":{{"episode":{},"phase":{},"cause":{},"device_uid":"ups-1","deadline_ts":{},"can_defer":{}}}}})",
      episode, phase, cause, EPOCH_NOW + left, can_defer);
}
const std::string NO_NOTICE = R"({"t":"shutdown_notice","notice":null})";
const std::string OK = R"({"t":"ok"})";

const std::string NOTHING = "No automatic shutdown is running on this machine.\n";
const std::string IGNORED = "This power failure was already ignored: there is no active countdown left to answer.\n";
const std::string CANCELLED = "The countdown was cancelled: mains power came back before it ran out.\n";
const std::string EXPIRED =
    "The countdown ran out and the agent asked for this machine to be powered off. If it keeps running, the power-off "
    "was refused: the agent's log says why (journalctl -u pellmora-agent).\n";
const std::string LOW_BATTERY_HEAD =
    "Automatic shutdown in progress on this machine.\n"
    "Mains power is out and the battery of UPS \"ups-1\" is about to run out.\n";
const std::string CAN_DEFER =
    "You can postpone it with \"pellmora-agent shutdown defer\", or ignore it with \"pellmora-agent shutdown "
    "ignore\".\n";
const std::string DEFER_SPENT =
    "The one postponement has already been used and no other is available; you can still ignore it with "
    "\"pellmora-agent shutdown ignore\".\n";

TEST(ShutdownCommand, FormRefusesJsonWithAnAnswer) {
  EXPECT_EQ(shutdown_form(std::nullopt, false), (ShutdownForm{ShowForm{false}}));
  EXPECT_EQ(shutdown_form(std::nullopt, true), (ShutdownForm{ShowForm{true}}));
  EXPECT_EQ(shutdown_form(ShutdownAction::Defer, false), (ShutdownForm{AnswerForm{true}}));
  EXPECT_EQ(shutdown_form(ShutdownAction::Ignore, false), (ShutdownForm{AnswerForm{false}}));
  for (auto action : {ShutdownAction::Defer, ShutdownAction::Ignore}) {
    auto refused = shutdown_form(action, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              CliOutcome::failed("\"--json\" describes the state of the shutdown, and only \"pellmora-agent shutdown\" "
                                 "with no subcommand shows it. \"defer\" and \"ignore\" report whether the answer was "
                                 "sent, and the exit code already says that."));
  }
}

struct ShowCase {
  const char* name;
  bool json;
  std::vector<Outcome> answers;
  Seen expected;
};

TEST(ShutdownCommand, Show) {
  const std::vector<ShowCase> cases = {
      {"no countdown", false, {answer(NO_NOTICE)}, {NOTHING, "", 0}},
      {"125 seconds left",
       false,
       {answer(notice_json(1, 1, 125, true))},
       {LOW_BATTERY_HEAD + "Time left: 2 min 5 s.\n" + CAN_DEFER, "", 0}},
      {"59 seconds left, postponement used",
       false,
       {answer(notice_json(2, 1, 59, false))},
       {LOW_BATTERY_HEAD + "Time left: 59 s.\n" + DEFER_SPENT, "", 0}},
      {"deadline passed",
       false,
       {answer(notice_json(1, 1, -3, true))},
       {LOW_BATTERY_HEAD + "Time is up: the shutdown is about to start.\n" + CAN_DEFER, "", 0}},
      {"deadline now",
       false,
       {answer(notice_json(1, 1, 0, true))},
       {LOW_BATTERY_HEAD + "Time is up: the shutdown is about to start.\n" + CAN_DEFER, "", 0}},
      {"time cap",
       false,
       {answer(notice_json(1, 2, 3600, true))},
       {"Automatic shutdown in progress on this machine.\nUPS \"ups-1\" has been on battery for too long.\n"
        "Time left: 1 h 0 min.\n" +
            CAN_DEFER,
        "", 0}},
      {"ignored", false, {answer(notice_json(3, 1, 10, false))}, {IGNORED, "", 0}},
      {"cancelled", false, {answer(notice_json(4, 1, 0, false))}, {CANCELLED, "", 0}},
      {"expired", false, {answer(notice_json(5, 2, -1, false))}, {EXPIRED, "", 0}},
      {"json without notice", true, {answer(NO_NOTICE)}, {"{\"notice\":null}\n", "", 0}},
      {"json of a notice that is over, as it is",
       true,
       {answer(notice_json(4, 2, 5, false, 9))},
       {R"({"notice":{"episode":9,"phase":4,"cause":2,"device_uid":"ups-1","deadline_ts":1000005,"can_defer":false}})"
        "\n",
        "", 0}},
      {"wrong kind", false, {answer(OK)}, {"", "The agent gave an unexpected answer to GetShutdownNotice: Ok\n", 1}},
      {"service not running",
       true,
       {failure(OneShotError::transport("gone"))},
       {"", std::string(NOT_ANSWERING) + "\n", 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedExchange exchange(c.answers);
    std::ostringstream out;
    const pellmora::Clock clock = pellmora::testing::FakeClock(EPOCH_NOW).clock();
    const auto outcome = run(shutdown_show_with(exchange.fn(), c.json, out, clock));
    EXPECT_EQ(seen(out.str(), outcome), c.expected);
    EXPECT_EQ(exchange.tags(), "get_shutdown_notice");
  }
}

struct AnswerCase {
  const char* name;
  bool defer;
  std::vector<Outcome> answers;
  std::string requests;
  Seen expected;
};

TEST(ShutdownCommand, Answer) {
  const std::vector<AnswerCase> cases = {
      {"defer without countdown", true, {answer(NO_NOTICE)}, "get_shutdown_notice", {"", NOTHING, 1}},
      {"ignore without countdown", false, {answer(NO_NOTICE)}, "get_shutdown_notice", {"", NOTHING, 1}},
      {"defer",
       true,
       {answer(notice_json(1, 1, 60, true)), answer(OK)},
       "get_shutdown_notice shutdown_defer",
       {"Defer sent: the countdown has restarted.\n", "", 0}},
      {"ignore",
       false,
       {answer(notice_json(2, 1, 60, false)), answer(OK)},
       "get_shutdown_notice shutdown_ignore",
       {"Ignore sent: the agent will not shut this machine down for this power failure.\n", "", 0}},
      {"second defer",
       true,
       {answer(notice_json(2, 1, 60, false))},
       "get_shutdown_notice",
       {"",
        "The countdown has already been postponed once and cannot be postponed again. You can still ignore it with "
        "\"shutdown ignore\".\n",
        1}},
      {"defer after it was ignored",
       true,
       {answer(notice_json(3, 1, 60, false))},
       "get_shutdown_notice",
       {"", IGNORED, 1}},
      {"ignore after the power came back",
       false,
       {answer(notice_json(4, 1, 0, false))},
       "get_shutdown_notice",
       {"", CANCELLED, 1}},
      {"defer after it ran out", true, {answer(notice_json(5, 1, 0, false))}, "get_shutdown_notice", {"", EXPIRED, 1}},
      {"the agent refuses a stale episode",
       true,
       {answer(notice_json(1, 1, 60, true)), answer(R"({"t":"error","message":"That countdown is already over."})")},
       "get_shutdown_notice shutdown_defer",
       {"", "That countdown is already over.\n", 1}},
      {"not privileged",
       false,
       {answer(notice_json(1, 1, 60, true)), answer(R"({"t":"denied","reason":1})")},
       "get_shutdown_notice shutdown_ignore",
       {"", std::string(NEEDS_ADMINISTRATOR) + "\n", 2}},
      {"answer of another kind",
       false,
       {answer(notice_json(1, 1, 60, true)), answer(R"({"t":"ok_with_warning","message":"w"})")},
       "get_shutdown_notice shutdown_ignore",
       {"",
        "The agent gave an unexpected answer: " +
            pellmora_ipc::message::to_string(*answer(R"({"t":"ok_with_warning","message":"w"})")) + "\n",
        1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedExchange exchange(c.answers);
    std::ostringstream out;
    const auto outcome = run(shutdown_answer_with(exchange.fn(), c.defer, out));
    EXPECT_EQ(seen(out.str(), outcome), c.expected);
    EXPECT_EQ(exchange.tags(), c.requests);
  }
}

TEST(ShutdownCommand, TheAnswerCarriesTheEpisodeJustRead) {
  ScriptedExchange exchange({answer(notice_json(1, 1, 60, true, 42)), answer(OK)});
  std::ostringstream out;
  run(shutdown_answer_with(exchange.fn(), true, out));
  ASSERT_EQ(exchange.sent().size(), 2u);
  EXPECT_EQ(exchange.sent()[1], (Request{Request::ShutdownDefer{42}}));
}

}  // namespace
}  // namespace pellmora_agent::cli_client
