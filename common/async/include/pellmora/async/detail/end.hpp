// One end of a primitive of the kit: a channel's sender or receiver, a lock's
// guard. It shares the primitive's state and gives up its claim on it exactly
// once, by calling Release on the state, when it is dropped, assigned over or
// released early. An end that may be copied names Join, which adds the
// copy's claim; without Join the end moves only.
//
// Release and Join are member functions of State, or free functions taking
// State& where State is only declared (the guards of mutex.hpp). This header
// stays free of asio: the lock headers include it.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace pellmora::async::detail {

template <class State, auto Release, auto Join = nullptr>
class End {
  static constexpr bool COPYABLE = !std::is_null_pointer_v<decltype(Join)>;

 public:
  End() = default;  // holds nothing
  // Takes over a claim the caller has already made on `state`.
  explicit End(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}

  End(const End& other)
    requires COPYABLE
      : state_(other.state_) {
    if (state_) call<Join>(*state_);
  }
  End& operator=(const End& other)
    requires COPYABLE
  {
    if (this != &other) *this = End(other);
    return *this;
  }
  End(End&&) noexcept = default;
  End& operator=(End&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~End() { release(); }

  void release() {
    if (auto state = std::move(state_)) call<Release>(*state);
  }
  // Lets go of the state without Release: the caller has ended the claim itself.
  std::shared_ptr<State> take() noexcept { return std::move(state_); }

  explicit operator bool() const noexcept { return state_ != nullptr; }
  State* operator->() const noexcept { return state_.get(); }
  State& operator*() const noexcept { return *state_; }
  const std::shared_ptr<State>& shared() const noexcept { return state_; }

 private:
  template <auto F>
  static void call(State& state) {
    if constexpr (std::is_member_function_pointer_v<decltype(F)>) {
      (state.*F)();
    } else {
      F(state);
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace pellmora::async::detail
