// An outbox that does not lose power events to a full disk. When a write to
// the outbox fails, the status-change and shutdown-episode events (every
// event but the device-command audits) wait in a bounded queue in memory and
// are written, oldest first, before anything else once the outbox takes
// writes again; the next call of any operation tries. Snapshots and audits
// are not kept: the next reading replaces a snapshot, and an audit is not
// worth a power event's place. The error stays readable (`write_error`) while
// writes fail, so that the status can say so.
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

class KeepingBuffer final : public Buffer {
 public:
  explicit KeepingBuffer(std::shared_ptr<Buffer> inner, std::size_t max_kept = KEPT_EVENTS_MAX);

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
  void flush_locked() PELLMORA_REQUIRES(mu_);
  void keep_locked(BufferedItem item) PELLMORA_REQUIRES(mu_);
  void written_again_locked() PELLMORA_REQUIRES(mu_);
  // Records the error; true when writes worked until now.
  bool failed_locked(const pellmora::Error& error) PELLMORA_REQUIRES(mu_);

  std::shared_ptr<Buffer> inner_;
  std::size_t max_kept_;
  pellmora::Mutex mu_;
  std::deque<BufferedItem> kept_ PELLMORA_GUARDED_BY(mu_);
  // Its own lock, never held over a write: the status reads it from the agent's thread.
  pellmora::Mutex error_mu_;
  std::optional<std::string> write_error_ PELLMORA_GUARDED_BY(error_mu_);
};

}  // namespace pellmora_agent::buffer
