// The local loop reading UPS cards through the SNMP source, over loopback:
// cards that answer late, slowly, or only after a while.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <buffer/buffer.hpp>
#include <pellmora/async/time.hpp>
#include <pellmora/async/watch.hpp>
#include <pellmora/testing/fake_clock.hpp>
#include <shutdown/testing.hpp>
#include <snmp/testing/responder.hpp>
#include <snmp_source/snmp_source.hpp>
#include "local_loop.hpp"
#include "test_support.hpp"

namespace pellmora_agent::shipper {
namespace {

using namespace std::chrono_literals;
using pellmora_ipc::shutdown::ShutdownPhase;
using shutdown::decide::ShutdownSettings;
using testing::next_notice_in;
using testing::next_sample_of;
using testing::notice_within;
using testing::until;
namespace async = pellmora::async;
using Push = pellmora_ipc::payload::Push;

// A UPS card on a loopback port: silent until it is told to answer, then
// answering every request `delay` later, on battery with a low battery.
class Card {
 public:
  explicit Card(std::string sys_name, std::chrono::milliseconds delay = 0ms)
      : name_(std::move(sys_name)), objects_(objects(name_)) {
    auto behaviour = [this, delay](const snmp::Message& request) -> std::vector<snmp::testing::Reply> {
      if (!answering) return {};
      const auto& asked = request.pdu.varbinds.at(0).name;
      if (asked.to_string() == SYS_NAME && lose_sys_name.exchange(false)) return {};
      snmp::Value value = request.pdu.type == snmp::PduType::GetNextRequest ? snmp::Value(snmp::EndOfMibView{})
                                                                            : snmp::Value(snmp::NoSuchObject{});
      if (const auto known = objects_.find(asked.to_string()); known != objects_.end()) value = known->second;
      auto replies = snmp::testing::answer(request, {{asked, value}});
      for (auto& reply : replies) reply.delay = delay;
      return replies;
    };
    auto started = snmp::testing::Responder::start(std::move(behaviour));
    EXPECT_TRUE(started) << started.error().render();
    if (started) responder_ = std::move(*started);
  }

  config::SnmpTarget target() const {
    config::SnmpTarget t;
    t.host = responder_->address().ip;
    t.port = responder_->address().port;
    t.community = "public";
    return t;
  }
  std::string uid() const { return "snmp:sysname:" + name_; }
  bool ready() const { return responder_ != nullptr; }

  std::atomic<bool> answering{true};
  // The next request for sysName goes unanswered, as a datagram lost on the way.
  std::atomic<bool> lose_sys_name{false};

 private:
  static constexpr std::string_view SYS_NAME = "1.3.6.1.2.1.1.5.0";

  static std::map<std::string, snmp::Value> objects(const std::string& name) {
    const auto octets = [](std::string_view s) { return snmp::OctetString{snmp::Bytes(s.begin(), s.end())}; };
    return {
        {"1.3.6.1.2.1.1.2.0", snmp_source::oid("1.3.6.1.4.1.318.1.3.27")},  // sysObjectID
        {"1.3.6.1.2.1.1.5.0", octets(name)},                                // sysName
        {"1.3.6.1.2.1.33.1.1.1.0", octets("APC")},                          // upsIdentManufacturer
        {"1.3.6.1.2.1.33.1.1.2.0", octets("Smart-UPS 1500")},               // upsIdentModel
        {"1.3.6.1.2.1.33.1.4.1.0", snmp::Integer{5}},                       // upsOutputSource: battery
        {"1.3.6.1.2.1.33.1.2.1.0", snmp::Integer{3}},                       // upsBatteryStatus: low
    };
  }

  const std::string name_;
  const std::map<std::string, snmp::Value> objects_;  // read on the responder's thread
  std::unique_ptr<snmp::testing::Responder> responder_;
};

// The source as the loop sees it, with its listings counted and numbered,
// held back beyond the number the test allows, and each reading noted with
// the listing under way when it came (0: none).
class ListingsSeen final : public source::Source {
 public:
  explicit ListingsSeen(std::shared_ptr<source::Source> inner) : inner_(std::move(inner)) {}

