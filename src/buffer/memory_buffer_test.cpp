/*
 * Exercises MemoryBuffer's outbox rules, reject counting, removal and forced failure through the
 * Buffer calls, reading the order back with peek_batch.
 */
#include <gtest/gtest.h>

#include "buffer.hpp"

namespace pellmora_agent::buffer {
namespace {

BufferedItem item(std::string key, std::uint8_t kind, std::string uid = "ups") {
  return BufferedItem{std::move(key), kind, std::move(uid), "2024-01-01T00:00:00Z", {}};
}

std::vector<std::string> keys(MemoryBuffer& b) {
  std::vector<std::string> out;
  const auto batch = b.peek_batch(100);
  for (const auto& i : *batch) out.push_back(i.idempotency_key);
  return out;
}

TEST(MemoryBuffer, KeepsTheOutboxRules) {
  MemoryBuffer b(/*max_events=*/2, /*max_samples=*/1);
  ASSERT_TRUE(b.enqueue(item("s1", 1, "a")));
  ASSERT_TRUE(b.enqueue(item("e1", 2)));
  ASSERT_TRUE(b.enqueue(item("e1", 2)));  // a repeated key is ignored
  ASSERT_TRUE(b.enqueue(item("s2", 1, "b")));
  ASSERT_TRUE(b.enqueue(item("s3", 1, "a")));  // replaces a's older snapshot
  ASSERT_TRUE(b.enqueue(item("e2", 2)));
  ASSERT_TRUE(b.enqueue(item("e3", 2)));  // the oldest event goes
  ASSERT_TRUE(b.enqueue(item("x1", 3)));
  ASSERT_TRUE(b.enqueue(item("x2", 3)));  // only the newest sample stays
  // s1 went when s3 replaced it, e1 when e3 passed the event cap of 2, and x1 when x2 passed the
  // sample cap of 1.
  EXPECT_EQ(keys(b), (std::vector<std::string>{"s2", "s3", "e2", "e3", "x2"}));
  EXPECT_EQ(*b.depth(), 5u);
  EXPECT_EQ(b.peek_batch(2)->size(), 2u);
}

TEST(MemoryBuffer, RejectsAndRemoval) {
  MemoryBuffer b;
  ASSERT_TRUE(b.enqueue(item("k1", 2)));
  ASSERT_TRUE(b.enqueue(item("k2", 2)));
  // The first call takes k1 to 1, so the second reports 2, and a key with no row reports 0.
  b.record_rejects({"k1"});
  auto counts = b.record_rejects({"k1", "gone"});
  ASSERT_TRUE(counts);
  EXPECT_EQ(*counts, (std::vector<std::pair<std::string, std::uint32_t>>{{"k1", 2}, {"gone", 0}}));
  // Removing an unknown key is not an error.
  ASSERT_TRUE(b.remove({"k1", "gone"}));
  EXPECT_EQ(keys(b), std::vector<std::string>{"k2"});

  b.fail_enqueue_with("disk full");
  auto failed = b.enqueue(item("k3", 2));
  ASSERT_FALSE(failed);
  // The forced error comes back as its message unchanged.
  EXPECT_EQ(failed.error().render(), "disk full");
}

}  // namespace
}  // namespace pellmora_agent::buffer
