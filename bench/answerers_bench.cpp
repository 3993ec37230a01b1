// Who may answer a shutdown countdown where logind does not run, asked with a
// utmp that one account has grown to 5,000 records through Debian's setgid
// utempter helper: the answer for another login account while utmp stays as
// it was (read once and kept), and while it keeps changing (read at every
// answer, on the answerers' own threads).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmp.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <benchmark/benchmark.h>

#include <ipc_server/answerers.hpp>

namespace {

namespace fs = std::filesystem;
using pellmora_agent::ipc_server::CountdownAnswerers;

constexpr int RECORDS = 5000;

// A folder with a utmp of RECORDS records: all but the last name nobody and
// pids that run no process; the last names root and this process. Root
// counts as a login account here (login.defs' UID_MIN 0), so its answer goes
// through every step of the rule.
struct Machine {
  Machine() {
    std::string pattern = (fs::temp_directory_path() / "pellmora-answerers-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    std::ofstream(dir / "login.defs") << "UID_MIN 0\nUID_MAX 60000\n";
    std::string text;
    for (int i = 0; i < RECORDS; ++i) {
      utmp record{};
      record.ut_type = USER_PROCESS;
      const bool last = i == RECORDS - 1;
      record.ut_pid = last ? ::getpid() : 4'000'000 + i;
      const std::string_view user = last ? "root" : "nobody";
      std::memcpy(record.ut_user, user.data(), user.size());
      text.append(reinterpret_cast<const char*>(&record), sizeof record);
    }
    std::ofstream(dir / "utmp", std::ios::binary) << text;
  }
  ~Machine() { fs::remove_all(dir); }
  // utmp changed long ago, or just now (then never kept). Its change time
  // is always now: what was read of it is kept only once that is a few
  // seconds past.
  void touch(bool now) {
    const timespec long_ago[2] = {{1'000'000, 0}, {1'000'000, 0}};
    ::utimensat(AT_FDCWD, (dir / "utmp").c_str(), now ? nullptr : long_ago, 0);
    if (!now) std::this_thread::sleep_for(std::chrono::seconds(3));
  }
  std::shared_ptr<const CountdownAnswerers> answerers() const {
    pellmora_agent::platform::LoginFiles files;
    files.utmp = dir / "utmp";
    files.login_defs = dir / "login.defs";
    return std::make_shared<const CountdownAnswerers>(pellmora_agent::platform::logind_sessions(files));
  }
  fs::path dir;
};

void answer(benchmark::State& state, bool changing) {
  Machine machine;
  machine.touch(changing);
  const auto answerers = machine.answerers();
  for (auto _ : state) {
    if (!answerers->may_answer(0)) state.SkipWithError("root was not found at the machine");
  }
}

void bm_answer_utmp_unchanged(benchmark::State& state) { answer(state, false); }
void bm_answer_utmp_changing(benchmark::State& state) { answer(state, true); }

BENCHMARK(bm_answer_utmp_unchanged)->Unit(benchmark::kMicrosecond);
BENCHMARK(bm_answer_utmp_changing)->Unit(benchmark::kMicrosecond);

}  // namespace
