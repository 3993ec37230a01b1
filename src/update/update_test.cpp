/*
 * Tests the update module: version parsing and its agreement with dpkg's order, the refusals of
 * update parameters, the pending record's file form and the per-process written mark, and the
 * acknowledgement that reconcile builds. Records are written in TempDir folders. The dpkg test
 * runs /usr/bin/dpkg, and a few checks compare against this build's own pellmora::BUILD_VERSION.
 */
#include "update.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <pellmora/testing/files.hpp>
#include <pellmora/testing/process.hpp>
#include <pellmora/version.hpp>

namespace pellmora_agent::update {
namespace {

namespace json = pellmora::json;
using pellmora::testing::TempDir;

// Unwraps the parse of a text the test knows is valid JSON.
json::Value parse(std::string_view text) { return json::parse(text).value(); }

TEST(UpdateVersion, ParsesThreeUnsignedNumbersAndOrdersThem) {
  EXPECT_EQ(parse_version("0.05.3"), (Version{0, 5, 3}));
  EXPECT_EQ(parse_version("+1.2.3"), (Version{1, 2, 3}));
  // UINT64_MAX itself is the largest accepted component; one more, in the list below, is refused.
  EXPECT_EQ(parse_version("18446744073709551615.0.0"), (Version{UINT64_MAX, 0, 0}));
  for (const char* bad : {"1.0", "1.0.0.0", "1.0.0-beta", "1..0", " 1.0.0", "", "1.0.", "+.1.1", "-1.0.0", "1.+.0",
                          "18446744073709551616.0.0", "1.0.0 "}) {
    EXPECT_FALSE(parse_version(bad)) << bad;
  }
  EXPECT_TRUE(version_is_newer("0.5.10", "0.5.9"));
  EXPECT_TRUE(version_is_newer("1.0.0", "0.99.99"));
  EXPECT_FALSE(version_is_newer("0.5.3", pellmora::BUILD_VERSION));
  EXPECT_FALSE(version_is_newer("0.05.3", pellmora::BUILD_VERSION));
  // A text that is not a version, such as "1.0", is never newer, whatever BUILD_VERSION is.
  EXPECT_FALSE(version_is_newer("1.0", pellmora::BUILD_VERSION));
}

// Each build of the tree carries its release, the number of commits behind it
// and its commit (cmake/PellmoraVersion.cmake). The agent's order of these
// must agree with dpkg's, which decides what an installation upgrades.
TEST(UpdateVersion, BuildsOrderAsDpkgOrdersThem) {
  struct Case {
    const char* older;
    const char* newer;
    // A commit and the same commit with changes are one step to the agent:
    // neither is an update of the other.
    bool one_step = false;
  };
  const Case cases[] = {
      {"0.5.3", "0.5.3+1.g7f63aac"},
      {"0.5.3+9.g7f63aac", "0.5.3+10.g0a1b2c3"},
      {"0.5.3+732.g7f63aac", "0.5.3+732.g7f63aac.dirty", true},
      {"0.5.3+732.g7f63aac.dirty", "0.5.3+733.g0a1b2c3"},
      {"0.5.3+900.g7f63aac", "0.5.4"},
      {"0.6.0", "0.6.0+800.g7f63aac"},
  };
  TempDir out;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.older) + " < " + c.newer);
    pellmora::testing::Launch launch;
    // dpkg --compare-versions exits 0 only when the relation holds, so each case first asserts
    // that dpkg ranks older below newer.
    launch.args = {"--compare-versions", c.older, "lt", c.newer};
    launch.output_dir = out.path();
    EXPECT_EQ(pellmora::testing::run_program("/usr/bin/dpkg", launch).code, 0);
    // The agent must agree with dpkg except for one_step pairs. There dpkg ranks the dirty build
    // higher, but the agent sees two equal builds.
    EXPECT_EQ(version_is_newer(c.newer, c.older), !c.one_step);
    EXPECT_FALSE(version_is_newer(c.older, c.newer));
    // The update to `older` is done once `newer` runs (a build of the release
    // the command named, or a later one), and not the other way round.
    const auto detail = [] { return std::string("x"); };
    // A record naming older counts as applied once newer runs. A one_step pair is not applied,
    // because the texts differ and neither is newer.
    EXPECT_EQ(reconcile({"cmd", c.older}, c.newer, detail).status,
              c.one_step ? model::AckStatus::Failed : model::AckStatus::Done);
    // A record naming newer while older runs always fails.
    EXPECT_EQ(reconcile({"cmd", c.newer}, c.older, detail).status, model::AckStatus::Failed);
  }
  // Two branches with as many commits: neither is newer.
  EXPECT_FALSE(version_is_newer("0.5.3+5.g7f63aac", "0.5.3+5.g0a1b2c3"));
  EXPECT_FALSE(version_is_newer("0.5.3+5.g0a1b2c3", "0.5.3+5.g7f63aac"));
  // One text with every accepted oddity: a leading '+', a zero-padded component, the largest
  // commit count, a one-digit hash and .dirty.
  EXPECT_EQ(parse_build_version("+0.05.3+18446744073709551615.gab.dirty"), (BuildVersion{{0, 5, 3}, UINT64_MAX}));
  for (const char* bad :
       {"0.5.3+", "0.5.3+1", "0.5.3+1.g", "0.5.3+1.gXY", "0.5.3+.gab", "0.5.3+1.gab.dirty.dirty", "0.5.3+1.gab.clean",
        "0.5.3-1.gab", "0.5+1.gab", "0.5.3+1+2.gab", "0.5.3+1.gab ", "+1.gab", "0.5.3+18446744073709551616.gab"}) {
    // Each malformed build text is refused and, being unparseable, is neither newer than a release
    // nor older than one.
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_build_version(bad));
    EXPECT_FALSE(version_is_newer("9.0.0", bad));
    EXPECT_FALSE(version_is_newer(bad, "0.0.0"));
  }
  // This agent's own version is one of them, and the next release updates it.
  const auto own = parse_build_version(pellmora::BUILD_VERSION);
  ASSERT_TRUE(own) << pellmora::BUILD_VERSION;
  // The next minor release of this build's own release; for release 0.5.3 the text is "0.6.0". It
  // must be newer in one direction only.
  const std::string next = std::to_string(own->release.major) + "." + std::to_string(own->release.minor + 1) + ".0";
  EXPECT_TRUE(version_is_newer(next, pellmora::BUILD_VERSION));
  EXPECT_FALSE(version_is_newer(pellmora::BUILD_VERSION, next));
}

