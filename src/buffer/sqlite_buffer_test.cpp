#include "sqlite_buffer.hpp"

#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "async_buffer.hpp"
#include <pellmora/log.hpp>
#include <pellmora/testing/files.hpp>

namespace pellmora_agent::buffer::sqlite {
namespace {

namespace fs = std::filesystem;

using pellmora::testing::TempDir;

BufferedItem item(std::string key, std::uint8_t kind, std::string uid = "ups-1",
                  std::string payload = R"({"b":1,"a":2})") {
  BufferedItem i;
  i.idempotency_key = std::move(key);
  i.kind = kind;
  i.device_uid = std::move(uid);
  i.ts_device = "2024-05-01T12:00:00Z";
  i.payload = *pellmora::json::parse(payload);
  return i;
}

std::vector<std::string> keys_of(Buffer& b) {
  std::vector<std::string> keys;
  const auto rows = b.peek_batch(100000).value();
  for (const auto& i : rows) keys.push_back(i.idempotency_key);
  return keys;
}

// Runs raw SQL on the file with a connection of its own, as an older agent or a
// damaged disk would have left it.
void raw_sql(const fs::path& file, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

std::shared_ptr<SqliteBuffer> open_file(const fs::path& file, std::uint64_t events = 10000,
                                        std::uint64_t samples = 5000) {
  auto b = SqliteBuffer::open(file, events, samples);
  EXPECT_TRUE(b) << (b ? "" : b.error().render());
  return b ? *b : nullptr;
}

class Outbox : public ::testing::Test {
 protected:
  TempDir dir_{"pellmora-outbox"};
  fs::path file_ = dir_.path() / "data" / "buffer.db";
};

TEST_F(Outbox, SnapshotsCoalescePerDeviceAndKeysAreUnique) {
  auto b = open_file(file_);
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->enqueue(item("s1", 1, "ups-1")));
  ASSERT_TRUE(b->enqueue(item("s2", 1, "ups-2")));
  ASSERT_TRUE(b->enqueue(item("e1", 2)));
  ASSERT_TRUE(b->enqueue(item("s3", 1, "ups-1")));
  EXPECT_EQ(keys_of(*b), (std::vector<std::string>{"s2", "e1", "s3"}));
  // The same snapshot again replaces its own row (new seq); an event key already stored is ignored.
  ASSERT_TRUE(b->enqueue(item("s2", 1, "ups-2")));
  ASSERT_TRUE(b->enqueue(item("e1", 2, "other")));
  EXPECT_EQ(keys_of(*b), (std::vector<std::string>{"e1", "s3", "s2"}));
  // A snapshot whose key belongs to an event row is left out.
  ASSERT_TRUE(b->enqueue(item("e1", 1, "ups-3")));
  EXPECT_EQ(keys_of(*b), (std::vector<std::string>{"e1", "s3", "s2"}));
  EXPECT_EQ(b->depth().value(), 3u);
}

TEST_F(Outbox, CapsKeepTheNewestEventsAndSamples) {
  struct Case {
    std::uint64_t max_events, max_samples;
    std::vector<std::string> left;
  };
  const std::vector<Case> cases = {
      {0, 0, {"snap", "e3", "s3"}},
      {2, 1, {"snap", "e2", "e3", "s3"}},
      {10, 10, {"e1", "s1", "snap", "e2", "s2", "e3", "s3"}},
  };
  int round = 0;
  for (const auto& c : cases) {
    auto b = open_file(dir_.path() / ("caps" + std::to_string(round++) + ".db"), c.max_events, c.max_samples);
    ASSERT_TRUE(b);
    for (const char* k : {"e1", "s1", "snap", "e2", "s2", "e3", "s3"}) {
      const std::uint8_t kind = k[0] == 'e' ? 2 : k[0] == 's' && k[1] != 'n' ? 3 : 1;
      ASSERT_TRUE(b->enqueue(item(k, kind)));
    }
    EXPECT_EQ(keys_of(*b), c.left) << c.max_events << "/" << c.max_samples;
  }
}

// At the event cap command audits (types 12 and 13) give way first, oldest
// first; power events go only when nothing but them is left. Both outboxes,
// and a file from before the audit column whose audits were already queued.
TEST_F(Outbox, CommandAuditsGiveWayFirstAtTheEventCap) {
  const auto event = [](std::string key, int type) {
    return item(std::move(key), 2, "ups-1", R"({"kind":2,"type":)" + std::to_string(type) + "}");
  };
  fs::create_directories(file_.parent_path());
  const fs::path old_file = dir_.path() / "old.db";
  raw_sql(old_file,
          "CREATE TABLE outbox (seq INTEGER PRIMARY KEY AUTOINCREMENT, idempotency_key TEXT UNIQUE NOT NULL,"
          " kind INTEGER NOT NULL, device_uid TEXT, ts_device TEXT, payload TEXT NOT NULL, created_at TEXT NOT NULL,"
          " reject_count INTEGER NOT NULL DEFAULT 0);"
          "INSERT INTO outbox (idempotency_key, kind, device_uid, ts_device, payload, created_at)"
          " VALUES ('old-audit', 2, 'ups-1', NULL, '{\"kind\":2,\"type\":13}', 'x');");
  struct Case {
    const char* what;
    std::shared_ptr<Buffer> outbox;
  };
  const Case cases[] = {
      {"database", open_file(file_, 4)},
      {"memory", std::make_shared<MemoryBuffer>(4)},
      // Its queued audit is the oldest and goes first.
      {"database from before the audit column", open_file(old_file, 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.outbox);
    Buffer& b = *c.outbox;
    ASSERT_TRUE(b.enqueue(event("power-1", 1)));
    ASSERT_TRUE(b.enqueue(event("episode", 11)));
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(b.enqueue(event("audit-" + std::to_string(i), i % 2 ? 12 : 13)));
    ASSERT_TRUE(b.enqueue(event("power-2", 2)));
    // Two power events, the episode, and the newest audit.
    EXPECT_EQ(keys_of(b), (std::vector<std::string>{"power-1", "episode", "audit-49", "power-2"}));
    ASSERT_TRUE(b.enqueue(event("power-3", 3)));
    ASSERT_TRUE(b.enqueue(event("power-4", 4)));
    // No audit left: the oldest power event goes.
    EXPECT_EQ(keys_of(b), (std::vector<std::string>{"episode", "power-2", "power-3", "power-4"}));
  }
}

TEST_F(Outbox, EventCapLogsHowManyWereDropped) {
  struct Capture : pellmora::log::Sink {
    std::vector<std::string> lines;
    bool enabled(pellmora::log::Level, std::string_view) const override { return true; }
    void write(const pellmora::log::Event& e) override {
      std::string line(e.message);
      for (const auto& f : e.fields) line += " " + std::string(f.name) + "=" + std::string(f.value);
      lines.push_back(line);
    }
  };
  auto capture = std::make_shared<Capture>();
  pellmora::log::set_sink(capture);
  auto b = open_file(file_, 3, 5000);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(b->enqueue(item("e" + std::to_string(i), 2)));
  ASSERT_TRUE(b->enqueue(item("s", 3)));
  pellmora::log::set_sink(nullptr);
  ASSERT_EQ(capture->lines.size(), 1u);
  EXPECT_NE(capture->lines[0].find("event buffer cap exceeded; dropped oldest events dropped=1 cap=3"),
            std::string::npos)
      << capture->lines[0];
  EXPECT_EQ(keys_of(*b), (std::vector<std::string>{"e1", "e2", "e3", "s"}));
}

TEST_F(Outbox, PeekRemoveAndRejects) {
  auto b = open_file(file_);
  EXPECT_TRUE(b->peek_batch(100).value().empty());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(b->enqueue(item("k" + std::to_string(i), static_cast<std::uint8_t>(i % 4))));
  auto two = b->peek_batch(2).value();
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].idempotency_key, "k0");
  EXPECT_EQ(two[0].ts_device, "2024-05-01T12:00:00Z");
  EXPECT_EQ(two[1].payload.members.size(), 2u);

