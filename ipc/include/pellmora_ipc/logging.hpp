// The desktop programs' log files: one per program and user, in
// $XDG_STATE_HOME/<program>/<program>.log (else ~/.local/state/...), INFO and
// above, moved to <program>.log.old at start-up once it has reached 2 MiB.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <pellmora/clock.hpp>
#include <pellmora/log.hpp>

namespace pellmora_ipc::logging {

inline constexpr std::uintmax_t ROTATE_AT = 2U * 1024U * 1024U;

// Whether this process may move an over-grown log aside. Only the instance
// that holds the program's single-instance lock may: a second instance that
// gives way would otherwise rename the file the running one still appends to.
enum class Rotation : std::uint8_t { Allowed, Forbidden };

using Getenv = std::function<std::optional<std::string>(std::string_view)>;

// The program's log folder, or nothing when neither XDG_STATE_HOME nor HOME
// is set (an empty or relative value counts as not set, as XDG says).
std::optional<std::filesystem::path> folder_for(std::string_view name, const Getenv& getenv);

// Creates the folder, rotates when allowed and opens the file; nothing when
// any step fails. Each line begins with the UTC time `clock` gives as it is
// written.
std::shared_ptr<pellmora::log::Sink> open_file_sink(const std::filesystem::path& folder, std::string_view name,
                                                    Rotation rotation, pellmora::Clock clock = {});

// Installs the process-wide logger: the program's file, or a silent logger
// when the file cannot be had. Never fails; called once, before anything is
// logged and before any other thread exists.
void init(std::string_view name, Rotation rotation = Rotation::Allowed);

}  // namespace pellmora_ipc::logging
