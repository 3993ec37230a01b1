/*
 * Tests for the pipe's configuration handlers: the view, edits, refused edits, the ordering under
 * the configuration lock, keeping secrets out of every output, and the SNMP target test. Each test
 * builds a Rig, which writes STORED to a scratch file and publishes a ConfigContext naming it, so
 * each handler reads and writes a real file. An edit starts from patch_from_view, which carries
 * the view's based_on fingerprint, and is run to completion with set_config. The checks then read
 * the file back, the published raw text, the watch receivers for shutdown settings and the
 * reconfiguration counter, and a memory log sink.
 */
#include "config_handlers.hpp"

#include <functional>

#include <gtest/gtest.h>

#include <config/config_patch.hpp>
#include <config/test_support.hpp>
#include "config_context.hpp"
#include <pellmora/log.hpp>
#include <pellmora/testing/run.hpp>

namespace pellmora_agent::ipc_server::backend {
namespace {

namespace fs = std::filesystem;
namespace cp = config_patch;
namespace ipc = pellmora_ipc::config;
using config::testing::env_of;
using config::testing::read_file;
using config::testing::TempDir;
using config::testing::write_file;
using pellmora::testing::run;
using pellmora::testing::start;

// These sentences come from the patch layer and are compared as exact text, so any change to their
// wording there fails these tests.
constexpr std::string_view RELOAD = "The configuration has changed since you opened it. Reload it and try again.";
constexpr std::string_view RESTART = "Saved. It will take effect when the service is restarted.";
constexpr std::string_view SHUTDOWN_OFF =
    "Saved. The automatic shutdown is off: when mains power fails this computer will not be shut down.";
// The warning given when the environment's UPS_SOURCE is set; in the "several warnings" case it
// comes after RESTART and SHUTDOWN_OFF, joined by single spaces.
constexpr std::string_view SOURCE_FROM_ENV =
    "Saved, but the environment variable UPS_SOURCE takes precedence over this file: the running agent goes on using "
    "it instead, and so does every start while it is set.";
// The same message that edit_locked logs. It is counted to prove one log line for each applied
// edit and none for a refused one.
constexpr std::string_view UPDATED = "configuration updated from the local endpoint";

// One mock source, a key the agent does not know (operator_note) that every save must keep, an
// enabled shutdown, and one SNMP target whose community is the secret that no answer, view or log
// may show.
constexpr std::string_view STORED = R"({
  "source": "mock",
  "cloud_url": "https://cloud.example",
  "operator_note": {"kept": true},
  "shutdown": {"enabled": true, "mains_device_id": "mock-onbattery", "max_on_battery_min": 10, "countdown_s": 60},
  "snmp": {"targets": [{"host": "10.0.0.5", "community": "stored-community", "name": "rack"}]}
})";

// An environment lookup with no variables, so UPS_SOURCE never adds its warning unless a case
// passes its own lookup.
const config::EnvLookup NO_ENV = env_of({});

// These build the expected outcomes: a success with an optional warning, or a refusal carrying its
// sentence.
WarnedOutcome warned(std::optional<std::string> warning) { return warning; }
WarnedOutcome refused(std::string_view sentence) { return std::unexpected(std::string(sentence)); }

// A shared state whose configuration context names a file in a scratch folder.
struct Rig {
  // The file is written before the context is published; a handler that finds no context answers
  // CONFIG_UNREACHABLE.
  explicit Rig(std::string_view stored = STORED) {
    write_file(file, stored);
    shared->set_config_context(std::make_shared<const cp::ConfigContext>(cp::ConfigContext{file}));
  }

  // based_on comes from a fresh view, so the edit is not stale; value() throws if the view is
  // refused, so this needs a readable file and a context.
  ConfigPatch patch_from_view() { return ConfigPatch{config_view(*shared).value().based_on, {}, {}, {}}; }
  WarnedOutcome set(const ConfigPatch& patch, const config::EnvLookup& env = NO_ENV) {
    // run drives the coroutine until it finishes and returns its result.
    return run(set_config(*shared, patch, env));
  }
  // The raw text that matches what the file holds now.
  std::string raw_of_file() const {
    // The file is read back, serialised compactly and redacted. Comparing this with config_raw
    // holds only if the published text is the redacted form of what was saved.
    return redact_config_text(*config::to_compact_json(cp::read_stored(file)->config));
  }