  auto counts = b->record_rejects({"k1", "k1", "gone", "k2"}).value();
  EXPECT_EQ(counts, (std::vector<std::pair<std::string, std::uint32_t>>{{"k1", 1}, {"k1", 2}, {"gone", 0}, {"k2", 1}}));
  EXPECT_TRUE(b->record_rejects({}).value().empty());
  ASSERT_TRUE(b->remove({"k1", "unknown"}));
  ASSERT_TRUE(b->remove({}));
  EXPECT_EQ(keys_of(*b), (std::vector<std::string>{"k0", "k2", "k3", "k4"}));
  EXPECT_EQ(b->record_rejects({"k1"}).value()[0].second, 0u);
}

TEST_F(Outbox, StoresThePayloadCompactWithSortedKeysAndReturnsBadJsonAsNull) {
  {
    auto b = open_file(file_);
    ASSERT_TRUE(b->enqueue(item("k", 2, "u", R"({ "z" : {"y":1,"b":[{"d":1,"c":2}]}, "a" : null })")));
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file_.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT payload, created_at FROM outbox", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
               R"({"a":null,"z":{"b":[{"c":2,"d":1}],"y":1}})");
  const std::string created = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
  EXPECT_EQ(created.size(), 20u);
  EXPECT_EQ(created.back(), 'Z');
  sqlite3_finalize(st);
  sqlite3_close(db);

  raw_sql(file_, "UPDATE outbox SET payload = '{not json'");
  auto b = open_file(file_);
  auto rows = b->peek_batch(10).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].payload.is_null());
}

