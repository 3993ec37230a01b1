#!/usr/bin/env bash
# Whole-program figures of pellmora-agent against a running agent on its
# simulated source, built in release mode:
#   - the time of one `pellmora-agent status` process (median of many runs)
#   - one request's round trip on an open connection
#   - how long one push takes to reach 32 subscribed clients (first to last)
#   - the agent's resident memory and CPU time over 60 idle seconds
# Run as root from anywhere in the tree: bash bench/run_bench.sh
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"
idle_seconds=${PELLMORA_BENCH_IDLE:-60}
runs=${PELLMORA_BENCH_RUNS:-200}

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLMORA_TESTS=OFF >/dev/null
ninja -C build/release pellmora-agent >/dev/null
agent=$top/build/release/src/pellmora-agent

scratch=$(mktemp -d)
export PELLMORA_DATA_DIR=$scratch/data PELLMORA_PIPE=$scratch/agent.sock
"$agent" run --source mock 2>"$scratch/agent.err" &
pid=$!
trap 'kill -INT $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$scratch"' EXIT

for _ in $(seq 1 500); do
  "$agent" status >/dev/null 2>&1 && break
  sleep 0.02
done
"$agent" status >/dev/null || { echo "the agent did not come up:"; cat "$scratch/agent.err"; exit 1; }

echo "== pellmora-agent status, whole process"
if command -v hyperfine >/dev/null; then
  hyperfine --warmup 10 --runs "$runs" -N "$agent status" 2>/dev/null | grep -E "Time|Range"
else
  python3 - "$agent" "$runs" <<'PY'
import statistics, subprocess, sys, time
agent, runs = sys.argv[1], int(sys.argv[2])
times = []
for _ in range(runs):
    t = time.perf_counter()
    subprocess.run([agent, "status"], stdout=subprocess.DEVNULL, check=True)
    times.append(time.perf_counter() - t)
print(f"median {statistics.median(times) * 1e3:.2f} ms, min {min(times) * 1e3:.2f} ms over {runs} runs")
PY
fi

echo "== socket"
python3 bench/agent_ipc_bench.py roundtrip "$PELLMORA_PIPE" 5000
python3 bench/agent_ipc_bench.py fanout "$PELLMORA_PIPE" 32 3

echo "== idle agent over ${idle_seconds} s (simulated source, no clients)"
ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
rss() { awk '/VmRSS/ {print $2}' "/proc/$pid/status"; }
cpu0=$(cpu); rss0=$(rss)
sleep "$idle_seconds"
cpu1=$(cpu); rss1=$(rss)
echo "resident memory: ${rss0} kB at the start, ${rss1} kB at the end"
awk -v d=$((cpu1 - cpu0)) -v t="$ticks" -v s="$idle_seconds" \
  'BEGIN { printf "CPU time: %.2f s in %d s (%.3f%% of one core)\n", d / t, s, 100 * d / t / s }'
