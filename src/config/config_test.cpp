/*
 * Tests the agent configuration end to end: the AgentConfig model and its compact JSON text, the
 * strict reader parse_agent_config, the lenient source-name parser, loading a file with
 * environment overrides through load_with_env, path resolution against PELLMORA_DATA_DIR,
 * byte-order-mark handling, and the merging writers persist_merge and persist_enrollment.
 * LoadFixture gives each test a temporary folder, an in-memory log sink for counting warnings, and
 * an unset data-folder variable, so defaults resolve under /var/lib/pellmora. Most tests are
 * tables whose loops rebuild the files before each case, so no case sees the leftovers of another.
 */
#include "config.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include <pellmora/json_tree.hpp>
#include <pellmora/log.hpp>

namespace pellmora_agent::config {
namespace {

namespace fs = std::filesystem;
namespace json = pellmora::json;
using testing::env_of;
using testing::mode_of;
using testing::read_file;
using testing::ScopedEnv;
using testing::ScopedUmask;
using testing::TempDir;
using testing::write_file;

// Golden compact text of the defaults when PELLMORA_DATA_DIR is unset, which is why identity_path
// lies under /var/lib/pellmora. Keys appear in the writer's field order, not sorted as
// persist_merge writes them. A null stands for an optional field left unset.
constexpr std::string_view DEFAULT_TEXT =
    R"({"cloud_url":"","identity_path":"/var/lib/pellmora/identity.json","source":"unset","log_level":"info",)"
    R"("log_dir":null,"hostname":null,"command_signing_public_key":null,"buffer_path":null,"max_events":10000,)"
    R"("max_samples":5000,"ipc_enabled":true,"ipc_socket_path":null,"snmp":{"targets":[]},"branding":null,)"
    R"("shutdown":{"enabled":false,"mains_device_id":null,"max_on_battery_min":10,"countdown_s":60}})";

// ---- Model and text -------------------------------------------------------------

TEST(AgentConfigModel, DefaultCompactTextIsTheGolden) {
  // Passing nullptr unsets the variable, so identity_path takes the built-in folder and the text
  // can match the golden exactly.
  ScopedEnv data("PELLMORA_DATA_DIR", nullptr);
  auto text = to_compact_json(AgentConfig::defaults());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, DEFAULT_TEXT);
}

// defaults() reads the variable when called, so both the parsed "{}" and the expected value place
// identity.json under /srv/pm.
TEST(AgentConfigModel, EmptyObjectIsTheDefaultsOfTheDataFolderOfTheMoment) {
  ScopedEnv data("PELLMORA_DATA_DIR", "/srv/pm");
  auto c = parse_agent_config("{}");
  ASSERT_TRUE(c) << c.error().render();
  EXPECT_EQ(*c, AgentConfig::defaults());
  EXPECT_EQ(c->identity_path, fs::path("/srv/pm/identity.json"));
}

// Every field gets a non-default value, including the extremes of the counters, a hostname with
// spaces and a non-ASCII brand name; equality after the round trip shows the compact text loses
// nothing.
TEST(AgentConfigModel, EveryFieldSurvivesTheCompactText) {
  AgentConfig c = AgentConfig::defaults();
  c.cloud_url = "https://cloud.example";
  c.identity_path = "/x/id.json";
  c.source = SourceKind::Snmp;
  c.log_level = "pellmora_agent=debug";
  c.log_dir = fs::path("/var/log/pm");
  c.hostname = " box ";
  c.command_signing_public_key = "key";
  c.buffer_path = fs::path("/b.db");
  // 18446744073709551615 is 2^64 - 1, the largest uint64; passing through a double would round it,
  // so this value catches any such conversion.
  c.max_events = 18446744073709551615ull;
  c.max_samples = 0;
  c.ipc_enabled = false;
  c.ipc_socket_path = fs::path("/run/x.sock");
  c.snmp.targets.push_back(SnmpTarget{
      "h", 1, SnmpVersion::V3, "c", SnmpV3{"u", SnmpSecurityLevel::AuthNoPriv, SnmpAuthProto::Md5, "k", {}, {}}, "n"});
  c.branding = Brand{"Acme \u2603", std::nullopt};
  c.shutdown = {true, "mock-online", 3, 30};
  auto text = to_compact_json(c);
  ASSERT_TRUE(text);
  auto back = parse_agent_config(*text);
  ASSERT_TRUE(back) << back.error().render();
  EXPECT_EQ(*back, c);
}

// A path holding a byte that is not valid UTF-8 cannot become a JSON string, so to_compact_json
// fails rather than substituting characters.
TEST(AgentConfigModel, PathsThatAreNotUtf8CannotBeWritten) {
  AgentConfig c = AgentConfig::defaults();
  c.log_dir = fs::path("/var/log/\xff");
  auto text = to_compact_json(c);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().render(), "path contains invalid UTF-8 characters");
}

