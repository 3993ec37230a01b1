/*
 * Tests source selection. Each kind must build its concrete source with exactly one log record,
 * and only Unset may yield a reason. An override changes the reason's wording, held_of must report
 * an environment override together with the stored kind, and paths must appear verbatim. An
 * UnavailableSource must produce nothing, and SNMP must build with or without targets. Log output
 * is captured per case by installing a MemorySink through a ScopedSink, and coroutine results are
 * driven to completion with run.
 */
#include "select.hpp"

#include <gtest/gtest.h>

#include <pellmora/log.hpp>
#include <pellmora/testing/run.hpp>
#include <pellmora_agent/source/mock.hpp>
#include <pellmora_agent/source/usb.hpp>
#include <snmp_source/snmp_source.hpp>

namespace pellmora_agent::source {
namespace {

using pellmora::testing::run;

// The path only ever appears inside reason text; nothing here reads a file at it.
const std::filesystem::path CONFIG_PATH = "/var/lib/pellmora/config.json";
// Must match unavailable_reason's last branch character for character, because every comparison
// below is exact.
const std::string UNSET_REASON =
    "The configuration does not say which UPS to read: the agent produces no measurements. Choose one with "
    "\"pellmora-agent config set --set-source usb\" (or snmp); it is stored as \"source\" in "
    "/var/lib/pellmora/config.json.";

TEST(SourceSelection, EachKindGivesItsSourceAndOneLogEvent) {
  enum class Built { Mock, Usb, Unavailable };
  struct Case {
    SourceKind kind;
    Built built;
    std::optional<std::string> unavailable;  // what the built source says
    pellmora::log::Level level;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  // SNMP is left out of this table; the SNMP tests further down check its source and log field
  // separately.
  const Case cases[] = {
      {SourceKind::Mock, Built::Mock, std::nullopt, pellmora::log::Level::Info, "source = mock", {}},
      {SourceKind::Unset,
       Built::Unavailable,
       UNSET_REASON,
       pellmora::log::Level::Error,
       "no telemetry source",
       {{"source", "unset"}, {"reason", UNSET_REASON}}},
      // Building the USB source touches no device: its thread opens one on the first request.
      {SourceKind::Usb, Built::Usb, std::nullopt, pellmora::log::Level::Info, "source = usb (Linux hidraw)", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(source_kind_name(c.kind)));
    // A fresh sink for each iteration, so the one-record check below counts only this case's
    // logging.
    auto sink = std::make_shared<pellmora::log::MemorySink>();
    pellmora::log::ScopedSink scoped(sink);

    const auto source = from_kind(c.kind, CONFIG_PATH);
    ASSERT_NE(source, nullptr);
    // Exactly one of the three casts must succeed, so a case fails if from_kind builds a different
    // source type for the kind.
    EXPECT_EQ(dynamic_cast<MockSource*>(source.get()) != nullptr, c.built == Built::Mock);
    EXPECT_EQ(dynamic_cast<usb::UsbSource*>(source.get()) != nullptr, c.built == Built::Usb);
    EXPECT_EQ(dynamic_cast<UnavailableSource*>(source.get()) != nullptr, c.built == Built::Unavailable);
    // Mock and USB must report nullopt; only the Unset path gives a reason.
    EXPECT_EQ(source->unavailable(), c.unavailable);

    const auto records = sink->records();
    // Each path logs exactly once: the mock and USB builders log at info, and the Unset path logs
    // only the error record from unavailable_source.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, c.level);
    EXPECT_EQ(records[0].target, "pellmora_agent::source");
    EXPECT_EQ(records[0].message, c.message);
    EXPECT_EQ(records[0].fields, c.fields);
  }
}

TEST(SourceSelection, OnlyAnUnsetSourceHasAReason) {
  EXPECT_EQ(unavailable_reason(SourceKind::Unset, CONFIG_PATH), UNSET_REASON);
  for (auto kind : {SourceKind::Mock, SourceKind::Usb, SourceKind::Snmp}) {
    SCOPED_TRACE(std::string(source_kind_name(kind)));
    EXPECT_EQ(unavailable_reason(kind, CONFIG_PATH), std::nullopt);
  }
}

// An override that reads nothing is named: over a stored source, storing one
// would change nothing; with none stored, starting without it would read
// nothing either, so the sentence asks for a source as well. An override that
// names a source reads it, stored or not.
TEST(SourceSelection, AnOverrideIsNamedAndASourceAskedForOnlyWhenNoneIsStored) {
  const std::string over_stored =
      "The agent was started with UPS_SOURCE=unset, which holds over the source stored in "
      "/var/lib/pellmora/config.json: it produces no measurements until the service is started without it.";
  const std::string none_stored =
      "No source is stored in /var/lib/pellmora/config.json, and the agent was started with UPS_SOURCE=unset: it "
      "produces no measurements. Choose one with \"pellmora-agent config set --set-source usb\" (or snmp), then start "
      "the service without UPS_SOURCE=unset.";
  struct Case {
    const char* name;
    SourceKind kind;  // what the run reads
    Held held;
    std::optional<std::string> reason;
  };
  // The first three cases read nothing and differ only in the stored kind. The last two show that
  // an override naming a source yields no reason, whatever the file stores.
  const Case cases[] = {
      {"UPS_SOURCE=unset over usb", SourceKind::Unset, {"UPS_SOURCE=unset", SourceKind::Usb}, over_stored},
      {"UPS_SOURCE=unset over mock", SourceKind::Unset, {"UPS_SOURCE=unset", SourceKind::Mock}, over_stored},
      {"UPS_SOURCE=unset, none stored", SourceKind::Unset, {"UPS_SOURCE=unset", SourceKind::Unset}, none_stored},
      {"--source snmp over usb", SourceKind::Snmp, {"--source snmp", SourceKind::Usb}, std::nullopt},
      {"--source mock, none stored", SourceKind::Mock, {"--source mock", SourceKind::Unset}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unavailable_reason(c.kind, CONFIG_PATH, c.held), c.reason);
    // Named kinds stop after the reason check, so no mock or SNMP source is built for them.
    if (c.kind != SourceKind::Unset) continue;
    // The source built says the same, and so does its log line.
    auto sink = std::make_shared<pellmora::log::MemorySink>();
    pellmora::log::ScopedSink scoped(sink);
    const auto source = from_kind(c.kind, CONFIG_PATH, {}, c.held);
    EXPECT_EQ(source->unavailable(), c.reason);
    ASSERT_EQ(sink->records().size(), 1u);
    // Only Unset cases reach this point, and each of them expects a reason, so value_or never
    // supplies the empty fallback here.
    EXPECT_EQ(sink->records()[0].field("reason"), c.reason.value_or(""));
  }
}

// The override as a loaded configuration tells it, with what the file stores.
TEST(SourceSelection, TheOverrideOfAConfigurationCarriesTheStoredSource) {
  config::AgentConfig c = config::AgentConfig::defaults();
  // Defaults read the stored source, so there is no override to report.
  EXPECT_FALSE(held_of(c));
  c.source = SourceKind::Unset;
  // An Unset kind taken from the environment must be described as "UPS_SOURCE=unset", and the
  // stored Snmp kind must travel with it.
  c.source_from_env = true;
  c.stored_source = SourceKind::Snmp;
  const auto held = held_of(c);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->by, "UPS_SOURCE=unset");
  EXPECT_EQ(held->stored, SourceKind::Snmp);
}

TEST(SourceSelection, ReasonNamesThePathAsGiven) {
  // A relative path, and one with spaces, are shown as they were given.
  EXPECT_EQ(unavailable_reason(SourceKind::Unset, "etc dir/config.json"),
            "The configuration does not say which UPS to read: the agent produces no measurements. Choose one with "
            "\"pellmora-agent config set --set-source usb\" (or snmp); it is stored as \"source\" in etc "
            "dir/config.json.");
}

TEST(UnavailableSource, ProducesNothingAndRefusesCommandsThroughTheStandIn) {
  // The sink only captures the error record the Unset path logs; this test does not inspect it.
  pellmora::log::ScopedSink quiet(std::make_shared<pellmora::log::MemorySink>());
  const auto source = from_kind(SourceKind::Unset, CONFIG_PATH);
  EXPECT_TRUE(run(source->devices()).empty());
  // An empty uid is included as well; snapshot ignores its argument, so every uid gives nullopt.
  for (const char* uid : {"mock-online", "usb:serial:X", ""}) {
    EXPECT_EQ(run(source->snapshot(uid)), std::nullopt);
  }
  EXPECT_EQ(source->command_executor(), nullptr);

  // Enrolled mode hands the command processor NoDeviceCommands in that case.
  std::shared_ptr<command::CommandExecutor> executor = source->command_executor();
  // With no executor from the source, NoDeviceCommands refuses each command by name, as the
  // rendered error shows.
  if (!executor) executor = std::make_shared<NoDeviceCommands>();
  const auto r = run(executor->execute("beeper.mute"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "this source does not execute 'beeper.mute'");
}

TEST(SourceSelection, SnmpBuildsTheSnmpSourceOverTheConfiguredTargets) {
  auto sink = std::make_shared<pellmora::log::MemorySink>();
  pellmora::log::ScopedSink scoped(sink);
  config::SnmpConfig snmp;
  // Two targets, the second on a non-default port, so the count check covers more than one target.
  snmp.targets.resize(2);
  snmp.targets[0].host = "127.0.0.7";
  snmp.targets[1].host = "127.0.0.8";
  snmp.targets[1].port = 1161;

  const auto source = from_kind(SourceKind::Snmp, CONFIG_PATH, snmp);
  const auto* snmp_source = dynamic_cast<snmp_source::SnmpSource*>(source.get());
  ASSERT_NE(snmp_source, nullptr);
  EXPECT_EQ(snmp_source->targets().size(), 2u);
  EXPECT_EQ(source->unavailable(), std::nullopt);
  EXPECT_EQ(source->command_executor(), nullptr);
  const auto records = sink->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, pellmora::log::Level::Info);
  EXPECT_EQ(records[0].target, "pellmora_agent::source");
  EXPECT_EQ(records[0].message, "source = snmp (RFC-1628)");
  // The size_t count field is compared as its text rendering.
  EXPECT_EQ(records[0].field("targets"), "2");
}

TEST(SourceSelection, SnmpWithoutTargetsStillGivesTheSnmpSource) {
  auto sink = std::make_shared<pellmora::log::MemorySink>();
  pellmora::log::ScopedSink scoped(sink);
  // An empty SnmpConfig must still give an SnmpSource that reports itself available and lists no
  // devices.
  const auto source = from_kind(SourceKind::Snmp, CONFIG_PATH, config::SnmpConfig{});
  EXPECT_NE(dynamic_cast<snmp_source::SnmpSource*>(source.get()), nullptr);
  EXPECT_EQ(source->unavailable(), std::nullopt);
  EXPECT_TRUE(run(source->devices()).empty());
  ASSERT_FALSE(sink->records().empty());
  // The first record is the selection line, with a target count of "0".
  EXPECT_EQ(sink->records()[0].field("targets"), "0");
}

}  // namespace
}  // namespace pellmora_agent::source
