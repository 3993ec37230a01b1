// The outbox: telemetry the agent has produced and not yet delivered to the
// cloud. Held as a shared pointer by the local loop, the shutdown recorder and
// the cloud loop; every implementation serialises its own callers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <pellmora/error.hpp>
#include <pellmora/json.hpp>
#include <pellmora/thread_safety.hpp>

namespace pellmora_agent::buffer {

// One outbox row.
struct BufferedItem {
  std::string idempotency_key;    // the row's identity for remove and record_rejects
  std::uint8_t kind = 0;          // model::item_kind
  std::string device_uid;         // may be empty
  std::string ts_device;          // as the producer gave it; may be empty
  pellmora::json::Value payload;  // the whole ingest item
};

// A device-command audit (an event of type model::event_type::COMMAND_HANDLED
// or COMMAND_REFUSED). At the event cap these rows give way first, oldest
// first: a flood of refused commands must never push a queued power event (a
// status change, a shutdown episode) out.
bool is_command_audit(const BufferedItem& item);

class Buffer {
 public:
  virtual ~Buffer() = default;
  // Stores the item: a key already stored is ignored, a snapshot replaces the
  // older snapshot of its device, events and samples keep only the newest
  // (at the event cap command audits go before other events).
  virtual pellmora::Status enqueue(BufferedItem item) = 0;
  // At most `limit` rows, oldest first; nothing is removed.
  virtual pellmora::Result<std::vector<BufferedItem>> peek_batch(std::size_t limit) = 0;
  virtual pellmora::Status remove(const std::vector<std::string>& keys) = 0;
  // Each key with its new rejection count (0 for a key without a row), in the order given.
  virtual pellmora::Result<std::vector<std::pair<std::string, std::uint32_t>>> record_rejects(
      const std::vector<std::string>& keys) = 0;
  virtual pellmora::Result<std::uint64_t> depth() = 0;
  // Why writes to the outbox fail, while they do; none for an outbox that
  // does not track it.
  virtual std::optional<std::string> write_error() { return std::nullopt; }
};

// An outbox in memory with the same rules as the database one; for tests and
// for runs that must never ship anything.
class MemoryBuffer final : public Buffer {
 public:
  MemoryBuffer(std::uint64_t max_events = 10000, std::uint64_t max_samples = 5000);

  pellmora::Status enqueue(BufferedItem item) override;
  pellmora::Result<std::vector<BufferedItem>> peek_batch(std::size_t limit) override;
  pellmora::Status remove(const std::vector<std::string>& keys) override;
  pellmora::Result<std::vector<std::pair<std::string, std::uint32_t>>> record_rejects(
      const std::vector<std::string>& keys) override;
  pellmora::Result<std::uint64_t> depth() override;

  // Makes every following enqueue fail with `error` (empty: succeed again).
  void fail_enqueue_with(std::string error);

 private:
  struct Row {
    BufferedItem item;
    std::uint32_t rejects = 0;
  };
  void trim_kind(std::uint8_t kind, std::uint64_t keep) PELLMORA_REQUIRES(mu_);

  pellmora::Mutex mu_;
  std::vector<Row> rows_ PELLMORA_GUARDED_BY(mu_);  // oldest first
  std::uint64_t max_events_;
  std::uint64_t max_samples_;
  std::string enqueue_error_ PELLMORA_GUARDED_BY(mu_);
};

}  // namespace pellmora_agent::buffer
