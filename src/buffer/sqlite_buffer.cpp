#include "sqlite_buffer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>
#include <utility>

#include <config/private_file.hpp>
#include <pellmora_agent/model/ingest_item.hpp>
#include "keeping_buffer.hpp"
#include "log_target.hpp"
#include <pellmora/clock.hpp>
#include <pellmora/json_writer.hpp>
#include <pellmora/log.hpp>
#include <pellmora/owner_only.hpp>

namespace pellmora_agent::buffer::sqlite {
namespace {

namespace fs = std::filesystem;

// The item kinds and the command audits' event types, as the outbox's
// statements bind them.
constexpr std::int64_t SNAPSHOT = model::item_kind::SNAPSHOT;
constexpr std::int64_t EVENT = model::item_kind::EVENT;
constexpr std::int64_t SAMPLE = model::item_kind::SAMPLE;
constexpr std::int64_t COMMAND_HANDLED = model::event_type::COMMAND_HANDLED;
constexpr std::int64_t COMMAND_REFUSED = model::event_type::COMMAND_REFUSED;

constexpr const char* CREATE_TABLE =
    "CREATE TABLE IF NOT EXISTS outbox ("
    " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    " idempotency_key TEXT UNIQUE NOT NULL,"
    " kind INTEGER NOT NULL,"
    " device_uid TEXT,"
    " ts_device TEXT,"
    " payload TEXT NOT NULL,"
    " created_at TEXT NOT NULL,"
    " reject_count INTEGER NOT NULL DEFAULT 0,"
    " command_audit INTEGER NOT NULL DEFAULT 0)";

// Every enqueue counts or trims the rows of its kind, oldest first: without
// this index each of them reads the whole table, which at the event cap is
// ten thousand rows per enqueue.
constexpr const char* CREATE_KIND_INDEX = "CREATE INDEX IF NOT EXISTS outbox_kind_seq ON outbox (kind, seq)";
// The trim at the event cap reads the events audits first, in this order.
constexpr const char* CREATE_TRIM_INDEX =
    "CREATE INDEX IF NOT EXISTS outbox_kind_audit_seq ON outbox (kind, command_audit DESC, seq)";

std::int64_t as_limit(std::uint64_t n) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::int64_t>::max()));
}

std::string display(const fs::path& path) { return path.string(); }

// The database file is made 0600 before SQLite sees it; SQLite gives its -wal
// and -shm files the mode of the database file, so they are private too.
pellmora::Status create_private_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return {};
    return pellmora::fail_errno("creating " + display(path), errno);
  }
  // fchmod so that the umask cannot have widened it.
  const int rc = ::fchmod(fd, 0600);
  const int saved = errno;
  ::close(fd);
  if (rc != 0) {
    ::unlink(path.c_str());
    return pellmora::fail_errno("setting the mode of " + display(path), saved);
  }
  return {};
}

std::string compact(const pellmora::json::Value& payload) {
  std::string out;
  pellmora::json::Writer w(out);
  pellmora::json::write_value(w, payload, true);
  return out;
}

std::string compact_utc_now() {
  std::string t = pellmora::utc_text(pellmora::Clock().unix_seconds());
  std::erase(t, ':');  // colons are awkward in file names on some tools
  return t;
}

}  // namespace

SqliteBuffer::SqliteBuffer(Database db, std::uint64_t max_events, std::uint64_t max_samples)
    : db_(std::move(db)),
      max_events_(std::max<std::uint64_t>(1, max_events)),
      max_samples_(std::max<std::uint64_t>(1, max_samples)) {}

pellmora::Result<std::shared_ptr<SqliteBuffer>> SqliteBuffer::open(const fs::path& path, std::uint64_t max_events,
                                                                   std::uint64_t max_samples) {
  const std::string context = "opening buffer db " + display(path);
  if (path.has_parent_path() && !path.parent_path().empty()) {
    // Made as the agent makes every folder of its own files, 0700 whatever
    // the umask; the open below reports a folder that is not there.
    (void)config::files::create_private_dirs(path.parent_path());
  }
  // A file left open to other accounts is replaced by a private copy before
  // SQLite opens it; its journal files get the database file's mode only when
  // SQLite makes them.
  // One another account owns is not opened at all: that account chose its rows.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::path file = path;
    file += suffix;
    if (auto own = pellmora::files::keep_owner_only(file, LOG_TARGET); !own) {
      return std::unexpected(std::move(own.error()).context(display(file)).context(context));
    }
  }
  if (auto made = create_private_file(path); !made) return std::unexpected(std::move(made.error()).context(context));
  auto db = Database::open_file(path);
  if (!db) return std::unexpected(std::move(db.error()).context(context));
  // A disk already full fails here, on the first write, and must name the file all the same.
  auto opened = from_conn(std::move(*db), max_events, max_samples);
  if (!opened) return std::unexpected(std::move(opened.error()).context(context));
  return opened;
}

