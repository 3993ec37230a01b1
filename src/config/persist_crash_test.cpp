// A writer killed with SIGKILL at random moments must leave config.json and
// identity.json whole: the old content or the new, never a torn file, and an
// identity that existed is never replaced.

#include <csignal>
#include <random>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "config.hpp"
#include "identity.hpp"
#include "test_support.hpp"
#include <pellmora/json_tree.hpp>

namespace pellmora_agent::config {
namespace {

namespace fs = std::filesystem;
namespace json = pellmora::json;
using identity::Found;
using identity::Identity;
using identity::Missing;
using testing::mode_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr int KILLS = 50;

Identity numbered(int round, long i) {
  const std::string n = std::to_string(round) + "-" + std::to_string(i);
  // Large enough that a torn write would show.
  return Identity{"agent-" + n, "client-" + n, std::string(20000, 'k') + n};
}

// The child: writes in a loop until it is killed. It tells the parent once
// the loop runs, so every kill lands inside the writing.
[[noreturn]] void write_forever(const fs::path& dir, int round, int ready_fd) {
  const fs::path config = dir / "config.json";
  bool told = false;
  for (long i = 0;; ++i) {
    json::Tree update = json::Tree::object();
    update["counter"] = i;
    update["round"] = round;
    update["payload"] = std::string(8000 + static_cast<std::size_t>(i % 97), 'p');
    if (!persist_merge(config, update)) ::_exit(10);
    // The standing identity must refuse every attempt.
    if (Identity::save(numbered(round, i), dir / "identity.json")) ::_exit(11);
    // A fresh identity per step: it appears whole or not at all.
    (void)Identity::save(numbered(round, i), dir / ("id-" + std::to_string(round) + ".json"));
    if (!told) {
      (void)::write(ready_fd, "r", 1);
      told = true;
    }
  }
}

TEST(PersistCrash, KilledWritersNeverTearConfigOrIdentity) {
  // A kill loses no page cache, so memory-backed files behave as disk files
  // would here, without a disk flush per step.
  TempDir dir("pellmora-config", fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path());
  const fs::path config = dir / "config.json";
  write_file(config, R"({"operator_note":{"keep":[1,2,3]},"source":"usb"})");
  const Identity original{"original-agent", "original-client", "original-secret"};
  ASSERT_TRUE(Identity::save(original, dir / "identity.json"));

  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> delay_us(0, 3000);
  for (int round = 0; round < KILLS; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      write_forever(dir.path(), round, ready[1]);
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "writer died before its first round";
    ::close(ready[0]);
    // The random moment of the crash, not a wait for an event.
    ::usleep(static_cast<useconds_t>(delay_us(rng)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended by itself with " << WEXITSTATUS(status);

    // config.json: a whole object with the operator's key and a counter.
    auto text = read_config_text(config);
    ASSERT_TRUE(text);
    auto value = json::parse(*text);
    ASSERT_TRUE(value) << "round " << round << ": " << value.error().message();
    const json::Tree stored = json::to_tree(*value);
    ASSERT_TRUE(stored.is_object());
    EXPECT_EQ(stored["operator_note"], json::Tree::parse(R"({"keep":[1,2,3]})"));
    EXPECT_EQ(stored["source"], "usb");
    ASSERT_TRUE(stored.contains("counter"));
    EXPECT_EQ(stored["payload"].get<std::string>().size(), 8000u + stored["counter"].get<std::size_t>() % 97);
    EXPECT_EQ(mode_of(config), 0600u);

    // The standing identity is untouched.
    const auto standing = Identity::load_outcome(dir / "identity.json");
    ASSERT_TRUE(std::holds_alternative<Found>(standing));
    EXPECT_EQ(std::get<Found>(standing).identity, original);

    // The fresh identity of this round: absent, or whole and the first one written.
    const fs::path fresh = dir / ("id-" + std::to_string(round) + ".json");
    const auto outcome = Identity::load_outcome(fresh);
    if (!std::holds_alternative<Missing>(outcome)) {
      ASSERT_TRUE(std::holds_alternative<Found>(outcome)) << "round " << round << " left a torn identity";
      EXPECT_EQ(std::get<Found>(outcome).identity, numbered(round, 0));
      EXPECT_EQ(mode_of(fresh), 0600u);
    }
  }
}

}  // namespace
}  // namespace pellmora_agent::config
