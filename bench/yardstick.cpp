// The load client of bench/run_bench.sh: the same measurement against the
// agent's socket and, as a yardstick, against NUT's upsd, so the two can be
// compared in one run on one machine. Plain sockets and one thread per
// connection, so the client itself costs as little as possible and the same
// for both servers.
//
//   yardstick rps pellmora SOCKET CONNS SECONDS
//   yardstick rps nut HOST PORT UPS CONNS SECONDS
//       CONNS connections, each one request, then its answer, then the next,
//       for SECONDS after a short warm-up. Prints "rps=<total> median_us=<one request>
//       requests=<every request, the warm-up's included>" (the last to divide
//       what the server spent over the whole run by).
//   yardstick fanout SOCKET CLIENTS PUSHES TIMEOUT_S
//       CLIENTS subscribed connections; for each of PUSHES pushes, the time
//       from its first arrival to its last. Prints "pushes=<n> median_us=<..> max_us=<..>",
//       or "pushes=0" when no push reached every client within TIMEOUT_S.
//
// The agent speaks one JSON object per line: a hello, its welcome, then
// requests with ids. NUT speaks plain text lines ("GET VAR ups var").
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "yardstick: %s: %s\n", what.c_str(), errno ? std::strerror(errno) : "failed");
  std::exit(1);
}

// One connected socket with a line buffer for what it reads.
class LineSocket {
 public:
  explicit LineSocket(int fd) : fd_(fd) {}
  LineSocket(LineSocket&& o) noexcept : fd_(o.fd_), buf_(std::move(o.buf_)), start_(o.start_) { o.fd_ = -1; }
  LineSocket(const LineSocket&) = delete;
  ~LineSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

  void send_all(std::string_view data) const {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) die("send");
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // The next whole line without its newline; blocks until it is there.
  std::string_view read_line() {
    while (true) {
      if (auto line = take_line()) return *line;
      if (!fill()) die("the server closed the connection");
    }
  }

  // Reads what is there now (the socket is readable); false at the end.
  bool fill() {
    if (start_ > 0 && start_ == buf_.size()) {
      buf_.clear();
      start_ = 0;
    }
    const std::size_t old = buf_.size();
    buf_.resize(old + 65536);
    ssize_t n;
    do {
      n = ::recv(fd_, buf_.data() + old, 65536, 0);
    } while (n < 0 && errno == EINTR);
    buf_.resize(old + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    return n > 0;
  }

  // A complete line already read, if any.
  std::optional<std::string_view> take_line() {
    const std::size_t nl = buf_.find('\n', start_);
    if (nl == std::string::npos) return std::nullopt;
    std::string_view line(buf_.data() + start_, nl - start_);
    start_ = nl + 1;
    return line;
  }

 private:
  int fd_;
  std::string buf_;
  std::size_t start_ = 0;
};

LineSocket connect_unix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) die("socket path too long");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("connect " + path);
  return LineSocket(fd);
}

LineSocket connect_tcp(const std::string& host, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) die("address " + host);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("connect " + host);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return LineSocket(fd);
}

// A connection to the agent past its greeting.
LineSocket agent_session(const std::string& path) {
  LineSocket s = connect_unix(path);
  s.send_all("{\"t\":\"hello\",\"protocol_version\":1}\n");
  const std::string_view welcome = s.read_line();
  if (welcome.find("\"welcome\"") == std::string_view::npos) {
    errno = 0;
    die("the agent did not welcome us: " + std::string(welcome));
  }
  return s;
}

// One request and its answer on an open connection.
class Protocol {
 public:
  virtual ~Protocol() = default;
  virtual LineSocket open() const = 0;
  virtual void exchange(LineSocket& s, std::uint64_t n) const = 0;
};

class AgentProtocol final : public Protocol {
 public:
  explicit AgentProtocol(std::string path) : path_(std::move(path)) {}
  LineSocket open() const override { return agent_session(path_); }
  void exchange(LineSocket& s, std::uint64_t n) const override {
    char line[96];
    const int len =
        std::snprintf(line, sizeof line, "{\"t\":\"request\",\"id\":%llu,\"req\":{\"t\":\"get_service_status\"}}\n",
                      static_cast<unsigned long long>(n));
    s.send_all(std::string_view(line, static_cast<std::size_t>(len)));
    // Not subscribed, so the next line is this request's answer.
    const std::string_view answer = s.read_line();
    if (answer.find("\"response\"") == std::string_view::npos) {
      errno = 0;
      die("unexpected answer: " + std::string(answer.substr(0, 200)));
    }
  }

 private:
  std::string path_;
};

class NutProtocol final : public Protocol {
 public:
  NutProtocol(std::string host, int port, std::string ups)
      : host_(std::move(host)), port_(port), request_("GET VAR " + ups + " ups.status\n") {}
  LineSocket open() const override { return connect_tcp(host_, port_); }
  void exchange(LineSocket& s, std::uint64_t) const override {
    s.send_all(request_);
    const std::string_view answer = s.read_line();
    if (!answer.starts_with("VAR ")) {
      errno = 0;
      die("unexpected answer: " + std::string(answer));
    }
  }

 private:
  std::string host_;
  int port_;
  std::string request_;
};

