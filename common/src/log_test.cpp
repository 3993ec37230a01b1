#include <pellmora/log.hpp>

#include <gtest/gtest.h>

namespace pellmora::log {
namespace {

TEST(Log, PlainFormatQuotesValuesThatNeedIt) {
  std::vector<Field> fields{{"path", "/tmp/a b"}, {"attempt", 3}, {"ok", true}, {"text", "line\nbreak"}, {"empty", ""}};
  Event e{Level::Warn, "pellmora_ipc::client", "reconnecting", fields};
  EXPECT_EQ(
      format_plain(e),
      "WARN pellmora_ipc::client: reconnecting path=\"/tmp/a b\" attempt=3 ok=true text=\"line\\nbreak\" empty=\"\"");
}

TEST(Log, ScopedSinkCapturesAndRestores) {
  auto before = current_sink();
  {
    auto mem = std::make_shared<MemorySink>(Level::Info);
    ScopedSink guard(mem);
    debug("t", "hidden");
    info("t", "shown", {{"n", 1}});
    ASSERT_EQ(mem->records().size(), 1u);
    EXPECT_EQ(mem->records()[0].field("n"), "1");
    EXPECT_EQ(mem->count("shown"), 1u);
  }
  EXPECT_EQ(current_sink(), before);
}

}  // namespace
}  // namespace pellmora::log
