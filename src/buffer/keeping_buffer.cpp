/*
 * Wraps another Buffer and holds the events it could not write in a shared KeptEvents queue,
 * guarded by that queue's mu_. Each enqueue, peek_batch and depth call first replays the queue
 * into the inner buffer through flush_locked, so held events go in ahead of anything newer. remove
 * and record_rejects only take the lock, so they cannot run in the middle of a replay. The last
 * write error sits under error_mu_: failed_locked sets it and written_again_locked clears it.
 */
#include "keeping_buffer.hpp"

#include <pellmora_agent/model/ingest_item.hpp>
#include "log_target.hpp"
#include <pellmora/log.hpp>

namespace pellmora_agent::buffer {
namespace {

// An event of a status change or a shutdown episode: what the cloud must learn even after a full disk.
bool worth_keeping(const BufferedItem& item) { return item.kind == model::item_kind::EVENT && !is_command_audit(item); }

}  // namespace

// A null kept is replaced by a fresh queue, so kept_ is never null.
KeepingBuffer::KeepingBuffer(std::shared_ptr<Buffer> inner, std::shared_ptr<KeptEvents> kept)
    : inner_(std::move(inner)), kept_(kept ? std::move(kept) : std::make_shared<KeptEvents>()) {}

void KeepingBuffer::flush_locked() {
  // With nothing held, nothing is cleared either: an error left by a failed snapshot or audit
  // stays readable until a real write succeeds.
  if (kept_->events_.empty()) return;
  while (!kept_->events_.empty()) {
    auto written = inner_->enqueue(kept_->events_.front());
    // Stops at the first failure and leaves that event at the front, so the order survives for the
    // next try.
    if (!written) {
      (void)failed_locked(written.error());
      return;
    }
    kept_->events_.pop_front();
  }
  written_again_locked();
}

void KeepingBuffer::written_again_locked() {
  {
    pellmora::MutexLock lock(kept_->error_mu_);
    if (!kept_->write_error_) return;
    kept_->write_error_.reset();
  }
  pellmora::log::info(LOG_TARGET, "the outbox takes writes again");
}

bool KeepingBuffer::failed_locked(const pellmora::Error& error) {
  pellmora::MutexLock lock(kept_->error_mu_);
  const bool first = !kept_->write_error_;
  kept_->write_error_ = error.render();
  return first;
}

void KeepingBuffer::keep_locked(BufferedItem item) {
  // At the bound the oldest gives way: with room for 2 and e1, e2 held, e3 drops e1.
  if (kept_->events_.size() >= kept_->max_) {
    pellmora::log::warn(LOG_TARGET, "events kept in memory at their bound; dropping the oldest",
                        {{"idempotency_key", kept_->events_.front().idempotency_key}, {"bound", kept_->max_}});
    kept_->events_.pop_front();
  }
  kept_->events_.push_back(std::move(item));
}

pellmora::Status KeepingBuffer::enqueue(BufferedItem item) {
  pellmora::MutexLock lock(kept_->mu_);
  flush_locked();
  if (kept_->events_.empty()) {
    const bool keep = worth_keeping(item);
    // Copied before the move, because the inner enqueue consumes item and a failed event must
    // still be held.
    auto copy = keep ? std::optional<BufferedItem>(item) : std::nullopt;
    auto written = inner_->enqueue(std::move(item));
    if (written) {
      written_again_locked();
      return written;
    }
    (void)failed_locked(written.error());
    if (!keep) return written;
    pellmora::log::warn(LOG_TARGET, "the outbox cannot be written; keeping power events in memory until it can",
                        {{"error", written.error().render()}});
    keep_locked(std::move(*copy));
    // Success to the caller: the event is held and will be written later.
    return {};
  }
  // Older events still wait: a new one goes behind them, in order.
  if (!worth_keeping(item)) return pellmora::fail("the outbox cannot be written; power events wait in memory");
  keep_locked(std::move(item));
  return {};
}

pellmora::Result<std::vector<BufferedItem>> KeepingBuffer::peek_batch(std::size_t limit) {
  pellmora::MutexLock lock(kept_->mu_);
  flush_locked();
  return inner_->peek_batch(limit);
}

pellmora::Status KeepingBuffer::remove(const std::vector<std::string>& keys) {
  pellmora::MutexLock lock(kept_->mu_);
  return inner_->remove(keys);
}

pellmora::Result<std::vector<std::pair<std::string, std::uint32_t>>> KeepingBuffer::record_rejects(
    const std::vector<std::string>& keys) {
  pellmora::MutexLock lock(kept_->mu_);
  return inner_->record_rejects(keys);
}

pellmora::Result<std::uint64_t> KeepingBuffer::depth() {
  pellmora::MutexLock lock(kept_->mu_);
  flush_locked();
  auto rows = inner_->depth();
  if (!rows) return rows;
  // For example, one row in the outbox and two held events give 3.
  return *rows + kept_->events_.size();
}

std::optional<std::string> KeepingBuffer::write_error() {
  {
    pellmora::MutexLock lock(kept_->error_mu_);
    if (kept_->write_error_) return kept_->write_error_;
  }
  // An outbox whose writes succeed may still say why they do not last (one
  // in memory in place of a file that cannot be used).
  return inner_->write_error();
}

}  // namespace pellmora_agent::buffer