pellmora::Result<std::shared_ptr<SqliteBuffer>> SqliteBuffer::open_in_memory(std::uint64_t max_events,
                                                                             std::uint64_t max_samples) {
  PELLMORA_TRY(db, Database::open_memory());
  return from_conn(std::move(db), max_events, max_samples);
}

pellmora::Result<std::shared_ptr<SqliteBuffer>> SqliteBuffer::from_conn(Database db, std::uint64_t max_events,
                                                                        std::uint64_t max_samples) {
  (void)db.exec("PRAGMA journal_mode=WAL");
  (void)db.exec("PRAGMA synchronous=FULL");
  if (auto made = db.exec(CREATE_TABLE); !made)
    return std::unexpected(std::move(made.error()).context("creating outbox table"));
  // Only speed depends on it: a file that cannot take it is still used.
  (void)db.exec(CREATE_KIND_INDEX);
  // Files made before reject_count existed get it here; on every other file
  // the column is there already and this fails harmlessly.
  (void)db.exec("ALTER TABLE outbox ADD COLUMN reject_count INTEGER NOT NULL DEFAULT 0");
  // The same for command_audit; the audits already queued in such a file are
  // marked once, so they too give way first at the event cap.
  if (db.exec("ALTER TABLE outbox ADD COLUMN command_audit INTEGER NOT NULL DEFAULT 0")) {
    if (auto mark = db.prepare("UPDATE outbox SET command_audit = 1"
                               " WHERE kind = ?1 AND json_extract(payload, '$.type') IN (?2, ?3)")) {
      (void)mark->bind(1, EVENT).bind(2, COMMAND_HANDLED).bind(3, COMMAND_REFUSED).run();
    }
  }
  (void)db.exec(CREATE_TRIM_INDEX);
  return std::make_shared<SqliteBuffer>(std::move(db), max_events, max_samples);
}

struct SqliteBuffer::Pending {
  BufferedItem item;
  std::string payload;
  std::string created_at;
  pellmora::Status result{};
  bool done = false;
};

pellmora::Status SqliteBuffer::enqueue(BufferedItem item) {
  Pending me{std::move(item), {}, pellmora::utc_text(pellmora::Clock().unix_seconds())};
  me.payload = compact(me.item.payload);
  pellmora::MutexLock queued(queue_mu_);
  queue_.push_back(&me);
  // The first caller to find nobody committing commits everything queued so
  // far, its own row included; the others wait for the commit that carries
  // theirs (or become the next committer).
  while (!me.done) {
    if (committing_) {
      queued.wait(committed_);
      continue;
    }
    committing_ = true;
    const std::vector<Pending*> group = std::exchange(queue_, {});
    queued.unlock();
    {
      pellmora::MutexLock lock(mu_);
      commit_group_locked(group);
    }
    queued.lock();
    for (Pending* member : group) member->done = true;
    committing_ = false;
    committed_.notify_all();
  }
  return std::move(me.result);
}

void SqliteBuffer::commit_group_locked(const std::vector<Pending*>& group) {
  // One transaction: a crash leaves either the whole enqueue or none of it,
  // never a device whose old snapshot was deleted and new one not inserted.
  auto tx = Transaction::begin(db_);
  if (!tx) {
    for (Pending* member : group) member->result = std::unexpected(tx.error());
    return;
  }
  std::vector<std::int64_t> dropped(group.size(), 0);
  for (std::size_t i = 0; i < group.size(); ++i) {
    // Each item is a savepoint of its own, so a failing one is undone alone
    // (a snapshot's delete of the older snapshot with it).
    if (auto saved = db_.exec("SAVEPOINT item"); !saved) {
      group[i]->result = std::unexpected(std::move(saved.error()));
      continue;
    }
    auto applied = apply_locked(*group[i]);
    if (applied) {
      dropped[i] = *applied;
    } else {
      group[i]->result = std::unexpected(std::move(applied.error()));
      (void)db_.exec("ROLLBACK TO item");
    }
    (void)db_.exec("RELEASE item");
  }
  if (auto committed = tx->commit(); !committed) {
    for (Pending* member : group) {
      if (member->result) member->result = std::unexpected(committed.error());
    }
    return;
  }
  for (std::size_t i = 0; i < group.size(); ++i) {
    if (dropped[i] > 0) {
      pellmora::log::warn(
          LOG_TARGET, "event buffer cap exceeded; dropped oldest events",
          {{"dropped", static_cast<long long>(dropped[i])}, {"cap", static_cast<unsigned long long>(max_events_)}});
    }
  }
}

