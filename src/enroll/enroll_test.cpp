/*
 * Unit tests for enrollment: the sentence table, the attachment check against a temporary file,
 * and enroll_from_blob against the test cloud that CloudSuite runs. run() drives one coroutine to
 * completion on its own io_context. Capture installs a global log sink, so the tests can find the
 * expected warnings and confirm that no code or secret was logged. In the EnrollFromBlob fixture,
 * the config file says "usb" while the context says Mock, to show that the file's value is the one
 * kept.
 */
#include "enroll.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <client/testing/cloud_suite.hpp>
#include <config/identity.hpp>
#include <pellmora/log.hpp>
#include <pellmora/testing/files.hpp>
#include <pellmora_ipc/connect.hpp>

namespace pellmora_agent::enroll {
namespace {

namespace fs = std::filesystem;
using client::testing::TestCloud;

// co_spawn with use_future turns the awaitable into a future. io.run() returns when the task ends,
// and get() either returns the result or rethrows the task's exception.
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  auto result = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return result.get();
}

// Every log line with its fields, to look for secrets and the expected warnings.
struct Capture : pellmora::log::Sink {
  std::vector<std::string> lines;
  // Every level and target is enabled, so lines below the default level are searched too.
  bool enabled(pellmora::log::Level, std::string_view) const override { return true; }
  // Flattens an event into "message name=value ...". For example, "enrolled from the local
  // endpoint agent_id=agent-1 host=..." is the form the finds below match.
  void write(const pellmora::log::Event& e) override {
    std::string line(e.message);
    for (const auto& f : e.fields) line += " " + std::string(f.name) + "=" + std::string(f.value);
    lines.push_back(line);
  }
  std::string all() const {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
};

std::string read(const fs::path& p) { return pellmora::testing::read_file(p); }

using pellmora::testing::TempDir;

// Each kind's sentence is fixed text with only its fields inserted. IdentityUnreadable's reason
// does not appear in the sentence.
TEST(EnrollSentences, OneFixedSentencePerKind) {
  struct Case {
    EnrollError error;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {{EnrollError::InvalidCode{}}, "Invalid or incomplete connection code. Copy it again from the portal."},
      {{EnrollError::AlreadyAttached{"h", "A1"}},
       "This agent is already attached to h (agent A1). Use the portal to move it."},
      {{EnrollError::IdentityUnreadable{"parse error at byte 3"}},
       "An identity already exists on this machine and cannot be read. It will not be overwritten."},
      {{EnrollError::Rejected{}}, "Invalid code, already used, or expired. Generate a new one from the portal."},
      {{EnrollError::Unreachable{"h:1"}}, "Cannot reach h:1. Check the connection."},
      {{EnrollError::Timeout{}}, "The server did not answer in time."},
      {{EnrollError::Unexpected{"HTTP 503 Service Unavailable"}},
       "The server answered unexpectedly: HTTP 503 Service Unavailable."},
      {{EnrollError::NotSaved{"disk full"}},
       "Enrollment succeeded but the credentials were not saved: disk full. A new code is needed."},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.user_message(), c.sentence);
  const EnrollCaveat caveat{"/etc/p/config.json", "boom"};
  EXPECT_EQ(
      caveat.user_message(),
      "Enrollment succeeded: this agent is now attached to the cloud and running. The address, however, was not saved "
      "to /etc/p/config.json (boom), so on the next service restart it would fall back to the previous address. Fix "
      "that file before restarting.");
  using F = client::EnrollFailure;
  // from maps by name: an Unreachable failure keeps its host in the sentence, and Unexpected keeps
  // its text.
  EXPECT_EQ(EnrollError::from(F{F::Unreachable{"h"}}).user_message(), "Cannot reach h. Check the connection.");
  EXPECT_TRUE(std::holds_alternative<EnrollError::Rejected>(EnrollError::from(F{F::Rejected{}}).kind));
  EXPECT_TRUE(std::holds_alternative<EnrollError::Timeout>(EnrollError::from(F{F::Timeout{}}).kind));
  EXPECT_EQ(EnrollError::from(F{F::Unexpected{"x"}}).user_message(), "The server answered unexpectedly: x.");
}

TEST(AttachmentCheck, RefusesAnyIdentityAndNeverTouchesIt) {
  TempDir dir;
  const fs::path id = dir.path() / "identity.json";
  // With no file, the expected<void> holds a value, so the check passes.
  EXPECT_TRUE(refuse_if_already_attached(id, "https://h"));

  std::ofstream(id) << "{not json";
  auto capture = std::make_shared<Capture>();
  // The sink is global, so it is cleared right after the call and later tests are not captured.
  pellmora::log::set_sink(capture);
  auto unreadable = refuse_if_already_attached(id, "https://h");
  pellmora::log::set_sink(nullptr);
  ASSERT_FALSE(unreadable);
  ASSERT_TRUE(std::holds_alternative<EnrollError::IdentityUnreadable>(unreadable.error().kind));
  EXPECT_EQ(unreadable.error().user_message(),
            "An identity already exists on this machine and cannot be read. It will not be overwritten.");
  EXPECT_NE(
      capture->all().find("enroll refused: an unreadable identity exists and will NOT be overwritten identity_path="),
      std::string::npos)
      << capture->all();
  // The logged reason comes from the identity module's parse message; the user's sentence does not
  // contain it.
  EXPECT_NE(capture->all().find("reason=parsing identity file"), std::string::npos) << capture->all();
  // Refused, and the malformed file is byte for byte as it was.
  EXPECT_EQ(read(id), "{not json");

  fs::remove(id);
  ASSERT_TRUE(identity::Identity::save({"A1", "C1", "S1"}, id));
  struct Case {
    std::string url, host;
  };
  // The named host is host_of's part when present, otherwise the whole URL. An empty URL gives an
  // empty host, leaving two spaces in the sentence.
  for (const auto& c :
       std::vector<Case>{{"https://h:8443/x", "h:8443"}, {"cloud.example", "cloud.example"}, {"", ""}}) {
    auto attached = refuse_if_already_attached(id, c.url);
    ASSERT_FALSE(attached);
    EXPECT_EQ(attached.error().user_message(),
              "This agent is already attached to " + c.host + " (agent A1). Use the portal to move it.");
  }
}

class EnrollFromBlob : public client::testing::CloudSuite {
 protected:
  void SetUp() override {
    CloudSuite::SetUp();
    if (HasFatalFailure()) return;
    // The identity sits in its own data folder, away from config.json.
    context_.identity_path = dir_.path() / "data" / "identity.json";
    context_.config_path = dir_.path() / "config.json";
    context_.cloud_url = "https://old.example";
    context_.hostname = "host-1";
    context_.agent_version = "0.5.3";
    // The context says Mock while the file says usb; the test below shows the file's value is the
    // one written back.
    context_.source = config::SourceKind::Mock;
    fs::create_directories(dir_.path() / "data");
    // "custom" is a key the agent does not know; it must survive the rewrite.
    std::ofstream(context_.config_path) << R"({"source": "usb", "log_level": "debug", "custom": [1]})";
    pellmora::log::set_sink(capture_);
  }
  void TearDown() override {
    pellmora::log::set_sink(nullptr);
    CloudSuite::TearDown();
  }

