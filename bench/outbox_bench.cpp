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
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <buffer/sqlite_buffer.hpp>
#include <client/testing/test_cloud.hpp>
#include <pellmora/clock.hpp>
#include <pellmora/json.hpp>
#include <pellmora_agent/source/status_flags.hpp>
#include <shipper/local_loop.hpp>
#include <shipper/shipper.hpp>

namespace {

namespace fs = std::filesystem;
using pellmora_agent::buffer::sqlite::SqliteBuffer;
constexpr std::uint32_t ON_BATTERY = pellmora_agent::status_flags::flags::ON_BATTERY;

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

// A status event as the local loop stores it when a UPS goes on battery:
// the loop's own item, put in the outbox as the agent puts it (a row the
// agent could not store is logged there; the callers count the rows).
void enqueue_on_battery(SqliteBuffer& outbox, std::int64_t now) {
  namespace shipper = pellmora_agent::shipper;
  const auto events = shipper::detect_status_events(0, ON_BATTERY);
  shipper::enqueue_into(outbox, shipper::status_event_item("mock-onbattery", events.front(), 0, ON_BATTERY, now));
}

std::uint64_t depth_of(SqliteBuffer& outbox) {
  auto depth = outbox.depth();
  return depth ? *depth : 0;
}

std::shared_ptr<SqliteBuffer> open_outbox(const fs::path& file) {
  auto opened = SqliteBuffer::open(file, 1'000'000, 5000);
  if (!opened) throw std::runtime_error(opened.error().render());
  return *opened;
}

// Queues `rows` events from 8 producers at once, so that they share commits.
void fill(SqliteBuffer& outbox, int rows, std::int64_t now) {
  std::vector<std::thread> producers;
  for (int t = 0; t < 8; ++t) {
    producers.emplace_back([&outbox, now, n = rows / 8 + (t < rows % 8 ? 1 : 0)] {
      for (int i = 0; i < n; ++i) enqueue_on_battery(outbox, now);
    });
  }
  for (auto& p : producers) p.join();
}

// The keys of the items in every upload the cloud was sent; false when a body
// is not an upload.
bool uploaded_keys(const pellmora_agent::client::testing::TestCloud& cloud, std::set<std::string>& keys) {
  for (const auto& request : cloud.requests_to("/v1/ingest")) {
    auto body = pellmora::json::parse(request.body);
    if (!body) return false;
    auto batch = pellmora::json::Object::of(*body, "IngestBatch");
    if (!batch) return false;
    auto items = batch->need("items");
    if (!items) return false;
    for (const auto& item : (*items)->items) {
      auto fields = pellmora::json::Object::of(item, "IngestItem");
      if (!fields) return false;
      auto key = fields->get_string("idempotency_key");
      if (!key) return false;
      keys.insert(*key);
    }
  }
  return true;
}

// The first three lines, and how many more there were.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size() && i < 3; ++i) out += (i == 0 ? "" : "; ") + lines[i];
  if (lines.size() > 3) out += "; and " + std::to_string(lines.size() - 3) + " more";
  return out;
}

// Shared by the producer threads of one run.
std::mutex g_setup;
std::unique_ptr<Scratch> g_scratch;
std::shared_ptr<SqliteBuffer> g_outbox;

void bm_enqueue_durable_events(benchmark::State& state) {
  if (state.thread_index() == 0) {
    std::lock_guard lock(g_setup);
    g_scratch = std::make_unique<Scratch>();
    g_outbox = open_outbox(g_scratch->path() / "buffer.db");
  }
  // The benchmark library holds every thread here until thread 0 is set up.
  const std::int64_t now = pellmora::Clock().unix_seconds();
  for (auto _ : state) enqueue_on_battery(*g_outbox, now);
  state.SetItemsProcessed(state.iterations());
  // Every thread has left its loop once thread 0 is past it.
  if (state.thread_index() == 0) {
    std::lock_guard lock(g_setup);
    // The iterations of every thread together, against the rows stored.
    const auto made = static_cast<std::uint64_t>(state.iterations()) * static_cast<std::uint64_t>(state.threads());
    if (const auto stored = depth_of(*g_outbox); stored != made) {
      state.SkipWithError(("the outbox holds " + std::to_string(stored) + " rows of " + std::to_string(made) +
                           " enqueued: an enqueue failed")
                              .c_str());
    }
    g_outbox.reset();
    g_scratch.reset();
  }
}
BENCHMARK(bm_enqueue_durable_events)->Threads(1)->Threads(4)->Threads(16)->UseRealTime()->MinTime(2.0);

// 10,000 queued events drained through the test cloud: uploads of 100 rows,
// each answered with a verdict per item and the settled rows deleted. The
// figure counts the rows the cloud took; a run where the cloud refused a
// request, or where a row did not reach it, measured something else and
// fails, saying what happened.
void bm_drain10000_rows_to_the_test_cloud(benchmark::State& state) {
  pellmora_agent::client::testing::TestCloud cloud;
  pellmora_agent::client::testing::TrustTestCa trust(cloud);
  asio::thread_pool pool(2);
  constexpr int ROWS = 10'000;
  std::set<std::string> accepted;  // over every run: each run's keys are new
  std::size_t uploads = 0;         // of the last run
  std::size_t requests = 0;        // over every run
  for (auto _ : state) {
    state.PauseTiming();
    Scratch scratch;
    auto outbox = open_outbox(scratch.path() / "buffer.db");
    fill(*outbox, ROWS, pellmora::Clock().unix_seconds());
    pellmora_agent::shipper::ShipperParts parts;
    pellmora_agent::client::ClientOptions options;
    options.pool = pool.get_executor();
    parts.client = std::make_shared<pellmora_agent::client::CloudClient>(cloud.url(), options);
    parts.identity = {"agent-1", "client-1", "secret-1"};
    parts.outbox = outbox;
    parts.pool = pool.get_executor();
    pellmora_agent::shipper::Shipper shipper(std::move(parts));
    asio::io_context io;
    const std::uint64_t queued = depth_of(*outbox);
    state.ResumeTiming();

    // Twice the drains the rows need at most: a drain that takes nothing
    // (the cloud unreachable) would otherwise loop for ever.
    auto drained = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (int drains = 0; depth_of(*outbox) > 0 && drains < 2 * ROWS / 100; ++drains) {
            co_await shipper.drain();
          }
        },
        asio::use_future);
    io.run();
    drained.get();

    state.PauseTiming();
    const std::size_t before = accepted.size();
    std::string failure;
    if (queued != ROWS)
      failure = "only " + std::to_string(queued) + " of " + std::to_string(ROWS) + " rows were queued";
    if (auto breaches = cloud.take_breaches(); failure.empty() && !breaches.empty())
      failure = "the test cloud refused " + std::to_string(breaches.size()) + " requests: " + joined(breaches);
    if (failure.empty() && !uploaded_keys(cloud, accepted)) failure = "an upload's body could not be read back";
    if (const std::size_t taken = accepted.size() - before; failure.empty() && taken != ROWS)
      failure = "the test cloud took " + std::to_string(taken) + " of " + std::to_string(ROWS) + " rows";
    if (const auto left = depth_of(*outbox); failure.empty() && left != 0)
      failure = std::to_string(left) + " rows were left in the outbox";
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      break;  // no ResumeTiming once a run has failed
    }
    const std::size_t made = cloud.requests_to("/v1/ingest").size();
    uploads = made - requests;
    requests = made;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(accepted.size()));
  state.counters["uploads"] = static_cast<double>(uploads);
}
BENCHMARK(bm_drain10000_rows_to_the_test_cloud)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
