#include "handlers.hpp"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <pellmora/log.hpp>
#include <pellmora/testing/fake_clock.hpp>
#include <pellmora/testing/run.hpp>
#include <pellmora/version.hpp>
#include <shipper/protector.hpp>
#include <shutdown/testing.hpp>

namespace pellmora_agent::ipc_server::backend {
namespace {

using namespace std::chrono_literals;
using pellmora::async::queue::Receiver;
using pellmora::testing::run;
using pellmora::testing::start;
using pellmora_ipc::shutdown::ShutdownCause;
using pellmora_ipc::shutdown::ShutdownPhase;

constexpr std::uint32_t BATTERY_LOW = 0x6;
// Long enough for an answer that is coming, short enough for the time-out cases.
constexpr auto SHORT_LIMIT = 50ms;

Outcome failure(std::string_view sentence) { return std::unexpected(std::string(sentence)); }

// ---- status, snapshot, raw configuration ------------------------------------

TEST(ServiceStatusHandler, DefaultBeforeAnyPublicationThenTheLastPublishedOne) {
  auto shared = SharedState::create();
  const Brand brand{"Acme", "#112233"};
  shared->set_brand(brand);
  shared->set_shutdown_settings({true, " ups:1 ", 10, 60});

  ServiceStatus expected;
  expected.agent_version = std::string(pellmora::BUILD_VERSION);
  expected.branding = brand;
  expected.shutdown = ShutdownStatus{true, " ups:1 "};
  EXPECT_EQ(service_status(*shared), expected);

  ServiceStatus published;
  published.agent_version = "0.5.3";
  published.source = "mock";
  published.tick_interval_s = 30;
  shared->set_service_status(published);
  published.branding = brand;
  published.shutdown = ShutdownStatus{true, " ups:1 "};
  EXPECT_EQ(service_status(*shared), published);

  // New settings are stored into the held status and pushed at once.
  auto pushes = shared->subscribe_pushes();
  shared->set_shutdown_settings({false, std::nullopt, 10, 60});
  published.shutdown = ShutdownStatus{false, std::nullopt};
  EXPECT_EQ(service_status(*shared), published);
  auto pushed = pushes.try_recv();
  ASSERT_TRUE(pushed);
  EXPECT_EQ(*pushed, Push{published});
}

TEST(SnapshotAndRawHandlers, AnswerCopiesOfWhatIsPublished) {
  auto shared = SharedState::create();
  EXPECT_EQ(config_raw(*shared), "{}");
  EXPECT_TRUE(snapshot(*shared).devices.empty());

  DeviceView view;
  view.device_uid = "mock-online";
  shared->set_devices({view});
  DeviceState state;
  state.ts = 7;
  state.status_flags = 0x1;
  shared->set_device_state("mock-online", state);
  const auto payload = snapshot(*shared);
  ASSERT_EQ(payload.devices.size(), 1u);
  EXPECT_EQ(payload.devices[0].state, state);

  shared->set_config_raw(R"({"snmp":{"targets":[{"host":"h","community":"s3cret"}]}})");
  EXPECT_EQ(config_raw(*shared), R"({"snmp":{"targets":[{"host":"h","community":"[redacted]"}]}})");
}

// ---- device commands ---------------------------------------------------------

enum class Answer { Ok, Fail, DropReply };

// The command consumer's side: takes one command, carries it out unless its
// caller gave up, and answers as told.
asio::awaitable<void> carry_out_one(Receiver<LocalCommand>& rx, Answer how, std::vector<std::string>& executed) {
  auto command = co_await rx.recv();
  if (!command || command->abandoned()) co_return;
  executed.push_back(command->device_uid + "/" + std::to_string(command->kind));
  if (how == Answer::Ok) (void)command->reply.send(Outcome{});
  if (how == Answer::Fail) (void)command->reply.send(failure("device refused the command"));
  // DropReply: the command goes out of scope unanswered.
}

TEST(SendCommandHandler, AnswersOfTheCommandConsumerReachTheCaller) {
  auto sink = std::make_shared<pellmora::log::MemorySink>();
  pellmora::log::ScopedSink guard(sink);
  struct Case {
    Answer how;
    Outcome expected;
  };
  const Case cases[] = {
      {Answer::Ok, Outcome{}},
      {Answer::Fail, failure("device refused the command")},
      {Answer::DropReply, failure(COMMAND_NOT_ANSWERED)},
  };
  for (const auto& c : cases) {
    auto shared = SharedState::create();
    auto [tx, rx] = pellmora::async::queue::channel<LocalCommand>();
    shared->set_command_sender(tx);
    std::vector<std::string> executed;
    const std::string uid = "usb:serial:1";

    asio::io_context io;
    auto answered = start(io, send_command(*shared, uid, 3, 10s));
    start(io, carry_out_one(rx, c.how, executed));
    io.run();
    EXPECT_EQ(answered->get(), c.expected);
    EXPECT_EQ(executed, std::vector<std::string>{"usb:serial:1/3"});
  }
  EXPECT_TRUE(sink->records().empty());
}

TEST(SendCommandHandler, WithoutALiveQueueTheCommandIsRefusedAtOnce) {
  auto shared = SharedState::create();
  const std::string uid = "ups";
  // Not enrolled: nothing carries out commands.
  EXPECT_EQ(run(send_command(*shared, uid, 1, 1h)), failure(NO_COMMAND_QUEUE));

  // The mode that registered the queue has ended.
  {
    auto [tx, rx] = pellmora::async::queue::channel<LocalCommand>();
    shared->set_command_sender(tx);
  }
  EXPECT_EQ(run(send_command(*shared, uid, 1, 1h)), failure(COMMAND_QUEUE_CLOSED));
}

TEST(SendCommandHandler, ACommandWhoseCallerGaveUpIsNeverCarriedOut) {
  auto shared = SharedState::create();
  auto [tx, rx] = pellmora::async::queue::channel<LocalCommand>();
  shared->set_command_sender(tx);
  const std::string uid = "ups";

  // Nobody takes the command within the limit.
  EXPECT_EQ(run(send_command(*shared, uid, 4, SHORT_LIMIT)), failure(COMMAND_TIMED_OUT));

  // The consumer comes round to it later and skips it.
  std::vector<std::string> executed;
  run([&]() -> asio::awaitable<int> {
    co_await carry_out_one(rx, Answer::Ok, executed);
    co_return 0;
  }());
  EXPECT_TRUE(executed.empty());
}

TEST(AuditDeniedCommandHandler, RecordsOnlyWhileSomethingRecordsThem) {
  auto shared = SharedState::create();
  audit_denied_command(*shared, "ups", 2);  // unenrolled: nothing is recorded, nothing fails

  auto [tx, rx] = pellmora::async::queue::channel<DeniedCommand>();
  shared->set_denied_sender(tx);
  audit_denied_command(*shared, "ups", 2);
  auto record = rx.try_recv();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->device_uid, "ups");
  EXPECT_EQ(record->kind, 2);

