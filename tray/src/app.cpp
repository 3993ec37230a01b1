#include "app.hpp"

#include <FL/Fl.H>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/executor_work_guard.hpp>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "console.hpp"
#include "notifier.hpp"
#include "pellmora/async/cancellation.hpp"
#include "pellmora/async/queue.hpp"
#include "pellmora/async/spawn.hpp"
#include "pellmora/log.hpp"
#include "pellmora_chrome/event_loop.hpp"
#include "pellmora_ipc/client.hpp"
#include "pellmora_ipc/logging.hpp"
#include "pellmora_theme/theme.hpp"
#include "shell.hpp"
#include "state.hpp"
// Last: Xlib's macros (Bool, None, Status) would break the headers above.
#include <FL/x.H>

namespace pellmora_tray::app {

namespace {
constexpr std::string_view kTarget = "pellmora_tray::app";
constexpr auto STOP_LIMIT = std::chrono::seconds(2);

using pellmora_ipc::client::ClientEvent;
using pellmora_ipc::client::ClientRequest;
namespace queue = pellmora::async::queue;

// Session events on their way to the GUI thread. The main thread only ever
// takes what is there; the forwarder wakes its bounded wait after each push.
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

asio::awaitable<void> forward(queue::Receiver<ClientEvent> events, std::shared_ptr<GuiQueue> gui) {
  while (auto event = co_await events.recv()) {
    gui->push(std::move(*event));
    Fl::awake();
  }
}

// At logout the X server goes away; Xlib would call exit() from inside
// whatever FLTK call noticed it, running destructors while the runtime and
// notification threads still work. End here instead, at once.
int on_x_connection_lost(Display*) {
  pellmora::log::info(kTarget, "the X connection was lost; ending");
  if (auto sink = pellmora::log::current_sink()) sink->flush();
  ::_exit(0);
}

// The asynchronous runtime: one worker thread that runs the session client
// and the forwarder, stopped within a time limit.
class Runtime {
 public:
  Runtime() : work_(asio::make_work_guard(io_)) {
    std::promise<void> done;
    ended_ = done.get_future();
    thread_ = std::thread([this, done = std::move(done)]() mutable {
      io_.run();
      done.set_value();
    });
  }
  ~Runtime() { stop(STOP_LIMIT); }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }

  // Lets the tasks finish for at most `limit`, then abandons what is left.
  void stop(std::chrono::milliseconds limit) {
    if (!thread_.joinable()) return;
    work_.reset();
    if (ended_.wait_for(limit) != std::future_status::ready) io_.stop();
    thread_.join();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::future<void> ended_;
  std::thread thread_;
};

void open_settings_on_request() {
  pellmora::log::info(kTarget, "resident already running; opening settings on user request");
  console::ConfigWindow window;
  if (auto opened = window.open(); !opened) {
    pellmora::log::warn(kTarget, "could not open settings window", {{"error", opened.error().debug()}});
  }
}

void handle(tray::TrayCommand command, console::ConfigWindow& config, bool& quit) {
  if (command == tray::TrayCommand::Quit) {
    pellmora::log::info(kTarget, "quit chosen from the notification area");
    quit = true;
    return;
  }
  const auto opened = config.open();
  if (!opened) {
    pellmora::log::warn(kTarget, "could not open the configuration window", {{"error", opened.error().message()}});
  } else if (*opened) {
    pellmora::log::info(kTarget, "opened the configuration window");
  } else {
    pellmora::log::info(kTarget, "the configuration window is already open");
  }
}

}  // namespace

std::int64_t now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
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
  } else if (errno == EWOULDBLOCK) {
    ::close(fd);
    out.outcome_ = Outcome::Second;
  } else {
    ::close(fd);
  }
  return out;
}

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
      pellmora::log::info(kTarget, "another resident is already running; exiting");
    }
    return {};
  }

  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return std::unexpected(std::string("cannot open the X display"));
  fl_open_display(display);
  XSetIOErrorHandler(on_x_connection_lost);
  Fl::lock();  // before the forwarder's first Fl::awake()
  Fl::visible_focus(1);

  auto notifier = std::make_shared<notify::Notifier>(std::string(PROGRAM));
  std::optional<Runtime> runtime;
  runtime.emplace();
  auto [event_tx, event_rx] = queue::channel<ClientEvent>();
  auto [request_tx, request_rx] = queue::channel<ClientRequest>();
  pellmora::async::CancellationToken token;
  pellmora::async::spawn_logged(runtime->io(),
                                pellmora_ipc::client::run_client(std::move(event_tx), std::move(request_rx), token),
                                "session client");
  auto gui = std::make_shared<GuiQueue>();
  pellmora::async::spawn_logged(runtime->io(), forward(std::move(event_rx), gui), "forwarder");

  state::Resident resident;
  std::optional<Shell> shell;
  shell.emplace(Shell::create(pellmora_theme::product_name(std::nullopt), notifier));
  console::ConfigWindow config;

  bool quit = false;
  while (!quit) {
    for (auto& event : gui->take_all()) {
      if (auto alert = resident.apply(std::move(event))) shell->notify(*alert);
    }
    for (auto& request : shell->sync(resident, now())) (void)request_tx.send(std::move(request));
    config.is_open();  // reaps a settings program that has ended
    if (auto* icon = shell->icon()) {
      for (const auto command : icon->poll()) handle(command, config, quit);
    }
    if (!quit) pellmora_chrome::event_loop::settle(LOOP_WAIT_S);
  }

  shell.reset();
  token.cancel();
  // One budget of 2 s for everything that runs beside the GUI thread.
  const auto stop_by = std::chrono::steady_clock::now() + STOP_LIMIT;
  runtime.reset();
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(stop_by - std::chrono::steady_clock::now());
  if (!notifier->stop(std::max(left, std::chrono::milliseconds(0)))) {
    // A hung notification daemon holds that thread in a D-Bus call; nothing
    // can end it, so the process ends without waiting for it.
    pellmora::log::warn(kTarget, "the notification service does not answer; ending without it");
    pellmora::log::info("pellmora_tray", "resident stopped");
    if (auto sink = pellmora::log::current_sink()) sink->flush();
    ::_exit(0);
  }
  return {};
}

}  // namespace pellmora_tray::app

namespace pellmora_tray {

int main(int argc, char** argv) {
  // The single-instance decision comes first, silently, so that only the
  // resident that holds the lock may rotate the log the running one writes.
  const auto instance = app::SingleInstance::acquire(app::LOCK_NAME);
  pellmora_ipc::logging::init(app::PROGRAM, instance.outcome() == app::SingleInstance::Outcome::Second
                                                ? pellmora_ipc::logging::Rotation::Forbidden
                                                : pellmora_ipc::logging::Rotation::Allowed);
  pellmora::log::info("pellmora_tray", "resident starting", {{"version", app::VERSION}});
  const auto ran = app::run(std::span<char* const>(argv, static_cast<std::size_t>(argc)), instance);
  if (!ran) {
    pellmora::log::error("pellmora_tray", "the resident could not run", {{"error", ran.error()}});
    return 1;
  }
  pellmora::log::info("pellmora_tray", "resident stopped");
  return 0;
}

}  // namespace pellmora_tray