  // Members are initialised in declaration order, so dir exists before file is built from it and
  // before shared is created.
  TempDir dir;
  fs::path file = dir / "config.json";
  std::shared_ptr<SharedState> shared = SharedState::create();
  // Both receivers are taken at construction, so has_changed and borrow report only what the
  // handlers did afterwards.
  pellmora::async::watch::Receiver<ShutdownSettings> settings = shared->shutdown_settings_rx();
  pellmora::async::watch::Receiver<std::uint64_t> generation = shared->reconfig_rx();
};

// ---- the view -------------------------------------------------------------------

TEST(ConfigViewHandler, ShowsWhetherSecretsAreSetNeverThem) {
  Rig rig;
  const auto view = config_view(*rig.shared);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->source, ipc::SourceChoice::Mock);
  ASSERT_EQ(view->snmp_targets.size(), 1u);
  EXPECT_TRUE(view->snmp_targets[0].community_set);
  // Both the debug string and the wire JSON are searched, because the secret must be absent from
  // each output form.
  EXPECT_EQ(ipc::to_string(*view).find("stored-community"), std::string::npos);
  std::string wire;
  pellmora::json::Writer w(wire);
  view->write(w);
  EXPECT_EQ(wire.find("stored-community"), std::string::npos);
}

TEST(ConfigViewHandler, RefusalsTable) {
  Rig unreachable;
  unreachable.shared->set_config_context(nullptr);
  EXPECT_EQ(config_view(*unreachable.shared).error(), CONFIG_UNREACHABLE);

  // The file holds valid JSON that is not an object, so reading it is refused with the file's path
  // in the sentence.
  Rig not_an_object("[1]");
  EXPECT_EQ(config_view(*not_an_object.shared).error(),
            "Configuration cannot be read: " + not_an_object.file.string() + " (the file is not a JSON object).");
}

// ---- edits ----------------------------------------------------------------------

TEST(SetConfigHandler, AppliedEditsTable) {
  struct Case {
    std::string name;
    std::function<void(ConfigPatch&)> edit;
    config::EnvLookup env;
    WarnedOutcome expected;
    std::uint64_t generation;  // the reconfiguration counter afterwards
    std::string hot;           // the log line's field
  };
  const auto shutdown_to = [](ipc::ShutdownPatch s) { return [s](ConfigPatch& p) { p.shutdown = s; }; };
  const auto source_to = [](ipc::SourceChoice c) { return [c](ConfigPatch& p) { p.source = c; }; };
  // The generation becomes 1 only for a hot change of the source part: "to usb" needs a restart,
  // so it logs hot=false, leaves the counter at 0 and warns RESTART, while "shutdown only" never
  // touches the source part.
  const Case cases[] = {
      {"shutdown only", shutdown_to({true, "mock-online", 15, 90}), NO_ENV, warned(std::nullopt), 0, "true"},
      {"shutdown off", shutdown_to({false, std::nullopt, 10, 60}), NO_ENV, warned(std::string(SHUTDOWN_OFF)), 0,
       "true"},
      {"same source without usb", source_to(ipc::SourceChoice::Mock), NO_ENV, warned(std::nullopt), 1, "true"},
      {"stored targets resent", [](ConfigPatch& p) { p.snmp_targets.emplace(); }, NO_ENV, warned(std::nullopt), 1,
       "true"},
      {"to usb", source_to(ipc::SourceChoice::Usb), NO_ENV, warned(std::string(RESTART)), 0, "false"},
      {"several warnings",
       [](ConfigPatch& p) {
         p.source = ipc::SourceChoice::Usb;
         // Three warnings at once, expected in the order RESTART, SHUTDOWN_OFF, then the
         // environment's source.
         p.shutdown = ipc::ShutdownPatch{false, std::nullopt, 10, 60};
       },
       env_of({{"UPS_SOURCE", "mock"}}),
       warned(std::string(RESTART) + " " + std::string(SHUTDOWN_OFF) + " " + std::string(SOURCE_FROM_ENV)), 0, "false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sink and Rig for every case, so log counts, receivers and the counter start from zero.
    auto sink = std::make_shared<pellmora::log::MemorySink>();
    pellmora::log::ScopedSink guard(sink);
    Rig rig;
    ConfigPatch patch = rig.patch_from_view();
    c.edit(patch);

    EXPECT_EQ(rig.set(patch, c.env), c.expected);

    const auto stored = cp::read_stored(rig.file);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->raw.contains("operator_note"));  // keys the agent does not know survive
    EXPECT_EQ(rig.shared->config_raw(), rig.raw_of_file());
    // The supervisor is woken with the saved settings, changed or not.
    EXPECT_TRUE(*rig.settings.has_changed());
    // The receiver holds exactly the shutdown settings now in the file, including the case where
    // they did not change.
    EXPECT_EQ(rig.settings.borrow(), stored->config.shutdown);
    EXPECT_EQ(rig.generation.borrow(), c.generation);

    // Exactly one update line; back() is then that line, since it is the last thing the edit logs.
    ASSERT_EQ(sink->count(UPDATED), 1u);
    const auto line = sink->records().back();
    EXPECT_EQ(line.level, pellmora::log::Level::Info);
    EXPECT_EQ(line.target, "pellmora_agent::ipc_server::backend");
    EXPECT_EQ(line.field("source"), config::source_name(stored->config.source));
    EXPECT_EQ(line.field("targets"), std::to_string(stored->config.snmp.targets.size()));
    // A bool field is rendered as "true" or "false" in the log line.
    EXPECT_EQ(line.field("hot"), c.hot);
  }
}