// Acceptance table for parse_agent_config. Key names are case-sensitive, and unknown keys are
// skipped even when repeated. A known key may appear only once. null is accepted only for optional
// fields. Counters must be plain non-negative integers within uint64, with no fraction, exponent
// or quotes. The source value is matched exactly, with no trimming or case folding. The top level
// must be a single object; trailing whitespace is allowed but other trailing text is not. A port
// of 70000 lies above the 16-bit range and fails.
TEST(AgentConfigModel, ReaderTable) {
  struct Case {
    std::string_view text;
    bool accepted;
  };
  const Case cases[] = {
      {R"({"Source":"usb"})", true},  // an unknown key, skipped
      {R"({"source":"usb"})", true},
      {R"({"source":"USB"})", false},
      {R"({"source":" usb"})", false},
      {R"({"source":null})", false},
      {R"({"log_dir":null,"hostname":null,"branding":null,"buffer_path":null})", true},
      {R"({"cloud_url":null})", false},
      {R"({"shutdown":null})", false},
      {R"({"snmp":null})", false},
      {R"({"max_events":0,"max_samples":18446744073709551615})", true},
      {R"({"max_events":-1})", false},
      {R"({"max_events":1.5})", false},
      {R"({"max_events":1e3})", false},
      {R"({"max_events":"10"})", false},
      {R"({"max_samples":18446744073709551616})", false},
      {R"({"ipc_enabled":"false"})", false},
      {R"({"ipc_enabled":null})", false},
      {R"({"x":{"a":[1,{"b":null}]},"x":[]})", true},
      {R"({"cloud_url":"a","cloud_url":"b"})", false},
      {R"({} x)", false},
      {"{}\n\t ", true},
      {R"({"branding":{"product_name":"P","extra":1}})", true},
      {R"({"branding":{"accent_color":5}})", false},
      {R"({"branding":"P"})", false},
      {R"({"shutdown":{"enabled":null}})", false},
      {R"({"snmp":{"targets":[{"host":"h","port":70000}]}})", false},
      {"[]", false},
      {"\"\"", false},
  };
  // Only acceptance is checked here; the message wording is covered by the next test.
  for (const auto& c : cases) EXPECT_EQ(parse_agent_config(c.text).has_value(), c.accepted) << c.text;
}

TEST(AgentConfigModel, ReadErrorsGiveLineAndColumnAndNameTheKey) {
  auto r = parse_agent_config("{\n  \"cloud_url\": \"a\",\n  \"max_events\": -1\n}");
  ASSERT_FALSE(r);
  const std::string message = r.error().render();
  EXPECT_NE(message.find("max_events"), std::string::npos) << message;
  EXPECT_NE(message.find("line 3"), std::string::npos) << message;
  // An unknown source is reported by listing the accepted names, and the rejected value itself is
  // never repeated in the message.
  auto source = parse_agent_config(R"({"source":"secret-ish"})");
  ASSERT_FALSE(source);
  EXPECT_NE(source.error().render().find(R"("unset", "mock", "usb", "snmp")"), std::string::npos);
  EXPECT_EQ(source.error().render().find("secret-ish"), std::string::npos);
}

// parse_source_kind, unlike the JSON reader, trims surrounding whitespace and folds ASCII case.
// The trimming includes tabs and the non-breaking space U+00A0. A blank string, an unknown word
// and a space inside the name all give nullopt.
TEST(SourceKindParse, TrimsAndFoldsAsciiCase) {
  struct Case {
    std::string_view text;
    std::optional<SourceKind> kind;
  };
  const Case cases[] = {
      {"usb", SourceKind::Usb},
      {"USB", SourceKind::Usb},
      {" Usb ", SourceKind::Usb},
      {" SNMP ", SourceKind::Snmp},
      {"\u00a0mock\t", SourceKind::Mock},
      {"Unset", SourceKind::Unset},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"hid", std::nullopt},
      {"u sb", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_source_kind(c.text), c.kind) << c.text;
  // Three offered sources against four parseable names, with "mock" listed first.
  EXPECT_EQ(offered_sources().size(), 3u);
  EXPECT_EQ(offered_sources()[0].name, "mock");
}

// ---- Loading -------------------------------------------------------------------

struct LoadFixture : ::testing::Test {
  // Declaration order matters: file is built from dir, so dir must be declared first.
  TempDir dir;
  fs::path file = dir / "config.json";
  std::shared_ptr<pellmora::log::MemorySink> sink = std::make_shared<pellmora::log::MemorySink>();
  // Installs the memory sink so tests can count log records; records accumulate over the whole
  // test, not per load.
  pellmora::log::ScopedSink scoped{sink};
  ScopedEnv data{"PELLMORA_DATA_DIR", nullptr};

  // env_of turns the map into the variable lookup; the default empty map means no variables are
  // set.
  pellmora::Result<AgentConfig> load(std::map<std::string, std::string, std::less<>> env = {}) {
    return AgentConfig::load_with_env(file, env_of(std::move(env)));
  }
};

// A missing file is not an error: it gives the defaults, logs nothing, and UPS_SOURCE still
// applies and sets source_from_env.
TEST_F(LoadFixture, NoFileGivesTheDefaultsThenTheOverrides) {
  auto plain = load();
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, AgentConfig::defaults());
  auto usb = load({{"UPS_SOURCE", "usb"}});
  ASSERT_TRUE(usb);
  AgentConfig expected = AgentConfig::defaults();
  expected.source = SourceKind::Usb;
  expected.source_from_env = true;
  EXPECT_EQ(*usb, expected);
  EXPECT_TRUE(sink->records().empty());
}