  // Each call shares the fixture's lock. The timeout covers the whole HTTP exchange and is
  // shortened only for the slow case.
  std::expected<Enrolled, EnrollError> enroll(std::string blob,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    EnrollOptions options;
    options.client.http.total_timeout = timeout;
    options.config_lock = &config_lock_;
    return run(enroll_from_blob(context_, std::move(blob), options));
  }
  // A connection string naming the test cloud, with a code that may be chosen per case.
  std::string blob(std::string code = "OneTime42") const { return pellmora_ipc::connect::encode(cloud().url(), code); }
  bool identity_written() const { return fs::exists(context_.identity_path); }

  TempDir dir_;
  EnrollContext context_;
  pellmora::async::AsyncMutex config_lock_;
  std::shared_ptr<Capture> capture_ = std::make_shared<Capture>();
};

TEST_F(EnrollFromBlob, SavesTheIdentityThenRecordsTheAddressWithTheStoredSource) {
  auto r = enroll(blob());
  ASSERT_TRUE(r) << r.error().user_message();
  EXPECT_EQ(r->cloud_url, cloud().url());
  EXPECT_EQ(r->agent_id, "agent-1");
  EXPECT_FALSE(r->caveat);

  auto stored = identity::Identity::load_outcome(context_.identity_path);
  ASSERT_TRUE(std::holds_alternative<identity::Found>(stored));
  EXPECT_EQ(std::get<identity::Found>(stored).identity, (identity::Identity{"agent-1", "client-1", "secret-1"}));
  struct stat st{};
  ASSERT_EQ(::stat(context_.identity_path.c_str(), &st), 0);
  // The saved identity holds a secret, so it must be owner-only, 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto config = pellmora::json::parse(read(context_.config_path));
  ASSERT_TRUE(config);
  auto obj = pellmora::json::Object::of(*config, "config").value();
  EXPECT_EQ(obj.get_string("cloud_url").value(), cloud().url());
  // The file said usb when the run started with mock: the file's value stays.
  EXPECT_EQ(obj.get_string("source").value(), "usb");
  EXPECT_EQ(obj.get_string("log_level").value(), "debug");
  // find returns a non-null value, so the unknown key was kept.
  EXPECT_TRUE(obj.find("custom").value() != nullptr);

  const auto sent = cloud().requests_to("/v1/enroll");
  ASSERT_EQ(sent.size(), 1u);
  // The exact request body: the code plus the agent fields from the context, with platform and
  // arch at their default of 1.
  EXPECT_EQ(sent[0].body,
            R"({"enrollment_code":"OneTime42","agent":{"hostname":"host-1","platform":1,"arch":1,"version":"0.5.3"}})");
  const auto log = capture_->all();
  EXPECT_NE(log.find("enrolled from the local endpoint agent_id=agent-1 host=" + cloud().url().substr(8)),
            std::string::npos)
      << log;
  // Neither the one-time code nor the client secret returned by the cloud appears in any log line.
  EXPECT_EQ(log.find("OneTime42"), std::string::npos) << log;
  EXPECT_EQ(log.find("secret-1"), std::string::npos) << log;
}

TEST_F(EnrollFromBlob, FailuresWriteNothing) {
  const std::string refused = "127.0.0.1:" + std::to_string(TestCloud::closed_port());
  struct Case {
    const char* name;
    std::string script;
    std::string blob;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {"bad blob", "{}", "UPS1AAAAXX", "Invalid or incomplete connection code. Copy it again from the portal."},
      {"code refused", R"({"/v1/enroll":[{"status":422,"json":{}}]})", blob(),
       "Invalid code, already used, or expired. Generate a new one from the portal."},
      {"server error", R"({"/v1/enroll":[{"status":500,"json":{}}]})", blob(),
       "The server answered unexpectedly: HTTP 500 Internal Server Error."},
      {"unreachable", "{}", pellmora_ipc::connect::encode("https://" + refused, "C1"),
       "Cannot reach " + refused + ". Check the connection."},
      // Reached, but its certificate is not one this machine trusts.
      {"untrusted", "{}", pellmora_ipc::connect::encode(cloud().url("untrusted"), "C1"),
       "The server answered unexpectedly: the certificate of " + cloud().url("untrusted").substr(8) +
           " is not trusted."},
      // Never sent anywhere: the code is fine, the address is one the agent will not use.
      {"not https", "{}", pellmora_ipc::connect::encode("http://cloud.invalid", "C1"),
       "The cloud address must use https:// (\"http://cloud.invalid\" was refused: plain http:// is accepted only for "
       "this "
       "machine's own loopback address). Nothing was sent and the code is still unused."},
      // Answered long after the one second this call is given.
      {"slow", R"({"/v1/enroll":[{"status":201,"delay":60,"json":{}}]})", blob(), "The server did not answer in time."},
  };
  // One snapshot serves every case, since none of them may write.
  const std::string config_before = read(context_.config_path);
  for (const auto& c : cases) {
    cloud().script(c.script);
    // The usual allowance, so that a busy machine is not taken for a slow server.
    auto r = enroll(c.blob, c.name == std::string_view("slow") ? std::chrono::seconds(1) : std::chrono::seconds(10));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().user_message(), c.sentence) << c.name;
    EXPECT_FALSE(identity_written()) << c.name;
    // The config must be unchanged even for cases that reached the cloud, because each one fails
    // before the identity save.
    EXPECT_EQ(read(context_.config_path), config_before) << c.name;
  }
}

TEST_F(EnrollFromBlob, AnAttachedMachineSendsNothing) {
  ASSERT_TRUE(identity::Identity::save({"A1", "C1", "S1"}, context_.identity_path));
  // With no cloud configured yet (another enrollment attached the agent
  // meanwhile), the cloud being enrolled with is the one named.
  struct Case {
    std::string configured;
    std::string named;
  };
  // In the second case no cloud is configured, so the refusal names the cloud from the blob
  // instead.
  for (const auto& c : {Case{"https://old.example", "old.example"}, Case{"", cloud().url().substr(8)}}) {
    context_.cloud_url = c.configured;
    auto r = enroll(blob());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().user_message(),
              "This agent is already attached to " + c.named + " (agent A1). Use the portal to move it.");
  }
  // Both refusals happen before any request.
  EXPECT_TRUE(cloud().requests().empty());
}

