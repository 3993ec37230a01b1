// The check that a cloud command really comes from the cloud and still holds:
// an Ed25519 signature (strict RFC 8032 verification) over one canonical JSON
// text of the command that names this agent, and its `not_after` time.
// Pure functions: the caller supplies the time, nothing is read or logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <pellmora/json.hpp>
#include <pellmora_agent/model/cloud_api.hpp>

namespace pellmora_agent::command::verify {

enum class Refusal : std::uint8_t {
  NoKey,
  MalformedKey,
  MalformedSignature,
  BadSignature,
  MalformedNotAfter,
  Expired,
};

// The fixed text the processor logs and sends to the cloud as the reason.
std::string_view refusal_text(Refusal refusal);

using Verdict = std::expected<void, Refusal>;

// The signed message: {"command_id":..,"agent_id":..,"device_uid":..,"type":..,
// "params":..,"not_after":..} without white space, `params` written again with
// the keys of every object in ascending byte order.
std::string canonical_bytes(const model::Command& command, std::string_view agent_id);

// Whether `params` has exactly one canonical text: no object repeats a key at
// any depth and every number is finite. Two different texts of one command
// could otherwise verify as the same message.
bool params_are_unambiguous(const pellmora::json::Value& params);

// A JSON value in the canonical form (the writing rules of the signed message).
void append_canonical(std::string& out, const pellmora::json::Value& value);
// A double in the shortest form that reads back to it, like Python's repr:
// "1.0", "100.0", "1e+16", "1.5e-05"; -0.0 is written "0.0".
void append_canonical_double(std::string& out, double d);

// An instant with nanoseconds, whose seconds reach beyond the ±292 years that
// a nanosecond clock covers.
struct Instant {
  std::int64_t seconds = 0;  // since 1970-01-01T00:00:00Z
  std::uint32_t nanos = 0;
  auto operator<=>(const Instant&) const = default;
};
Instant instant_of(std::chrono::system_clock::time_point t);
// RFC 3339 date-time with "Z" or a numeric offset ("T"/"Z" in either case, an
// optional fraction of any length, read to the nanosecond); none otherwise.
std::optional<Instant> parse_rfc3339(std::string_view text);

Verdict verify(const model::Command& command, std::string_view agent_id, const std::optional<std::string>& public_key,
               std::chrono::system_clock::time_point now);

}  // namespace pellmora_agent::command::verify
