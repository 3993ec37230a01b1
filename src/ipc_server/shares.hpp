// How the pipe's live connections are shared out. A privileged peer may take
// any free place; unprivileged peers together only a share of the places, and
// each user a smaller share of that. However many connections a local user
// opens and holds, root and the administrators keep room, and so do the
// other users. Past the unprivileged share a few places stay for the users at
// the machine (answerers.hpp), whom a shutdown countdown is for: however many
// other accounts, or subordinate uids of one account, hold connections, the
// desktop user's tray and commands still come in.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <string_view>

#include "peer.hpp"
#include <pellmora/thread_safety.hpp>

namespace pellmora_agent::ipc_server {

inline constexpr std::size_t MAX_CONNECTIONS = 32;
// Four places stay for privileged peers whatever the others hold; four more
// whatever the others but the users at the machine hold.
inline constexpr std::size_t UNPRIVILEGED_SHARE = 24;
// A desktop user needs a few (tray, settings, `watch`, a command or two); with
// eight each, three users fill the unprivileged share, no one user does.
inline constexpr std::size_t PER_USER_SHARE = 8;
// The places past the unprivileged share that only users at the machine may
// take, and how many of them one user may hold: a tray and a command each for
// two users, so that no one account at the machine (an ssh login, say) takes
// them all.
inline constexpr std::size_t AT_THE_MACHINE_SHARE = 4;
inline constexpr std::size_t PER_USER_AT_THE_MACHINE = 2;

struct ConnectionLimits {
  std::size_t total = MAX_CONNECTIONS;
  std::size_t unprivileged = UNPRIVILEGED_SHARE;
  std::size_t per_user = PER_USER_SHARE;
  std::size_t at_the_machine = AT_THE_MACHINE_SHARE;
  std::size_t per_user_at_the_machine = PER_USER_AT_THE_MACHINE;
};

class ConnectionShares {
  struct State {
    explicit State(ConnectionLimits l) : limits(l) {}
    pellmora::Mutex mutex;
    const ConnectionLimits limits;
    std::size_t total PELLMORA_GUARDED_BY(mutex) = 0;
    std::size_t unprivileged PELLMORA_GUARDED_BY(mutex) = 0;
    std::map<uid_t, std::size_t> per_user PELLMORA_GUARDED_BY(mutex);  // unprivileged peers only
    // The places past the unprivileged share, held by users at the machine.
    std::size_t kept PELLMORA_GUARDED_BY(mutex) = 0;
    std::map<uid_t, std::size_t> kept_per_user PELLMORA_GUARDED_BY(mutex);
  };

 public:
  // Why a peer was turned away: every place taken, or its share.
  enum class Refusal { Full, UnprivilegedShare, UserShare };

  // One place, held for the life of a connection and given back when dropped
  // (from any thread); moves only.
  class Place {
   public:
    Place() = default;
    Place(Place&& other) noexcept;
    Place& operator=(Place&& other) noexcept;
    ~Place();
    void release();

   private:
    friend class ConnectionShares;
    Place(std::shared_ptr<State> state, bool privileged, uid_t user, bool kept)
        : state_(std::move(state)), privileged_(privileged), user_(user), kept_(kept) {}
    std::shared_ptr<State> state_;
    bool privileged_ = false;
    uid_t user_ = 0;
    bool kept_ = false;  // one of the places kept for users at the machine
  };

  explicit ConnectionShares(ConnectionLimits limits);
  std::expected<Place, Refusal> try_take(const PeerIdentity& peer);
  // The same for a peer the caller found to be a user at the machine: past
  // the unprivileged share it may still take one of the places kept for them.
  std::expected<Place, Refusal> try_take_at_the_machine(const PeerIdentity& peer);

  // The limit behind a refusal, for the log.
  std::size_t limit_of(Refusal refusal) const;
  // The sentence the turned-away client is sent before the connection closes.
  static std::string_view text_of(Refusal refusal);

 private:
  std::expected<Place, Refusal> take(const PeerIdentity& peer, bool at_the_machine);

  std::shared_ptr<State> state_;
};

}  // namespace pellmora_agent::ipc_server
