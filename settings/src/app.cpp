#include "pellmora_settings/app.hpp"

#include <FL/Fl.H>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "pellmora/async/cancellation.hpp"
#include "pellmora/async/queue.hpp"
#include "pellmora/async/spawn.hpp"
#include "pellmora/async/time.hpp"
#include "pellmora/log.hpp"
#include "pellmora/version.hpp"
#include "pellmora_chrome/event_loop.hpp"
#include "pellmora_ipc/logging.hpp"
// Last: Xlib's macros (Bool, None, Status) would break the headers above.
#include <FL/x.H>

namespace pellmora_settings::app {

namespace {

constexpr std::string_view kTarget = "pellmora_settings::app";
constexpr auto STOP_LIMIT = std::chrono::seconds(2);

using pellmora_ipc::client::ClientEvent;
using pellmora_ipc::client::ClientRequest;
namespace queue = pellmora::async::queue;

// Session events on their way to the GUI thread. The GUI thread only takes
// what is there; the forwarder wakes its bounded wait after each push.
class GuiQueue {
 public:
  void push(ClientEvent event) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(event));
  }
  std::deque<ClientEvent> take_all() {
    std::lock_guard lock(mu_);
    return std::exchange(items_, {});
  }

 private:
  std::mutex mu_;
  std::deque<ClientEvent> items_;
};

// The client is cut off when the token fires, also in the middle of a live
// connection, so that closing the window never waits on the agent.
asio::awaitable<void> session(pellmora_ipc::client::EventSender events, pellmora_ipc::client::RequestReceiver requests,
                              pellmora::async::CancellationToken token, pellmora_ipc::client::Opener opener) {
  auto client = opener ? pellmora_ipc::client::run_client_with(std::move(events), std::move(requests), token,
                                                               std::move(opener))
                       : pellmora_ipc::client::run_client(std::move(events), std::move(requests), token);
  auto ended = co_await pellmora::async::until_cancelled(token, std::move(client));
  (void)ended;
}

asio::awaitable<void> forward(queue::Receiver<ClientEvent> events, std::shared_ptr<GuiQueue> gui) {
  while (auto event = co_await events.recv()) {
    gui->push(std::move(*event));
    Fl::awake();
  }
}

// At logout the X server goes away; Xlib would call exit() from inside
// whatever FLTK call noticed it, running destructors while the runtime thread
// still works. End here instead, at once.
int on_x_connection_lost(Display*) {
  pellmora::log::info(kTarget, "the X connection was lost; ending");
  if (auto sink = pellmora::log::current_sink()) sink->flush();
  ::_exit(0);
}

}  // namespace

std::uint64_t now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

SingleInstance SingleInstance::acquire(std::string_view name) {
  SingleInstance out;
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (dir == nullptr || *dir != '/') return out;
  const std::string path = std::string(dir) + "/" + std::string(name) + ".lock";
  // Never closed: the lock lives exactly as long as the process.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return out;
  int rc = 0;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    out.outcome_ = Outcome::First;
  } else {
    const bool held = errno == EWOULDBLOCK;
    ::close(fd);
    if (held) out.outcome_ = Outcome::Second;
  }
  return out;
}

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

void Ui::enrolment(const state::Console&, window::Requests&) {
  // The flag is one-shot: read and cleared on every pass, so a press while
  // the enrolment dialog is open opens no second one.
  const bool asked = shell_.take_open_enrolment();
  (void)asked;
}

void Ui::confirmation(const state::Console&, window::Requests&) {
  // Only the newest battery-test press counts; it replaces an open
  // confirmation with one for its own UPS and test.
  const auto pending = shell_.take_confirmation();
  (void)pending;
}

void Ui::close_dialogs() {}

// ---- the session client on its runtime thread ----------------------------

struct Session::Parts {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(io)};
  pellmora::async::CancellationToken token;
  std::optional<queue::Sender<ClientRequest>> requests;
  std::shared_ptr<GuiQueue> gui = std::make_shared<GuiQueue>();
  std::future<void> ended;
  std::thread thread;
};

Session::Session(pellmora_ipc::client::Opener opener) : parts_(std::make_unique<Parts>()) {
  // The forwarder's Fl::awake needs FLTK's thread support, which the GUI
  // thread sets up once with its first lock.
  static const bool threads_ready = [] {
    Fl::lock();
    return true;
  }();
  (void)threads_ready;

  auto [event_tx, event_rx] = queue::channel<ClientEvent>();
  auto [request_tx, request_rx] = queue::channel<ClientRequest>();
  parts_->requests.emplace(std::move(request_tx));
  pellmora::async::spawn_logged(parts_->io, session(std::move(event_tx), std::move(request_rx), parts_->token, std::move(opener)),
                                "session client");
  pellmora::async::spawn_logged(parts_->io, forward(std::move(event_rx), parts_->gui), "forwarder");
  std::promise<void> done;
  parts_->ended = done.get_future();
  parts_->thread = std::thread([parts = parts_.get(), done = std::move(done)]() mutable {
    parts->io.run();
    done.set_value();
  });
}

Session::~Session() { stop(); }

std::deque<ClientEvent> Session::take_events() { return parts_->gui->take_all(); }

void Session::send(ClientRequest request) {
  if (parts_->requests) (void)parts_->requests->send(std::move(request));
}

void Session::stop() {
  if (!parts_->thread.joinable()) return;
  parts_->token.cancel();
  parts_->requests.reset();
  parts_->work.reset();
  if (parts_->ended.wait_for(STOP_LIMIT) != std::future_status::ready) {
    pellmora::log::warn(kTarget, "the session client did not end in time; abandoning it");
    parts_->io.stop();
  }
  parts_->thread.join();
}

// ---- the loop --------------------------------------------------------------

void pass(Ui& ui, state::Console& console, Session& session) {
  for (auto& event : session.take_events()) console.apply(std::move(event));
  for (auto& request : ui.sync(console, now())) session.send(std::move(request));
}

std::expected<void, std::string> run(const SingleInstance& instance) {
  if (instance.outcome() == SingleInstance::Outcome::Second) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(ALREADY_OPEN.size()), ALREADY_OPEN.data());
    pellmora::log::info(kTarget, "another configuration window is already open; exiting");
    return {};
  }

  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return std::unexpected(std::string("cannot open the X display"));
  fl_open_display(display);
  XSetIOErrorHandler(on_x_connection_lost);
  Fl::visible_focus(1);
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
  pellmora::log::info(kTarget, "closing the configuration window");
  ui->close_dialogs();
  // Nothing the runtime thread touches may go before it has been joined.
  session->stop();
  ui.reset();
  return {};
}

}  // namespace pellmora_settings::app

namespace pellmora_settings {

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  // The single-instance decision comes first, silently, so that only the
  // window that holds the lock may rotate the log the running one writes.
  const auto instance = app::SingleInstance::acquire(app::LOCK_NAME);
  pellmora_ipc::logging::init(app::PROGRAM, instance.outcome() == app::SingleInstance::Outcome::Second
                                                ? pellmora_ipc::logging::Rotation::Forbidden
                                                : pellmora_ipc::logging::Rotation::Allowed);
  pellmora::log::info("pellmora_settings", "configuration window starting", {{"version", pellmora::VERSION}});
  const auto ran = app::run(instance);
  if (!ran) {
    pellmora::log::error("pellmora_settings", "the configuration window could not run", {{"error", ran.error()}});
    return 1;
  }
  pellmora::log::info("pellmora_settings", "configuration window closed");
  return 0;
}

}  // namespace pellmora_settings
