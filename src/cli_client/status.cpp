#include "status.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include <pellmora/clock.hpp>
#include <pellmora/json_writer.hpp>
#include <pellmora_ipc/message.hpp>
#include <pellmora_ipc/oneshot.hpp>
#include <pellmora_ipc/transport.hpp>

namespace pellmora_agent::cli_client {

namespace render {

using pellmora_ipc::payload::DeviceState;
using pellmora_ipc::payload::DeviceView;
using pellmora_ipc::payload::ServiceStatus;

namespace {

struct FlagLabel {
  std::uint32_t bit;
  std::string_view label;
};

// Display order: what needs attention first, then the power path, then the battery.
constexpr FlagLabel FLAG_LABELS[] = {
    {0x200, "fault"}, {0x4, "low battery"},  {0x8, "replace battery"}, {0x40, "overload"}, {0x2, "on battery"},
    {0x80, "bypass"}, {0x100, "output off"}, {0x1, "on mains"},        {0x10, "charging"}, {0x20, "discharging"},
};

// Rounds halves away from zero into a signed 64-bit value: beyond its range
// the nearest end, not a number 0.
std::int64_t saturating_round(double value) {
  if (std::isnan(value)) return 0;
  const double r = std::round(value);
  // 2^63 is exactly representable; anything at or above it does not fit.
  if (r >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (r < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

void device_block(std::string& out, const DeviceView& device, std::uint64_t tick_interval_s, std::int64_t now) {
  out += fmt::format("- {}\n", display_name(device));
  out += fmt::format("    Device uid: {}\n", device.device_uid);
  if (!device.state) {
    out += "    No reading received.\n";
    return;
  }
  const DeviceState& s = *device.state;
  if (const auto age = pellmora_ipc::payload::stale_age(s, tick_interval_s, now)) {
    out += fmt::format("    WARNING - last reading {} ago: the values below may no longer be true.\n", age_text(*age));
  }
  out += fmt::format("    Status: {}\n", flag_text(s.status_flags));
  const auto line = [&out](std::string_view label, const std::optional<std::string>& value) {
    if (value) out += fmt::format("    {}: {}\n", label, *value);
  };
  const auto with = [](const std::optional<double>& v, std::string (*format)(double)) -> std::optional<std::string> {
    if (!v) return std::nullopt;
    return format(*v);
  };
  line("Battery charge", with(s.battery_charge, percent));
  line("Estimated runtime", runtime_human(s.battery_runtime_s));
  line("Load", with(s.load_pct, percent));
  line("Battery voltage", with(s.battery_voltage, volts));
  line("Input voltage", with(s.input_voltage, volts));
  line("Output voltage", with(s.output_voltage, volts));
  line("Input frequency", with(s.input_frequency, hertz));
  line("Output frequency", with(s.output_frequency, hertz));
  line("Temperature", with(s.temperature, celsius));
}

}  // namespace

std::vector<std::string_view> flag_labels(std::uint32_t flags) {
  std::vector<std::string_view> labels;
  for (const auto& [bit, label] : FLAG_LABELS) {
    if (flags & bit) labels.push_back(label);
  }
  return labels;
}

std::string flag_text(std::uint32_t flags) {
  const auto labels = flag_labels(flags);
  if (labels.empty()) return "no status reported";
  return fmt::format("{}", fmt::join(labels, ", "));
}

std::optional<std::string> runtime_human(std::optional<std::uint32_t> seconds) {
  if (!seconds) return std::nullopt;
  const std::uint32_t s = *seconds;
  if (s < 60) return fmt::format("{} s", s);
  if (s < 3600) return fmt::format("{} min {} s", s / 60, s % 60);
  return fmt::format("{} h {} min", s / 3600, (s % 3600) / 60);
}

std::string_view display_name(const DeviceView& view) {
  if (view.model) return *view.model;
  if (view.vendor) return *view.vendor;
  return view.device_uid;
}

std::string age_text(std::int64_t seconds) {
  const auto capped =
      static_cast<std::uint32_t>(std::clamp<std::int64_t>(seconds, 0, std::numeric_limits<std::uint32_t>::max()));
  return *runtime_human(capped);
}

std::string percent(double value) { return fmt::format("{}%", saturating_round(value)); }
std::string volts(double value) { return fmt::format("{:.1f} V", value); }
std::string hertz(double value) { return fmt::format("{:.1f} Hz", value); }
std::string celsius(double value) { return fmt::format("{:.1f} C", value); }

std::string render_status(const ServiceStatus& status, const std::vector<DeviceView>& devices, std::int64_t now) {
  std::string out;
  if (status.enrolled) {
    out += fmt::format("Enrolled with {} (agent {}).\n", status.cloud_url, status.agent_id.value_or("?"));
  } else {
    out += "Agent not enrolled: no cloud manages it yet.\n";
  }
  if (status.source_unavailable) out += fmt::format("WARNING - source unavailable: {}\n", *status.source_unavailable);
  out += fmt::format("Cloud: {}\n", status.cloud_reachable ? "reachable" : "not reachable");
  // Enrolled mode could not start: the agent protects locally and says why.
  if (status.cloud_error) out += fmt::format("WARNING - cloud link stopped: {}\n", *status.cloud_error);
  // Heartbeats can go through while every upload fails: queued data is not
  // reaching the cloud, and the user must see it.
  if (status.upload_error) {
    out += fmt::format("WARNING - uploads failing: {}\n", *status.upload_error);
    out +=
        fmt::format("Last upload: {}\n", status.last_ship_ts ? pellmora::utc_text(*status.last_ship_ts) : "none yet");
  }
  // A full disk: power events wait in memory and the queue count includes them.
  if (status.outbox_error) out += fmt::format("WARNING - the outbox cannot be written: {}\n", *status.outbox_error);
  if (status.source_override && status.stored_source == "unset") {
    // Nothing is stored for the override to hold over: the agent reads no
    // source once started without it.
    out += fmt::format("Configured source: {} ({} holds until the agent is started without it; no source is stored)\n",
                       status.source, *status.source_override);
  } else if (status.source_override) {
    // A source stored now is not what the agent reads: the override is.
    out +=
        fmt::format("Configured source: {} ({} holds over the stored source until the agent is started without it)\n",
                    status.source, *status.source_override);
  } else {
    out += fmt::format("Configured source: {}\n", status.source);
  }
  out += fmt::format("Queued items: {}\n", status.buffer_depth);
  out += fmt::format("Agent version: {}\n", status.agent_version);
  out += "\n";
  if (devices.empty()) {
    out += "No UPS detected by the agent.\n";
    return out;
  }
  for (const auto& device : devices) device_block(out, device, status.tick_interval_s, now);
  return out;
}

std::string render_status_json(const ServiceStatus& status, const std::vector<DeviceView>& devices) {
  std::string out;
  pellmora::json::Writer w(out);
  w.begin_object().key("service");
  status.write(w);
  w.key("devices").begin_array();
  for (const auto& device : devices) device.write(w);
  w.end_array().end_object();
  return out;
}

}  // namespace render

namespace {

using pellmora_ipc::message::Request;
using pellmora_ipc::message::Response;
namespace oneshot = pellmora_ipc::oneshot;

asio::awaitable<oneshot::Outcome> ask(const std::string& socket_path, Request req) {
  auto channel = pellmora_ipc::transport::open_channel_at(co_await asio::this_coro::executor, socket_path);
  if (!channel) co_return std::unexpected(oneshot::classify_open_error(channel.error()));
  co_return co_await oneshot::request_on(std::move(*channel), std::move(req));
}

CliOutcome unexpected(std::string_view request_name, const Response& answer) {
  // The status command names the whole answer in its diagnostic form.
  return CliOutcome::failed(fmt::format("The agent gave an unexpected answer to {}: {}", request_name,
                                        pellmora_ipc::message::to_string(answer)));
}

}  // namespace

asio::awaitable<CliOutcome> status(bool json) {
  const std::string path = pellmora_ipc::transport::pipe_path();
  const std::int64_t now = pellmora::Clock().unix_seconds();
  co_return co_await status_at(json, path, stdout, now);
}

asio::awaitable<CliOutcome> status_at(bool json, std::string socket_path, std::FILE* out, std::int64_t now) {
  const Request status_request{Request::GetServiceStatus{}};
  auto first = co_await ask(socket_path, status_request);
  if (!first) co_return outcome_from(first.error());
  const auto* service = std::get_if<pellmora_ipc::payload::ServiceStatus>(&first->kind);
  if (!service) co_return unexpected("GetServiceStatus", *first);

  const Request snapshot_request{Request::GetSnapshot{}};
  auto second = co_await ask(socket_path, snapshot_request);
  if (!second) co_return outcome_from(second.error());
  const auto* snapshot = std::get_if<pellmora_ipc::payload::SnapshotPayload>(&second->kind);
  if (!snapshot) co_return unexpected("GetSnapshot", *second);

  std::string text = json ? render::render_status_json(*service, snapshot->devices)
                          : render::render_status(*service, snapshot->devices, now);
  text += '\n';
  if (std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fflush(out) != 0) {
    // A closed pipe (status | head) or a full disk: say so rather than claim success.
    co_return CliOutcome::failed("could not write the status to standard output");
  }
  co_return CliOutcome::done();
}

}  // namespace pellmora_agent::cli_client
