/*
 * Counts the pipe's live connections against a total limit, an unprivileged share, a per-user
 * share and a few places kept for users at the machine, all held in one `State` behind its mutex.
 * `take` checks the limits and raises the counters under the lock, then returns a `Place` that
 * records which counters it raised. `release` lowers exactly those counters, whether the place is
 * dropped, moved over or released early. Places share ownership of the `State`, so they can
 * outlive the `ConnectionShares` and be given back from any thread.
 */
#include "shares.hpp"

namespace pellmora_agent::ipc_server {

namespace {
// Peers whose credentials could not be read share one account of their own.
constexpr uid_t UNKNOWN_USER = static_cast<uid_t>(-1);
}  // namespace

// The moved-from place is left with an empty `state_`, so its destructor gives nothing back and
// the place is counted down only once.
ConnectionShares::Place::Place(Place&& other) noexcept
    : state_(std::move(other.state_)), privileged_(other.privileged_), user_(other.user_), kept_(other.kept_) {}

ConnectionShares::Place& ConnectionShares::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    // Gives back the place this one already held; otherwise its counters would never come down.
    release();
    state_ = std::move(other.state_);
    privileged_ = other.privileged_;
    user_ = other.user_;
    kept_ = other.kept_;
  }
  return *this;
}

ConnectionShares::Place::~Place() { release(); }

void ConnectionShares::Place::release() {
  // An empty `state_` means default-built, moved from or already released, so calling `release`
  // twice is harmless.
  if (!state_) return;
  {
    pellmora::MutexLock lock(state_->mutex);
    --state_->total;
    // Mirrors `take`: a kept place lowers `kept` and `kept_per_user` but not `unprivileged`, and a
    // privileged place lowers only `total`.
    if (kept_) {
      --state_->kept;
      const auto it = state_->kept_per_user.find(user_);
      // Users whose count reaches zero are erased, so the maps hold only users that have places.
      if (--it->second == 0) state_->kept_per_user.erase(it);
    } else if (!privileged_) {
      --state_->unprivileged;
    }
    if (!privileged_) {
      const auto it = state_->per_user.find(user_);
      if (--it->second == 0) state_->per_user.erase(it);
    }
  }
  // Runs after the lock's scope has closed, because dropping the last owner destroys the mutex the
  // lock refers to.
  state_.reset();
}

ConnectionShares::ConnectionShares(ConnectionLimits limits) : state_(std::make_shared<State>(limits)) {}

std::expected<ConnectionShares::Place, ConnectionShares::Refusal> ConnectionShares::try_take(const PeerIdentity& peer) {
  return take(peer, false);
}

std::expected<ConnectionShares::Place, ConnectionShares::Refusal> ConnectionShares::try_take_at_the_machine(
    const PeerIdentity& peer) {
  return take(peer, true);
}

std::expected<ConnectionShares::Place, ConnectionShares::Refusal> ConnectionShares::take(const PeerIdentity& peer,
                                                                                         bool at_the_machine) {
  auto& s = *state_;
  pellmora::MutexLock lock(s.mutex);
  // Every peer, privileged or not, is checked against the total first; privileged peers skip all
  // the other checks.
  if (s.total >= s.limits.total) return std::unexpected(Refusal::Full);
  // Peers without a readable uid all count as `UNKNOWN_USER`, so together they get one user's
  // share.
  const uid_t user = peer.uid.value_or(UNKNOWN_USER);
  bool kept = false;
  if (!peer.privileged) {
    // The unprivileged share is full: only a user at the machine still comes
    // in, on one of the places kept for them.
    const bool past_share = s.unprivileged >= s.limits.unprivileged;
    // With the defaults, once 24 unprivileged places are held, only a user at the machine gets in,
    // and only while fewer than 4 kept places are taken.
    if (past_share && (!at_the_machine || s.kept >= s.limits.at_the_machine)) {
      return std::unexpected(Refusal::UnprivilegedShare);
    }
    const auto mine = s.per_user.find(user);
    // `per_user` counts both ordinary and kept places, so a user already holding 8 is refused even
    // at the machine.
    if (mine != s.per_user.end() && mine->second >= s.limits.per_user) return std::unexpected(Refusal::UserShare);
    if (past_share) {
      const auto held = s.kept_per_user.find(user);
      // With the defaults of 2 per user and 4 kept places, two users at the machine fill the kept
      // places.
      if (held != s.kept_per_user.end() && held->second >= s.limits.per_user_at_the_machine) {
        return std::unexpected(Refusal::UserShare);
      }
      kept = true;
      ++s.kept_per_user[user];
      ++s.kept;
    } else {
      ++s.unprivileged;
    }
    ++s.per_user[user];
  }
  ++s.total;
  return Place(state_, peer.privileged, user, kept);
}

std::size_t ConnectionShares::limit_of(Refusal refusal) const {
  switch (refusal) {
    case Refusal::Full: return state_->limits.total;
    case Refusal::UnprivilegedShare: return state_->limits.unprivileged;
    case Refusal::UserShare: return state_->limits.per_user;
  }
  // Reached only for a value outside the enum.
  return state_->limits.total;
}

std::string_view ConnectionShares::text_of(Refusal refusal) {
  switch (refusal) {
    case Refusal::Full: return "The agent refused the connection: it serves as many connections as it can already.";
    case Refusal::UnprivilegedShare:
      return "The agent refused the connection: accounts without administrator rights hold too many connections "
             "already.";
    case Refusal::UserShare:
      return "The agent refused the connection: this account holds too many connections already.";
  }
  return "The agent refused the connection.";
}

}  // namespace pellmora_agent::ipc_server
