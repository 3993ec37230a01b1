// `pellmora-agent status`: what the running agent says about itself and every
// UPS it reads, once, as text for a person or JSON for scripts. The small
// renderers here are shared with `watch`.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "outcome.hpp"
#include <pellmora_ipc/payload.hpp>

namespace pellmora_agent::cli_client {

namespace render {

// The labels of the set bits of a status-flag word, in display order (not bit
// order); bits without a label are left out.
std::vector<std::string_view> flag_labels(std::uint32_t flags);
// The labels joined by ", ", or "no status reported" when there are none.
std::string flag_text(std::uint32_t flags);
// "59 s", "1 min 0 s", "2 h 5 min"; nothing for no value.
std::optional<std::string> runtime_human(std::optional<std::uint32_t> seconds);
// The model, else the vendor, else the device uid.
std::string_view display_name(const pellmora_ipc::payload::DeviceView& view);

// Reading formats: "43%", "230.0 V", "50.0 Hz", "24.5 C".
std::string percent(double value);
std::string volts(double value);
std::string hertz(double value);
std::string celsius(double value);

// An age as "42 s", "2 min 42 s" or "1 h 3 min".
std::string age_text(std::int64_t seconds);

// The text for a person; every line ends with "\n". A reading older than
// three sampling intervals at `now` (Unix seconds) is shown with its age.
std::string render_status(const pellmora_ipc::payload::ServiceStatus& status,
                          const std::vector<pellmora_ipc::payload::DeviceView>& devices, std::int64_t now);
// One compact JSON object: {"service":{...},"devices":[...]}.
std::string render_status_json(const pellmora_ipc::payload::ServiceStatus& status,
                               const std::vector<pellmora_ipc::payload::DeviceView>& devices);

}  // namespace render

// Asks the agent for its status, then for its snapshot (two connections, one
// after the other), and prints both on standard output only when both came.
asio::awaitable<CliOutcome> status(bool json);
// The same against the socket at `socket_path`, printing to `out`, with `now`
// (Unix seconds) as the time the readings' ages are told from.
asio::awaitable<CliOutcome> status_at(bool json, std::string socket_path, std::FILE* out, std::int64_t now);

}  // namespace pellmora_agent::cli_client
