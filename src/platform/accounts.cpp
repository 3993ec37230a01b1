#include "accounts.hpp"

#include <grp.h>

#include <cerrno>
#include <string>
#include <vector>

namespace pellmora_agent::platform {

std::optional<gid_t> find_group(std::string_view name) {
  const std::string wanted(name);
  std::vector<char> buf(16384);
  for (;;) {
    group entry{};
    group* found = nullptr;
    const int r = ::getgrnam_r(wanted.c_str(), &entry, buf.data(), buf.size(), &found);
    // A group with a long member list needs more room than the first guess.
    if (r == ERANGE && buf.size() < (1u << 22)) {
      buf.resize(buf.size() * 4);
      continue;
    }
    if (r != 0 || found == nullptr) return std::nullopt;
    return found->gr_gid;
  }
}

pellmora::Status create_admin_group(CommandRunner& runner) {
  // --force: a group of that name already there is success, and is not touched.
  const std::vector<std::string> argv = {"groupadd", "--system", "--force", std::string(ADMIN_GROUP)};
  auto outcome = runner.run(argv);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if (!outcome->success())
    return pellmora::fail("groupadd --system --force " + std::string(ADMIN_GROUP) + ": " + outcome->describe());
  return {};
}

}  // namespace pellmora_agent::platform
