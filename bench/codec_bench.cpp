// Encoding and decoding pipe lines: the snapshot answer the settings window and
// the command line ask for, and the sample push every subscriber gets per reading.
#include <benchmark/benchmark.h>

#include <ipc/src/message_samples.hpp>
#include <pellmora_ipc/codec.hpp>

namespace {

using namespace pellmora_ipc;
using message::ServerMessage;

// A response message carrying the two-device sample set, the shape of the answer a snapshot
// request gets.
ServerMessage snapshot_response() {
  return ServerMessage{ServerMessage::Response{42, message::Response{samples::two_devices()}}};
}

ServerMessage sample_push() {
  return ServerMessage{
      ServerMessage::Push{payload::Push{payload::Push::Sample{"usb:serial:3B1234X56789", samples::full_state()}}}};
}

// Adds up the length of each encoded line, so the reported throughput counts the bytes actually
// produced per iteration.
void encode(benchmark::State& state, const ServerMessage& m) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto line = codec::encode_line(m);
    bytes += line->size();
    benchmark::DoNotOptimize(line);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void decode(benchmark::State& state, const ServerMessage& m) {
  // Encoded once, outside the loop, so only decoding is timed.
  const std::string line = *codec::encode_line(m);
  for (auto _ : state) {
    auto decoded = codec::decode_line<ServerMessage>(line);
    // Marks the run as having measured nothing; the shared main lists it and exits 1.
    if (!decoded) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(decoded);
  }
  // Every iteration decodes the same line, so bytes are iterations times its length; line_bytes
  // shows one line's size.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
  state.counters["line_bytes"] = static_cast<double>(line.size());
}

// Each message is built once per benchmark, before any timing starts.
void bm_encode_snapshot_response(benchmark::State& state) { encode(state, snapshot_response()); }
void bm_decode_snapshot_response(benchmark::State& state) { decode(state, snapshot_response()); }
void bm_encode_sample_push(benchmark::State& state) { encode(state, sample_push()); }
void bm_decode_sample_push(benchmark::State& state) { decode(state, sample_push()); }

BENCHMARK(bm_encode_snapshot_response);
BENCHMARK(bm_decode_snapshot_response);
BENCHMARK(bm_encode_sample_push);
BENCHMARK(bm_decode_sample_push);

}  // namespace
