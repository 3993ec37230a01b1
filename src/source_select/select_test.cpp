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

const std::filesystem::path CONFIG_PATH = "/var/lib/pellmora/config.json";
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
    auto sink = std::make_shared<pellmora::log::MemorySink>();
    pellmora::log::ScopedSink scoped(sink);

    const auto source = from_kind(c.kind, CONFIG_PATH);
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(dynamic_cast<MockSource*>(source.get()) != nullptr, c.built == Built::Mock);
    EXPECT_EQ(dynamic_cast<usb::UsbSource*>(source.get()) != nullptr, c.built == Built::Usb);
    EXPECT_EQ(dynamic_cast<UnavailableSource*>(source.get()) != nullptr, c.built == Built::Unavailable);
    EXPECT_EQ(source->unavailable(), c.unavailable);

    const auto records = sink->records();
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

// UPS_SOURCE=unset holds over whatever is stored: advising to store a source
// would change nothing, so the reason names the variable instead.
TEST(SourceSelection, AnOverrideThatReadsNothingIsNamedInsteadOfAdvisingToStoreASource) {
  const std::string held =
      "The agent was started with UPS_SOURCE=unset, which holds over the source stored in "
      "/var/lib/pellmora/config.json: it produces no measurements until the service is started without it.";
  EXPECT_EQ(unavailable_reason(SourceKind::Unset, CONFIG_PATH, "UPS_SOURCE=unset"), held);
  EXPECT_EQ(unavailable_reason(SourceKind::Snmp, CONFIG_PATH, "UPS_SOURCE=snmp"), std::nullopt);

  pellmora::log::ScopedSink quiet(std::make_shared<pellmora::log::MemorySink>());
  const auto source = from_kind(SourceKind::Unset, CONFIG_PATH, {}, "UPS_SOURCE=unset");
  EXPECT_EQ(source->unavailable(), held);
}

TEST(SourceSelection, ReasonNamesThePathAsGiven) {
  // A relative path, and one with spaces, are shown as they were given.
  EXPECT_EQ(unavailable_reason(SourceKind::Unset, "etc dir/config.json"),
            "The configuration does not say which UPS to read: the agent produces no measurements. Choose one with "
            "\"pellmora-agent config set --set-source usb\" (or snmp); it is stored as \"source\" in etc "
            "dir/config.json.");
}

TEST(UnavailableSource, ProducesNothingAndRefusesCommandsThroughTheStandIn) {
  pellmora::log::ScopedSink quiet(std::make_shared<pellmora::log::MemorySink>());
  const auto source = from_kind(SourceKind::Unset, CONFIG_PATH);
  EXPECT_TRUE(run(source->devices()).empty());
  for (const char* uid : {"mock-online", "usb:serial:X", ""}) {
    EXPECT_EQ(run(source->snapshot(uid)), std::nullopt);
  }
  EXPECT_EQ(source->command_executor(), nullptr);

  // Enrolled mode hands the command processor NoDeviceCommands in that case.
  std::shared_ptr<command::CommandExecutor> executor = source->command_executor();
  if (!executor) executor = std::make_shared<NoDeviceCommands>();
  const auto r = run(executor->execute("beeper.mute"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "this source does not execute 'beeper.mute'");
}

TEST(SourceSelection, SnmpBuildsTheSnmpSourceOverTheConfiguredTargets) {
  auto sink = std::make_shared<pellmora::log::MemorySink>();
  pellmora::log::ScopedSink scoped(sink);
  config::SnmpConfig snmp;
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
  EXPECT_EQ(records[0].field("targets"), "2");
}

TEST(SourceSelection, SnmpWithoutTargetsStillGivesTheSnmpSource) {
  auto sink = std::make_shared<pellmora::log::MemorySink>();
  pellmora::log::ScopedSink scoped(sink);
  const auto source = from_kind(SourceKind::Snmp, CONFIG_PATH, config::SnmpConfig{});
  EXPECT_NE(dynamic_cast<snmp_source::SnmpSource*>(source.get()), nullptr);
  EXPECT_EQ(source->unavailable(), std::nullopt);
  EXPECT_TRUE(run(source->devices()).empty());
  ASSERT_FALSE(sink->records().empty());
  EXPECT_EQ(sink->records()[0].field("targets"), "0");
}

}  // namespace
}  // namespace pellmora_agent::source
