// The outbox on SQLite (buffer.db): one table, write-ahead journal, full
// synchronous writes, so every row is on disk when enqueue returns. One
// connection behind one lock serves every caller; the calls block, so the
// agent's thread reaches them only through the blocking pool (async_buffer.hpp).
//
// Enqueues that arrive while another one is being written share the next
// commit (group commit): one fsync makes several rows durable, and each call
// still returns only once its own row is on disk. Each item keeps its own
// atomicity inside the shared transaction, so one that fails takes no other
// item with it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "buffer.hpp"
#include "keeping_buffer.hpp"
#include "sqlite_db.hpp"
#include <pellmora/thread_safety.hpp>

namespace pellmora_agent::buffer::sqlite {

class SqliteBuffer final : public Buffer {
 public:
  // Opens or creates the file (0600, with its -wal and -shm), creating its
  // folder first. Errors carry "opening buffer db <path>" or "creating outbox table".
  static pellmora::Result<std::shared_ptr<SqliteBuffer>> open(const std::filesystem::path& path,
                                                              std::uint64_t max_events, std::uint64_t max_samples);
  // An outbox that lives in memory only.
  static pellmora::Result<std::shared_ptr<SqliteBuffer>> open_in_memory(std::uint64_t max_events,
                                                                        std::uint64_t max_samples);
  // The common set-up; takes the connection over.
  static pellmora::Result<std::shared_ptr<SqliteBuffer>> from_conn(Database db, std::uint64_t max_events,
                                                                   std::uint64_t max_samples);

  pellmora::Status enqueue(BufferedItem item) override;
  pellmora::Result<std::vector<BufferedItem>> peek_batch(std::size_t limit) override;
  pellmora::Status remove(const std::vector<std::string>& keys) override;
  pellmora::Result<std::vector<std::pair<std::string, std::uint32_t>>> record_rejects(
      const std::vector<std::string>& keys) override;
  pellmora::Result<std::uint64_t> depth() override;

  SqliteBuffer(Database db, std::uint64_t max_events, std::uint64_t max_samples);

 private:
  struct Pending;  // one enqueue waiting for the commit that carries its row
  // The statements of one enqueue, inside a transaction; answers how many
  // old events the cap dropped.
  pellmora::Result<std::int64_t> apply_locked(const Pending& item) PELLMORA_REQUIRES(mu_);
  // One transaction for the whole group; every member gets its own result.
  void commit_group_locked(const std::vector<Pending*>& group) PELLMORA_REQUIRES(mu_);

  // Enqueues waiting for their commit, and whether one caller is committing.
  pellmora::Mutex queue_mu_;
  std::condition_variable committed_;
  std::vector<Pending*> queue_ PELLMORA_GUARDED_BY(queue_mu_);
  bool committing_ PELLMORA_GUARDED_BY(queue_mu_) = false;

  pellmora::Mutex mu_;
  Database db_ PELLMORA_GUARDED_BY(mu_);
  std::uint64_t max_events_;
  std::uint64_t max_samples_;
};

// The outbox of an enrolled run, which must never stop local protection: the
// file when it opens; a damaged file moved aside to
// "<name>.corrupt-<UTC time>" and created anew; when that fails too, an
// outbox in memory, with an ERROR in the log. Power events that cannot be
// written wait in memory, in `kept` (keeping_buffer.hpp); events an earlier
// outbox left there are written before anything else once the file takes writes.
std::shared_ptr<Buffer> open_outbox(const std::filesystem::path& path, std::uint64_t max_events,
                                    std::uint64_t max_samples,
                                    std::shared_ptr<KeptEvents> kept = std::make_shared<KeptEvents>());

}  // namespace pellmora_agent::buffer::sqlite