TEST_F(EnrollFromBlob, AnIdentityThatCannotBeSavedLeavesTheConfigurationAlone) {
  // The parent path is a regular file, so the save fails after the cloud has answered.
  context_.identity_path = dir_.path() / "config.json" / "identity.json";  // its folder is a file
  const std::string config_before = read(context_.config_path);
  auto r = enroll(blob());
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::holds_alternative<EnrollError::NotSaved>(r.error().kind));
  EXPECT_TRUE(r.error().user_message().starts_with("Enrollment succeeded but the credentials were not saved: "));
  // The NotSaved sentence carries the save error, never the secret it failed to store.
  EXPECT_EQ(r.error().user_message().find("secret-1"), std::string::npos);
  EXPECT_EQ(read(context_.config_path), config_before);
}

TEST_F(EnrollFromBlob, AnUnwritableConfigurationIsACaveat) {
  // A JSON array, not an object: persist_enrollment refuses it and leaves it untouched.
  std::ofstream(context_.config_path, std::ios::trunc) << "[1, 2]";  // never overwritten: not an object
  auto r = enroll(blob());
  ASSERT_TRUE(r) << r.error().user_message();
  ASSERT_TRUE(r->caveat);
  // The caveat's path is config::display_path of the config path, which here equals its string
  // form.
  EXPECT_EQ(r->caveat->path, context_.config_path.string());
  EXPECT_TRUE(identity_written());
  EXPECT_EQ(read(context_.config_path), "[1, 2]");
  EXPECT_NE(capture_->all().find(
                "enrolled, but the cloud URL was not persisted: a restart would use the previous address config_path="),
            std::string::npos);
}

