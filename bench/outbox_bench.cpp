// The outbox (buffer.db) on this machine's disk, with synchronous=FULL as the
// agent runs it: durable event enqueues per second from 1, 4 and 16
// producers at once, and the drain of 10,000 queued rows through the HTTPS
// test cloud, 100 rows an upload.
//
// The files go to PELLMORA_BENCH_DIR when set, else to the system's temporary
// folder: point it at the disk that matters (a tmpfs would skip the fsyncs).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <buffer/ingest_item.hpp>
#include <buffer/sqlite_buffer.hpp>
#include <client/testing/test_cloud.hpp>
#include <shipper/shipper.hpp>

namespace {

namespace fs = std::filesystem;
using pellmora_agent::buffer::BufferedItem;
using pellmora_agent::buffer::sqlite::SqliteBuffer;

// A private folder for one run's files, removed afterwards.
class Scratch {
 public:
  Scratch() {
    const char* base = std::getenv("PELLMORA_BENCH_DIR");
    std::string pattern =
        (fs::path(base ? base : fs::temp_directory_path().c_str()) / "pellmora-outbox-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A status event as the local loop makes it: "on battery" for one UPS.
BufferedItem event_row(const std::string& key) {
  pellmora_agent::model::IngestItem item;
  item.kind = 2;
  item.idempotency_key = key;
  item.device_uid = "mock-onbattery";
  item.ts_device = "2026-01-01T00:00:00Z";
  item.type = 1;
  item.severity = 2;
  BufferedItem row;
  row.idempotency_key = key;
  row.kind = 2;
  row.device_uid = item.device_uid;
  row.ts_device = item.ts_device;
  row.payload = *item.to_value();
  return row;
}

std::shared_ptr<SqliteBuffer> open_outbox(const fs::path& file) {
  auto opened = SqliteBuffer::open(file, 1'000'000, 5000);
  if (!opened) throw std::runtime_error(opened.error().render());
  return *opened;
}

// Queues `rows` events from 8 producers at once, so that they share commits.
void fill(SqliteBuffer& outbox, int rows) {
  std::vector<std::thread> producers;
  for (int t = 0; t < 8; ++t) {
    producers.emplace_back([&outbox, n = rows / 8 + (t < rows % 8 ? 1 : 0)] {
      for (int i = 0; i < n; ++i) (void)outbox.enqueue(event_row(pellmora_agent::ulid::now()));
    });
  }
  for (auto& p : producers) p.join();
}

// Shared by the producer threads of one run.
std::mutex g_setup;
std::unique_ptr<Scratch> g_scratch;
std::shared_ptr<SqliteBuffer> g_outbox;
std::atomic<long> g_failures{0};

void bm_enqueue_durable_events(benchmark::State& state) {
  if (state.thread_index() == 0) {
    std::lock_guard lock(g_setup);
    g_scratch = std::make_unique<Scratch>();
    g_outbox = open_outbox(g_scratch->path() / "buffer.db");
    g_failures = 0;
  }
  // The benchmark library holds every thread here until thread 0 is set up.
  for (auto _ : state) {
    if (!g_outbox->enqueue(event_row(pellmora_agent::ulid::now()))) ++g_failures;
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    std::lock_guard lock(g_setup);
    if (g_failures > 0) state.SkipWithError("an enqueue failed");
    g_outbox.reset();
    g_scratch.reset();
  }
}
BENCHMARK(bm_enqueue_durable_events)->Threads(1)->Threads(4)->Threads(16)->UseRealTime()->MinTime(2.0);

// 10,000 queued events drained through the test cloud: uploads of 100 rows,
// each answered with a verdict per item and the settled rows deleted.
void bm_drain10000_rows_to_the_test_cloud(benchmark::State& state) {
  pellmora_agent::client::testing::TestCloud cloud;
  pellmora_agent::client::testing::TrustTestCa trust(cloud);
  asio::thread_pool pool(2);
  constexpr int ROWS = 10'000;
  for (auto _ : state) {
    state.PauseTiming();
    Scratch scratch;
    auto outbox = open_outbox(scratch.path() / "buffer.db");
    fill(*outbox, ROWS);
    pellmora_agent::shipper::ShipperParts parts;
    pellmora_agent::client::ClientOptions options;
    options.pool = pool.get_executor();
    parts.client = std::make_shared<pellmora_agent::client::CloudClient>(cloud.url(), options);
    parts.identity = {"agent-1", "client-1", "secret-1"};
    parts.outbox = outbox;
    parts.pool = pool.get_executor();
    pellmora_agent::shipper::Shipper shipper(std::move(parts));
    asio::io_context io;
    state.ResumeTiming();

    auto drained = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<int> {
          int uploads = 0;
          while (*outbox->depth() > 0 && uploads < 2 * ROWS / 100) {
            co_await shipper.drain();
            ++uploads;
          }
          co_return uploads;
        },
        asio::use_future);
    io.run();
    const int uploads = drained.get();

    state.PauseTiming();
    if (*outbox->depth() != 0) state.SkipWithError("rows were left in the outbox");
    state.counters["uploads"] = uploads;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * ROWS);
}
BENCHMARK(bm_drain10000_rows_to_the_test_cloud)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
