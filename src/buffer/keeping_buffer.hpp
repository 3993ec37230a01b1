// An outbox that does not lose power events to a full disk. When a write to
// the outbox fails, the status-change and shutdown-episode events (every
// event but the device-command audits) wait in a bounded queue in memory and
// are written, oldest first, before anything else once the outbox takes
// writes again; the next call of any operation tries. Snapshots and audits
// are not kept: the next reading replaces a snapshot, and an audit is not
// worth a power event's place. The error stays readable (`write_error`) while
// writes fail, so that the status can say so.
//
// What waits in memory lives in a `KeptEvents` of its own, which may outlive
// the outbox: the agent run holds one for the whole process and hands it to
// the outbox of each enrolled mode, so that a restart of the mode while the
// disk is full loses no power event.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "buffer.hpp"
#include <pellmora/thread_safety.hpp>

namespace pellmora_agent::buffer {

// Events kept in memory at most; beyond it the oldest kept one is dropped.
inline constexpr std::size_t KEPT_EVENTS_MAX = 1000;

class KeepingBuffer;

// The events waiting for an outbox that cannot be written, and why it cannot.
// Several outboxes may share it one after the other (and, while an old one
// finishes a write on the pool, at the same time): its lock orders them.
class KeptEvents {
 public:
  explicit KeptEvents(std::size_t max_kept = KEPT_EVENTS_MAX) : max_(std::max<std::size_t>(1, max_kept)) {}

 private:
  friend class KeepingBuffer;

  std::size_t max_;
  // Held over the writes of the kept events, so that they go in once and in order.
  pellmora::Mutex mu_;
  std::deque<BufferedItem> events_ PELLMORA_GUARDED_BY(mu_);
  // Its own lock, never held over a write: the status reads it from the agent's thread.
  pellmora::Mutex error_mu_;
  std::optional<std::string> write_error_ PELLMORA_GUARDED_BY(error_mu_);
};

class KeepingBuffer final : public Buffer {
 public:
  explicit KeepingBuffer(std::shared_ptr<Buffer> inner,
                         std::shared_ptr<KeptEvents> kept = std::make_shared<KeptEvents>());

  pellmora::Status enqueue(BufferedItem item) override;
  pellmora::Result<std::vector<BufferedItem>> peek_batch(std::size_t limit) override;
  pellmora::Status remove(const std::vector<std::string>& keys) override;
  pellmora::Result<std::vector<std::pair<std::string, std::uint32_t>>> record_rejects(
      const std::vector<std::string>& keys) override;
  // The rows of the outbox and the events waiting in memory.
  pellmora::Result<std::uint64_t> depth() override;
  std::optional<std::string> write_error() override;

 private:
  // Writes the kept events, oldest first, up to the first that fails.
  void flush_locked() PELLMORA_REQUIRES(kept_->mu_);
  void keep_locked(BufferedItem item) PELLMORA_REQUIRES(kept_->mu_);
  void written_again_locked() PELLMORA_REQUIRES(kept_->mu_);
  // Records the error; true when writes worked until now.
  bool failed_locked(const pellmora::Error& error) PELLMORA_REQUIRES(kept_->mu_);

  std::shared_ptr<Buffer> inner_;
  const std::shared_ptr<KeptEvents> kept_;
};

}  // namespace pellmora_agent::buffer