pellmora::Result<std::int64_t> SqliteBuffer::apply_locked(const Pending& pending) {
  const BufferedItem& item = pending.item;
  const std::int64_t kind = item.kind;
  if (kind == SNAPSHOT) {
    PELLMORA_TRY(del, db_.prepare("DELETE FROM outbox WHERE kind = ?1 AND device_uid = ?2"));
    if (auto done = del.bind(1, kind).bind(2, item.device_uid).run(); !done) {
      return std::unexpected(std::move(done.error()).context("coalesce snapshot"));
    }
  }
  {
    PELLMORA_TRY(insert,
                 db_.prepare("INSERT OR IGNORE INTO outbox"
                             " (idempotency_key, kind, device_uid, ts_device, payload, created_at, command_audit)"
                             " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
    insert.bind(1, item.idempotency_key).bind(2, kind).bind(3, item.device_uid).bind(4, item.ts_device);
    insert.bind(5, pending.payload).bind(6, pending.created_at);
    insert.bind(7, static_cast<std::int64_t>(is_command_audit(item) ? 1 : 0));
    if (auto done = insert.run(); !done) return std::unexpected(std::move(done.error()).context("insert outbox row"));
  }
  if (kind == SAMPLE) {
    PELLMORA_TRY(trim, db_.prepare("DELETE FROM outbox WHERE kind = ?1 AND seq NOT IN"
                                   " (SELECT seq FROM outbox WHERE kind = ?1 ORDER BY seq DESC LIMIT ?2)"));
    if (auto done = trim.bind(1, SAMPLE).bind(2, as_limit(max_samples_)).run(); !done) {
      return std::unexpected(std::move(done.error()).context("trim samples"));
    }
  }
  std::int64_t dropped = 0;
  if (kind == EVENT) {
    PELLMORA_TRY(count, db_.prepare("SELECT COUNT(*) FROM outbox WHERE kind = ?1"));
    PELLMORA_TRY(row, count.bind(1, EVENT).step());
    const std::int64_t events = row ? count.column_int(0) : 0;
    if (events > as_limit(max_events_)) {
      // Command audits first (oldest first), then the oldest other events.
      PELLMORA_TRY(
          trim, db_.prepare("DELETE FROM outbox WHERE seq IN"
                            " (SELECT seq FROM outbox WHERE kind = ?1 ORDER BY command_audit DESC, seq ASC LIMIT ?2)"));
      PELLMORA_CHECK(trim.bind(1, EVENT).bind(2, events - as_limit(max_events_)).run());
      dropped = db_.changes();
    }
  }
  return dropped;
}

pellmora::Result<std::vector<BufferedItem>> SqliteBuffer::peek_batch(std::size_t limit) {
  pellmora::MutexLock lock(mu_);
  PELLMORA_TRY(
      select,
      db_.prepare(
          "SELECT idempotency_key, kind, device_uid, ts_device, payload FROM outbox ORDER BY seq ASC LIMIT ?1"));
  select.bind(1, as_limit(limit));
  std::vector<BufferedItem> items;
  for (;;) {
    PELLMORA_TRY(row, select.step());
    if (!row) break;
    if (!select.column_is_integer(1) || !select.column_is_text_or_null(0) || !select.column_is_text_or_null(2) ||
        !select.column_is_text_or_null(3) || !select.column_is_text_or_null(4)) {
      return pellmora::fail("reading outbox row: a column has the wrong type");
    }
    BufferedItem item;
    item.idempotency_key = select.column_text(0).value_or("");
    item.kind = static_cast<std::uint8_t>(select.column_int(1) & 0xFF);
    item.device_uid = select.column_text(2).value_or("");
    item.ts_device = select.column_text(3).value_or("");
    // A payload that does not parse is handed back as null: the drain drops it.
    auto parsed = pellmora::json::parse(select.column_text(4).value_or(""));
    if (parsed) item.payload = std::move(*parsed);
    items.push_back(std::move(item));
  }
  return items;
}

pellmora::Status SqliteBuffer::remove(const std::vector<std::string>& keys) {
  if (keys.empty()) return {};
  pellmora::MutexLock lock(mu_);
  PELLMORA_TRY(tx, Transaction::begin(db_, "BEGIN DEFERRED"));
  PELLMORA_TRY(del, db_.prepare("DELETE FROM outbox WHERE idempotency_key = ?1"));
  for (const auto& key : keys) PELLMORA_CHECK(del.reset().bind(1, key).run());
  return tx.commit();
}

pellmora::Result<std::vector<std::pair<std::string, std::uint32_t>>> SqliteBuffer::record_rejects(
    const std::vector<std::string>& keys) {
  std::vector<std::pair<std::string, std::uint32_t>> counts;
  if (keys.empty()) return counts;
  pellmora::MutexLock lock(mu_);
  PELLMORA_TRY(tx, Transaction::begin(db_, "BEGIN DEFERRED"));
  PELLMORA_TRY(update, db_.prepare("UPDATE outbox SET reject_count = reject_count + 1 WHERE idempotency_key = ?1"));
  PELLMORA_TRY(select, db_.prepare("SELECT reject_count FROM outbox WHERE idempotency_key = ?1"));
  for (const auto& key : keys) {
    PELLMORA_CHECK(update.reset().bind(1, key).run());
    PELLMORA_TRY(row, select.reset().bind(1, key).step());
    const auto count =
        row ? static_cast<std::uint32_t>(static_cast<std::uint64_t>(select.column_int(0)) & 0xFFFFFFFFu) : 0u;
    counts.emplace_back(key, count);
  }
  PELLMORA_CHECK(tx.commit());
  return counts;
}

pellmora::Result<std::uint64_t> SqliteBuffer::depth() {
  pellmora::MutexLock lock(mu_);
  PELLMORA_TRY(count, db_.prepare("SELECT COUNT(*) FROM outbox"));
  PELLMORA_TRY(row, count.step());
  return row ? static_cast<std::uint64_t>(count.column_int(0)) : 0u;
}

namespace {

// The outbox in memory that stands in for a file that cannot be used. Its
// writes succeed, yet nothing outlives a restart or a power cut: it says so
// for as long as it lives, as a full disk does while it lasts, so that the
// status warns and not only the log line of the start.
class MemoryStandIn final : public Buffer {
 public:
  MemoryStandIn(std::shared_ptr<Buffer> memory, std::string why) : memory_(std::move(memory)), why_(std::move(why)) {}

  pellmora::Status enqueue(BufferedItem item) override { return memory_->enqueue(std::move(item)); }
  pellmora::Result<std::vector<BufferedItem>> peek_batch(std::size_t limit) override {
    return memory_->peek_batch(limit);
  }
  pellmora::Status remove(const std::vector<std::string>& keys) override { return memory_->remove(keys); }
  pellmora::Result<std::vector<std::pair<std::string, std::uint32_t>>> record_rejects(
      const std::vector<std::string>& keys) override {
    return memory_->record_rejects(keys);
  }
  pellmora::Result<std::uint64_t> depth() override { return memory_->depth(); }
  std::optional<std::string> write_error() override { return why_; }

 private:
  const std::shared_ptr<Buffer> memory_;
  const std::string why_;
};

std::shared_ptr<Buffer> open_outbox_file(const fs::path& path, std::uint64_t max_events, std::uint64_t max_samples) {
  auto opened = SqliteBuffer::open(path, max_events, max_samples);
  if (opened) return *opened;

  if (opened.error().code() == pellmora::Error::Code::Damaged) {
    const std::string suffix = ".corrupt-" + compact_utc_now();
    fs::path aside = path;
    aside += suffix;
    std::error_code moved;
    fs::rename(path, aside, moved);
    if (!moved) {
      // The journal files belong to the damaged file; a new database must not pick them up.
      for (const char* extra : {"-wal", "-shm"}) {
        fs::path from = path;
        from += extra;
        fs::path to = aside;
        to += extra;
        std::error_code ignored;
        if (fs::exists(from, ignored)) fs::rename(from, to, ignored);
      }
      pellmora::log::warn(LOG_TARGET, "the outbox file was damaged; moved it aside and starting a new one",
                          {{"path", display(path)}, {"moved_to", display(aside)}, {"error", opened.error().render()}});
      opened = SqliteBuffer::open(path, max_events, max_samples);
      if (opened) return *opened;
    }
  }
  pellmora::log::error(LOG_TARGET, "the outbox file cannot be used; keeping telemetry in memory until the next restart",
                       {{"path", display(path)}, {"error", opened.error().render()}});
  auto why = opened.error().render() + "; telemetry is kept in memory until the next restart";
  auto memory = SqliteBuffer::open_in_memory(max_events, max_samples);
  if (memory) return std::make_shared<MemoryStandIn>(*memory, std::move(why));
  return std::make_shared<MemoryStandIn>(std::make_shared<MemoryBuffer>(max_events, max_samples), std::move(why));
}

}  // namespace

std::shared_ptr<Buffer> open_outbox(const fs::path& path, std::uint64_t max_events, std::uint64_t max_samples,
                                    std::shared_ptr<KeptEvents> kept) {
  return std::make_shared<KeepingBuffer>(open_outbox_file(path, max_events, max_samples), std::move(kept));
}

}  // namespace pellmora_agent::buffer::sqlite
