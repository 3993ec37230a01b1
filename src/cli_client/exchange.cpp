#include "cli_client/exchange.hpp"

#include <chrono>

namespace pellmora_agent::cli_client {

Exchange oneshot_exchange() {
  return [](const pellmora_ipc::message::Request& req) { return pellmora_ipc::oneshot::request(req); };
}

Clock system_clock() {
  return [] {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::int64_t>(std::chrono::floor<std::chrono::seconds>(since_epoch).count());
  };
}

}  // namespace pellmora_agent::cli_client
