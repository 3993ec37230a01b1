#include <pellmora_ipc/desktop.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "log_target.hpp"
#include <pellmora/async/cancellation.hpp>
#include <pellmora/async/queue.hpp>
#include <pellmora/async/spawn.hpp>
#include <pellmora/log.hpp>
#include <pellmora/thread_safety.hpp>
#include <pellmora/version.hpp>

namespace pellmora_ipc::desktop {

namespace {

using client::ClientEvent;
using client::ClientRequest;
namespace queue = pellmora::async::queue;

// Session events on their way to the GUI thread. The GUI thread only takes
// what is there; the forwarder wakes its bounded wait after each push.
class GuiQueue {
 public:
  void push(ClientEvent event) {
    pellmora::MutexLock lock(mu_);
    items_.push_back(std::move(event));
  }
  std::deque<ClientEvent> take_all() {
    pellmora::MutexLock lock(mu_);
    return std::exchange(items_, {});
  }

 private:
  pellmora::Mutex mu_;
  std::deque<ClientEvent> items_ PELLMORA_GUARDED_BY(mu_);
};

// The token ends the client wherever it stands, also in the middle of a live
// connection, so closing a program never waits on the agent.
asio::awaitable<void> session(client::EventSender events, client::RequestReceiver requests,
                              pellmora::async::CancellationToken token, client::Opener opener) {
  auto run = opener
                 ? client::run_client_with(std::move(events), std::move(requests), std::move(token), std::move(opener))
                 : client::run_client(std::move(events), std::move(requests), std::move(token));
  co_await std::move(run);
}

asio::awaitable<void> forward(queue::Receiver<ClientEvent> events, std::shared_ptr<GuiQueue> gui, Session::Wake wake) {
  while (auto event = co_await events.recv()) {
    gui->push(std::move(*event));
    wake();
  }
}

}  // namespace

namespace {

// A folder (not a link) that `uid` owns and nobody else may enter.
bool own_private_folder(const std::filesystem::path& path, uid_t uid) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 07777) == 0700;
}

}  // namespace

std::string lock_folder(const char* xdg_runtime_dir, uid_t uid, const LockPlaces& places) {
  if (xdg_runtime_dir != nullptr && *xdg_runtime_dir == '/') return xdg_runtime_dir;
  const auto run_user = places.run_user / std::to_string(uid);
  if (own_private_folder(run_user, uid)) return run_user.string();
  const auto own = places.tmp / ("pellmora-" + std::to_string(uid));
  // mkdir never follows a link, and the mode is set on the folder made here
  // (umask aside) before anything is put in it.
  if (::mkdir(own.c_str(), 0700) == 0) {
    if (::chown(own.c_str(), uid, static_cast<gid_t>(-1)) != 0 || ::chmod(own.c_str(), 0700) != 0) return {};
  }
  if (own_private_folder(own, uid)) return own.string();
  return {};
}

SingleInstance SingleInstance::acquire(std::string_view name) {
  return acquire_in(lock_folder(std::getenv("XDG_RUNTIME_DIR"), ::geteuid()), name);
}

SingleInstance SingleInstance::acquire_in(const std::string& folder, std::string_view name) {
  SingleInstance out;
  if (folder.empty()) return out;
  const std::string path = folder + "/" + std::string(name) + ".lock";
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

std::optional<int> answer_version(std::string_view program, std::span<char* const> args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == nullptr) continue;
    const std::string_view word = args[i];
    if (word != "--version" && word != "-V") continue;
    std::printf("%.*s %.*s\n", static_cast<int>(program.size()), program.data(),
                static_cast<int>(pellmora::BUILD_VERSION.size()), pellmora::BUILD_VERSION.data());
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  return std::nullopt;
}

SingleInstance begin(std::string_view program, std::string_view lock_name) {
  std::signal(SIGPIPE, SIG_IGN);
  const auto instance = SingleInstance::acquire(lock_name);
  logging::init(program, instance.log_rotation());
  return instance;
}

struct Session::Runtime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(io)};
  pellmora::async::CancellationToken token;
  std::optional<queue::Sender<ClientRequest>> requests;
  std::shared_ptr<GuiQueue> gui = std::make_shared<GuiQueue>();
  std::future<void> ended;
  std::thread thread;
};

Session::Session(Wake wake, client::Opener opener) : runtime_(std::make_unique<Runtime>()) {
  auto [event_tx, event_rx] = queue::channel<ClientEvent>();
  auto [request_tx, request_rx] = queue::channel<ClientRequest>();
  runtime_->requests.emplace(std::move(request_tx));
  pellmora::async::spawn_logged(runtime_->io,
                                session(std::move(event_tx), std::move(request_rx), runtime_->token, std::move(opener)),
                                "session client");
  pellmora::async::spawn_logged(runtime_->io, forward(std::move(event_rx), runtime_->gui, std::move(wake)),
                                "forwarder");
  std::promise<void> done;
  runtime_->ended = done.get_future();
  runtime_->thread = std::thread([runtime = runtime_.get(), done = std::move(done)]() mutable {
    runtime->io.run();
    done.set_value();
  });
}

Session::~Session() { stop(); }

std::deque<ClientEvent> Session::take_events() { return runtime_->gui->take_all(); }

void Session::send(ClientRequest request) {
  if (runtime_->requests) (void)runtime_->requests->send(std::move(request));
}

void Session::stop() {
  if (!runtime_->thread.joinable()) return;
  runtime_->token.cancel();
  runtime_->requests.reset();
  runtime_->work.reset();
  if (runtime_->ended.wait_for(STOP_LIMIT) != std::future_status::ready) {
    pellmora::log::warn(LOG_TARGET, "the session client did not end in time; abandoning it");
    runtime_->io.stop();
  }
  runtime_->thread.join();
}

}  // namespace pellmora_ipc::desktop
