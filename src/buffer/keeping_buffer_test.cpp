#include "keeping_buffer.hpp"

#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sqlite_buffer.hpp"
#include <pellmora/log.hpp>
#include <pellmora/testing/files.hpp>

namespace pellmora_agent::buffer {
namespace {

namespace fs = std::filesystem;

// A row as the producers make it: the ingest item's type sits in the payload.
BufferedItem row(std::string key, std::uint8_t kind, int type = 0, std::string uid = "ups-1") {
  std::string payload = R"({"kind":)" + std::to_string(kind);
  if (type) payload += R"(,"type":)" + std::to_string(type);
  payload += "}";
  return BufferedItem{std::move(key), kind, std::move(uid), "2026-01-01T00:00:00Z", *pellmora::json::parse(payload)};
}

std::vector<std::string> keys_of(Buffer& b) {
  std::vector<std::string> keys;
  const auto rows = b.peek_batch(1000).value();
  for (const auto& r : rows) keys.push_back(r.idempotency_key);
  return keys;
}

// A tmpfs of its own, so that the test can fill it; unmounted at the end.
class SmallDisk {
 public:
  SmallDisk() {
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "size=2m") != 0) error_ = std::strerror(errno);
  }
  ~SmallDisk() {
    if (error_.empty()) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  const std::string& error() const { return error_; }
  fs::path operator/(std::string_view name) const { return dir_ / name; }

  // Writes a filler file until the disk has no room left.
  void fill() const {
    std::FILE* f = std::fopen((dir_ / "filler").c_str(), "w");
    ASSERT_NE(f, nullptr);
    const std::string block(4096, 'x');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
    }
    std::fclose(f);
  }
  void make_room() const { fs::remove(dir_ / "filler"); }

 private:
  pellmora::testing::TempDir dir_{"smalldisk"};
  std::string error_;
};

// The data folder on a full disk: a countdown's episode event and a status
// change must still reach the cloud, and the status must tell.
TEST(KeepingBuffer, PowerEventsOutliveAFullDiskAndGoInOnceThereIsRoom) {
  SmallDisk disk;
  ASSERT_EQ(disk.error(), "") << "tests run as root and mount a tmpfs";
  auto log = std::make_shared<pellmora::log::MemorySink>();
  pellmora::log::set_sink(log);
  {
    auto outbox = sqlite::open_outbox(disk / "buffer.db", 100, 100);
    ASSERT_TRUE(outbox->enqueue(row("before", 2, 1)));
    EXPECT_EQ(outbox->write_error(), std::nullopt);
    disk.fill();

    EXPECT_FALSE(outbox->enqueue(row("snapshot", 1))) << "the next reading replaces a snapshot";
    EXPECT_TRUE(outbox->enqueue(row("on-battery", 2, 1)));
    EXPECT_FALSE(outbox->enqueue(row("audit", 2, 12))) << "an audit never takes a power event's place";
    EXPECT_TRUE(outbox->enqueue(row("expired", 2, 11)));
    EXPECT_TRUE(outbox->write_error());
    EXPECT_EQ(outbox->depth().value(), 3u) << "the status counts the kept events";
    EXPECT_EQ(log->count("the outbox cannot be written; keeping power events in memory until it can"), 1u);

    disk.make_room();
    EXPECT_EQ(keys_of(*outbox), (std::vector<std::string>{"before", "on-battery", "expired"}));
    EXPECT_EQ(outbox->write_error(), std::nullopt);
    ASSERT_TRUE(outbox->enqueue(row("after", 2, 2)));
    EXPECT_EQ(outbox->depth().value(), 4u);
  }
  // They are on disk, not only in memory.
  auto reopened = sqlite::SqliteBuffer::open(disk / "buffer.db", 100, 100);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(keys_of(**reopened), (std::vector<std::string>{"before", "on-battery", "expired", "after"}));
  pellmora::log::set_sink(nullptr);
}

// Enrolled mode restarts (a configuration change) while the disk is full:
// the outbox of the mode that ends is closed with power events still in
// memory. The next mode's outbox, given the same kept events, writes them
// before its own once there is room, and the status still tells meanwhile.
TEST(KeepingBuffer, KeptEventsOutliveTheOutboxThatKeptThem) {
  SmallDisk disk;
  ASSERT_EQ(disk.error(), "") << "tests run as root and mount a tmpfs";
  auto kept = std::make_shared<KeptEvents>();
  {
    auto outbox = sqlite::open_outbox(disk / "buffer.db", 100, 100, kept);
    ASSERT_TRUE(outbox->enqueue(row("before", 2, 1)));
    disk.fill();
    EXPECT_TRUE(outbox->enqueue(row("on-battery", 2, 1)));
    EXPECT_TRUE(outbox->enqueue(row("expired", 2, 11)));
  }
  {
    auto outbox = sqlite::open_outbox(disk / "buffer.db", 100, 100, kept);
    EXPECT_TRUE(outbox->write_error()) << "the disk is still full";
    EXPECT_TRUE(outbox->enqueue(row("on-mains", 2, 1)));
    EXPECT_EQ(outbox->depth().value(), 4u);
    disk.make_room();
    EXPECT_EQ(keys_of(*outbox), (std::vector<std::string>{"before", "on-battery", "expired", "on-mains"}));
    EXPECT_EQ(outbox->write_error(), std::nullopt);
  }
  auto reopened = sqlite::SqliteBuffer::open(disk / "buffer.db", 100, 100);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(keys_of(**reopened), (std::vector<std::string>{"before", "on-battery", "expired", "on-mains"}));
}

TEST(KeepingBuffer, KeepsEventsInOrderWithinItsBound) {
  auto inner = std::make_shared<MemoryBuffer>();
  KeepingBuffer outbox(inner, std::make_shared<KeptEvents>(2));
  inner->fail_enqueue_with("disk I/O error");
  ASSERT_TRUE(outbox.enqueue(row("e1", 2, 1)));
  ASSERT_TRUE(outbox.enqueue(row("e2", 2, 2)));
  ASSERT_TRUE(outbox.enqueue(row("e3", 2, 11)));  // the oldest kept one gives way
  EXPECT_FALSE(outbox.enqueue(row("s1", 1)));
  EXPECT_EQ(outbox.write_error(), "disk I/O error");
  EXPECT_EQ(outbox.depth().value(), 2u);
  inner->fail_enqueue_with("");
  // A new event goes in behind the kept ones.
  ASSERT_TRUE(outbox.enqueue(row("e4", 2, 1)));
  EXPECT_EQ(keys_of(outbox), (std::vector<std::string>{"e2", "e3", "e4"}));
  EXPECT_EQ(outbox.write_error(), std::nullopt);
}

}  // namespace
}  // namespace pellmora_agent::buffer
