#include "capabilities.hpp"

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <pellmora/testing/files.hpp>
#include <pellmora/testing/process.hpp>

namespace pellmora_agent::platform::capabilities {
namespace {

using pellmora::testing::capability_sets;
using pellmora::testing::NOBODY;
using pellmora::testing::Process;

constexpr std::uint64_t bit(int cap) { return std::uint64_t{1} << cap; }
constexpr std::uint64_t bits(std::initializer_list<int> caps) {
  std::uint64_t set = 0;
  for (const int cap : caps) set |= bit(cap);
  return set;
}
// The unit's CapabilityBoundingSet=, as the packaged unit spells it.
constexpr std::uint64_t SERVICES = bits({CAP_CHOWN, CAP_DAC_OVERRIDE, CAP_SETUID, CAP_SETGID});

// What a program run by the calling process shows of itself: /proc/self/status.
std::string status_of_a_program_run() {
  int ends[2];
  if (::pipe(ends) != 0) return {};
  const pid_t cat = ::fork();
  if (cat == 0) {
    ::dup2(ends[1], 1);
    ::execl("/bin/cat", "cat", "/proc/self/status", nullptr);
    ::_exit(127);
  }
  ::close(ends[1]);
  std::string text = pellmora::testing::read_to_end(ends[0]);
  int status = 0;
  ::waitpid(cat, &status, 0);
  return text;
}

// A process that starts with the given sets (or those root's test runner
// has), cuts its capabilities, and then holds within the service's four, its
// ambient set shrunk with them, its bounding set as it was: a program it runs
// as root gets every capability of that bounding set at exec again.
TEST(Capabilities, AProcessKeepsNoneBeyondTheServicesAndWhatItRunsGetsRootsAll) {
  struct Given {
    std::uint64_t permitted;  // effective too
    std::uint64_t inheritable;
    std::uint64_t ambient;
  };
  struct Case {
    const char* name;
    std::optional<Given> given;  // none: as the test runs, root's with every capability
    std::optional<uid_t> user;
  };
  const std::uint64_t some =
      bits({CAP_CHOWN, CAP_SETUID, CAP_KILL, CAP_NET_ADMIN, CAP_SYS_PTRACE});  // two of the four, three beyond
  const std::vector<Case> cases = {
      {"root's, with every capability", std::nullopt, std::nullopt},
      {"root's, with some of the four and others beyond, inheritable and ambient too",
       Given{some, bits({CAP_CHOWN, CAP_KILL}), bits({CAP_CHOWN, CAP_KILL})}, std::nullopt},
      {"root's, with the four alone", Given{SERVICES, 0, 0}, std::nullopt},
      {"an ordinary account's, with none", std::nullopt, NOBODY},
  };
  const auto root = capability_sets(pellmora::testing::read_file("/proc/self/status"));
  ASSERT_NE(root.at("CapPrm") & ~SERVICES, 0u) << "tests run as root with capabilities beyond the service's";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    Process child = Process::fork(
        [&] {
          ::close(ends[0]);
          if (c.given) {
            __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
            std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> sets{};
            for (std::size_t i = 0; i < sets.size(); ++i) {
              sets[i].permitted = sets[i].effective = std::uint32_t(c.given->permitted >> (32 * i));
              sets[i].inheritable = std::uint32_t(c.given->inheritable >> (32 * i));
            }
            if (::syscall(SYS_capset, &header, sets.data()) != 0) return 2;
            for (int cap = 0; cap < 64; ++cap) {
              if ((c.given->ambient & bit(cap)) != 0 && ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0) != 0) {
                return 3;
              }
            }
          }
          if (!cut()) return 4;
          // Its own sets, then a line of its own, then what the program it ran showed.
          const std::string said =
              pellmora::testing::read_file("/proc/self/status") + "--\n" + status_of_a_program_run();
          return ::write(ends[1], said.data(), said.size()) == ssize_t(said.size()) ? 0 : 5;
        },
        c.user);
    ::close(ends[1]);
    const std::string said = pellmora::testing::read_to_end(ends[0]);
    ASSERT_EQ(child.wait(), 0) << "2, 3: the sets given could not be set; 4: the cut failed";
    const auto split = said.find("--\n");
    ASSERT_NE(split, std::string::npos);
    const std::uint64_t permitted = c.user ? 0 : c.given ? c.given->permitted : root.at("CapPrm");
    const std::uint64_t inheritable = c.given ? c.given->inheritable : c.user ? 0 : root.at("CapInh");
    const std::uint64_t ambient = c.given ? c.given->ambient : 0;
    auto sets = capability_sets(said.substr(0, split));
    EXPECT_EQ(sets["CapPrm"], permitted & SERVICES);
    EXPECT_EQ(sets["CapEff"], permitted & SERVICES);
    EXPECT_EQ(sets["CapInh"], inheritable & SERVICES);
    EXPECT_EQ(sets["CapAmb"], ambient & SERVICES);
    EXPECT_EQ(sets["CapBnd"], root.at("CapBnd"));
    auto program = capability_sets(said.substr(split));
    EXPECT_EQ(program["CapPrm"], c.user ? 0 : root.at("CapBnd"));
    EXPECT_EQ(program["CapBnd"], root.at("CapBnd"));
  }
}

// A process the kernel made undumpable (its exec regained capabilities its
// parent had given up) could be looked at only with CAP_SYS_PTRACE: once its
// capabilities are cut, it is one a process of its own account may look at
// again. One whose uids differ (a set-user-ID program's) stays undumpable.
TEST(Capabilities, AnUndumpableProcessOfOneAccountIsOneOthersMayLookAtOnceCut) {
  struct Case {
    const char* name;
    bool set_user_id;  // nobody's real uid, root's effective one
    int dumpable;      // after the cut
  };
  const std::vector<Case> cases = {
      {"root's, all its uids root's", false, 1},
      {"root's effective uid, nobody's real one", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Process child = Process::fork([&c] {
      if (c.set_user_id && ::setresuid(NOBODY, 0, 0) != 0) return 90;
      if (::prctl(PR_SET_DUMPABLE, 0) != 0) return 91;
      if (!cut()) return 92;
      return ::prctl(PR_GET_DUMPABLE);
    });
    EXPECT_EQ(child.wait(), c.dumpable);
  }
}

}  // namespace
}  // namespace pellmora_agent::platform::capabilities
