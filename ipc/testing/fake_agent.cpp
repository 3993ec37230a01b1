#include <pellmora_ipc/testing/fake_agent.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include <pellmora/json.hpp>
#include <pellmora/testing/files.hpp>

namespace pellmora_ipc::testing {

namespace steps {
Step read_line() { return {Step::Kind::ReadLine, {}, {}}; }
Step write(std::string text) { return {Step::Kind::Write, std::move(text), {}}; }
Step welcome(unsigned version, bool privileged) {
  return write(fmt::format(R"({{"t":"welcome","protocol_version":{},"agent_version":"0.5.3","privileged":{}}})"
                           "\n",
                           version, privileged));
}
std::vector<Step> greet(unsigned version, bool privileged) { return {read_line(), welcome(version, privileged)}; }
Step answer(std::string res_json) {
  return {Step::Kind::Reply, {}, [res = std::move(res_json)](const std::string& line) {
            std::uint64_t id = 0;
            if (auto v = pellmora::json::parse(line)) {
              if (auto o = pellmora::json::Object::of(*v, "request")) {
                if (auto got = o->get_unsigned<std::uint64_t>("id")) id = *got;
              }
            }
            return fmt::format(R"({{"t":"response","id":{},"res":{}}})"
                               "\n",
                               id, res);
          }};
}
Step close() { return {Step::Kind::Close, {}, {}}; }
Step hold() { return {Step::Kind::Hold, {}, {}}; }
Step pause(std::chrono::milliseconds how_long) { return {Step::Kind::Pause, {}, {}, how_long}; }
}  // namespace steps

using Socket = asio::local::stream_protocol::socket;

struct FakeAgent::Impl {
  std::vector<std::vector<Step>> scripts;
  pellmora::testing::TempDir dir{"pellmora-fake-agent"};
  std::string path;
  asio::io_context io;
  asio::local::stream_protocol::acceptor acceptor{io};
  std::thread thread;

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::vector<std::vector<std::string>> lines;  // per connection
  std::vector<bool> ended;

  void record(std::size_t conn, std::string line) {
    std::lock_guard lock(mu);
    lines[conn].push_back(std::move(line));
    changed.notify_all();
  }

  asio::awaitable<void> serve(Socket socket, std::size_t conn) {
    const auto& script = scripts[std::min(conn, scripts.size() - 1)];
    asio::streambuf buf;
    auto read_one = [&]() -> asio::awaitable<std::optional<std::string>> {
      std::error_code ec;
      std::size_t n = co_await asio::async_read_until(socket, buf, '\n', asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return std::nullopt;
      std::string line(asio::buffers_begin(buf.data()),
                       asio::buffers_begin(buf.data()) + static_cast<std::ptrdiff_t>(n - 1));
      buf.consume(n);
      record(conn, line);
      co_return line;
    };
    for (const auto& step : script) {
      if (step.kind == Step::Kind::ReadLine) {
        if (!co_await read_one()) break;
      } else if (step.kind == Step::Kind::Reply) {
        auto line = co_await read_one();
        if (!line) break;
        std::error_code ec;
        co_await asio::async_write(socket, asio::buffer(step.reply(*line)),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
      } else if (step.kind == Step::Kind::Write) {
        std::error_code ec;
        co_await asio::async_write(socket, asio::buffer(step.text), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
      } else if (step.kind == Step::Kind::Pause) {
        asio::steady_timer timer(socket.get_executor(), step.pause);
        co_await timer.async_wait(asio::use_awaitable);
      } else if (step.kind == Step::Kind::Close) {
        break;
      } else if (step.kind == Step::Kind::Hold) {
        // Keep reading (and recording) until the client goes away.
        while (co_await read_one()) {
        }
        break;
      }
    }
    std::error_code ignored;
    socket.shutdown(Socket::shutdown_both, ignored);
    socket.close(ignored);
    std::lock_guard lock(mu);
    ended[conn] = true;
    changed.notify_all();
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      std::error_code ec;
      Socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      std::size_t conn;
      {
        std::lock_guard lock(mu);
        conn = lines.size();
        lines.emplace_back();
        ended.push_back(false);
        changed.notify_all();
      }
      asio::co_spawn(io, serve(std::move(socket), conn), asio::detached);
    }
  }
};

FakeAgent::FakeAgent(std::vector<std::vector<Step>> scripts) : impl_(std::make_unique<Impl>()) {
  impl_->scripts = std::move(scripts);
  impl_->path = (impl_->dir / "agent.sock").string();
  asio::local::stream_protocol::endpoint ep(impl_->path);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

FakeAgent::~FakeAgent() {
  asio::post(impl_->io, [impl = impl_.get()] {
    std::error_code ignored;
    impl->acceptor.close(ignored);
    impl->io.stop();
  });
  impl_->thread.join();
}

const std::string& FakeAgent::path() const { return impl_->path; }

std::size_t FakeAgent::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->lines.size();
}

std::vector<std::string> FakeAgent::received(std::size_t connection) const {
  std::lock_guard lock(impl_->mu);
  if (connection >= impl_->lines.size()) return {};
  return impl_->lines[connection];
}

bool FakeAgent::wait_for_lines(std::size_t connection, std::size_t n) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, std::chrono::seconds(10), [&] {
    return connection < impl_->lines.size() && (impl_->lines[connection].size() >= n || impl_->ended[connection]);
  });
}

}  // namespace pellmora_ipc::testing