TEST(UpdateRequest, RefusalsComeInTheirOrder) {
  // 64 uppercase hex digits: a valid hash that from_params keeps exactly as given.
  const std::string sha(64, 'A');
  struct Case {
    std::string params;
    std::string refusal;  // empty: accepted
  };
  // Each case removes the cause of the previous refusal. The expected texts therefore pin the
  // order of the checks: presence of the three keys in turn, then the version, then the hash (63
  // digits, 65 digits, a non-hex character).
  const Case cases[] = {
      {"null", "update: missing 'version'"},
      {"[\"0.6.0\"]", "update: missing 'version'"},
      {R"({"version":6,"msi_url":"u","msi_sha256":"x"})", "update: missing 'version'"},
      {R"({"version":"x","msi_sha256":"x"})", "update: missing 'msi_url'"},
      {R"({"version":"x","msi_url":"u"})", "update: missing 'msi_sha256'"},
      {R"({"version":"x","msi_url":"u","msi_sha256":"x"})", "update: 'x' is not a version"},
      {R"({"version":"","msi_url":"u","msi_sha256":"x"})", "update: '' is not a version"},
      {R"({"version":"1.0","msi_url":"u","msi_sha256":")" + sha + "\"}", "update: '1.0' is not a version"},
      {R"({"version":"0.6.0","msi_url":"u","msi_sha256":")" + sha.substr(1) + "\"}",
       "update: msi_sha256 is not a SHA-256"},
      {R"({"version":"0.6.0","msi_url":"u","msi_sha256":")" + sha + "0\"}", "update: msi_sha256 is not a SHA-256"},
      {R"({"version":"0.6.0","msi_url":"u","msi_sha256":")" + sha.substr(1) + "g\"}",
       "update: msi_sha256 is not a SHA-256"},
      {R"({"version":"0.6.0","msi_url":"u","msi_sha256":")" + sha + "\"}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    const auto r = UpdateRequest::from_params(parse(c.params));
    if (c.refusal.empty()) {
      ASSERT_TRUE(r);
      // The accepted hash is compared with the uppercase input, so no case folding is allowed.
      EXPECT_EQ(r->msi_sha256, sha);
      EXPECT_EQ(r->version, "0.6.0");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.refusal);
    }
  }
}