  {
    auto dropped = std::move(rx);
  }
  audit_denied_command(*shared, "ups", 2);  // queue closed: dropped quietly
}

TEST(AuditDeniedCommandHandler, AFloodIsBoundedAndCounted) {
  auto shared = SharedState::create();
  auto [tx, rx] = pellmora::async::queue::channel<DeniedCommand>();
  shared->set_denied_sender(tx);
  for (std::size_t i = 0; i < DENIED_QUEUE_LIMIT + 10; ++i) audit_denied_command(*shared, "ups", 2);
  EXPECT_EQ(tx.size(), DENIED_QUEUE_LIMIT);
  EXPECT_EQ(shared->take_denied_dropped(), 10u);
  EXPECT_EQ(shared->take_denied_dropped(), 0u);
  // Room again once the audits are taken.
  while (rx.try_recv()) {
  }
  audit_denied_command(*shared, "ups", 2);
  EXPECT_EQ(tx.size(), 1u);
}

// ---- countdown answers and the notice --------------------------------------

// A local loop with its protector, as the agent runs it, reached only through
// the shared state.
struct LocalLoop {
  LocalLoop() {
    shared->set_shutdown_settings({true, "ups", 10, 60});
    protector.emplace(
        shipper::Supervisor{
            {}, shared->shutdown_settings_rx(), halt, std::make_shared<shutdown::halt::DiscardingRecorder>()},
        shared, nullptr, time.clock());
    shared->set_shutdown_answer_sender(answers_tx);
    shared->set_shutdown_notice_source(protector->notice_rx());
  }

  asio::awaitable<void> apply_one() {
    if (auto answer = co_await answers_rx.recv()) protector->answer(std::move(*answer));
  }

  // One answer from the pipe, applied by the loop.
  Outcome answer(std::uint64_t episode, bool defer) {
    asio::io_context io;
    auto answered = start(io, answer_shutdown(*shared, episode, defer, 10s));
    start(io, apply_one());
    io.run();
    return answered->get();
  }

