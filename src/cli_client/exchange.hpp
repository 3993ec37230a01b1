// The one pipe exchange every one-shot client command is written against: a
// request in, the agent's answer or the failure out. Production uses the
// one-shot request over the agent's socket; tests put a scripted one in.
#pragma once

#include <cstdint>
#include <functional>

#include <asio/awaitable.hpp>

#include <pellmora_ipc/message.hpp>
#include <pellmora_ipc/oneshot.hpp>

namespace pellmora_agent::cli_client {

// Takes the request by reference: callers name it before the co_await, so no
// temporary lives across the suspension.
using Exchange = std::function<asio::awaitable<pellmora_ipc::oneshot::Outcome>(const pellmora_ipc::message::Request&)>;

// Each call opens its own connection to the agent (PELLMORA_PIPE honoured).
Exchange oneshot_exchange();

}  // namespace pellmora_agent::cli_client