// The command line's --source holds over the file for the whole run, as
// UPS_SOURCE does: a saved source says so; an edit that leaves the source
// alone does not. The status that names the override says at once which
// source is stored now.
TEST(SetConfigHandler, ASourceSavedWhileTheCommandLineNamesOneSaysItIsNotRead) {
  // The sentence edit_locked builds when the patch sets a source while the context holds an
  // override, here naming mock.
  const std::string held =
      "Saved, but the agent was started with --source mock, which takes precedence over this file: the running "
      "agent goes on reading that source instead, and so does every start with that option.";
  struct Case {
    std::string name;
    std::optional<config::SourceKind> source_override;
    std::function<void(ConfigPatch&)> edit;
    WarnedOutcome expected;
    std::optional<std::string> stored;  // as the status says it after the save
  };
  const Case cases[] = {
      {"a source saved", config::SourceKind::Mock, [](ConfigPatch& p) { p.source = ipc::SourceChoice::Snmp; },
       warned(held), "snmp"},
      {"the stored source saved again", config::SourceKind::Mock,
       [](ConfigPatch& p) { p.source = ipc::SourceChoice::Mock; }, warned(held), "mock"},
      {"the shutdown only", config::SourceKind::Mock,
       [](ConfigPatch& p) { p.shutdown = ipc::ShutdownPatch{true, "mock-online", 15, 90}; }, warned(std::nullopt),
       "mock"},
      {"no override", std::nullopt, [](ConfigPatch& p) { p.source = ipc::SourceChoice::Snmp; }, warned(std::nullopt),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pellmora::log::ScopedSink quiet(std::make_shared<pellmora::log::MemorySink>());
    Rig rig;
    // The context is replaced with one carrying the case's override; the file stays the same.
    rig.shared->set_config_context(
        std::make_shared<const cp::ConfigContext>(cp::ConfigContext{rig.file, c.source_override}));
    // The stored source is set before the edit so that a change made by the save can be seen in
    // the status.
    rig.shared->set_stored_source("mock");
    ServiceStatus status;
    // The status names an override only in the cases that have one. The "no override" case expects
    // no stored source in the status even after a save.
    status.source_override = c.source_override ? std::optional<std::string>("--source mock") : std::nullopt;
    rig.shared->set_service_status(status);
    ConfigPatch patch = rig.patch_from_view();
    c.edit(patch);
    EXPECT_EQ(rig.set(patch), c.expected);
    // "snmp" after the first case shows that the save publishes the new stored source at once,
    // even though the override keeps it from being read.
    EXPECT_EQ(rig.shared->service_status()->stored_source, c.stored);
  }
}

// Every refusal must leave the file byte for byte as STORED, the raw text at the fresh state's
// "{}", the settings unnotified, the counter at 0 and no update logged.
TEST(SetConfigHandler, RefusedEditsChangeNothing) {
  struct Case {
    std::string name;
    std::function<void(Rig&, ConfigPatch&)> prepare;
    std::function<void(const Rig&, const std::string&)> check_sentence;
  };
  const auto exactly = [](std::string_view expected) {
    return [expected](const Rig&, const std::string& got) { EXPECT_EQ(got, expected); };
  };
  const Case cases[] = {
      {"stale view", [](Rig&, ConfigPatch& p) { p.based_on = "0000000000000000"; }, exactly(RELOAD)},
      {"invalid value", [](Rig&, ConfigPatch& p) { p.shutdown = ipc::ShutdownPatch{true, "mock-online", 10, 0}; },
       [](const Rig&, const std::string& got) {
         // Only the prefix is checked, since the rest of the sentence comes from the validator.
         EXPECT_TRUE(got.starts_with("Configuration not saved: shutdown.countdown_s: ")) << got;
       }},
      {"target that does not exist",
       [](Rig&, ConfigPatch& p) {
         ipc::SnmpTargetPatch t;
         // from points past the single stored target; the expected refusal is the same RELOAD a
         // stale view gets.
         t.from = 5;
         t.host = "10.0.0.9";
         p.snmp_targets = std::vector<ipc::SnmpTargetPatch>{t};
       },
       exactly(RELOAD)},
      {"file cannot be written",
       [](Rig& rig, ConfigPatch& p) {
         fs::create_directory(config::temporary_path_for(rig.file));  // the replacement cannot be written
         p.source = ipc::SourceChoice::Mock;
       },
       [](const Rig& rig, const std::string& got) {
         EXPECT_TRUE(got.starts_with("Configuration not saved: " + rig.file.string() + ": ")) << got;
         EXPECT_TRUE(got.ends_with(". Nothing has changed.")) << got;
       }},
      {"no configuration context",
       [](Rig& rig, ConfigPatch& p) {
         // The context is removed after the patch was built from a view, so the edit itself is
         // what finds the configuration unreachable.
         rig.shared->set_config_context(nullptr);
         p.source = ipc::SourceChoice::Mock;
       },
       exactly(CONFIG_UNREACHABLE)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<pellmora::log::MemorySink>();
    pellmora::log::ScopedSink guard(sink);
    Rig rig;
    ConfigPatch patch = rig.patch_from_view();
    c.prepare(rig, patch);

    const auto answer = rig.set(patch);
    ASSERT_FALSE(answer);
    c.check_sentence(rig, answer.error());

    EXPECT_EQ(read_file(rig.file), STORED);
    EXPECT_EQ(rig.shared->config_raw(), "{}");
    EXPECT_FALSE(*rig.settings.has_changed());
    EXPECT_EQ(rig.generation.borrow(), 0u);
    EXPECT_EQ(sink->count(UPDATED), 0u);
  }
}

TEST(SetConfigHandler, EditsTakeTurnsAndTheSecondOfTwoFromOneViewIsStale) {
  Rig rig;
  ConfigPatch first = rig.patch_from_view();
  first.shutdown = ipc::ShutdownPatch{true, "mock-online", 15, 90};
  ConfigPatch second = rig.patch_from_view();
  second.shutdown = ipc::ShutdownPatch{true, "mock-onbattery", 20, 120};

  asio::io_context io;
  // Another writer of the file (the cloud brand) holds the lock.
  auto other_writer = rig.shared->config_lock().try_lock();
  ASSERT_TRUE(other_writer);
  auto a = start(io, set_config(*rig.shared, first, NO_ENV));
  auto b = start(io, set_config(*rig.shared, second, NO_ENV));
  // poll runs only the handlers that are ready. Both edits are waiting on the lock, so neither has
  // read the file.
  io.poll();
  EXPECT_FALSE(a->done());
  EXPECT_FALSE(b->done());
  EXPECT_EQ(read_file(rig.file), STORED);  // neither has read or written anything

  other_writer->unlock();
  // The test expects the lock to be handed over in the order the edits queued. The first edit
  // saves and changes the file, so the second, whose based_on was taken from the original file, is
  // refused as stale.
  io.run();
  EXPECT_EQ(a->get(), warned(std::nullopt));
  EXPECT_EQ(b->get(), refused(RELOAD));
  EXPECT_EQ(cp::read_stored(rig.file)->config.shutdown, (ShutdownSettings{true, "mock-online", 15, 90}));
  EXPECT_EQ(rig.settings.borrow(), (ShutdownSettings{true, "mock-online", 15, 90}));
}

TEST(SetConfigHandler, SecretsNeverReachAnswersViewsOrLogs) {
  auto sink = std::make_shared<pellmora::log::MemorySink>();
  pellmora::log::ScopedSink guard(sink);
  Rig rig;
  ConfigPatch patch = rig.patch_from_view();
  patch.source = ipc::SourceChoice::Snmp;
  ipc::SnmpTargetPatch kept;
  // from = 0 keeps the stored target but sets a new community, so both the old and the new secret
  // exist and must stay hidden.
  kept.from = 0;
  kept.host = "10.0.0.5";
  kept.community = ipc::SecretPatch::set("new-community-s3cret");
  ipc::SnmpTargetPatch v3;
  v3.host = "10.0.0.6";
  v3.version = ipc::SnmpVersionChoice::V3;
  // The v3 target brings two more secrets, the auth and priv keys.
  v3.v3 = ipc::SnmpV3Patch{"monitor",           ipc::SecurityLevel::AuthPriv,
                           ipc::AuthProto::Sha, ipc::SecretPatch::set("auth-key-s3cret"),
                           ipc::PrivProto::Aes, ipc::SecretPatch::set("priv-key-s3cret")};
  patch.snmp_targets = std::vector<ipc::SnmpTargetPatch>{kept, v3};

  const auto answer = rig.set(patch);
  ASSERT_TRUE(answer) << answer.error();

  const std::string file = read_file(rig.file);
  ASSERT_NE(file.find("new-community-s3cret"), std::string::npos);  // stored, so the checks below mean something
  // Everything a client or a log reader could see is gathered into one string and searched for
  // each of the four secrets.
  std::string seen = answer->value_or("") + rig.shared->config_raw() + ipc::to_string(*config_view(*rig.shared));
  for (const auto& r : sink->records()) {
    seen += r.message;
    for (const auto& [name, value] : r.fields) seen += name + "=" + value;
  }
  for (const char* secret : {"new-community-s3cret", "auth-key-s3cret", "priv-key-s3cret", "stored-community"}) {
    EXPECT_EQ(seen.find(secret), std::string::npos) << secret;
  }
  // The raw text shows the marker where the secrets were, which proves they were redacted rather
  // than left out.
  EXPECT_NE(rig.shared->config_raw().find("[redacted]"), std::string::npos);
}

// ---- SNMP target tests -------------------------------------------------------

// A probe that remembers what it was asked and whether the configuration lock was free.
struct RecordingProbe {
  explicit RecordingProbe(std::shared_ptr<SharedState> s) : shared(std::move(s)) {}
  SnmpProbe probe() {
    // The lambda captures this, so the RecordingProbe must outlive every probe built from it and
    // every run of it.
    return [this](const config::SnmpTarget& target,
                  ProbeParams params) -> asio::awaitable<BackendResult<SnmpProbeResult>> {
      probed.push_back(target);
      given = params;
      // The probe tries the lock from inside itself; success shows that test_snmp_target let go of
      // the lock before probing.
      lock_free = shared->config_lock().try_lock().has_value();
      co_return SnmpProbeResult{ipc::ProbeOutcome::Reachable, "Acme", "UPS 1500", "rack-ups"};
    };
  }
  std::shared_ptr<SharedState> shared;
  std::vector<config::SnmpTarget> probed;
  ProbeParams given;
  bool lock_free = false;
};

ipc::SnmpTargetPatch stored_target_kept() {
  ipc::SnmpTargetPatch t;
  // from = 0 with keep() makes resolution take the community from the file, and port 1161 checks
  // that an edited field reaches the probe.
  t.from = 0;
  t.host = "10.0.0.5";
  t.port = 1161;
  t.community = ipc::SecretPatch::keep();
  return t;
}

TEST(TestSnmpTargetHandler, ProbesTheResolvedTargetWithoutTheLock) {
  auto sink = std::make_shared<pellmora::log::MemorySink>();
  pellmora::log::ScopedSink guard(sink);
  Rig rig;
  RecordingProbe recording(rig.shared);
  const SnmpProbe probe = recording.probe();
  const auto target = stored_target_kept();
  const std::string based_on = config_view(*rig.shared)->based_on;

  // No ProbeParams are passed, so the probe gets the defaults, 1000 ms per exchange and 8000 ms
  // overall, as checked below.
  const auto answer = run(test_snmp_target(*rig.shared, target, based_on, probe));
  EXPECT_EQ(answer, (SnmpProbeResult{ipc::ProbeOutcome::Reachable, "Acme", "UPS 1500", "rack-ups"}));
  ASSERT_EQ(recording.probed.size(), 1u);
  EXPECT_EQ(recording.probed[0].community, "stored-community");  // the kept secret comes from the file
  EXPECT_EQ(recording.probed[0].port, 1161);
  EXPECT_EQ(recording.given.exchange_timeout, std::chrono::seconds(1));
  EXPECT_EQ(recording.given.deadline, std::chrono::seconds(8));
  EXPECT_TRUE(recording.lock_free);

  ASSERT_EQ(sink->count("probing an snmp target from the local endpoint"), 1u);
  const auto line = sink->records().back();
  EXPECT_EQ(line.field("host"), "10.0.0.5");
  EXPECT_EQ(line.field("port"), "1161");
  // No field of the probe's log line may carry the stored community.
  for (const auto& [name, value] : line.fields) EXPECT_EQ(value.find("stored-community"), std::string::npos);

  EXPECT_EQ(read_file(rig.file), STORED);  // nothing saved
}

TEST(TestSnmpTargetHandler, RefusalsSendNoProbe) {
  Rig rig;
  RecordingProbe recording(rig.shared);
  const SnmpProbe probe = recording.probe();
  const auto target = stored_target_kept();

  const std::string stale = "0000000000000000";
  EXPECT_EQ(run(test_snmp_target(*rig.shared, target, stale, probe)).error(), RELOAD);

  const std::string based_on = config_view(*rig.shared)->based_on;
  // The context is removed after based_on was read, so this call is refused before any probe.
  rig.shared->set_config_context(nullptr);
  EXPECT_EQ(run(test_snmp_target(*rig.shared, target, based_on, probe)).error(), CONFIG_UNREACHABLE);
  // Neither refusal calls the probe.
  EXPECT_TRUE(recording.probed.empty());
}

TEST(TestSnmpTargetHandler, TheProbeOfThisBuild) {
  Rig rig;
  // The free function converts to SnmpProbe, so the production probe runs through the same
  // handler.
  const SnmpProbe probe = probe_not_in_this_build;
  const std::string based_on = config_view(*rig.shared)->based_on;

  const auto v2c = stored_target_kept();
  // A target that is not v3 gets the fixed sentence as a refusal, not a verdict.
  EXPECT_EQ(run(test_snmp_target(*rig.shared, v2c, based_on, probe)).error(), SNMP_PROBE_NOT_IN_THIS_BUILD);

  ipc::SnmpTargetPatch v3;
  v3.host = "10.0.0.6";
  v3.version = ipc::SnmpVersionChoice::V3;
  v3.v3 = ipc::SnmpV3Patch{"monitor", ipc::SecurityLevel::NoAuthNoPriv, {}, {}, {}, {}};
  // A v3 target gets the VersionUnsupported verdict, with no traffic sent.
  EXPECT_EQ(run(test_snmp_target(*rig.shared, v3, based_on, probe)),
            (SnmpProbeResult{ipc::ProbeOutcome::VersionUnsupported, {}, {}, {}}));
}

}  // namespace
}  // namespace pellmora_agent::ipc_server::backend
