// The tray program's entry and driver: single instance, the runtime that runs
// the session client, the GUI loop on the main thread and the orderly exit.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <pellmora_ipc/desktop.hpp>

namespace pellmora_tray::app {

inline constexpr std::string_view PROGRAM = "pellmora-tray";
inline constexpr std::string_view LOCK_NAME = "pellmora-tray-single-instance";
inline constexpr double LOOP_WAIT_S = 0.25;

// Whole seconds of the system clock; 0 for a clock set before 1970.
std::int64_t now();

// One resident per user session (the lock LOCK_NAME).
using SingleInstance = pellmora_ipc::desktop::SingleInstance;

// True when an argument after the program's name is exactly "--open-ui".
bool asks_for_settings(std::span<char* const> args);

std::expected<void, std::string> run(std::span<char* const> args, const SingleInstance& instance);

}  // namespace pellmora_tray::app

namespace pellmora_tray {
int main(int argc, char** argv);
}
