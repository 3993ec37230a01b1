#include "identity.hpp"

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace pellmora_agent::identity {
namespace {

namespace fs = std::filesystem;
using config::testing::mode_of;
using config::testing::read_file;
using config::testing::ScopedEnv;
using config::testing::ScopedUmask;
using config::testing::TempDir;
using config::testing::write_file;

const Identity IDENTITY{"agent-1", "client-1", "s3cr\"et\nline"};

TEST(IdentityFile, LoadOutcomesTable) {
  TempDir dir;
  const fs::path file = dir / "identity.json";
  struct Case {
    std::optional<std::string> content;  // nothing: no file
    std::string expect;                  // "found", "missing" or the start of the Unreadable message
  };
  const Case cases[] = {
      {std::nullopt, "missing"},
      {R"({"client_secret":"s","extra":[1],"client_id":"c","agent_id":"a"})", "found"},
      {"{}", "parsing identity file: missing key `agent_id`"},
      {"\xff{}", "reading identity file: "},
      {R"({"agent_id":"a","agent_id":"a","client_id":"c","client_secret":"s"})",
       "parsing identity file: duplicate key `agent_id`"},
      {R"({"agent_id":"a","client_id":"c","client_secret":null})", "parsing identity file: "},
      {R"({"agent_id":"a","client_id":"c","client_secret":42})", "parsing identity file: "},
      {"", "parsing identity file: "},
      {"[\"a\",\"c\",\"s\"]", "parsing identity file: "},
  };
  for (const auto& c : cases) {
    fs::remove(file);
    if (c.content) write_file(file, *c.content);
    const LoadOutcome outcome = Identity::load_outcome(file);
    if (c.expect == "missing") {
      EXPECT_TRUE(std::holds_alternative<Missing>(outcome));
    } else if (c.expect == "found") {
      ASSERT_TRUE(std::holds_alternative<Found>(outcome));
      EXPECT_EQ(std::get<Found>(outcome).identity, (Identity{"a", "c", "s"}));
    } else {
      ASSERT_TRUE(std::holds_alternative<Unreadable>(outcome)) << c.expect;
      EXPECT_TRUE(std::get<Unreadable>(outcome).message.starts_with(c.expect)) << std::get<Unreadable>(outcome).message;
    }
  }
}

// An identity another account could have chosen is never adopted, and
// nothing at the name makes the read wait or run on without end.
TEST(IdentityFile, FilesAnotherAccountCouldHaveChosenAreNeverFound) {
  TempDir dir;
  const fs::path file = dir / "identity.json";
  const fs::path real = dir / "real.json";
  const std::string valid = R"({"agent_id":"a","client_id":"c","client_secret":"s"})";
  struct Case {
    std::function<void()> lay;
    std::string expect;  // the start of the Unreadable message, after the path
  };
  const Case cases[] = {
      {[&] {
         write_file(file, valid);
         ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
       },
       " is owned by uid 65534"},
      {[&] {
         write_file(real, valid);
         fs::create_symlink(real, file);
       },
       " is a symbolic link"},
      {[&] { write_file(file, valid + std::string(64 * 1024, ' ')); }, " is larger than 65536 bytes"},
      {[&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, " is a FIFO"},
  };
  for (const auto& c : cases) {
    fs::remove(file);
    fs::remove(real);
    c.lay();
    const LoadOutcome outcome = Identity::load_outcome(file);
    ASSERT_TRUE(std::holds_alternative<Unreadable>(outcome)) << c.expect;
    const std::string& message = std::get<Unreadable>(outcome).message;
    EXPECT_TRUE(message.starts_with("reading identity file: " + file.string() + c.expect)) << message;
  }
}

TEST(IdentityFile, MessagesNeverQuoteTheSecret) {
  TempDir dir;
  const fs::path file = dir / "identity.json";
  write_file(file, R"({"agent_id":"a","client_id":7,"client_secret":"TOPSECRET-VALUE"})");
  const LoadOutcome outcome = Identity::load_outcome(file);
  ASSERT_TRUE(std::holds_alternative<Unreadable>(outcome));
  EXPECT_EQ(std::get<Unreadable>(outcome).message.find("TOPSECRET"), std::string::npos);
  EXPECT_EQ(to_string(Identity{"a", "c", "TOPSECRET"}),
            R"(Identity { agent_id: "a", client_id: "c", client_secret: [redacted] })");
}

TEST(IdentityFile, SaveCreatesPrivateFoldersAndFileInTheWrittenForm) {
  ScopedUmask wide(0);
  TempDir dir;
  const fs::path file = dir / "new" / "deeper" / "identity.json";
  auto r = Identity::save(IDENTITY, file);
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(
      read_file(file),
      "{\n  \"agent_id\": \"agent-1\",\n  \"client_id\": \"client-1\",\n  \"client_secret\": \"s3cr\\\"et\\nline\"\n}");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  EXPECT_EQ(mode_of(file.parent_path().parent_path()), 0700u);
  // Nothing but the file is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
  const LoadOutcome back = Identity::load_outcome(file);
  ASSERT_TRUE(std::holds_alternative<Found>(back));
  EXPECT_EQ(std::get<Found>(back).identity, IDENTITY);
}

TEST(IdentityFile, AnExistingFolderKeepsItsMode) {
  TempDir dir;
  fs::create_directory(dir / "shared");
  fs::permissions(dir / "shared", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  ASSERT_TRUE(Identity::save(IDENTITY, dir / "shared" / "identity.json"));
  EXPECT_EQ(mode_of(dir / "shared"), 0750u);
  EXPECT_EQ(mode_of(dir / "shared" / "identity.json"), 0600u);
}

TEST(IdentityFile, AnExistingIdentityIsNeverReplaced) {
  TempDir dir;
  const fs::path file = dir / "identity.json";
  struct Case {
    std::string_view name;
    std::function<void()> plant;
  };
  const fs::path victim = dir / "victim";
  const Case cases[] = {
      {"an identity", [&] { ASSERT_TRUE(Identity::save(Identity{"old", "old", "old"}, file)); }},
      {"an unreadable file", [&] { write_file(file, "{garbage"); }},
      {"a dangling symbolic link", [&] { fs::create_symlink(victim, file); }},
  };
  for (const auto& c : cases) {
    fs::remove(file);
    fs::remove(victim);
    c.plant();
    const std::string before = fs::is_symlink(file) ? std::string("<link>") : read_file(file);
    auto r = Identity::save(IDENTITY, file);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().os_errno(), EEXIST) << c.name;
    EXPECT_EQ(r.error().headline(), "writing identity file " + file.string()) << c.name;
    EXPECT_EQ(fs::is_symlink(file) ? std::string("<link>") : read_file(file), before) << c.name;
    EXPECT_FALSE(fs::exists(victim)) << c.name;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << c.name;
  }
}

TEST(IdentityFile, ConcurrentEnrollmentsInSeparateProcessesLeaveExactlyOneWholeIdentity) {
  TempDir dir;
  const fs::path file = dir / "identity.json";
  constexpr int WRITERS = 8;
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < WRITERS; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      char byte;
      (void)::read(go[0], &byte, 1);  // all start together when the pipe closes
      const std::string n = std::to_string(i);
      auto r =
          Identity::save(Identity{"agent-" + n, "client-" + n, std::string(4096, static_cast<char>('a' + i))}, file);
      ::_exit(r ? 0 : (r.error().os_errno() == EEXIST ? 3 : 4));
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);
  int winners = 0;
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    const int code = WEXITSTATUS(status);
    EXPECT_TRUE(code == 0 || code == 3) << code;
    winners += code == 0;
  }
  EXPECT_EQ(winners, 1);
  const LoadOutcome outcome = Identity::load_outcome(file);
  ASSERT_TRUE(std::holds_alternative<Found>(outcome));
  const Identity& found = std::get<Found>(outcome).identity;
  const int writer = std::stoi(found.agent_id.substr(6));
  EXPECT_EQ(found.client_secret, std::string(4096, static_cast<char>('a' + writer)));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(IdentityFile, PrincipalIsTheEffectiveUserNotTheEnvironment) {
  ScopedEnv user("USERNAME", "mallory");
  ScopedEnv domain("USERDOMAIN", "EVIL");
  auto principal = current_user_principal();
  ASSERT_TRUE(principal);
  EXPECT_EQ(principal->find("mallory"), std::string::npos);
  if (::geteuid() == 0) {
    EXPECT_EQ(*principal, "root");
  }
}

}  // namespace
}  // namespace pellmora_agent::identity
