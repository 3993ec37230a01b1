// Starting a detached task whose escaped exception is logged rather than
// swallowed (asio::detached drops it without a word).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>

#include <concepts>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace pellmora::async {

namespace detail {

// Logs what escaped task `name` (target "pellmora::async"): an asio
// cancellation at DEBUG, anything else at ERROR.
void log_escaped(std::string_view name, std::exception_ptr error) noexcept;

struct LogEscaped {
  std::string name;
  template <class... Result>
  void operator()(std::exception_ptr error, Result&&...) const {
    if (error) log_escaped(name, error);
  }
};

}  // namespace detail

// Starts `task` detached on `where` (an executor or an execution context).
template <class Where, class T>
void spawn_logged(Where&& where, asio::awaitable<T> task, std::string name) {
  asio::co_spawn(std::forward<Where>(where), std::move(task), detail::LogEscaped{std::move(name)});
}

// Same for a function object that returns the awaitable: the object (a
// lambda with its captures) lives as long as the task, which a lambda
// coroutine called on the spot does not.
template <class Where, class MakeTask>
  requires std::invocable<MakeTask&>
void spawn_logged(Where&& where, MakeTask make_task, std::string name) {
  asio::co_spawn(std::forward<Where>(where), std::move(make_task), detail::LogEscaped{std::move(name)});
}

}  // namespace pellmora::async
