// Running the handlers' coroutines in tests: one task to its end, or several
// tasks side by side on one io_context (a handler and the loop that answers it).
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

namespace pellmora_agent::ipc_server::testing {

// The result of a task started with start(); empty until the task has ended.
template <class T>
struct Started {
  std::optional<T> value;
  std::exception_ptr failure;

  bool done() const { return value.has_value() || failure != nullptr; }
  T& get() {
    if (failure) std::rethrow_exception(failure);
    return *value;
  }
};

template <class T>
std::shared_ptr<Started<T>> start(asio::io_context& io, asio::awaitable<T> task) {
  auto out = std::make_shared<Started<T>>();
  asio::co_spawn(io, std::move(task), [out](std::exception_ptr e, T value) {
    out->failure = e;
    if (!e) out->value.emplace(std::move(value));
  });
  return out;
}

inline void start(asio::io_context& io, asio::awaitable<void> task) {
  asio::co_spawn(io, std::move(task), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  auto out = start(io, std::move(task));
  io.run();
  return std::move(out->get());
}

}  // namespace pellmora_agent::ipc_server::testing
