#include <pellmora/error.hpp>

#include <cstring>

namespace pellmora {

std::unexpected<Error> fail_errno(std::string_view what, int os_errno) {
  std::string line(what);
  line += ": ";
  line += std::strerror(os_errno);
  return std::unexpected(Error(std::move(line), os_errno));
}

}  // namespace pellmora
