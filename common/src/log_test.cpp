#include <pellmora/log.hpp>
#include <pellmora/log_fold.hpp>

#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include <pellmora/testing/fake_clock.hpp>

namespace pellmora::log {
namespace {

TEST(Log, PlainFormatQuotesValuesThatNeedIt) {
  std::vector<Field> fields{{"path", "/tmp/a b"}, {"attempt", 3}, {"ok", true}, {"text", "line\nbreak"}, {"empty", ""}};
  Event e{Level::Warn, "pellmora_ipc::client", "reconnecting", fields};
  EXPECT_EQ(
      format_plain(e),
      "WARN pellmora_ipc::client: reconnecting path=\"/tmp/a b\" attempt=3 ok=true text=\"line\\nbreak\" empty=\"\"");
}

TEST(Log, ScopedSinkCapturesAndRestores) {
  auto before = current_sink();
  {
    auto mem = std::make_shared<MemorySink>(Level::Info);
    ScopedSink guard(mem);
    debug("t", "hidden");
    info("t", "shown", {{"n", 1}});
    ASSERT_EQ(mem->records().size(), 1u);
    EXPECT_EQ(mem->records()[0].field("n"), "1");
    EXPECT_EQ(mem->count("shown"), 1u);
  }
  EXPECT_EQ(current_sink(), before);
}

// The first line of a key is written, then one a minute with the number left
// out before it; keys fold apart; a key forgotten tells what it still held.
TEST(Log, FoldWritesTheFirstThenOneAMinuteWithTheCountLeftOut) {
  pellmora::testing::FakeClock time(1'000'000);
  Fold fold(time.clock(), std::chrono::minutes(1), 4);
  auto mem = std::make_shared<MemorySink>(Level::Info);
  ScopedSink guard(mem);
  int written = 0;
  for (int i = 0; i < 100; ++i) {
    written += fold.emit("conn 1", Level::Info, "t", "denied", {{"who", "pid 7"}});
    time.advance(std::chrono::milliseconds(100));  // ten seconds in all
  }
  EXPECT_EQ(written, 1);
  EXPECT_TRUE(fold.emit("conn 2", Level::Info, "t", "denied"));  // another source has its own fold
  time.advance(std::chrono::seconds(50));
  EXPECT_TRUE(fold.emit("conn 1", Level::Info, "t", "denied", {{"who", "pid 7"}}));
  EXPECT_FALSE(fold.emit("conn 1", Level::Info, "t", "denied", {{"who", "pid 7"}}));
  const auto records = mem->records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].field("left_out"), "");
  EXPECT_EQ(records[2].field("left_out"), "99");
  EXPECT_EQ(records[2].field("who"), "pid 7");
  EXPECT_EQ(fold.forget("conn 1"), 1u);
  EXPECT_EQ(fold.forget("conn 1"), 0u);
  EXPECT_EQ(fold.pass("conn 1"), 0u);  // forgotten: a new source begins afresh
}

// A burst shorter than the period still has its count written when the
// period ends, though its source logs nothing more: by the agent's flush on
// its short clock, or by the fold's next line of any key. The lines written
// and their counts add up to every line there was, and the period after the
// count is folded as any other.
TEST(Log, AFoldedCountIsWrittenWhenItsMinuteEndsThoughNothingFollows) {
  struct Case {
    const char* name;
    std::function<void(Fold&)> after_the_minute;
  };
  const Case cases[] = {
      {"the agent's flush", [](Fold&) { flush_due_folds(); }},
      {"a line of another key", [](Fold& fold) { fold.emit("uid 2000", Level::Info, "t", "other"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pellmora::testing::FakeClock time(1'000'000);
    Fold fold(time.clock(), std::chrono::minutes(1), 4);
    auto mem = std::make_shared<MemorySink>(Level::Info);
    ScopedSink guard(mem);
    constexpr int BURST = 1000;
    for (int i = 0; i < BURST; ++i) {
      fold.emit("uid 1000", Level::Warn, "t", "denied", {{"who", "pid " + std::to_string(i)}}, Origin::Peer);
      time.advance(std::chrono::milliseconds(10));  // ten seconds in all
    }
    flush_due_folds();  // the minute has not ended
    EXPECT_EQ(mem->count("denied"), 1u);
    time.advance(std::chrono::seconds(50));
    c.after_the_minute(fold);

    std::vector<MemorySink::Record> denied;
    for (const auto& r : mem->records()) {
      if (r.message == "denied") denied.push_back(r);
    }
    ASSERT_EQ(denied.size(), 2u);
    const MemorySink::Record& count = denied[1];
    EXPECT_EQ(count.level, Level::Warn);
    EXPECT_EQ(count.target, "t");
    EXPECT_EQ(count.origin, Origin::Peer);
    EXPECT_EQ(count.field("who"), "pid 999");  // the latest of those left out
    EXPECT_EQ(count.field("left_out"), "998");

    // Told once; the next minute folds again.
    flush_due_folds();
    EXPECT_EQ(mem->count("denied"), 2u);
    EXPECT_FALSE(fold.emit("uid 1000", Level::Warn, "t", "denied", {{"who", "pid 1000"}}, Origin::Peer));
    EXPECT_EQ(fold.forget("uid 1000"), 1u) << "the count told is not told again";
  }
}

// A source that makes up a new key for every line still gets one line a
// minute once the keys are past the bound.
TEST(Log, FoldKeysPastTheBoundShareOneFold) {
  pellmora::testing::FakeClock time(1'000'000);
  Fold fold(time.clock(), std::chrono::minutes(1), 4);
  int passed = 0;
  for (int i = 0; i < 1000; ++i) passed += fold.pass("key " + std::to_string(i)).has_value();
  EXPECT_EQ(passed, 5);
  time.advance(std::chrono::minutes(2));
  // Stale keys make room again.
  for (int i = 1000; i < 1004; ++i) EXPECT_TRUE(fold.pass("key " + std::to_string(i))) << i;
}

TEST(Log, OutsideValuesAreCutAtACharacterBoundary) {
  const std::string e_acute = "\xc3\xa9";
  struct Case {
    std::string value;
    std::size_t size;
  };
  const Case cases[] = {
      {std::string(256, 'a'), 256},
      {std::string(257, 'a'), 256},
      {std::string(100000, 'a'), 256},
      {std::string(252, 'a') + e_acute + "bbb", 255},  // the accent would straddle the cut
  };
  for (const auto& c : cases) {
    const std::string cut = outside(c.value);
    EXPECT_EQ(cut.size(), c.size);
    const bool cut_short = c.value.size() > OUTSIDE_VALUE_BYTES;
    EXPECT_EQ(cut.ends_with("..."), cut_short) << cut;
    EXPECT_TRUE(c.value.starts_with(cut.substr(0, cut.size() - (cut_short ? 3 : 0))));
  }
}

}  // namespace
}  // namespace pellmora::log
