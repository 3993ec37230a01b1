// Request/response rate on the agent's socket, as its clients see it: each
// connection on a thread of its own sends one request, waits for its answer,
// and sends the next.
//
//   pipe_load SOCKET [CONNECTIONS=1] [SECONDS=5] [REQUEST=get_service_status]
//
// Prints the requests answered per second over all connections, and the
// median and 99th percentile of one round trip.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int connect_to(const char* path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path, sizeof(addr.sun_path) - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  return fd;
}

bool send_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads until one whole line is buffered; drops it and keeps what follows.
bool read_line(int fd, std::string& buffer) {
  for (;;) {
    if (const auto nl = buffer.find('\n'); nl != std::string::npos) {
      buffer.erase(0, nl + 1);
      return true;
    }
    char chunk[65536];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

struct Figures {
  std::vector<double> round_trips_us;
};

void one_connection(const char* path, const std::string& kind, Clock::time_point start, Clock::time_point end,
                    Figures& out) {
  const int fd = connect_to(path);
  std::string buffer;
  if (!send_all(fd, "{\"t\":\"hello\",\"protocol_version\":1}\n") || !read_line(fd, buffer)) {
    std::fprintf(stderr, "no welcome (connection cap reached?)\n");
    std::exit(1);
  }
  std::this_thread::sleep_until(start);
  out.round_trips_us.reserve(1 << 20);
  for (unsigned long id = 1; Clock::now() < end; ++id) {
    const std::string line = "{\"t\":\"request\",\"id\":" + std::to_string(id) + ",\"req\":{\"t\":\"" + kind + "\"}}\n";
    const auto sent = Clock::now();
    if (!send_all(fd, line) || !read_line(fd, buffer)) break;
    out.round_trips_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s SOCKET [CONNECTIONS=1] [SECONDS=5] [REQUEST=get_service_status]\n", argv[0]);
    return 2;
  }
  const char* path = argv[1];
  const int connections = argc > 2 ? std::atoi(argv[2]) : 1;
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 5;
  const std::string kind = argc > 4 ? argv[4] : "get_service_status";

  // Every connection is open and greeted before the clock starts.
  const auto start = Clock::now() + std::chrono::milliseconds(200 + 10 * connections);
  const auto end = start + std::chrono::seconds(seconds);
  std::vector<Figures> figures(static_cast<std::size_t>(connections));
  std::vector<std::thread> threads;
  for (auto& f : figures) threads.emplace_back(one_connection, path, std::cref(kind), start, end, std::ref(f));
  for (auto& t : threads) t.join();

  std::vector<double> all;
  for (const auto& f : figures) all.insert(all.end(), f.round_trips_us.begin(), f.round_trips_us.end());
  if (all.empty()) {
    std::fprintf(stderr, "no request was answered\n");
    return 1;
  }
  std::sort(all.begin(), all.end());
  const double rate = static_cast<double>(all.size()) / seconds;
  std::printf("%s on %d connection%s: %.0f requests/s, round trip median %.1f us, p99 %.1f us\n", kind.c_str(),
              connections, connections == 1 ? "" : "s", rate, all[all.size() / 2], all[all.size() * 99 / 100]);
  return 0;
}
