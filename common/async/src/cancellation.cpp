#include <pellmora/async/cancellation.hpp>

#include <pellmora/async/detail/wait.hpp>

namespace pellmora::async {

struct CancellationToken::State final : detail::WaitList {
  // Runs inside the parent's request_stop(), on the cancelling thread.
  struct ParentLink {
    State* child;
    void operator()() const noexcept { child->cancel(); }
  };

  void cancel() {
    if (!source.request_stop()) return;  // cancelled before; that caller releases the waiters
    detail::Wake wake(*this);
    released = true;
    wake.all();
  }

  std::stop_source source;
  bool released PELLMORA_GUARDED_BY(mutex()) = false;  // the waiters have been let go
  // A token hears its grandparent through its parent's link, so it keeps its
  // parent alive even when nobody else holds that one.
  std::shared_ptr<State> parent;
  // Last member: unregistered first when the child goes away.
  std::unique_ptr<std::stop_callback<ParentLink>> parent_link;
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

CancellationToken::CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}

CancellationToken CancellationToken::child() const {
  auto child = std::make_shared<State>();
  child->parent = state_;
  // Registering runs the link at once when this token is already cancelled.
  child->parent_link = std::make_unique<std::stop_callback<State::ParentLink>>(state_->source.get_token(),
                                                                               State::ParentLink{child.get()});
  return CancellationToken(std::move(child));
}

void CancellationToken::cancel() const { state_->cancel(); }

bool CancellationToken::is_cancelled() const { return state_->source.stop_requested(); }

std::stop_token CancellationToken::stop_token() const { return state_->source.get_token(); }

asio::awaitable<void> CancellationToken::cancelled() const {
  auto ready = [state = state_.get()]() PELLMORA_REQUIRES(state->mutex()) { return state->released; };
  return detail::wait_until(state_, ready);
}

}  // namespace pellmora::async