TEST_F(Outbox, RowsSurviveCloseAndReopen) {
  {
    auto b = open_file(file_);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(b->enqueue(item("k" + std::to_string(i), 2)));
    ASSERT_TRUE(b->record_rejects({"k3"}));
  }
  auto b = open_file(file_);
  EXPECT_EQ(b->depth().value(), 20u);
  EXPECT_EQ(b->record_rejects({"k3"}).value()[0].second, 2u);
}

TEST_F(Outbox, FilesArePrivateAndThePathIsNeverAUri) {
  ::umask(0);  // the files must be private whatever the umask
  const fs::path odd = dir_.path() / "file:buffer.db?mode=memory";
  auto b = open_file(odd);
  ::umask(022);
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->enqueue(item("k", 2)));
  ASSERT_TRUE(fs::exists(odd));
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::path p = odd;
    p += suffix;
    struct stat st{};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
  }
  // The journal really is the write-ahead log.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(odd.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "wal");
  sqlite3_finalize(st);
  sqlite3_close(db);
}

TEST_F(Outbox, OldFilesGainTheRejectColumn) {
  fs::create_directories(file_.parent_path());
  raw_sql(file_,
          "CREATE TABLE outbox (seq INTEGER PRIMARY KEY AUTOINCREMENT, idempotency_key TEXT UNIQUE NOT NULL,"
          " kind INTEGER NOT NULL, device_uid TEXT, ts_device TEXT, payload TEXT NOT NULL, created_at TEXT NOT NULL);"
          "INSERT INTO outbox (idempotency_key, kind, device_uid, ts_device, payload, created_at)"
          " VALUES ('old', 2, NULL, NULL, '{}', 'x');");
  auto b = open_file(file_);
  ASSERT_TRUE(b);
  auto rows = b->peek_batch(10).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].device_uid, "");
  EXPECT_EQ(b->record_rejects({"old"}).value()[0].second, 1u);
}

TEST_F(Outbox, OpenErrorsNameThePath) {
  fs::create_directories(dir_.path() / "a-folder.db");
  auto b = SqliteBuffer::open(dir_.path() / "a-folder.db", 1, 1);
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().render().find("opening buffer db " + (dir_.path() / "a-folder.db").string()), std::string::npos)
      << b.error().render();
}

TEST_F(Outbox, ADamagedFileIsMovedAsideAndStartedAnew) {
  fs::create_directories(file_.parent_path());
  std::ofstream(file_) << std::string(8192, 'g');
  auto b = open_outbox(file_, 10, 10);
  ASSERT_TRUE(b->enqueue(item("k", 2)));
  EXPECT_EQ(b->depth().value(), 1u);
  int aside = 0;
  for (const auto& e : fs::directory_iterator(file_.parent_path())) {
    const auto name = e.path().filename().string();
    if (name.starts_with("buffer.db.corrupt-")) {
      ++aside;
      EXPECT_EQ(fs::file_size(e.path()), 8192u);
    }
  }
  EXPECT_EQ(aside, 1);
  // The new file is a real outbox on disk.
  auto again = open_file(file_);
  EXPECT_EQ(again->depth().value(), 1u);
}

