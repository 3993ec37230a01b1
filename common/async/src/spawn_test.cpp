#include <pellmora/async/spawn.hpp>

#include <pellmora/log.hpp>
#include <pellmora/testing/run.hpp>

#include <gtest/gtest.h>

#include <asio/error.hpp>

#include <memory>
#include <stdexcept>
#include <system_error>

namespace pellmora::async {
namespace {

asio::awaitable<void> fails(std::exception_ptr what) {
  std::rethrow_exception(what);
  co_return;
}

TEST(SpawnLogged, EscapedExceptionIsLoggedWithTheTaskName) {
  struct Case {
    const char* name;
    std::exception_ptr thrown;
    log::Level level;
    const char* message;
    const char* error;
  };
  const Case cases[] = {
      {"plain", std::make_exception_ptr(std::runtime_error("disk full")), log::Level::Error, "task failed",
       "disk full"},
      {"non-standard", std::make_exception_ptr(42), log::Level::Error, "task failed", "unknown exception"},
      {"cancelled", std::make_exception_ptr(std::system_error(asio::error::operation_aborted)), log::Level::Debug,
       "task cancelled", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<log::MemorySink>();
    log::ScopedSink installed(sink);
    asio::io_context ctx;
    spawn_logged(ctx, fails(c.thrown), "outbox drain");
    ctx.run();
    auto records = sink->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, c.level);
    EXPECT_EQ(records[0].target, "pellmora::async");
    EXPECT_EQ(records[0].message, c.message);
    EXPECT_EQ(records[0].field("task"), "outbox drain");
    EXPECT_EQ(records[0].field("error"), c.error);
  }
}

TEST(SpawnLogged, SuccessLogsNothingAndAFunctionObjectKeepsItsCaptures) {
  auto sink = std::make_shared<log::MemorySink>();
  log::ScopedSink installed(sink);
  asio::io_context ctx;
  auto shared = std::make_shared<int>(0);
  // The lambda's captures live in the lambda; spawn_logged keeps it alive.
  auto bump = [shared]() -> asio::awaitable<int> {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return ++*shared;
  };
  spawn_logged(ctx.get_executor(), bump, "bump");
  ctx.run();
  EXPECT_EQ(*shared, 1);
  EXPECT_TRUE(sink->records().empty());
}

}  // namespace
}  // namespace pellmora::async