TEST_F(EnrollFromBlob, TheConfigurationWriteWaitsForTheConfigurationLock) {
  asio::io_context io;
  bool edit_done = false;
  // This edit takes the lock first and holds it for 600 ms. Meanwhile the enrollment, on the same
  // io_context, reaches its config write and must wait.
  auto edit = [&]() -> asio::awaitable<void> {
    auto locking = config_lock_.lock();
    auto guard = co_await std::move(locking);
    // Another edit holds the file while the enrollment runs on the pool.
    asio::steady_timer t(io, std::chrono::milliseconds(600));
    co_await t.async_wait(asio::use_awaitable);
    std::ofstream(context_.config_path, std::ios::trunc) << R"({"source": "snmp"})";
    edit_done = true;
  };
  asio::co_spawn(io, edit(), asio::detached);
  EnrollOptions options;
  options.config_lock = &config_lock_;
  // Runs on the same io_context as the edit, so the lock is contended between them.
  auto result = asio::co_spawn(io, enroll_from_blob(context_, blob(), options), asio::use_future);
  io.run();
  auto r = result.get();
  ASSERT_TRUE(r) << r.error().user_message();
  EXPECT_TRUE(edit_done);
  // Written after the edit, with the edit's source.
  EXPECT_NE(read(context_.config_path).find("\"snmp\""), std::string::npos) << read(context_.config_path);
  EXPECT_NE(read(context_.config_path).find("cloud_url"), std::string::npos);
}

}  // namespace
}  // namespace pellmora_agent::enroll