// The outbox in memory says, for as long as it lives, that its rows do not
// outlive a restart, so that the status warns; an outbox on disk says nothing.
TEST_F(Outbox, AnUnusableFileFallsBackToMemory) {
  fs::create_directories(dir_.path() / "a-folder.db");
  auto b = open_outbox(dir_.path() / "a-folder.db", 10, 10);
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->enqueue(item("k", 2)));
  EXPECT_EQ(b->depth().value(), 1u);
  EXPECT_TRUE(fs::is_directory(dir_.path() / "a-folder.db"));
  const auto why = b->write_error();
  ASSERT_TRUE(why);
  EXPECT_NE(why->find("a-folder.db"), std::string::npos) << *why;
  EXPECT_TRUE(why->ends_with("; telemetry is kept in memory until the next restart")) << *why;

  EXPECT_EQ(open_outbox(file_, 10, 10)->write_error(), std::nullopt);
}

// An outbox whose files another account can read is put back to the agent's
// alone by private copies in their place, each with a warning naming it: a
// descriptor opened on an old file while it was open to others reaches
// nothing the agent uses. Every row stays, those still in the write-ahead log
// of an agent that ended without closing the file too.
TEST_F(Outbox, FilesOpenToOthersAreReplacedByPrivateCopiesThatKeepEveryRow) {
  {
    auto b = open_file(file_);
    ASSERT_TRUE(b->enqueue(item("in-the-file", 2)));
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto b = SqliteBuffer::open(file_, 10, 10);
    ::_exit(b && (*b)->enqueue(item("in-the-journal", 2)) ? 0 : 1);  // never closed: the row stays in -wal
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::vector<fs::path> files;
  std::vector<ino_t> inodes;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::path p = file_;
    p += suffix;
    ASSERT_EQ(::chmod(p.c_str(), 0644), 0) << p;
    struct stat st{};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    files.push_back(p);
    inodes.push_back(st.st_ino);
  }
  ASSERT_GT(fs::file_size(files[1]), 0u);
  auto sink = std::make_shared<pellmora::log::MemorySink>();
  pellmora::log::ScopedSink guard(sink);
  auto b = open_outbox(file_, 10, 10);
  EXPECT_EQ(keys_of(*b), (std::vector<std::string>{"in-the-file", "in-the-journal"}));
  for (std::size_t i = 0; i < files.size(); ++i) {
    struct stat st{};
    ASSERT_EQ(::stat(files[i].c_str(), &st), 0) << files[i];
    EXPECT_EQ(st.st_mode & 07777, 0600u) << files[i];
    EXPECT_EQ(st.st_uid, ::geteuid()) << files[i];
    EXPECT_NE(st.st_ino, inodes[i]) << files[i] << " is still the file others could open";
  }
  std::vector<std::string> warned;
  for (const auto& r : sink->records()) {
    if (r.level == pellmora::log::Level::Warn) warned.push_back(r.field("path"));
  }
  EXPECT_EQ(warned, (std::vector<std::string>{files[0].string(), files[1].string(), files[2].string()}));
}

// Its folder is made as every folder of the agent's own files is: 0700,
// whatever the umask.
TEST_F(Outbox, MissingFoldersAreMadePrivate) {
  const fs::path file = dir_.path() / "made" / "below" / "buffer.db";
  const mode_t umask = ::umask(022);
  auto b = open_outbox(file, 10, 10);
  ::umask(umask);
  ASSERT_TRUE(b->enqueue(item("k", 2)));
  EXPECT_EQ(b->write_error(), std::nullopt);
  for (const fs::path& folder : {file.parent_path().parent_path(), file.parent_path()}) {
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all) << folder;
  }
}

