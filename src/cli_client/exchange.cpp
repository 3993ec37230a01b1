#include "exchange.hpp"

namespace pellmora_agent::cli_client {

Exchange oneshot_exchange() {
  return [](const pellmora_ipc::message::Request& req) { return pellmora_ipc::oneshot::request(req); };
}

}  // namespace pellmora_agent::cli_client
