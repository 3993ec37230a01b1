#include "platform.hpp"

#include <unistd.h>

#include <atomic>

#include <pellmora/log.hpp>
#include "log_target.hpp"

namespace pellmora_agent::shutdown::platform {
namespace {

// Written once by the entry point, never cleared.
std::atomic<bool> g_armed{false};

}  // namespace

void arm() { g_armed.store(true, std::memory_order_release); }
bool armed() { return g_armed.load(std::memory_order_acquire); }

RealHalt::RealHalt(std::shared_ptr<pellmora_agent::platform::CommandRunner> runner) : runner_(std::move(runner)) {}

std::expected<void, std::string> RealHalt::power_off(const std::string& reason) {
  if (!armed()) {
    pellmora::log::error(LOG_TARGET, NOT_ARMED, {{"reason", reason}});
    return std::unexpected(std::string(NOT_ARMED));
  }
  // systemd refuses an unprivileged poweroff only after asking polkit, which a
  // service has nobody to answer; say plainly what is missing instead.
  if (::geteuid() != 0) return std::unexpected(std::string(NO_PRIVILEGE));

  pellmora::log::warn(LOG_TARGET, "requesting an orderly shutdown via systemctl poweroff", {{"reason", reason}});
  // The reason is one argument of its own: no shell sees it.
  auto ran = runner_->run({"systemctl", "poweroff", "--message=" + reason});
  if (!ran) return std::unexpected("systemctl poweroff: " + ran.error().render());
  if (!ran->success()) return std::unexpected("systemctl poweroff: " + ran->describe());
  return {};
}

std::shared_ptr<halt::Halt> real_halt() {
  return std::make_shared<RealHalt>(pellmora_agent::platform::process_runner());
}

}  // namespace pellmora_agent::shutdown::platform