// An outbox file another account owns is never opened nor taken over: its
// rows were that account's choice. The outbox lives in memory instead.
TEST_F(Outbox, AFileOfAnotherAccountIsRefused) {
  {
    auto b = open_file(file_);
    ASSERT_TRUE(b->enqueue(item("planted", 2)));
  }
  ASSERT_EQ(::chown(file_.c_str(), 65534, 65534), 0);
  const std::string planted = pellmora::testing::read_file(file_);
  auto b = open_outbox(file_, 10, 10);
  EXPECT_TRUE(keys_of(*b).empty());
  ASSERT_TRUE(b->enqueue(item("k", 2)));
  struct stat st{};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(pellmora::testing::read_file(file_), planted);
}

// A buffer.db that is a symbolic link is never written through: the file it
// points at stays as it was and the outbox lives in memory.
TEST_F(Outbox, ALinkedFileIsNotFollowed) {
  fs::create_directories(file_.parent_path());
  // Empty: SQLite would take it for a new database and fill it.
  const fs::path elsewhere = dir_.path() / "not-the-outbox";
  std::ofstream(elsewhere).flush();
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0644), 0);
  fs::create_symlink(elsewhere, file_);
  auto b = open_outbox(file_, 10, 10);
  ASSERT_TRUE(b->enqueue(item("k", 2)));
  EXPECT_EQ(b->depth().value(), 1u);
  EXPECT_EQ(fs::file_size(elsewhere), 0u);
  struct stat st{};
  ASSERT_EQ(::stat(elsewhere.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_TRUE(fs::is_symlink(file_));
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    fs::path p = file_;
    p += suffix;
    EXPECT_FALSE(fs::exists(p)) << p;
  }
}

// A child enqueues events as fast as it can and reports each key once enqueue
// has returned; it is killed mid-write, over and over. Every reported key must
// be on disk, and every row that is there must be whole.
TEST_F(Outbox, SigkillDuringEnqueueLosesNothingCommitted) {
  std::set<std::string> committed;
  for (int round = 0; round < 8; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      auto b = SqliteBuffer::open(file_, 1000000, 1000000);
      if (!b) ::_exit(3);
      for (int i = 0;; ++i) {
        const std::string key = "r" + std::to_string(round) + "-" + std::to_string(i);
        const std::uint8_t kind = i % 5 == 0 ? 1 : 2;
        if (!(*b)->enqueue(
                item(key, kind, "ups-" + std::to_string(i % 3), R"({"n":")" + std::string(200, 'x') + "\"}")))
          ::_exit(4);
        const std::string line = key + "\n";
        if (::write(fds[1], line.data(), line.size()) < 0) ::_exit(5);
      }
    }
    ::close(fds[1]);
    // The kill lands while enqueues run, not while the file is still being
    // opened: on a slow or loaded machine (ThreadSanitizer) the open alone can
    // take longer than the pause.
    std::string reported;
    char buf[4096];
    ssize_t n;
    while (reported.find('\n') == std::string::npos && (n = ::read(fds[0], buf, sizeof buf)) > 0) {
      reported.append(buf, static_cast<std::size_t>(n));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(80 + 20 * round));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own with " << WEXITSTATUS(status);
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) reported.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    std::size_t start = 0;
    for (std::size_t end; (end = reported.find('\n', start)) != std::string::npos; start = end + 1) {
      committed.insert(reported.substr(start, end - start));
    }

    auto b = open_file(file_, 1000000, 1000000);
    ASSERT_TRUE(b);
    std::set<std::string> stored;
    std::map<std::string, int> snapshots_per_device;
    const auto rows = b->peek_batch(10000000).value();
    for (const auto& row : rows) {
      ASSERT_TRUE(row.payload.is_object()) << row.idempotency_key << " is half-written";
      stored.insert(row.idempotency_key);
      if (row.kind == 1) ++snapshots_per_device[row.device_uid];
    }
    for (const auto& [uid, count] : snapshots_per_device) EXPECT_EQ(count, 1) << uid;
    // Snapshots are replaced by newer ones of their device by design; every
    // committed event must still be there.
    for (const auto& key : committed) {
      const int i = std::stoi(key.substr(key.find('-') + 1));
      if (i % 5 != 0) {
        ASSERT_TRUE(stored.count(key)) << key << " was committed and then lost";
      }
    }
  }
  EXPECT_GT(committed.size(), 8u);
}

