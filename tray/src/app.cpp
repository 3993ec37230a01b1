#include "app.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <system_error>

#include "console.hpp"
#include "log_target.hpp"
#include "notifier.hpp"
#include <pellmora/clock.hpp>
#include <pellmora/log.hpp>
#include <pellmora/version.hpp>
#include <pellmora_chrome/event_loop.hpp>
#include <pellmora_ipc/desktop.hpp>
#include <pellmora_theme/theme.hpp>
#include "shell.hpp"
#include "state.hpp"

namespace pellmora_tray::app {

namespace {

void open_settings_on_request() {
  pellmora::log::info(LOG_TARGET, "resident already running; opening settings on user request");
  console::ConfigWindow window;
  if (auto opened = window.open(); !opened) {
    pellmora::log::warn(LOG_TARGET, "could not open settings window", {{"error", opened.error().debug()}});
  }
}

void handle(tray::TrayCommand command, console::ConfigWindow& config, bool& quit) {
  if (command == tray::TrayCommand::Quit) {
    pellmora::log::info(LOG_TARGET, "quit chosen from the notification area");
    quit = true;
    return;
  }
  const auto opened = config.open();
  if (!opened) {
    pellmora::log::warn(LOG_TARGET, "could not open the configuration window", {{"error", opened.error().message()}});
  } else if (*opened) {
    pellmora::log::info(LOG_TARGET, "opened the configuration window");
  } else {
    pellmora::log::info(LOG_TARGET, "the configuration window is already open");
  }
}

}  // namespace

std::int64_t now() { return std::max<std::int64_t>(pellmora::Clock().unix_seconds(), 0); }

bool asks_for_settings(std::span<char* const> args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] != nullptr && std::string_view(args[i]) == "--open-ui") return true;
  }
  return false;
}

std::expected<void, std::string> run(std::span<char* const> args, const SingleInstance& instance) {
  if (instance.outcome() == SingleInstance::Outcome::Second) {
    if (asks_for_settings(args)) {
      open_settings_on_request();
    } else {
      pellmora::log::info(LOG_TARGET, "another resident is already running; exiting");
    }
    return {};
  }

  if (auto opened = pellmora_chrome::event_loop::open_display(LOG_TARGET, PROGRAM); !opened) return opened;

  // Notifications name the product, as the desktop's notification list shows it.
  auto notifier = std::make_shared<notify::Notifier>(std::string(notify::APP_NAME));
  std::optional<pellmora_ipc::desktop::Session> session;
  try {
    session.emplace(pellmora_chrome::event_loop::waker());
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("cannot start the runtime thread: ") + e.what());
  }

  state::Resident resident;
  std::optional<Shell> shell;
  shell.emplace(Shell::create(pellmora_theme::product_name(std::nullopt), notifier));
  console::ConfigWindow config;

  bool quit = false;
  while (!quit) {
    for (auto& event : session->take_events()) {
      if (auto alert = resident.apply(std::move(event))) shell->notify(*alert);
    }
    for (auto& request : shell->sync(resident, now())) session->send(std::move(request));
    config.is_open();  // reaps a settings program that has ended
    if (auto* icon = shell->icon()) {
      for (const auto command : icon->poll()) handle(command, config, quit);
    }
    if (!quit) pellmora_chrome::event_loop::settle(LOOP_WAIT_S);
  }

  shell.reset();
  // One budget of 2 s for everything that runs beside the GUI thread.
  const auto stop_by = std::chrono::steady_clock::now() + pellmora_ipc::desktop::Session::STOP_LIMIT;
  session->stop();
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(stop_by - std::chrono::steady_clock::now());
  if (!notifier->stop(std::max(left, std::chrono::milliseconds(0)))) {
    // A hung notification daemon holds that thread in a D-Bus call; nothing
    // can end it, so the process ends without waiting for it.
    pellmora::log::warn(LOG_TARGET, "the notification service does not answer; ending without it");
    pellmora::log::info(pellmora_tray::LOG_TARGET, "resident stopped");
    if (auto sink = pellmora::log::current_sink()) sink->flush();
    ::_exit(0);
  }
  return {};
}

}  // namespace pellmora_tray::app

namespace pellmora_tray {

int main(int argc, char** argv) {
  const std::span<char* const> args(argv, static_cast<std::size_t>(argc));
  // Answered before the lock, the log and the display, as the agent does: a
  // script or a package check asks from wherever it runs, desktop or not.
  if (const auto answered = pellmora_ipc::desktop::answer_version(app::PROGRAM, args)) return *answered;
  // The single-instance decision comes first, silently, so that only the
  // resident that holds the lock may rotate the log the running one writes.
  const auto instance = pellmora_ipc::desktop::begin(app::PROGRAM, app::LOCK_NAME);
  pellmora::log::info(pellmora_tray::LOG_TARGET, "resident starting", {{"version", pellmora::BUILD_VERSION}});
  const auto ran = app::run(args, instance);
  if (!ran) {
    pellmora::log::error(pellmora_tray::LOG_TARGET, "the resident could not run", {{"error", ran.error()}});
    // Started from a terminal, the log file is not where anyone looks first.
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(app::PROGRAM.size()), app::PROGRAM.data(), ran.error().c_str());
    return 1;
  }
  pellmora::log::info(pellmora_tray::LOG_TARGET, "resident stopped");
  return 0;
}

}  // namespace pellmora_tray