// Each case prepares the path and then loads. An empty error_start means the file must load as the
// defaults, keep its mode and log nothing. Otherwise the error must begin with the expected text,
// which names the path, the reason and a shell command that would mend it.
TEST_F(LoadFixture, FileProblemsTable) {
  struct Case {
    std::string_view name;
    std::function<void()> prepare;
    std::string error_start;  // empty: loads as the defaults
  };
  const std::string shown = file.string();
  const Case cases[] = {
      {"folder named config.json", [&] { fs::create_directory(file); },
       "reading config file " + shown + ": " + shown +
           " is a folder, not a regular file, so the agent does not read "
           "it; the agent does not use it: move it away with `mv " +
           shown + " " + shown + ".moved`"},
      // A file another account could have chosen is refused as it was opened,
      // whatever it says, and read no further than the bound.
      {"another account's file",
       [&] {
         write_file(file, "{}");
         // Changing ownership to another uid needs privilege, so this case assumes the tests run
         // with it and fails loudly if they do not.
         ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
       },
       "reading config file " + shown + ": " + shown + " is owned by uid 65534, not by the agent's own account (uid " +
           std::to_string(::geteuid()) +
           "), so another account may have written it; the agent does not use it: "
           "check its content, then mend it with `chown root " +
           shown + "`"},
      {"writable by its group, in a folder others can pass through",
       [&] {
         write_file(file, "{}");
         // 0620 gives the group write access; let_others_enter opens the folder, so that access is
         // reachable and the file is refused.
         fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_write);
         dir.let_others_enter();
       },
       "reading config file " + shown + ": " + shown +
           " is writable by group or others (mode 0620), so other "
           "accounts could have changed it; the agent does not use it: check its content, then mend it with `chmod "
           "go-w " +
           shown + "`"},
      // Nobody else could have reached it: read as it is, and left so (a
      // reader changes no modes; the agent's start replaces such a file).
      {"writable by everyone, in a folder closed to others",
       [&] {
         write_file(file, "{}");
         // Mode 0666 is accepted here only because the folder was reset to owner-only access; the
         // check below confirms the load leaves the mode unchanged.
         fs::permissions(file, static_cast<fs::perms>(0666));
       },
       ""},
      {"a second name",
       [&] {
         write_file(dir / "elsewhere.json", "{}");
         // A hard link gives the file a link count of 2, and that count is reported in the
         // refusal.
         fs::create_hard_link(dir / "elsewhere.json", file);
       },
       "reading config file " + shown + ": " + shown +
           " has 2 names (hard links), so whoever can write through "
           "another of them could change it; the agent does not use it: give it a name of its own with `cp " +
           shown + " " + shown + ".copy && mv " + shown + ".copy " + shown + "`"},
      {"a link of root's to a good file",
       [&] {
         write_file(dir / "real.json", "{}");
         // Refused even though the target is a good file owned by the same account: a link is
         // never followed.
         fs::create_symlink(dir / "real.json", file);
       },
       "reading config file " + shown + ": " + shown +
           " is a symbolic link, and the agent reads this file only by "
           "its own name, never through a link (whoever can change the link chooses what is read); the agent does "
           "not use it: remove it with `rm " +
           shown + "` and put the file itself there"},
      {"larger than any configuration", [&] { write_file(file, "{}" + std::string(1024 * 1024, ' ')); },
       "reading config file " + shown + ": " + shown +
           " is larger than 1048576 bytes, more than the agent ever "
           "writes there; the agent does not use it: check what it holds, then move it away with `mv " +
           shown + " " + shown + ".moved`"},
      {"one byte-order mark", [&] { write_file(file, "\xEF\xBB\xBF{}"); }, ""},
      {"two byte-order marks", [&] { write_file(file, "\xEF\xBB\xBF\xEF\xBB\xBF{}"); },
       "parsing config file " + shown + " as JSON: "},
      {"not UTF-8", [&] { write_file(file, "{\"cloud_url\":\"\xff\"}"); }, "reading config file " + shown + ": "},
      {"empty file", [&] { write_file(file, ""); }, "parsing config file " + shown + " as JSON: "},
      // Keys the agent does not own may hold any JSON number.
      {"foreign numbers beyond a double", [&] { write_file(file, R"({"vendor":{"max":1e400,"min":-1E+999}})"); }, ""},
  };
  for (const auto& c : cases) {
    // Clears whatever the previous case made, including a folder named config.json, which needs
    // remove_all.
    for (const char* name : {"config.json", "elsewhere.json", "real.json"}) fs::remove_all(dir / name);
    // Undoes let_others_enter, so each case starts from an owner-only folder.
    fs::permissions(dir.path(), fs::perms::owner_all);
    c.prepare();
    const auto mode = [&] { return fs::status(file).permissions(); };
    // The mode is taken before loading, to prove that a reader never changes modes.
    const fs::perms before = fs::exists(file) ? mode() : fs::perms::none;
    // The record count before loading lets an accepted case show that it logged nothing.
    const std::size_t said = sink->records().size();
    auto r = load();
    if (c.error_start.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().render();
      EXPECT_EQ(*r, AgentConfig::defaults()) << c.name;
      if (fs::exists(file)) {
        EXPECT_EQ(mode(), before) << c.name;
      }
      EXPECT_EQ(sink->records().size(), said) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().render().starts_with(c.error_start)) << c.name << ": " << r.error().render();
    }
  }
}

