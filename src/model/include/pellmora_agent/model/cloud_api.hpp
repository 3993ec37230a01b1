// The JSON bodies of the cloud API: the request records the agent writes and
// the answer records it reads, with the agent's own nested records
// (AgentInfo, HeartbeatAgent). Requests are written compact with their keys in
// a fixed order. Answers are read strictly: one JSON value and nothing after
// it, unknown keys skipped, a known key given twice refused, a missing
// required key named; a record may also come as an array of its values.
// Reading errors never quote the body: it can hold a token or a secret.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ingest_item.hpp"
#include <pellmora/json.hpp>
#include <pellmora/json_writer.hpp>
#include "device_decl.hpp"
#include <pellmora_ipc/branding.hpp>

namespace pellmora_agent::model {

namespace json = pellmora::json;

// ---- the agent's own nested records -------------------------------------

// The machine and agent in an enrollment request.
struct AgentInfo {
  std::string hostname;
  std::uint8_t platform = 1;
  std::uint8_t arch = 1;
  std::string version;

  bool operator==(const AgentInfo&) const = default;
};

// The agent part of a heartbeat; `last_error` is always written, as null.
struct HeartbeatAgent {
  std::string hostname;
  std::string version;
  std::uint32_t buffer_depth = 0;

  bool operator==(const HeartbeatAgent&) const = default;
};

void write_json(json::Writer& w, const AgentInfo& agent);
void write_json(json::Writer& w, const HeartbeatAgent& agent);

// ---- requests -----------------------------------------------------------

struct EnrollRequest {
  std::string enrollment_code;  // a one-time secret: never logged
  AgentInfo agent;
};

struct DevicesSyncRequest {
  std::vector<DeviceDecl> devices;
};

struct HeartbeatRequest {
  std::uint64_t seq = 0;
  std::string ts_device;
  HeartbeatAgent agent;
};

struct IngestBatch {
  std::string batch_id;
  std::string ts_device;
  std::uint64_t seq = 0;
  std::vector<IngestItem> items;
};

// The outcome a command's acknowledgement reports.
enum class AckStatus : std::uint8_t { Done = 3, Failed = 4 };

struct AckRequest {
  AckStatus status{};
  std::optional<json::Value> result;  // left out when absent
  std::string ts_device;
};

// The body of each request: compact JSON, keys in the record's order.
std::string serialize(const EnrollRequest& r);
std::string serialize(const DevicesSyncRequest& r);
std::string serialize(const HeartbeatRequest& r);
std::string serialize(const IngestBatch& r);
std::string serialize(const AckRequest& r);

// ---- answers ------------------------------------------------------------

struct TokenResponse {
  std::string access_token;  // a credential: never logged
  std::string token_type;
  std::uint64_t expires_in = 0;
};

struct EnrollResponse {
  std::string agent_id;
  std::string client_id;
  std::string client_secret;  // a credential: never logged
  std::string token_url;
  std::int64_t config_version = 0;
};

struct DevicesSyncResponse {
  std::map<std::string, std::string> mapping;
};

struct HeartbeatResponse {
  std::string server_time;
  bool commands_pending = false;
  std::int64_t config_version = 0;
};

// The cloud's verdict on one uploaded item; any other number is no verdict,
// and the item goes again with a later upload.
enum class IngestVerdict : std::uint8_t { Accepted = 1, Duplicate = 2, Rejected = 3 };

struct IngestResultItem {
  std::string idempotency_key;
  IngestVerdict status{};
  std::optional<std::string> reason;
};

struct IngestResponse {
  std::string server_time;
  std::vector<IngestResultItem> results;
  bool commands_pending = false;
  std::int64_t config_version = 0;
};

struct ConfigDevice {
  std::string device_uid;
  bool enabled = true;
};

struct ConfigResponse {
  std::int64_t config_version = 0;
  std::uint32_t heartbeat_interval_s = 0;
  std::uint32_t grace_s = 0;
  json::Value sampling;  // null is a value
  std::vector<ConfigDevice> devices;
  std::optional<pellmora_ipc::branding::Brand> branding;
  std::optional<std::string> command_signing_public_key;
};

struct Command {
  std::string command_id;
  std::string device_uid;
  std::uint8_t type = 0;
  json::Value params;  // null when absent
  std::string not_after;
  std::string signature;
  std::string issued_at;
};

struct CommandsResponse {
  std::vector<Command> commands;
};

// Each reads a whole answer body. The error says what was wrong and where
// (line and column), naming the record ("struct TokenResponse") on a type error.
template <class T>
json::Read<T> deserialize(std::string_view body);

template <>
json::Read<TokenResponse> deserialize<TokenResponse>(std::string_view body);
template <>
json::Read<EnrollResponse> deserialize<EnrollResponse>(std::string_view body);
template <>
json::Read<DevicesSyncResponse> deserialize<DevicesSyncResponse>(std::string_view body);
template <>
json::Read<HeartbeatResponse> deserialize<HeartbeatResponse>(std::string_view body);
template <>
json::Read<IngestResponse> deserialize<IngestResponse>(std::string_view body);
template <>
json::Read<ConfigResponse> deserialize<ConfigResponse>(std::string_view body);
template <>
json::Read<CommandsResponse> deserialize<CommandsResponse>(std::string_view body);

// The record name a decode failure's context line carries ("decode TokenResponse").
template <class T>
constexpr std::string_view record_name();
template <>
constexpr std::string_view record_name<TokenResponse>() {
  return "TokenResponse";
}
template <>
constexpr std::string_view record_name<EnrollResponse>() {
  return "EnrollResponse";
}
template <>
constexpr std::string_view record_name<DevicesSyncResponse>() {
  return "DevicesSyncResponse";
}
template <>
constexpr std::string_view record_name<HeartbeatResponse>() {
  return "HeartbeatResponse";
}
template <>
constexpr std::string_view record_name<IngestResponse>() {
  return "IngestResponse";
}
template <>
constexpr std::string_view record_name<ConfigResponse>() {
  return "ConfigResponse";
}
template <>
constexpr std::string_view record_name<CommandsResponse>() {
  return "CommandsResponse";
}

// A stored outbox item read back for the upload.
json::Read<IngestItem> read_ingest_item(const json::Value& v);

// Brand texts longer than this are refused: a brand travels in every status
// line of the pipe, whose lines may not exceed 65,536 bytes.
inline constexpr std::size_t MAX_BRAND_TEXT_BYTES = 256;
bool brand_within_bounds(const pellmora_ipc::branding::Brand& brand);

// "line L column C" of a byte offset in a text, for reading errors.
std::string position_of(std::string_view text, std::size_t offset);

}  // namespace pellmora_agent::model