  pellmora::testing::FakeClock time{1000};
  std::shared_ptr<SharedState> shared = SharedState::create();
  std::shared_ptr<shutdown::testing::FakeHalt> halt = std::make_shared<shutdown::testing::FakeHalt>();
  std::pair<pellmora::async::queue::Sender<ShutdownAnswer>, Receiver<ShutdownAnswer>> answers =
      pellmora::async::queue::channel<ShutdownAnswer>();
  pellmora::async::queue::Sender<ShutdownAnswer>& answers_tx = answers.first;
  Receiver<ShutdownAnswer>& answers_rx = answers.second;
  std::optional<shipper::Protector> protector;
};

TEST(AnswerShutdownHandler, TheSupervisorsVerdictReachesTheCaller) {
  pellmora::log::ScopedSink quiet(std::make_shared<pellmora::log::MemorySink>());
  LocalLoop loop;
  // No countdown runs yet.
  EXPECT_EQ(loop.answer(1, false), failure("No shutdown is running that could be ignored."));

  loop.protector->feed("ups", BATTERY_LOW);  // episode 1 counts down
  struct Step {
    std::uint64_t episode;
    bool defer;
    Outcome expected;
  };
  const Step steps[] = {
      {1, true, Outcome{}},
      {1, true, failure("This shutdown has already been postponed once and cannot be postponed again.")},
      {7, false, failure("That shutdown countdown is over; answer the one that is running now.")},
      {1, false, Outcome{}},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(loop.answer(s.episode, s.defer), s.expected) << s.episode << " " << s.defer;
  }
}

TEST(AnswerShutdownHandler, WithoutALocalLoopNothingCanBeAnswered) {
  const std::uint64_t episode = 1;
  // Waiting mode: no answer queue was ever registered.
  auto shared = SharedState::create();
  EXPECT_EQ(run(answer_shutdown(*shared, episode, true, 1h)), failure(NO_SHUTDOWN_RUNNING));

  // The loop has ended and its queue is closed.
  {
    auto [tx, rx] = pellmora::async::queue::channel<ShutdownAnswer>();
    shared->set_shutdown_answer_sender(tx);
  }
  EXPECT_EQ(run(answer_shutdown(*shared, episode, false, 1h)), failure(NO_SHUTDOWN_RUNNING));

  // The loop ends with the answer still queued.
  auto [tx, rx] = pellmora::async::queue::channel<ShutdownAnswer>();
  shared->set_shutdown_answer_sender(tx);
  asio::io_context io;
  auto answered = start(io, answer_shutdown(*shared, episode, true, 1h));
  io.poll();  // queued; the handler now waits for the verdict
  {
    auto ended = std::move(rx);
  }
  io.run();
  EXPECT_EQ(answered->get(), failure(NO_SHUTDOWN_RUNNING));

  // A loop that is alive but does not come round to the answer in time.
  auto [tx2, rx2] = pellmora::async::queue::channel<ShutdownAnswer>();
  shared->set_shutdown_answer_sender(tx2);
  EXPECT_EQ(run(answer_shutdown(*shared, episode, true, SHORT_LIMIT)), failure(SHUTDOWN_ANSWER_UNCONFIRMED));
}

TEST(ShutdownNoticeHandler, FollowsTheProtectorWhileItLives) {
  auto shared = SharedState::create();
  EXPECT_EQ(shutdown_notice(*shared).error(), NO_SHUTDOWN_SUPERVISOR);

  {
    LocalLoop loop;
    EXPECT_EQ(shutdown_notice(*loop.shared).value(), std::nullopt);
    loop.protector->feed("ups", BATTERY_LOW);
    const ShutdownNotice counting{1, ShutdownPhase::Counting, ShutdownCause::LowBattery, "ups", 1060, true};
    EXPECT_EQ(shutdown_notice(*loop.shared).value(), counting);
    // Reading it twice gives the same notice: the handler never marks it seen.
    EXPECT_EQ(shutdown_notice(*loop.shared).value(), counting);

    shared->set_shutdown_notice_source(loop.protector->notice_rx());
  }
  // The protector is gone with its loop.
  EXPECT_EQ(shutdown_notice(*shared).error(), NO_SHUTDOWN_SUPERVISOR);
}

}  // namespace
}  // namespace pellmora_agent::ipc_server::backend
