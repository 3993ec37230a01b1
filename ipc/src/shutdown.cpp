#include <pellmora_ipc/shutdown.hpp>

#include <limits>

#include "record_kit.hpp"

namespace pellmora_ipc::shutdown {

std::string_view to_string(ShutdownPhase phase) {
  switch (phase) {
    case ShutdownPhase::Counting: return "Counting";
    case ShutdownPhase::Deferred: return "Deferred";
    case ShutdownPhase::Ignored: return "Ignored";
    case ShutdownPhase::Cancelled: return "Cancelled";
    case ShutdownPhase::Expired: return "Expired";
  }
  return "ShutdownPhase(?)";
}

std::string_view to_string(ShutdownCause cause) {
  switch (cause) {
    case ShutdownCause::LowBattery: return "LowBattery";
    case ShutdownCause::TimeCap: return "TimeCap";
  }
  return "ShutdownCause(?)";
}

json::Read<ShutdownPhase> read_phase(const json::Value& v) {
  return kit::read_enum<ShutdownPhase>(v, "ShutdownPhase", 5);
}

json::Read<ShutdownCause> read_cause(const json::Value& v) {
  return kit::read_enum<ShutdownCause>(v, "ShutdownCause", 2);
}

json::Read<ShutdownNotice> ShutdownNotice::read(const json::Value& v) {
  // Also reads the notice's keys beside a push tag: "t" is just a key it does not know.
  PELLMORA_JTRY(o, json::Object::of(v, "struct ShutdownNotice"));
  ShutdownNotice n;
  PELLMORA_JTRY(episode, o.get_unsigned<std::uint64_t>("episode"));
  PELLMORA_JTRY(phase_v, o.need_non_null("phase"));
  PELLMORA_JTRY(phase, read_phase(*phase_v));
  PELLMORA_JTRY(cause_v, o.need_non_null("cause"));
  PELLMORA_JTRY(cause, read_cause(*cause_v));
  PELLMORA_JTRY(device_uid, o.get_string("device_uid"));
  PELLMORA_JTRY(deadline_ts, o.get_i64("deadline_ts"));
  PELLMORA_JTRY(can_defer, o.get_bool("can_defer"));
  n.episode = episode;
  n.phase = phase;
  n.cause = cause;
  n.device_uid = std::move(device_uid);
  n.deadline_ts = deadline_ts;
  n.can_defer = can_defer;
  return n;
}

void ShutdownNotice::write(json::Writer& w) const {
  w.begin_object();
  write_fields(w);
  w.end_object();
}

void ShutdownNotice::write_fields(json::Writer& w) const {
  w.field("episode", episode)
      .field("phase", kit::code(phase))
      .field("cause", kit::code(cause))
      .field("device_uid", device_uid)
      .field("deadline_ts", deadline_ts)
      .field("can_defer", can_defer);
}

json::Read<ShutdownStatus> ShutdownStatus::read(const json::Value& v) {
  PELLMORA_JTRY(o, json::Object::of(v, "struct ShutdownStatus"));
  PELLMORA_JTRY(enabled, o.get_bool("enabled"));
  PELLMORA_JTRY(mains, o.opt_string("mains_device_id"));
  return ShutdownStatus{enabled, std::move(mains)};
}

void ShutdownStatus::write(json::Writer& w) const {
  w.begin_object().field("enabled", enabled).field("mains_device_id", mains_device_id).end_object();
}

std::string to_string(const ShutdownNotice& n) {
  return kit::TextForm("ShutdownNotice")
      .number("episode", n.episode)
      .raw("phase", to_string(n.phase))
      .raw("cause", to_string(n.cause))
      .text("device_uid", n.device_uid)
      .number("deadline_ts", n.deadline_ts)
      .boolean("can_defer", n.can_defer)
      .str();
}

std::string to_string(const ShutdownStatus& s) {
  return kit::TextForm("ShutdownStatus").boolean("enabled", s.enabled).text("mains_device_id", s.mains_device_id).str();
}

bool ShutdownDialog::sync(const std::optional<ShutdownNotice>& notice) {
  if (notice) return apply(*notice);
  showing.reset();
  changed = false;
  return false;
}

bool ShutdownDialog::apply(const ShutdownNotice& notice) {
  if (notice.phase != ShutdownPhase::Counting && notice.phase != ShutdownPhase::Deferred) {
    return sync(std::nullopt);
  }
  const bool new_episode = !showing || showing->episode != notice.episode;
  // Taken also for the same episode: the deadline, phase or can_defer may have moved.
  showing = notice;
  if (new_episode) changed = true;
  return true;
}

void ShutdownDialog::answered() { showing.reset(); }

std::uint32_t countdown_seconds(std::int64_t deadline, std::int64_t now) {
  std::int64_t left = 0;
  if (__builtin_sub_overflow(deadline, now, &left)) {
    // Only a difference beyond the signed range overflows; its sign is the deadline's side.
    return deadline > now ? std::numeric_limits<std::uint32_t>::max() : 0;
  }
  if (left <= 0) return 0;
  if (left > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(left);
}

}  // namespace pellmora_ipc::shutdown
