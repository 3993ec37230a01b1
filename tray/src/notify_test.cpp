/*
 * Tests the notification text helpers and Desktop::raise. The cut cases check the UTF-16 unit
 * limit, character boundaries and U+FFFD replacement, and that the result is valid UTF-8. The
 * escaping cases cover menu labels and markup. The last test shows an alert through a recording
 * icon, then without one, where it only reaches the log.
 */
#include "notify.hpp"

#include <gtest/gtest.h>

#include <string>

#include <pellmora/log.hpp>
#include <pellmora/unicode.hpp>

namespace pellmora_tray::notify {
namespace {

TEST(NotifyText, CutsAtCharacterBoundariesByUtf16Units) {
  struct Case {
    std::string text;
    std::size_t units;
    std::string expected;
  };
  const std::string euro = "\u20AC";      // 3 bytes, 1 unit
  const std::string clef = "\U0001D11E";  // 4 bytes, 2 units
  const Case cases[] = {
      {"hello", 10, "hello"},
      {"hello", 3, "hel"},
      {euro + euro + euro, 2, euro + euro},
      {"a" + clef, 2, "a"},  // the pair would not fit: never half a character
      {"a" + clef, 3, "a" + clef},
      {"ab\xFF"
       "c",
       10,
       "ab\uFFFD"
       "c"},
      {"", 5, ""},
      {"x", 0, ""},
  };
  // Every result, including the one with a replaced byte, must also be valid UTF-8 on its own.
  for (const auto& c : cases) {
    const std::string got = cut_utf16(c.text, c.units);
    EXPECT_EQ(got, c.expected) << c.text;
    EXPECT_TRUE(pellmora::unicode::is_valid_utf8(got));
  }
  // ASCII is one byte per UTF-16 unit, so a cut to 255 units leaves exactly 255 bytes, and 63
  // units leave 63.
  EXPECT_EQ(cut_utf16(std::string(300, 'x'), 255).size(), 255U);
  EXPECT_EQ(cut_utf16(std::string(80, 'x'), 63).size(), 63U);
}

TEST(NotifyText, OutsideTextsAreEscaped) {
  EXPECT_EQ(menu_label("R&D @home/lab"), "R&&D @@home/lab");
  EXPECT_EQ(menu_label("UPS"), "UPS");
  EXPECT_EQ(markup_escaped("<b>A&B</b>"), "&lt;b&gt;A&amp;B&lt;/b&gt;");
}

// Keeps each balloon as an Alert so that the test can compare it with == against the alert that
// was raised.
class RecordingIcon final : public tray::Icon {
 public:
  void set_health(tray::Health) override {}
  void set_brand(std::string_view) override {}
  void set_tooltip(std::string_view) override {}
  void balloon(std::string_view title, std::string_view text, bool critical) override {
    shown.push_back({std::string(title), std::string(text), critical});
  }
  std::vector<tray::TrayCommand> poll() override { return {}; }
  std::vector<Alert> shown;
};

TEST(NotifyText, DesktopShowsThroughTheIconOrLogsWithout) {
  // The memory sink collects the log records while `scoped` lives, so the test can count messages
  // and read fields.
  const auto sink = std::make_shared<pellmora::log::MemorySink>();
  const pellmora::log::ScopedSink scoped(sink);
  const Alert alert{"On battery", "X switched to battery power.", true};
  RecordingIcon icon;
  Desktop{}.raise(&icon, alert);
  ASSERT_EQ(icon.shown.size(), 1U);
  EXPECT_EQ(icon.shown[0], alert);
  // With no icon the alert goes only to the log, which must name its title.
  Desktop{}.raise(nullptr, alert);
  ASSERT_EQ(sink->count("no notification-area icon, so this notification cannot be shown"), 1U);
  EXPECT_EQ(sink->records().back().field("title"), "On battery");
}

}  // namespace
}  // namespace pellmora_tray::notify