  asio::awaitable<std::vector<model::DeviceDecl>> devices() override {
    const int n = ++begun;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    while (n > allowed.load()) {
      pause.expires_after(2ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    under_way = n;
    auto listing = inner_->devices();
    auto devices = co_await std::move(listing);
    under_way = 0;
    ++ended;
    co_return devices;
  }
  asio::awaitable<std::optional<source::Snapshot>> snapshot(std::string uid) override {
    asked.emplace_back(uid, begun.load());
    auto reading = inner_->snapshot(uid);
    auto got = co_await std::move(reading);
    if (got) readings.emplace_back(std::move(uid), under_way.load());
    co_return got;
  }
  std::optional<Names> names() override { return inner_->names(); }

  std::atomic<int> allowed{1 << 30};
  std::atomic<int> begun{0};
  std::atomic<int> ended{0};
  std::atomic<int> under_way{0};
  std::vector<std::pair<std::string, int>> readings;  // on the loop's thread
  std::vector<std::pair<std::string, int>> asked;     // every read asked for, with the listings begun by then

 private:
  std::shared_ptr<source::Source> inner_;
};

// A local loop over an SNMP source of the given cards, armed on the first.
struct SnmpRig {
  SnmpRig(const std::vector<const Card*>& cards, std::chrono::milliseconds timeout, unsigned retries = 0) {
    config::SnmpConfig config;
    for (const Card* card : cards) config.targets.push_back(card->target());
    snmp =
        snmp_source::SnmpSource::with_params(config, timeout, retries, snmp_source::SourceEnv{time.clock(), nullptr});
    source = std::make_shared<ListingsSeen>(snmp);
    shared->set_shutdown_settings(ShutdownSettings{true, cards.front()->uid(), 10, 60});
    timing.unenrolled_interval = 100ms;
    timing.reread_period = 1h;
    timing.read_limit = 60s;
    timing.clock = time.clock();
    protector.emplace(
        Supervisor{{}, shared->shutdown_settings_rx(), halt, std::make_shared<shutdown::halt::DiscardingRecorder>()},
        shared, nullptr, timing.clock);
  }

  void run(asio::awaitable<void> driver) {
    asio::io_context io;
    auto loop = [&]() -> asio::awaitable<void> {
      std::optional<AnswerRx> answers;
      auto running = local_loop(std::move(telemetry), source, {}, shared, token, *protector, answers, timing);
      co_await std::move(running);
      token.cancel();
    };
    pellmora::testing::start(io, loop());
    pellmora::testing::start(io, std::move(driver));
    testing::run_all(io);
  }

  pellmora::testing::FakeClock time{1000};
  std::shared_ptr<snmp_source::SnmpSource> snmp;
  std::shared_ptr<ListingsSeen> source;
  std::shared_ptr<SharedState> shared = SharedState::create();
  async::broadcast::Receiver<Push> pushes = shared->subscribe_pushes();
  std::shared_ptr<shutdown::testing::FakeHalt> halt = std::make_shared<shutdown::testing::FakeHalt>();
  async::CancellationToken token;
  LoopTiming timing;
  std::optional<Protector> protector;
  std::optional<Telemetry> telemetry;  // enrolled when set
};

// A card that did not answer when the agent started (the switch it hangs on
// came up later) and then answers on battery is protected within one pass:
// the listing after it answered asks it again, and its countdown opens as
// soon as that try names it, with no second listing.
TEST(LocalLoopSnmp, ACardBackFromSilenceIsProtectedWithinOnePass) {
  Card card("rack-ups-1");
  ASSERT_TRUE(card.ready());
  card.answering = false;
  // Long enough that a busy machine never turns an answer into a time-out.
  SnmpRig r({&card}, 1000ms);
  r.source->allowed = 1;
  r.run([](SnmpRig& r, Card& card) -> asio::awaitable<void> {
    // The first listing gives the card's try its time and ends without it.
    EXPECT_TRUE(co_await until([&r] { return r.source->ended.load() == 1; }));
    card.answering = true;
    // One more listing, and no other: the third is held back for good.
    r.source->allowed = 2;
    const auto counting = co_await notice_within(r.pushes, ShutdownPhase::Counting, 30s);
    EXPECT_TRUE(counting) << "no countdown opened within the pass after the card answered";
    if (counting) {
      EXPECT_EQ(counting->device_uid, card.uid());
    }
    r.token.cancel();
  }(r, card));
}

// A card that answers every request slowly (here 1 s an answer, some 5 s for
// its identification) holds back no other card's reading: neither at the
// start, when both are identified for the first time, nor when both are
// identified again after 300 seconds. The countdown of the armed card opens
// while the slow card's first identification is still under way, and the
// armed card is read again while the second is.
TEST(LocalLoopSnmp, ASlowCardsIdentificationHoldsBackNoOtherReading) {
  Card armed("rack-ups-1");
  Card slow("rack-ups-2", 1000ms);
  ASSERT_TRUE(armed.ready() && slow.ready());
  SnmpRig r({&armed, &slow}, 10000ms);
  int again = 0;  // the listing that identifies both again
  r.run([](SnmpRig& r, const Card& armed, const Card& slow, int& again) -> asio::awaitable<void> {
    const auto counting = co_await notice_within(r.pushes, ShutdownPhase::Counting, 60s);
    EXPECT_TRUE(counting) << "no countdown opened";
    EXPECT_EQ(r.source->ended.load(), 0) << "the countdown waited for the slow card's identification";

    // Both named by now; their identifications grow old together.
    const auto both_named = [&r, &armed, &slow] {
      const auto& views = r.shared->devices();
      return views.size() == 2 && views[0].device_uid == armed.uid() && views[1].device_uid == slow.uid() &&
             r.source->under_way == 0;
    };
    EXPECT_TRUE(co_await until(both_named));
    again = r.source->begun.load() + 1;
    r.time.advance(snmp_source::SnmpSource::TTL);
    EXPECT_TRUE(co_await until([&r, &again] { return r.source->ended.load() >= again; }));
    r.token.cancel();
  }(r, armed, slow, again));
  const auto& readings = r.source->readings;
  EXPECT_NE(std::find(readings.begin(), readings.end(), std::pair{armed.uid(), again}), readings.end())
      << "the armed card's reading waited for the slow card's identification";
}

// Two cards answer at the start of an enrolled agent, and the first loses
// its first sysName request, so that its identification ends one retry
// after the second's. Naming the second card must not read the first under
// the host-and-port stand-in it carries meanwhile, which the cloud was never
// told: every reading, and every item in the outbox, is under a card's own
// uid, each card is read once a pass, and the first card is read within the
// pass that named it.
TEST(LocalLoopSnmp, ACardIsReadOnlyUnderItsOwnUidWhileAnotherIsNamedFirst) {
  Card first("rack-ups-1");
  Card second("rack-ups-2");
  ASSERT_TRUE(first.ready() && second.ready());
  first.lose_sys_name = true;
  // One retry, as the agent asks; long enough that a busy machine never
  // turns an answer into a time-out.
  SnmpRig r({&first, &second}, 1000ms, 1);
  r.timing.min_interval = 100ms;
  auto outbox = std::make_shared<buffer::MemoryBuffer>();
  auto [interval_tx, interval_rx] = async::watch::channel<Duration>(200ms);
  auto [disabled_tx, disabled_rx] = async::watch::channel<std::set<std::string>>({});
  r.telemetry = Telemetry{outbox, interval_rx, disabled_rx, {}, {}};
  // Four passes, then the fifth listing is held back for good: the reads
  // counted at the end are every read the loop asked for.
  r.source->allowed = 4;
  int named_in = 0;  // the listing under way when the first card was named
  r.run([](SnmpRig& r, const Card& first, int& named_in) -> asio::awaitable<void> {
    auto names = r.snmp->names();
    EXPECT_TRUE(names);
    const auto named = [&names, &first] {
      const auto decls = names->borrow();
      return std::ranges::any_of(decls, [&first](const auto& d) { return d.device_uid == first.uid(); });
    };
    while (names && !named()) {
      if (!co_await names->changed()) break;
    }
    named_in = r.source->begun.load();
    EXPECT_TRUE(co_await until([&r] { return r.source->begun.load() == 5; }));
    EXPECT_TRUE(co_await until([&r] { return r.source->asked.size() >= 10; }));
    // Time for a read too many to show.
    asio::steady_timer pause(co_await asio::this_coro::executor, 300ms);
    co_await pause.async_wait(asio::use_awaitable);
    r.token.cancel();
  }(r, first, named_in));

  const std::set<std::string> own = {first.uid(), second.uid()};
  std::map<std::string, int> reads;
  std::map<std::string, int> first_read_in;  // the listings begun when each uid was first read
  for (const auto& [uid, begun] : r.source->asked) {
    EXPECT_TRUE(own.contains(uid)) << "read under " << uid;
    if (++reads[uid] == 1) first_read_in[uid] = begun;
  }
  // The first pass reads each card when it is named, and each later one at its start.
  EXPECT_EQ(reads[first.uid()], 5);
  EXPECT_EQ(reads[second.uid()], 5);
  EXPECT_EQ(named_in, 1) << "the first card was named after the first listing";
  EXPECT_EQ(first_read_in[first.uid()], 1) << "the first card's first read waited for another listing";

  const auto items = *outbox->peek_batch(1000);
  std::map<std::string, int> snapshots;
  for (const auto& item : items) {
    EXPECT_TRUE(own.contains(item.device_uid)) << "an item under " << item.device_uid << " reached the outbox";
    if (item.kind == model::item_kind::SNAPSHOT) ++snapshots[item.device_uid];
  }
  EXPECT_GE(snapshots[first.uid()], 1);
  EXPECT_GE(snapshots[second.uid()], 1);
}

}  // namespace
}  // namespace pellmora_agent::shipper