template <typename T>
T median(std::vector<T> v) {
  if (v.empty()) return T{};
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

int run_rps(const Protocol& protocol, int conns, double seconds) {
  // Every connection is open before any is timed, and all start together.
  std::vector<LineSocket> sockets;
  for (int i = 0; i < conns; ++i) sockets.push_back(protocol.open());
  enum Phase { Warmup, Measure, Stop };
  std::atomic<int> phase{Warmup};
  std::vector<std::uint64_t> counts(static_cast<std::size_t>(conns));
  std::vector<std::uint64_t> made(static_cast<std::size_t>(conns));
  std::vector<std::vector<std::int64_t>> latencies(static_cast<std::size_t>(conns));
  std::vector<std::thread> threads;
  for (int i = 0; i < conns; ++i) {
    threads.emplace_back([&, i] {
      auto& s = sockets[static_cast<std::size_t>(i)];
      auto& lat = latencies[static_cast<std::size_t>(i)];
      lat.reserve(1 << 20);
      std::uint64_t n = 0, counted = 0;
      for (int p; (p = phase.load(std::memory_order_relaxed)) != Stop;) {
        const auto t0 = Clock::now();
        protocol.exchange(s, ++n);
        if (p == Measure) {
          ++counted;
          if (lat.size() < lat.capacity())
            lat.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
        }
      }
      counts[static_cast<std::size_t>(i)] = counted;
      made[static_cast<std::size_t>(i)] = n;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto start = Clock::now();
  phase = Measure;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  phase = Stop;
  const auto elapsed = Clock::now() - start;
  for (auto& t : threads) t.join();
  std::uint64_t total = 0, requests = 0;
  std::vector<std::int64_t> all;
  for (int i = 0; i < conns; ++i) {
    total += counts[static_cast<std::size_t>(i)];
    requests += made[static_cast<std::size_t>(i)];
    all.insert(all.end(), latencies[static_cast<std::size_t>(i)].begin(), latencies[static_cast<std::size_t>(i)].end());
  }
  const double secs = std::chrono::duration<double>(elapsed).count();
  std::printf("rps=%.0f median_us=%.1f requests=%llu\n", static_cast<double>(total) / secs,
              static_cast<double>(median(all)) / 1000.0, static_cast<unsigned long long>(requests));
  return 0;
}

int run_fanout(const std::string& path, int clients, int pushes, int timeout_s) {
  std::vector<LineSocket> sockets;
  for (int i = 0; i < clients; ++i) {
    LineSocket s = agent_session(path);
    s.send_all("{\"t\":\"request\",\"id\":1,\"req\":{\"t\":\"subscribe\"}}\n");
    sockets.push_back(std::move(s));
  }
  // Each subscriber has a thread of its own, blocked in recv, that reads the
  // clock as soon as recv returns: every arrival gets its own time. (Timing
  // the arrivals that one epoll wake-up reports would give them all the same
  // time, and a push written to every client before that wake-up would read
  // as 0 us: a figure that measured nothing.) What the spread includes besides
  // the agent's writes is the wake-up of 32 threads, the same for any server.
  // A push is the same line on every connection: its text is its key.
  struct Arrival {
    int seen = 0;
    Clock::time_point first = Clock::time_point::max(), last = Clock::time_point::min();
  };
  std::mutex mutex;
  std::condition_variable done;
  std::map<std::string, Arrival, std::less<>> arrivals;
  std::vector<std::int64_t> spreads;
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (auto& socket : sockets) {
    readers.emplace_back([&, s = &socket] {
      while (!stop.load()) {
        if (!s->fill()) return;  // closed: at the end, by the shutdown below
        const auto now = Clock::now();
        std::lock_guard lock(mutex);
        while (auto line = s->take_line()) {
          if (!line->starts_with("{\"t\":\"push\"")) continue;
          auto it = arrivals.find(*line);
          if (it == arrivals.end()) it = arrivals.emplace(std::string(*line), Arrival{}).first;
          Arrival& a = it->second;
          ++a.seen;
          a.first = std::min(a.first, now);
          a.last = std::max(a.last, now);
          if (a.seen == clients) {
            spreads.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(a.last - a.first).count());
            arrivals.erase(it);
            done.notify_all();
          }
        }
      }
    });
  }
  {
    std::unique_lock lock(mutex);
    done.wait_for(lock, std::chrono::seconds(timeout_s), [&] { return static_cast<int>(spreads.size()) >= pushes; });
  }
  stop = true;
  for (auto& socket : sockets) ::shutdown(socket.fd(), SHUT_RDWR);
  for (auto& t : readers) t.join();
  // No push reached every client: nothing was measured, and the line says so
  // (pushes=0) instead of giving a time.
  if (spreads.empty()) {
    std::printf("pushes=0\n");
    return 0;
  }
  std::printf("pushes=%zu median_us=%.1f max_us=%.1f\n", spreads.size(), static_cast<double>(median(spreads)) / 1000.0,
              static_cast<double>(*std::max_element(spreads.begin(), spreads.end())) / 1000.0);
  return 0;
}

int usage() {
  std::fputs(
      "usage: yardstick rps pellmora SOCKET CONNS SECONDS\n"
      "       yardstick rps nut HOST PORT UPS CONNS SECONDS\n"
      "       yardstick fanout SOCKET CLIENTS PUSHES TIMEOUT_S\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 5 && a[0] == "rps" && a[1] == "pellmora") {
    return run_rps(AgentProtocol(a[2]), std::stoi(a[3]), std::stod(a[4]));
  }
  if (a.size() == 7 && a[0] == "rps" && a[1] == "nut") {
    return run_rps(NutProtocol(a[2], std::stoi(a[3]), a[4]), std::stoi(a[5]), std::stod(a[6]));
  }
  if (a.size() == 5 && a[0] == "fanout") return run_fanout(a[1], std::stoi(a[2]), std::stoi(a[3]), std::stoi(a[4]));
  return usage();
}