// A path that names a folder where a file of the agent's belongs would make
// a folder of that name and then refuse it; it is refused with a mend that
// works, whichever way it was given.
TEST_F(LoadFixture, FilePathsThatNameAFolderAreRefused) {
  // The folder is judged from the path's form: a trailing slash, "." or "..". The suggested path
  // resolves that form lexically and adds the default file name, so "/srv/pm/.." gives
  // "/srv/identity.json". None of these folders needs to exist.
  struct Case {
    std::string file;  // config.json; empty: none
    std::map<std::string, std::string, std::less<>> env;
    std::string refusal;
  };
  // The same wording applies whether the path came from the file or from UPS_IDENTITY_PATH.
  const std::string identity = "identity_path (or UPS_IDENTITY_PATH) is ";
  const std::string tail =
      ", which names a folder, not a file; the agent does not start until it names the file itself, such as ";
  const Case cases[] = {
      {R"({"identity_path":"/srv/pm/"})", {}, identity + "\"/srv/pm/\"" + tail + "/srv/pm/identity.json"},
      {"", {{"UPS_IDENTITY_PATH", "/srv/pm/"}}, identity + "\"/srv/pm/\"" + tail + "/srv/pm/identity.json"},
      {"", {{"UPS_IDENTITY_PATH", "/srv/pm/.."}}, identity + "\"/srv/pm/..\"" + tail + "/srv/identity.json"},
      {R"({"buffer_path":"/srv/pm/."})",
       {},
       "buffer_path (or UPS_BUFFER_PATH) is \"/srv/pm/.\"" + tail + "/srv/pm/buffer.db"},
  };
  for (const auto& c : cases) {
    // Each case starts without a config file; an empty c.file means the path comes from the
    // environment alone.
    fs::remove(file);
    if (!c.file.empty()) write_file(file, c.file);
    auto r = load(c.env);
    ASSERT_FALSE(r) << c.refusal;
    EXPECT_EQ(r.error().render(), c.refusal);
  }
  // A proper file name under the same folder loads, so only the folder form was refused.
  write_file(file, R"({"identity_path":"/srv/pm/id.json"})");
  EXPECT_TRUE(load());
}

// An empty path is no path: the default, as an absent key or variable
// gives, never a refusal to start nor a file in the working folder.
TEST_F(LoadFixture, EmptyPathsAreUnset) {
  struct Case {
    std::string file;  // config.json; empty: none
    std::map<std::string, std::string, std::less<>> env;
    fs::path identity;
    fs::path buffer;
  };
  const fs::path identity = "/var/lib/pellmora/identity.json";
  const fs::path buffer = "/var/lib/pellmora/buffer.db";
  const Case cases[] = {
      {"", {{"UPS_IDENTITY_PATH", ""}}, identity, buffer},
      {"", {{"UPS_BUFFER_PATH", ""}}, identity, buffer},
      {R"({"identity_path":""})", {}, identity, buffer},
      {R"({"buffer_path":""})", {}, identity, buffer},
      {R"({"identity_path":"/srv/pm/id.json","buffer_path":"/srv/pm/out.db"})",
       {{"UPS_IDENTITY_PATH", ""}, {"UPS_BUFFER_PATH", ""}},
       "/srv/pm/id.json",
       "/srv/pm/out.db"},
  };
  for (const auto& c : cases) {
    // Labels failures with the file text and the first variable name, since the cases share an
    // assertion.
    SCOPED_TRACE(c.file + (c.env.empty() ? "" : " " + c.env.begin()->first));
    fs::remove(file);
    if (!c.file.empty()) write_file(file, c.file);
    auto r = load(c.env);
    ASSERT_TRUE(r) << r.error().render();
    EXPECT_EQ(r->identity_path, c.identity);
    // With buffer_path unset, resolved_buffer_path gives buffer.db in the data folder.
    EXPECT_EQ(r->resolved_buffer_path(), c.buffer);
  }
}

