// Who may answer a shutdown countdown (postpone it, or ignore this power
// failure) without being privileged: a user at the machine, that is one with
// an open logind session of class "user" (graphical, text console or ssh).
// Service accounts (www-data and the like) have none: they may read the
// countdown, never answer it. Where logind does not run, users cannot be told
// apart, and every local user may answer.
#pragma once

#include <sys/types.h>

#include <memory>

#include <platform/sessions.hpp>

namespace pellmora_agent::ipc_server {

class CountdownAnswerers {
 public:
  // Asks `sessions` once whether logind runs at all.
  explicit CountdownAnswerers(std::shared_ptr<platform::SessionProvider> sessions);

  // Asked at each answer, not at connect time: users log in and out while
  // their connections stay open. A session list that cannot be read refuses.
  bool may_answer(uid_t uid) const;
  // Without logind: every local user may answer.
  bool everyone() const { return !logind_; }

 private:
  std::shared_ptr<platform::SessionProvider> sessions_;
  bool logind_;
};

// This machine's: logind through sd-login. Logs once, when logind does not run,
// that every local user may answer.
std::shared_ptr<const CountdownAnswerers> logind_answerers();

}  // namespace pellmora_agent::ipc_server
