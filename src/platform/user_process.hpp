// Starting a program as another local user, detached from the caller: its own
// session, the user's groups and ids, a given environment and nothing else
// the caller holds. The caller neither waits for it nor keeps a hold on it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include <pellmora/error.hpp>

namespace pellmora_agent::platform {

// A local user as the password and group databases describe it.
struct Account {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;  // the primary group
  std::filesystem::path home;
  std::string shell;
  std::vector<gid_t> groups;  // every group the user belongs to, the primary one included
};

pellmora::Result<Account> account_of(uid_t uid);

struct DetachedStart {
  std::filesystem::path program;  // absolute; also the program's only argument (argv[0])
  std::vector<std::string> env;   // "NAME=value": the program's whole environment
  std::filesystem::path cwd;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

// Succeeds once the program has been executed as the user; fails naming the
// step that failed ("setuid: Operation not permitted", "exec: Permission
// denied") when it could not be. The program runs in a session of its own, with
// standard input and output on /dev/null, no other descriptor of the caller,
// default signal handling, and is not the caller's child (nothing is left to reap).
pellmora::Status start_detached_as(const DetachedStart& start);

}  // namespace pellmora_agent::platform
