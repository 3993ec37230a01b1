/*
 * Keeps outbox rows in a vector in arrival order under mu_. A snapshot replaces the device's
 * earlier one, a repeated idempotency key is ignored, and samples and events are capped per kind,
 * with command audits given up first. is_command_audit is the shared test for those audits.
 * fail_enqueue_with makes every enqueue fail with a chosen message until it is set back to empty.
 */
#include <algorithm>

#include "buffer.hpp"
#include <pellmora_agent/model/ingest_item.hpp>
#include "log_target.hpp"
#include <pellmora/log.hpp>

namespace pellmora_agent::buffer {
namespace {
using model::item_kind::EVENT;
using model::item_kind::SAMPLE;
using model::item_kind::SNAPSHOT;
}  // namespace

// Looks only at the first member named type: it counts when that value is a number equal to one of
// the two command event types; a missing or non-numeric type is not an audit.
bool is_command_audit(const BufferedItem& item) {
  if (item.kind != EVENT) return false;
  for (const auto& m : item.payload.members) {
    if (m.key == "type")
      return m.value.kind == pellmora::json::Kind::Number &&
             (m.value.u == model::event_type::COMMAND_HANDLED || m.value.u == model::event_type::COMMAND_REFUSED);
  }
  return false;
}

MemoryBuffer::MemoryBuffer(std::uint64_t max_events, std::uint64_t max_samples)
    : max_events_(std::max<std::uint64_t>(1, max_events)), max_samples_(std::max<std::uint64_t>(1, max_samples)) {}

void MemoryBuffer::fail_enqueue_with(std::string error) {
  pellmora::MutexLock lock(mu_);
  enqueue_error_ = std::move(error);
}

pellmora::Status MemoryBuffer::enqueue(BufferedItem item) {
  pellmora::MutexLock lock(mu_);
  // A set error fails before any row changes.
  if (!enqueue_error_.empty()) return pellmora::fail(enqueue_error_);
  if (item.kind == SNAPSHOT) {
    // The delete runs before the duplicate check, so a snapshot whose key matches the device's
    // older one is stored again at the end.
    std::erase_if(rows_, [&](const Row& r) { return r.item.kind == SNAPSHOT && r.item.device_uid == item.device_uid; });
  }
  const bool known = std::any_of(rows_.begin(), rows_.end(),
                                 [&](const Row& r) { return r.item.idempotency_key == item.idempotency_key; });
  if (known) return {};
  const std::uint8_t kind = item.kind;
  rows_.push_back(Row{std::move(item), 0});
  if (kind == SAMPLE) trim_kind(SAMPLE, max_samples_);
  if (kind == EVENT) trim_kind(EVENT, max_events_);
  return {};
}

// Example: keep 2 with events e1, e2 and audit a gives drop 1; the audits-only pass removes a and
// the second pass then removes nothing.
void MemoryBuffer::trim_kind(std::uint8_t kind, std::uint64_t keep) {
  const auto count = static_cast<std::uint64_t>(
      std::count_if(rows_.begin(), rows_.end(), [&](const Row& r) { return r.item.kind == kind; }));
  if (count <= keep) return;
  std::uint64_t drop = count - keep;
  const std::uint64_t dropped = drop;
  // Command audits first, then the oldest of the rest.
  for (const bool audits_only : {true, false}) {
    std::erase_if(rows_, [&](const Row& r) {
      if (drop == 0 || r.item.kind != kind || (audits_only && !is_command_audit(r.item))) return false;
      --drop;
      return true;
    });
  }
  // Sample trims are silent.
  if (kind == EVENT) {
    pellmora::log::warn(LOG_TARGET, "event buffer cap exceeded; dropped oldest events",
                        {{"dropped", dropped}, {"cap", max_events_}});
  }
}

pellmora::Result<std::vector<BufferedItem>> MemoryBuffer::peek_batch(std::size_t limit) {
  pellmora::MutexLock lock(mu_);
  std::vector<BufferedItem> out;
  for (const auto& r : rows_) {
    if (out.size() >= limit) break;
    out.push_back(r.item);
  }
  return out;
}

pellmora::Status MemoryBuffer::remove(const std::vector<std::string>& keys) {
  pellmora::MutexLock lock(mu_);
  std::erase_if(
      rows_, [&](const Row& r) { return std::find(keys.begin(), keys.end(), r.item.idempotency_key) != keys.end(); });
  return {};
}

pellmora::Result<std::vector<std::pair<std::string, std::uint32_t>>> MemoryBuffer::record_rejects(
    const std::vector<std::string>& keys) {
  pellmora::MutexLock lock(mu_);
  std::vector<std::pair<std::string, std::uint32_t>> out;
  for (const auto& key : keys) {
    auto it = std::find_if(rows_.begin(), rows_.end(), [&](const Row& r) { return r.item.idempotency_key == key; });
    std::uint32_t count = 0;
    // A key with no row reports 0 and changes nothing.
    if (it != rows_.end()) count = ++it->rejects;
    out.emplace_back(key, count);
  }
  return out;
}

pellmora::Result<std::uint64_t> MemoryBuffer::depth() {
  pellmora::MutexLock lock(mu_);
  return static_cast<std::uint64_t>(rows_.size());
}

}  // namespace pellmora_agent::buffer