TEST_F(Outbox, ConcurrentEnqueueAndPeek) {
  auto b = open_file(file_);
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) ASSERT_TRUE(b->enqueue(item("t" + std::to_string(t) + "-" + std::to_string(i), 2)));
    });
  }
  std::thread reader([&] {
    while (!stop) {
      auto rows = b->peek_batch(1000);
      ASSERT_TRUE(rows);
      for (const auto& r : *rows) ASSERT_TRUE(r.payload.is_object());
      ASSERT_TRUE(b->depth());
    }
  });
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();
  EXPECT_EQ(b->depth().value(), 180u);
}

// Enqueues that meet share one commit; an item that fails there is undone
// alone and says so, and every other caller's row is stored, with each kind's
// rules (a snapshot per device, the event cap) applied in arrival order.
TEST_F(Outbox, ASharedCommitKeepsEachEnqueueItsOwn) {
  auto b = open_file(file_, 50);
  raw_sql(file_,
          "CREATE TRIGGER refuse BEFORE INSERT ON outbox WHEN NEW.idempotency_key LIKE 'bad-%'"
          " BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  // Each refused item is a snapshot of ups-0: its delete of this one must be undone with it.
  ASSERT_TRUE(b->enqueue(item("keep-0", 1, "ups-0")));
  constexpr int THREADS = 8;
  constexpr int ROUNDS = 40;
  std::atomic<int> refused{0};
  std::atomic<int> wrongly{0};
  std::vector<std::thread> producers;
  for (int t = 0; t < THREADS; ++t) {
    producers.emplace_back([&, t] {
      for (int r = 0; r < ROUNDS; ++r) {
        const std::string tag = std::to_string(t) + "-" + std::to_string(r);
        const bool bad = t == 0;
        // Threads 0 and 1 send snapshots of their own device: one row each stays.
        const std::uint8_t kind = t <= 1 ? 1 : 2;
        auto done = b->enqueue(item((bad ? "bad-" : "ok-") + tag, kind, "ups-" + std::to_string(t)));
        if (bad && !done && done.error().render().find("refused by the test") != std::string::npos) ++refused;
        if (bad == static_cast<bool>(done)) ++wrongly;
      }
    });
  }
  for (auto& p : producers) p.join();
  EXPECT_EQ(refused.load(), ROUNDS);
  EXPECT_EQ(wrongly.load(), 0);
  const auto keys = keys_of(*b);
  EXPECT_EQ(keys.size(), 52u);  // the 50 newest events and the two snapshots
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "keep-0"), 1);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "ok-1-" + std::to_string(ROUNDS - 1)), 1);
  for (const auto& key : keys) EXPECT_FALSE(key.starts_with("bad-")) << key;
}

TEST_F(Outbox, ReachedFromTheAgentThreadThroughThePool) {
  auto b = open_file(file_);
  asio::io_context io;
  const auto agent_thread = std::this_thread::get_id();
  auto task = [&]() -> asio::awaitable<std::uint64_t> {
    AsyncBuffer outbox(b);
    auto first = item("k1", 2);
    auto done = co_await outbox.enqueue(std::move(first));
    EXPECT_TRUE(done);
    EXPECT_EQ(std::this_thread::get_id(), agent_thread);
    auto rows = co_await outbox.peek_batch(10);
    EXPECT_EQ(rows.value().size(), 1u);
    std::vector<std::string> keys{"k1"};
    auto rejects = co_await outbox.record_rejects(keys);
    EXPECT_EQ(rejects.value()[0].second, 1u);
    auto removed = co_await outbox.remove(keys);
    EXPECT_TRUE(removed);
    auto depth = co_await outbox.depth();
    co_return depth.value();
  };
  auto result = asio::co_spawn(io, task(), asio::use_future);
  io.run();
  EXPECT_EQ(result.get(), 0u);
}

}  // namespace
}  // namespace pellmora_agent::buffer::sqlite
