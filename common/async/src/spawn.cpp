#include <pellmora/async/spawn.hpp>

#include "log_target.hpp"
#include <pellmora/log.hpp>

#include <asio/error.hpp>

#include <system_error>

namespace pellmora::async::detail {

namespace {}

void log_escaped(std::string_view name, std::exception_ptr error) noexcept {
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    if (e.code() == asio::error::operation_aborted) {
      log::debug(LOG_TARGET, "task cancelled", {{"task", name}});
    } else {
      log::error(LOG_TARGET, "task failed", {{"task", name}, {"error", e.what()}});
    }
  } catch (const std::exception& e) {
    log::error(LOG_TARGET, "task failed", {{"task", name}, {"error", e.what()}});
  } catch (...) {
    log::error(LOG_TARGET, "task failed", {{"task", name}, {"error", "unknown exception"}});
  }
}

}  // namespace pellmora::async::detail
