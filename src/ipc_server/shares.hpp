// How the pipe's live connections are shared out. A privileged peer may take
// any free place; unprivileged peers together only a share of the places, and
// each user a smaller share of that. However many connections a local user
// opens and holds, root and the administrators keep room, and so do the
// other users.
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
// Eight places stay for privileged peers whatever the others hold.
inline constexpr std::size_t UNPRIVILEGED_SHARE = 24;
// A desktop user needs a few (tray, settings, `watch`, a command or two); with
// eight each, three users fill the unprivileged share, no one user does.
inline constexpr std::size_t PER_USER_SHARE = 8;

struct ConnectionLimits {
  std::size_t total = MAX_CONNECTIONS;
  std::size_t unprivileged = UNPRIVILEGED_SHARE;
  std::size_t per_user = PER_USER_SHARE;
};

class ConnectionShares {
  struct State {
    explicit State(ConnectionLimits l) : limits(l) {}
    pellmora::Mutex mutex;
    const ConnectionLimits limits;
    std::size_t total PELLMORA_GUARDED_BY(mutex) = 0;
    std::size_t unprivileged PELLMORA_GUARDED_BY(mutex) = 0;
    std::map<uid_t, std::size_t> per_user PELLMORA_GUARDED_BY(mutex);  // unprivileged peers only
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
    Place(std::shared_ptr<State> state, bool privileged, uid_t user)
        : state_(std::move(state)), privileged_(privileged), user_(user) {}
    std::shared_ptr<State> state_;
    bool privileged_ = false;
    uid_t user_ = 0;
  };

  explicit ConnectionShares(ConnectionLimits limits);
  std::expected<Place, Refusal> try_take(const PeerIdentity& peer);

  // The limit behind a refusal, for the log.
  std::size_t limit_of(Refusal refusal) const;
  // The sentence the turned-away client is sent before the connection closes.
  static std::string_view text_of(Refusal refusal);

 private:
  std::shared_ptr<State> state_;
};

}  // namespace pellmora_agent::ipc_server
