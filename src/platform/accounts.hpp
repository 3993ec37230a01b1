// The machine's administrators as the agent knows them: root, and the members
// of one system group of its own. Membership of sudo, wheel or admin grants
// nothing: a process of such a user has not given the sudo password, and must
// not reach root through the agent (enroll, then a signed package installed
// as root).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>

#include <pellmora/error.hpp>
#include "command_runner.hpp"

namespace pellmora_agent::platform {

// Made by the package and by `service install`; empty until an administrator
// adds an account to it.
inline constexpr std::string_view ADMIN_GROUP = "pellmora-admin";

// The id of the group called `name`; none when the machine has no such group.
std::optional<gid_t> find_group(std::string_view name);

// Makes ADMIN_GROUP a system group through `runner` (groupadd, no shell). A
// group of that name that exists already is kept as it is.
pellmora::Status create_admin_group(CommandRunner& runner);

}  // namespace pellmora_agent::platform