TEST(UpdatePending, RecordIsWrittenAtomicallyPrivatelyAndReadStrictly) {
  TempDir dir;
  // The embedded quote must come back escaped in the file and unescaped from read_pending.
  const Pending p{"cmd-\"1", "0.6.0"};
  ASSERT_TRUE(write_pending(dir.path(), p));
  EXPECT_EQ(pellmora::testing::read_file(pending_path(dir.path())), R"({"command_id":"cmd-\"1","version":"0.6.0"})");
  struct stat st{};
  ASSERT_EQ(::stat(pending_path(dir.path()).c_str(), &st), 0);
  // Only the owner may read or write the record.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The temporary file is gone after the rename.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "update.json.tmp"));
  EXPECT_EQ(read_pending(dir.path()), p);
  EXPECT_TRUE(pending_written_by_this_process(dir.path()));
  // "dir/." names the same folder as dir for the written mark.
  EXPECT_TRUE(pending_written_by_this_process(dir.path() / "."));

  clear_pending(dir.path());
  EXPECT_FALSE(std::filesystem::exists(pending_path(dir.path())));
  EXPECT_FALSE(pending_written_by_this_process(dir.path()));
  clear_pending(dir.path());  // nothing there: nothing happens

  // Extra keys are ignored, the two-string array form is accepted, and whitespace around the value
  // is allowed.
  EXPECT_EQ(parse_pending(R"({"x":1,"command_id":"a","version":"b"})"), (Pending{"a", "b"}));
  EXPECT_EQ(parse_pending(R"(["a","b"])"), (Pending{"a", "b"}));
  EXPECT_EQ(parse_pending(" {\"command_id\":\"a\",\"version\":\"b\"}\n"), (Pending{"a", "b"}));
  // Refused: a missing or non-string field, a repeated key, bytes before the object, text after
  // it, a one-item array, and an empty text.
  for (const char* bad :
       {R"({"command_id":"a"})", R"({"command_id":"a","version":5})",
        R"({"command_id":"a","version":"b","version":"c"})", "\xEF\xBB\xBF{\"command_id\":\"a\",\"version\":\"b\"}",
        R"({"command_id":"a","version":"b"} x)", R"(["a"])", ""}) {
    EXPECT_FALSE(parse_pending(bad)) << bad;
  }
  pellmora::testing::write_file(pending_path(dir.path()), "{broken");
  EXPECT_FALSE(read_pending(dir.path()));
  EXPECT_TRUE(std::filesystem::exists(pending_path(dir.path())));  // a malformed file is left alone
}

TEST(UpdatePending, FailedWriteIsNotRememberedAsWritten) {
  TempDir dir;
  const auto missing = dir.path() / "no-such-folder";
  // The folder does not exist, so the write fails, and write_pending removes the mark it set
  // before writing.
  EXPECT_FALSE(write_pending(missing, {"a", "0.6.0"}));
  EXPECT_FALSE(pending_written_by_this_process(missing));
}

TEST(UpdateReconcile, RunningVersionDecidesTheAcknowledgement) {
  struct Case {
    const char* recorded;
    model::AckStatus status;
  };
  constexpr auto DONE = model::AckStatus::Done;
  constexpr auto FAILED = model::AckStatus::Failed;
  // Running "0.5.3": the same text or an older release is done. A later release, the differently
  // written "0.05.3" that is not newer, and a non-version all fail.
  const Case cases[] = {{"0.5.3", DONE}, {"0.4.9", DONE}, {"0.6.0", FAILED}, {"0.05.3", FAILED}, {"latest", FAILED}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recorded);
    int detail_calls = 0;
    // The counter shows that failure_detail is never called for a done acknowledgement.
    const auto ack = reconcile({"cmd", c.recorded}, "0.5.3", [&] {
      ++detail_calls;
      return std::string("installer exit 1603");
    });
    EXPECT_EQ(ack.status, c.status);
    ASSERT_TRUE(ack.result);
    ASSERT_EQ(ack.result->members.size(), 1u);
    if (c.status == DONE) {
      EXPECT_EQ(ack.result->members[0].key, "version");
      EXPECT_EQ(ack.result->members[0].value.text, "0.5.3");
      EXPECT_EQ(detail_calls, 0);
    } else {
      EXPECT_EQ(ack.result->members[0].key, "reason");
      EXPECT_EQ(ack.result->members[0].value.text,
                "installation did not upgrade the agent (still 0.5.3): installer exit 1603");
    }
    // ts_device is a 20-character UTC text ending in 'Z'.
    EXPECT_EQ(ack.ts_device.size(), 20u);
    EXPECT_EQ(ack.ts_device.back(), 'Z');
  }
  // A build of a release decides as a build, and the cloud is told the release it is of.
  const auto detail = [] { return std::string("installer exit 1603"); };
  // A dirty build of 0.5.3 is newer than release 0.5.3, so the record is done and reports "0.5.3".
  const auto done = reconcile({"cmd", "0.5.3"}, "0.5.3+765.gcd2235c.dirty", detail);
  EXPECT_EQ(done.status, DONE);
  ASSERT_TRUE(done.result);
  EXPECT_EQ(done.result->members.at(0).value.text, "0.5.3");
  const auto failed = reconcile({"cmd", "0.6.0"}, "0.5.3+765.gcd2235c", detail);
  EXPECT_EQ(failed.status, FAILED);
  ASSERT_TRUE(failed.result);
  EXPECT_EQ(failed.result->members.at(0).value.text,
            "installation did not upgrade the agent (still 0.5.3): installer exit 1603");
}

}  // namespace
}  // namespace pellmora_agent::update
