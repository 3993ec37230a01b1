// The log targets of this library, each named once for every file that logs under it.
#pragma once

#include <string_view>

namespace pellmora_agent::ipc_server {
inline constexpr std::string_view LOG_TARGET = "pellmora_agent::ipc_server";
inline constexpr std::string_view ANSWERERS_LOG_TARGET = "pellmora_agent::ipc_server::answerers";
inline constexpr std::string_view LISTENER_LOG_TARGET = "pellmora_agent::ipc_server::listener";
// The answers to a countdown, given or refused: lines the log file keeps room for.
inline constexpr std::string_view COUNTDOWN_LOG_TARGET = "pellmora_agent::ipc_server::countdown";
}  // namespace pellmora_agent::ipc_server

namespace pellmora_agent::ipc_server::backend {
inline constexpr std::string_view LOG_TARGET = "pellmora_agent::ipc_server::backend";
}  // namespace pellmora_agent::ipc_server::backend

namespace pellmora_agent::ipc_server::conn {
inline constexpr std::string_view LOG_TARGET = "pellmora_agent::ipc_server::conn";
}  // namespace pellmora_agent::ipc_server::conn
