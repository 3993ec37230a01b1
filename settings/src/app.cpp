#include <pellmora_settings/app.hpp>

#include <FL/Fl_Double_Window.H>

#include <chrono>
#include <cstdio>
#include <span>
#include <system_error>

#include "log_target.hpp"
#include <pellmora/log.hpp>
#include <pellmora/version.hpp>
#include <pellmora_chrome/event_loop.hpp>

namespace pellmora_settings::app {

namespace {

using pellmora_ipc::client::ClientRequest;

}  // namespace

std::uint64_t now() { return state::now(); }

// ---- the window and its dialogs ------------------------------------------

Ui::Ui(window::Shell shell) : shell_(std::move(shell)) {}
Ui::Ui(Ui&&) noexcept = default;
Ui& Ui::operator=(Ui&&) noexcept = default;
Ui::~Ui() = default;

Ui Ui::open(const state::Console& console, const pellmora_chrome::font::Fonts& fonts) {
  return Ui(window::Shell::open(console, fonts));
}

window::Requests Ui::sync(const state::Console& console, std::uint64_t now) {
  window::Requests out = shell_.sync(console, now);
  enrolment(console, out);
  confirmation(console, out);
  return out;
}

void Ui::enrolment(const state::Console& console, window::Requests& out) {
  // The flag is one-shot: read and cleared on every pass, so a press while
  // the dialog is open opens no second one.
  if (shell_.take_open_enrolment()) {
    if (!enrol_) {
      enrol_.emplace(dialog::Enrol::open(shell_.fonts(), console.status, shell_.chrome().window.get()));
      shell_.show_enrolment_outcome(std::nullopt);  // a new attempt: the dialog shows its own outcome
    } else {
      // An attempt still runs behind a closed dialog: show it rather than nothing.
      enrol_->show_again(shell_.chrome().window.get());
    }
  }
  if (!enrol_) return;
  auto step = enrol_->step(console);
  if (auto* connect = std::get_if<dialog::Connect>(&step)) {
    // The connection string carries the one-time code: it goes into the
    // request and is wiped here, never logged.
    out.push_back(ClientRequest{ClientRequest::Enroll{connect->blob}});
    dialog::wipe(connect->blob);
  } else if (auto* close = std::get_if<dialog::Close>(&step)) {
    enrol_->close();
    enrol_.reset();
    if (close->outcome) shell_.show_enrolment_outcome(std::move(close->outcome));
  }
}

void Ui::confirmation(const state::Console& console, window::Requests& out) {
  // Only the newest battery-test press counts; it replaces an open
  // confirmation with one for its own UPS and test.
  if (auto pending = shell_.take_confirmation()) {
    if (confirm_) confirm_->close();
    confirm_.reset();
    confirm_.emplace(dialog::Confirm::open(shell_.fonts(), console.status, pending->device_uid, pending->code,
                                           shell_.chrome().window.get()));
  }
  if (!confirm_) return;
  auto step = confirm_->step();
  if (auto* command = std::get_if<ClientRequest::SendCommand>(&step)) {
    out.push_back(ClientRequest{std::move(*command)});
  } else if (std::holds_alternative<dialog::Stay>(step)) {
    return;
  }
  // Run or Cancel (or the dialog closed or hidden): either way it goes.
  confirm_->close();
  confirm_.reset();
}

void Ui::close_dialogs() {
  if (enrol_) enrol_->close();
  if (confirm_) confirm_->close();
}

// ---- the session client on its runtime thread ----------------------------

Session::Session(pellmora_ipc::client::Opener opener)
    : pellmora_ipc::desktop::Session(pellmora_chrome::event_loop::waker(), std::move(opener)) {}

// ---- the loop --------------------------------------------------------------

void pass(Ui& ui, state::Console& console, Session& session) {
  for (auto& event : session.take_events()) console.apply(std::move(event));
  for (auto& request : ui.sync(console, now())) session.send(std::move(request));
}

std::expected<void, std::string> run(const SingleInstance& instance) {
  if (instance.outcome() == SingleInstance::Outcome::Second) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(ALREADY_OPEN.size()), ALREADY_OPEN.data());
    pellmora::log::info(LOG_TARGET, "another configuration window is already open; exiting");
    return {};
  }

  if (auto opened = pellmora_chrome::event_loop::open_display(LOG_TARGET, PROGRAM); !opened) return opened;
  const auto fonts = pellmora_chrome::font::resolve();

  std::optional<Session> session;
  try {
    session.emplace();
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("cannot start the runtime thread: ") + e.what());
  }
  state::Console console;
  std::optional<Ui> ui;
  ui.emplace(Ui::open(console, fonts));
  for (;;) {
    pass(*ui, console, *session);
    if (ui->closed()) break;
    pellmora_chrome::event_loop::settle(LOOP_WAIT_S);
  }
  pellmora::log::info(LOG_TARGET, "closing the configuration window");
  ui->close_dialogs();
  // Nothing the runtime thread touches may go before it has been joined.
  session->stop();
  ui.reset();
  return {};
}

}  // namespace pellmora_settings::app

namespace pellmora_settings {

int main(int argc, char** argv) {
  if (const auto answered = pellmora_ipc::desktop::answer_version(
          app::PROGRAM, std::span<char* const>(argv, static_cast<std::size_t>(argc)))) {
    return *answered;
  }
  // The single-instance decision comes first, silently, so that only the
  // window that holds the lock may rotate the log the running one writes.
  const auto instance = pellmora_ipc::desktop::begin(app::PROGRAM, app::LOCK_NAME);
  pellmora::log::info(pellmora_settings::LOG_TARGET, "configuration window starting",
                      {{"version", pellmora::BUILD_VERSION}});
  const auto ran = app::run(instance);
  if (!ran) {
    pellmora::log::error(pellmora_settings::LOG_TARGET, "the configuration window could not run",
                         {{"error", ran.error()}});
    // Started from a terminal, the log file is not where anyone looks first.
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(app::PROGRAM.size()), app::PROGRAM.data(), ran.error().c_str());
    return 1;
  }
  pellmora::log::info(pellmora_settings::LOG_TARGET, "configuration window closed");
  return 0;
}

}  // namespace pellmora_settings