// The trailing comma makes the file invalid JSON. The load fails despite overrides that would
// cover every field in it, and only the headline is compared.
TEST_F(LoadFixture, OverridesNeverRepairABrokenFile) {
  write_file(file, R"({"source":"usb",})");
  auto r = load({{"UPS_SOURCE", "mock"}, {"UPS_CLOUD_URL", "https://x"}, {"UPS_SNMP_TARGETS", "[]"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().headline(), "parsing config file " + file.string() + " as JSON");
}

TEST_F(LoadFixture, OverridesTable) {
  // Base file for every case: source snmp, max_events 7 and one target, so each override can be
  // told apart from what is stored.
  write_file(file, R"({"source":"snmp","max_events":7,"snmp":{"targets":[{"host":"from-file"}]}})");
  struct Case {
    std::map<std::string, std::string, std::less<>> env;
    std::function<void(const AgentConfig&)> check;
    std::string warning;  // the message logged, if any
  };
  const Case cases[] = {
      // The override is told as the agent read it, also when it names the stored source.
      {{{"UPS_SOURCE", " SNMP "}},
       [](const AgentConfig& c) {
         EXPECT_EQ(c.source, SourceKind::Snmp);
         // The override text reports the normalized lowercase name, even when it equals the stored
         // source.
         EXPECT_EQ(source_override_text(c), "UPS_SOURCE=snmp");
       },
       ""},
      {{{"UPS_SOURCE", "Mock"}},
       [](const AgentConfig& c) {
         EXPECT_EQ(c.source, SourceKind::Mock);
         EXPECT_EQ(source_override_text(c), "UPS_SOURCE=mock");
       },
       ""},
      {{{"UPS_SOURCE", "unset"}},
       [](const AgentConfig& c) {
         EXPECT_EQ(c.source, SourceKind::Unset);
         EXPECT_EQ(source_override_text(c), "UPS_SOURCE=unset");
         // What the file stores is kept beside: it is what a start without the variable reads.
         EXPECT_EQ(c.stored_source, SourceKind::Snmp);
       },
       ""},
      {{{"UPS_SOURCE", ""}},
       [](const AgentConfig& c) {
         EXPECT_EQ(c.source, SourceKind::Snmp);
         // An empty UPS_SOURCE is not a source name: the stored snmp stays, no override is
         // reported, and one warning is logged.
         EXPECT_EQ(source_override_text(c), std::nullopt);
       },
       "ignoring unknown UPS_SOURCE"},
      {{{"UPS_MAX_EVENTS", "+25"}}, [](const AgentConfig& c) { EXPECT_EQ(c.max_events, 25u); }, ""},
      {{{"UPS_MAX_EVENTS", "18446744073709551615"}},
       [](const AgentConfig& c) { EXPECT_EQ(c.max_events, UINT64_MAX); },
       ""},
      {{{"UPS_MAX_EVENTS", "25 "}}, [](const AgentConfig& c) { EXPECT_EQ(c.max_events, 7u); }, ""},
      {{{"UPS_MAX_EVENTS", "-1"}}, [](const AgentConfig& c) { EXPECT_EQ(c.max_events, 7u); }, ""},
      {{{"UPS_MAX_EVENTS", ""}}, [](const AgentConfig& c) { EXPECT_EQ(c.max_events, 7u); }, ""},
      {{{"UPS_MAX_EVENTS", "+"}}, [](const AgentConfig& c) { EXPECT_EQ(c.max_events, 7u); }, ""},
      {{{"UPS_MAX_EVENTS", "18446744073709551616"}}, [](const AgentConfig& c) { EXPECT_EQ(c.max_events, 7u); }, ""},
      {{{"UPS_MAX_SAMPLES", "0"}}, [](const AgentConfig& c) { EXPECT_EQ(c.max_samples, 0u); }, ""},
      {{{"UPS_SNMP_TARGETS", "[]"}}, [](const AgentConfig& c) { EXPECT_TRUE(c.snmp.targets.empty()); }, ""},
      {{{"UPS_SNMP_TARGETS", R"([{"host":"env","version":"v3"}])"}},
       [](const AgentConfig& c) {
         ASSERT_EQ(c.snmp.targets.size(), 1u);
         EXPECT_EQ(c.snmp.targets[0].host, "env");
         EXPECT_EQ(c.snmp.targets[0].version, SnmpVersion::V3);
       },
       ""},
      {{{"UPS_SNMP_TARGETS", R"({"targets":[{"host":"env"}]})"}},
       [](const AgentConfig& c) { EXPECT_EQ(c.snmp.targets.at(0).host, "from-file"); },
       "ignoring malformed UPS_SNMP_TARGETS"},
      {{{"UPS_SNMP_TARGETS", R"([{"host":"env","port":-1}])"}},
       [](const AgentConfig& c) { EXPECT_EQ(c.snmp.targets.at(0).host, "from-file"); },
       "ignoring malformed UPS_SNMP_TARGETS"},
      // Empty counts as unset: never the working folder of whoever started it.
      {{{"UPS_LOG_DIR", ""}},
       [](const AgentConfig& c) {
         EXPECT_FALSE(c.log_dir);
         EXPECT_EQ(c.resolved_log_dir(), fs::path("/var/lib/pellmora/logs"));
       },
       ""},
      {{{"UPS_CLOUD_URL", ""},
        {"UPS_IDENTITY_PATH", "/i.json"},
        {"UPS_LOG_LEVEL", "trace"},
        {"UPS_HOSTNAME", ""},
        {"UPS_COMMAND_PUBKEY", "pk"},
        {"UPS_BUFFER_PATH", "/b.db"}},
       [](const AgentConfig& c) {
         // Unlike path variables, an empty UPS_CLOUD_URL or UPS_HOSTNAME is applied as an empty
         // string.
         EXPECT_EQ(c.cloud_url, "");
         EXPECT_EQ(c.identity_path, fs::path("/i.json"));
         EXPECT_EQ(c.log_level, "trace");
         EXPECT_EQ(c.hostname, std::optional<std::string>(""));
         EXPECT_EQ(c.command_signing_public_key, std::optional<std::string>("pk"));
         EXPECT_EQ(c.resolved_buffer_path(), fs::path("/b.db"));
       },
       ""},
  };
  for (const auto& c : cases) {
    // The sink accumulates across cases, so each case compares against its own starting count.
    auto before = sink->records().size();
    auto r = load(c.env);
    ASSERT_TRUE(r) << r.error().render();
    c.check(*r);
    auto records = sink->records();
    if (c.warning.empty()) {
      EXPECT_EQ(records.size(), before) << c.env.begin()->first;
    } else {
      // Exactly one record per warning case, at Warn level, under the config target.
      ASSERT_EQ(records.size(), before + 1) << c.env.begin()->first;
      EXPECT_EQ(records.back().message, c.warning);
      EXPECT_EQ(records.back().level, pellmora::log::Level::Warn);
      EXPECT_EQ(records.back().target, "pellmora_agent::config");
    }
  }
  // Only three warnings are logged in the whole loop, in table order. The first comes from the
  // empty UPS_SOURCE and carries its raw value "". The second comes from the object-shaped
  // UPS_SNMP_TARGETS and carries a non-empty error field.
  auto records = sink->records();
  EXPECT_EQ(records.at(0).field("value"), "");
  EXPECT_FALSE(records.at(1).field("error").empty());
}

// With the variable unset, the data folder is /var/lib/pellmora and the config file, logs and
// buffer sit beneath it. With it set, a relative log_dir is returned as given, not joined to the
// folder, while an empty one falls back to the folder.
TEST(Places, DataFolderAndResolvedPaths) {
  {
    ScopedEnv data("PELLMORA_DATA_DIR", nullptr);
    EXPECT_EQ(platform_data_dir(), fs::path("/var/lib/pellmora"));
    EXPECT_EQ(platform_config_path(), fs::path("/var/lib/pellmora/config.json"));
    AgentConfig c = AgentConfig::defaults();
    EXPECT_EQ(c.resolved_log_dir(), fs::path("/var/lib/pellmora/logs"));
    EXPECT_EQ(c.resolved_buffer_path(), fs::path("/var/lib/pellmora/buffer.db"));
  }
  ScopedEnv data("PELLMORA_DATA_DIR", "/tmp/pm-data");
  EXPECT_EQ(platform_config_path(), fs::path("/tmp/pm-data/config.json"));
  AgentConfig c = AgentConfig::defaults();
  c.log_dir = fs::path("relative/logs");
  EXPECT_EQ(c.resolved_log_dir(), fs::path("relative/logs"));
  c.log_dir = fs::path();  // "log_dir": "" in the file
  EXPECT_EQ(c.resolved_log_dir(), fs::path("/tmp/pm-data/logs"));
}

// A stored hostname is returned verbatim, even when empty or padded with spaces. Without one, the
// machine name is trimmed, an empty or absent name becomes "unknown", and invalid UTF-8 bytes
// become U+FFFD. The lambda stands in for the machine lookup.
TEST(Places, ResolvedHostname) {
  struct Case {
    std::optional<std::string> stored;
    std::optional<std::string> machine;
    std::string expected;
  };
  const Case cases[] = {
      {" box ", "ignored", " box "},           {"", "ignored", ""},
      {std::nullopt, "  host-1 \t", "host-1"}, {std::nullopt, "", "unknown"},
      {std::nullopt, std::nullopt, "unknown"}, {std::nullopt, "h\xff", "h\uFFFD"},
  };
  for (const auto& c : cases) {
    AgentConfig cfg = AgentConfig::defaults();
    cfg.hostname = c.stored;
    EXPECT_EQ(cfg.resolved_hostname([&] { return c.machine; }), c.expected);
  }
  // The buffer is zeroed and gethostname is given one byte less, so the result stays
  // NUL-terminated even when truncated.
  char buf[256] = {};
  ::gethostname(buf, sizeof buf - 1);
  EXPECT_EQ(AgentConfig::defaults().resolved_hostname(), std::string(buf).empty() ? "unknown" : std::string(buf));
}

// Only a mark at the very start is removed, and only one of them. A mark inside a string value
// stays, and an empty file reads as empty text rather than an error.
TEST(ReadConfigText, StripsExactlyOneLeadingByteOrderMark) {
  TempDir dir;
  const fs::path file = dir / "c.json";
  struct Case {
    std::string_view bytes;
    std::string_view text;
  };
  const Case cases[] = {
      {"\xEF\xBB\xBF{}", "{}"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF{}", "\xEF\xBB\xBF{}"},
      {"{\"a\":\"\xEF\xBB\xBF\"}", "{\"a\":\"\xEF\xBB\xBF\"}"},
      {"", ""},
  };
  for (const auto& c : cases) {
    write_file(file, c.bytes);
    auto r = read_config_text(file);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.text);
  }
}

// ---- Merge-on-write -----------------------------------------------------------------

struct PersistFixture : ::testing::Test {
  TempDir dir;
  // The "data" folder does not exist yet, so the writer must create it.
  fs::path file = dir / "data" / "config.json";

  static json::Tree tree(std::string_view text) { return json::Tree::parse(text); }
};

// With umask 0, a plain create would give 0666 files and 0777 folders. The writer still produces
// 0600 and 0700, writes keys sorted with two-space indentation and no trailing newline, and leaves
// no temporary file behind.
TEST_F(PersistFixture, NoFileCreatesPrivateFolderAndFileWithTheUpdateSorted) {
  ScopedUmask wide(0);  // the widest umask must not widen anything
  auto r = persist_merge(file, tree(R"({"source":"mock","cloud_url":"https://c"})"));
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(read_file(file), "{\n  \"cloud_url\": \"https://c\",\n  \"source\": \"mock\"\n}");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  EXPECT_FALSE(fs::exists(temporary_path_for(file)));
}

TEST_F(PersistFixture, UnknownKeysAndNestedValuesSurviveWithSortedTwoSpaceLayout) {
  fs::create_directories(file.parent_path());
  write_file(file,
             "\xEF\xBB\xBF"
             R"({"zeta":{"b":[1,2.5,-3,{"y":null,"x":true}],"a":"\u00e9"},"source":"usb","alpha":1e3,)"
             R"("snmp":{"targets":[{"host":"h","secret_extra":1}],"other":2},"dup":1,"dup":2})");
  auto r = persist_merge(file, tree(R"({"branding":{"product_name":"P","accent_color":null}})"));
  ASSERT_TRUE(r) << r.error().render();
  const std::string written = read_file(file);
  EXPECT_FALSE(written.starts_with("\xEF\xBB\xBF"));
  EXPECT_EQ(written,
            "{\n"
            "  \"alpha\": 1e3,\n"
            "  \"branding\": {\n    \"accent_color\": null,\n    \"product_name\": \"P\"\n  },\n"
            "  \"dup\": 2,\n"
            "  \"snmp\": {\n    \"other\": 2,\n    \"targets\": [\n      {\n        \"host\": \"h\",\n        "
            "\"secret_extra\": 1\n      }\n    ]\n  },\n"
            "  \"source\": \"usb\",\n"
            "  \"zeta\": {\n    \"a\": \"\u00e9\",\n    \"b\": [\n      1,\n      2.5,\n      -3,\n      {\n        "
            "\"x\": true,\n        \"y\": null\n      }\n    ]\n  }\n"
            "}");
  // A value replaces the stored one whole: no deep merge.
  ASSERT_TRUE(persist_merge(file, tree(R"({"snmp":{"targets":[]}})")));
  // The new snmp value replaces the stored one whole, so its "other" key is gone.
  EXPECT_EQ(tree(read_file(file))["snmp"], tree(R"({"targets":[]})"));
  EXPECT_EQ(tree(read_file(file))["zeta"]["b"][3]["x"], true);
}

// Numbers of keys the agent does not own are written back as they were
// written, never through a double: no rounding, no refusal, no new spelling.
TEST_F(PersistFixture, ForeignNumbersKeepTheirText) {
  fs::create_directories(file.parent_path());
  write_file(file, R"({"vendor":{"u128":340282366920938463463374607431768211455,"inf":1e400,"tiny":1e-400,)"
                   R"("f":[1.50,-0,-0.0,2E+5,0.1000000000000000055511151231257827]},"source":"usb"})");
  auto r = persist_merge(file, tree(R"({"cloud_url":"https://c"})"));
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(read_file(file),
            "{\n"
            "  \"cloud_url\": \"https://c\",\n"
            "  \"source\": \"usb\",\n"
            "  \"vendor\": {\n"
            "    \"f\": [\n      1.50,\n      -0,\n      -0.0,\n      2E+5,\n      "
            "0.1000000000000000055511151231257827\n    ],\n"
            "    \"inf\": 1e400,\n"
            "    \"tiny\": 1e-400,\n"
            "    \"u128\": 340282366920938463463374607431768211455\n"
            "  }\n"
            "}");
  // A lookup that returns nullopt for every name means no environment variables.
  auto loaded = AgentConfig::load_with_env(file, [](std::string_view) { return std::optional<std::string>(); });
  ASSERT_TRUE(loaded) << loaded.error().render();
  EXPECT_EQ(loaded->cloud_url, "https://c");
}

// Text that is invalid JSON, a top-level value that is not an object, and invalid UTF-8 are each
// refused with their own headline. The stored bytes stay untouched, and no temporary file is left.
TEST_F(PersistFixture, StoredFilesThatAreNotObjectsAreNeverOverwritten) {
  fs::create_directories(file.parent_path());
  struct Case {
    std::string_view stored;
    std::string error;
  };
  const std::string shown = file.string();
  const Case cases[] = {
      {"", "parsing config file " + shown + " as JSON"},
      {"{\"a\":", "parsing config file " + shown + " as JSON"},
      {"[]", "config file " + shown + " is not a JSON object"},
      {"null", "config file " + shown + " is not a JSON object"},
      {"\"text\"", "config file " + shown + " is not a JSON object"},
      {"{\"a\":\"\xff\"}", "reading config file " + shown},
  };
  for (const auto& c : cases) {
    write_file(file, c.stored);
    auto r = persist_merge(file, tree(R"({"source":"usb"})"));
    ASSERT_FALSE(r) << c.stored;
    EXPECT_EQ(r.error().headline(), c.error);
    EXPECT_EQ(read_file(file), c.stored);
    EXPECT_FALSE(fs::exists(temporary_path_for(file)));
  }
}

// When the target cannot be inspected, the write is refused rather than starting from an empty
// object. Here the link loop is left in place and the blocking regular file keeps its content.
TEST_F(PersistFixture, AFileThatCannotBeExaminedIsNotStartedAfresh) {
  // A symbolic-link loop cannot be examined (ELOOP): no write.
  fs::create_directories(file.parent_path());
  // The link points at its own name, so resolving it loops.
  fs::create_symlink(file.filename(), file);
  auto loop = persist_merge(file, tree(R"({"source":"usb"})"));
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().headline(), "reading config file " + file.string());
  EXPECT_TRUE(fs::is_symlink(file));
  // A path below a regular file (ENOTDIR) is refused the same way.
  write_file(dir / "plain", "x");
  auto below = persist_merge(dir / "plain" / "config.json", tree(R"({"source":"usb"})"));
  ASSERT_FALSE(below);
  EXPECT_EQ(read_file(dir / "plain"), "x");
}

// The temporary name replaces the target's extension with ".json" and then appends ".tmp"; a name
// without an extension just gets ".json.tmp".
TEST_F(PersistFixture, TemporaryFileBesideTheTargetAndLeftoversReplaced) {
  EXPECT_EQ(temporary_path_for("/d/config.json"), fs::path("/d/config.json.tmp"));
  EXPECT_EQ(temporary_path_for("/d/agent.conf"), fs::path("/d/agent.json.tmp"));
  EXPECT_EQ(temporary_path_for("/d/config"), fs::path("/d/config.json.tmp"));
  // A leftover of an earlier failed write, with a mode that would leak.
  const fs::path conf = dir / "agent.conf";
  // A stale temporary file with mode 0777 must be replaced rather than reused, so its wide mode
  // cannot carry over to the new file.
  write_file(dir / "agent.json.tmp", "half a file");
  fs::permissions(dir / "agent.json.tmp", fs::perms::all);
  auto r = persist_merge(conf, tree(R"({"source":"usb"})"));
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_FALSE(fs::exists(dir / "agent.json.tmp"));
  EXPECT_EQ(read_file(conf), "{\n  \"source\": \"usb\"\n}");
  EXPECT_EQ(mode_of(conf), 0600u);
}

// A link already sitting at the temporary path is not written through. The victim keeps its
// content and its 0604 mode, and the link is gone afterwards. symlink_status checks the link
// itself without following it.
TEST_F(PersistFixture, ASymbolicLinkAtTheTemporaryPathIsNotFollowed) {
  fs::create_directories(file.parent_path());
  const fs::path victim = dir / "victim";
  write_file(victim, "precious");
  fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  fs::create_symlink(victim, temporary_path_for(file));
  auto r = persist_merge(file, tree(R"({"source":"usb"})"));
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_EQ(mode_of(victim), 0604u);
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_FALSE(fs::exists(fs::symlink_status(temporary_path_for(file))));
  EXPECT_EQ(read_file(file), "{\n  \"source\": \"usb\"\n}");
}

// The enrollment writes the cloud's address and nothing else: the source
// stays as stored, and a file that stored none still stores none, whatever
// the run was started with.
TEST_F(PersistFixture, AnExistingReadableFileBecomesPrivateAndEnrollmentWritesTheAddressOnly) {
  ScopedUmask wide(0);
  fs::create_directories(file.parent_path());
  write_file(file, R"({"source":"usb","cloud_url":"old","max_events":3})");
  fs::permissions(file,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  auto r = AgentConfig::persist_enrollment(file, "https://cloud.example/x");
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(read_file(file),
            "{\n  \"cloud_url\": \"https://cloud.example/x\",\n  \"max_events\": 3,\n  \"source\": \"usb\"\n}");
  EXPECT_EQ(mode_of(file), 0600u);
  // Into a missing file and into an empty object: just the address, and the
  // loader fills in the rest.
  const fs::path fresh = dir / "fresh" / "deeper" / "config.json";
  const fs::path empty = dir / "empty.json";
  write_file(empty, "{}");
  fs::permissions(empty, fs::perms::owner_read | fs::perms::owner_write);
  for (const fs::path& p : {fresh, empty}) {
    ASSERT_TRUE(AgentConfig::persist_enrollment(p, "u")) << p;
    EXPECT_EQ(read_file(p), "{\n  \"cloud_url\": \"u\"\n}") << p;
    // Reading back with no variables shows the loader supplies the defaults, such as source Unset
    // and max_events 10000, for everything enrollment did not write.
    auto loaded = AgentConfig::load_with_env(p, env_of({}));
    ASSERT_TRUE(loaded) << p;
    EXPECT_EQ(loaded->source, SourceKind::Unset) << p;
    EXPECT_EQ(loaded->max_events, 10000u) << p;
  }
  EXPECT_EQ(mode_of(fresh.parent_path()), 0700u);
  EXPECT_EQ(mode_of(fresh.parent_path().parent_path()), 0700u);
}

}  // namespace
}  // namespace pellmora_agent::config
