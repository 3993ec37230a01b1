#!/usr/bin/env bash
# Whole-program figures of pellmora-agent on its simulated source, side by side
# with NUT (dummy-ups behind upsd on a loopback port) as a yardstick when NUT is
# installed, printed as one table with the goals:
#   - one `pellmora-agent status` process against one `upsc ups@host:port ups.status`
#   - requests per second over 1 and over 32 connections (get_service_status
#     against GET VAR), each connection one request after the other
#   - how long one push takes to reach 32 subscribed clients (first to last)
#   - a fresh agent left idle: CPU time, resident memory and Pss
# NUT is only a yardstick: nothing in the project needs it, and without it the
# agent's own figures are still printed.
# Run as root from anywhere in the tree: bash bench/run_bench.sh
# Knobs: PELLMORA_BENCH_IDLE (seconds, 60), PELLMORA_BENCH_RUNS (process runs, 300),
#        PELLMORA_BENCH_SECONDS (seconds per throughput figure, 3),
#        PELLMORA_BENCH_AGENT (the program to measure, the release build's by default).
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"
idle_seconds=${PELLMORA_BENCH_IDLE:-60}
runs=${PELLMORA_BENCH_RUNS:-300}
load_seconds=${PELLMORA_BENCH_SECONDS:-3}

for tool in hyperfine jq python3; do
  command -v "$tool" >/dev/null || { echo "run_bench.sh needs $tool (scripts/dev installs it)" >&2; exit 1; }
done

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLMORA_TESTS=OFF -DPELLMORA_BENCHMARKS=ON >/dev/null
ninja -C build/release pellmora-agent yardstick >/dev/null
# PELLMORA_BENCH_AGENT measures another build of the program (an earlier one, to compare).
agent=${PELLMORA_BENCH_AGENT:-$top/build/release/src/pellmora-agent}
yardstick=$top/build/release/bench/yardstick

scratch=$(mktemp -d)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM  # through the EXIT trap: no agent or upsd is left running

# ---- the agent ---------------------------------------------------------------
agent_pid=
start_agent() {  # start_agent <name>: a fresh agent with its own data folder and socket
  export PELLMORA_DATA_DIR=$scratch/$1 PELLMORA_PIPE=$scratch/$1.sock
  mkdir -p "$PELLMORA_DATA_DIR"
  "$agent" run --source mock 2>"$scratch/$1.err" &
  agent_pid=$!
  pids+=("$agent_pid")
  local _
  for _ in $(seq 1 500); do
    "$agent" status >/dev/null 2>&1 && return 0
    sleep 0.02
  done
  echo "the agent did not come up:" >&2
  cat "$scratch/$1.err" >&2
  exit 1
}
stop_agent() {
  kill -INT "$agent_pid" 2>/dev/null || true
  wait "$agent_pid" 2>/dev/null || true
}

# ---- the yardstick: dummy-ups and upsd in a private folder ---------------------
nut_port=
nut_ups=bench
start_nut() {
  # Debian's /usr/sbin/upsd is a wrapper that refuses unless /etc/nut/nut.conf
  # enables it; the daemon itself honours the private folder below.
  local upsd=/lib/nut/upsd driver=/lib/nut/dummy-ups
  [[ -x $upsd && -x $driver ]] && command -v upsc >/dev/null || return 1
  local dir=$scratch/nut user
  mkdir -p "$dir"
  chmod 700 "$dir"
  nut_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  printf 'MODE=standalone\n' >"$dir/nut.conf"
  printf '[%s]\n  driver = dummy-ups\n  port = %s.dev\n  desc = "yardstick"\n' "$nut_ups" "$nut_ups" >"$dir/ups.conf"
  printf 'ups.status: OL\nbattery.charge: 100\nbattery.runtime: 1800\nups.load: 20\ninput.voltage: 230.0\n' \
    >"$dir/$nut_ups.dev"
  printf 'LISTEN 127.0.0.1 %s\nMAXCONN 1024\n' "$nut_port" >"$dir/upsd.conf"
  : >"$dir/upsd.users"
  chmod 600 "$dir"/*
  user=$(id -un)
  (
    export NUT_CONFPATH=$dir NUT_STATEPATH=$dir NUT_ALTPIDPATH=$dir
    exec "$driver" -a "$nut_ups" -u "$user" -F >"$dir/driver.log" 2>&1
  ) &
  pids+=($!)
  local _
  for _ in $(seq 1 250); do [[ -S $dir/dummy-ups-$nut_ups ]] && break; sleep 0.02; done
  (
    export NUT_CONFPATH=$dir NUT_STATEPATH=$dir NUT_ALTPIDPATH=$dir
    exec "$upsd" -u "$user" -F >"$dir/upsd.log" 2>&1
  ) &
  pids+=($!)
  for _ in $(seq 1 250); do
    [[ $(upsc "$nut_ups@127.0.0.1:$nut_port" ups.status 2>/dev/null) == OL ]] && return 0
    sleep 0.02
  done
  echo "NUT did not come up; its logs:" >&2
  cat "$dir/driver.log" "$dir/upsd.log" >&2
  return 1
}

# ---- figures ------------------------------------------------------------------
# Every figure lands in this associative array, then the table is printed.
declare -A fig

process_medians() {  # hyperfine over the given commands; sets fig[proc_<i>] (median) and fig[proc_cpu_<i>] in ms
  # The commands take turns in short batches, so a change in the machine's
  # load (other builds) weighs on every command alike; the medians are taken
  # over all batches together.
  local rounds=10 per_round i
  per_round=$(((runs + rounds - 1) / rounds))
  hyperfine -N --style none --warmup 20 --runs 3 "$@" >/dev/null 2>&1
  for i in $(seq 1 "$rounds"); do
    hyperfine -N --style none --runs "$per_round" --export-json "$scratch/hyperfine.$i.json" "$@" >/dev/null 2>&1
  done
  local line
  while read -r line; do
    fig[${line%%=*}]=${line#*=}
  done < <(python3 - "$scratch"/hyperfine.*.json <<'PY'
import json, statistics, sys
batches = [json.load(open(f))["results"] for f in sys.argv[1:]]
for i in range(len(batches[0])):
    times = [t for b in batches for t in b[i]["times"]]
    # CPU time is steadier than wall time on a busy machine.
    cpu = statistics.mean(b[i]["user"] + b[i]["system"] for b in batches)
    print(f"proc_{i}={statistics.median(times) * 1000:.3f}")
    print(f"proc_cpu_{i}={cpu * 1000:.3f}")
PY
  )
}

measure_rps() {  # measure_rps <key> <yardstick rps args...>
  local key=$1 out
  shift
  out=$("$yardstick" rps "$@")
  fig[$key]=$(sed -n 's/.*rps=\([0-9.]*\).*/\1/p' <<<"$out")
  fig[${key}_us]=$(sed -n 's/.*median_us=\([0-9.]*\).*/\1/p' <<<"$out")
}

task_cpu_ns() {  # on-CPU time of every thread of a process, in ns (nanosecond clock, unlike /proc/<pid>/stat)
  local sum=0 t v
  for t in /proc/"$1"/task/*/schedstat; do
    read -r v _ <"$t" || continue
    sum=$((sum + v))
  done
  echo "$sum"
}

echo "==> starting the agent (simulated source)"
start_agent load
have_nut=0
if start_nut; then
  have_nut=1
  echo "==> NUT yardstick: dummy-ups behind upsd on 127.0.0.1:$nut_port"
else
  echo "==> NUT is not installed (nut-server, nut-client): the agent's figures only"
fi

echo "==> whole processes ($runs runs each)"
commands=("$agent status" "$agent --version" "/bin/true")
((have_nut)) && commands+=("upsc $nut_ups@127.0.0.1:$nut_port ups.status")
process_medians "${commands[@]}"
fig[status_ms]=${fig[proc_0]}
fig[version_ms]=${fig[proc_1]}
fig[true_ms]=${fig[proc_2]}
fig[status_cpu]=${fig[proc_cpu_0]}
if ((have_nut)); then
  fig[upsc_ms]=${fig[proc_3]}
  fig[upsc_cpu]=${fig[proc_cpu_3]}
fi

# Threads a one-shot command starts: none is the goal (strace counts clone calls).
threads_started() {
  command -v strace >/dev/null || { echo "-"; return; }
  strace -f -qq -e trace=clone,clone3 -o "$scratch/strace.txt" "$@" >/dev/null 2>&1 || true
  grep -c 'clone' "$scratch/strace.txt" || true
}
fig[status_clones]=$(threads_started "$agent" status)
# Shared libraries every client command maps and relocates (what is loaded on
# demand, libcurl and sd-login, is not among them).
fig[libs]=$(ldd "$agent" | grep -c '=> /' || true)
fig[version_clones]=$(threads_started "$agent" --version)

echo "==> requests per second (${load_seconds} s each)"
for conns in 1 32; do
  measure_rps "p$conns" pellmora "$PELLMORA_PIPE" "$conns" "$load_seconds"
  ((have_nut)) && measure_rps "n$conns" nut 127.0.0.1 "$nut_port" "$nut_ups" "$conns" "$load_seconds"
done

echo "==> one push to 32 subscribed clients (the simulated source pushes its readings every 30 s)"
fanout=$("$yardstick" fanout "$PELLMORA_PIPE" 32 4 100)
fig[fan_us]=$(sed -n 's/.*median_us=\([0-9.]*\).*/\1/p' <<<"$fanout")
fig[fan_max_us]=$(sed -n 's/.*max_us=\([0-9.]*\).*/\1/p' <<<"$fanout")
fig[fan_n]=$(sed -n 's/.*pushes=\([0-9]*\).*/\1/p' <<<"$fanout")
stop_agent

echo "==> a fresh agent left idle for ${idle_seconds} s"
start_agent idle
sleep 2  # past its start-up
cpu0=$(task_cpu_ns "$agent_pid")
sleep "$idle_seconds"
cpu1=$(task_cpu_ns "$agent_pid")
fig[idle_cpu_ms]=$(awk -v d=$((cpu1 - cpu0)) 'BEGIN { printf "%.1f", d / 1e6 }')
fig[idle_rss_kb]=$(awk '/^VmRSS/ {print $2}' "/proc/$agent_pid/status")
fig[idle_pss_kb]=$(awk '/^Pss:/ {print $2}' "/proc/$agent_pid/smaps_rollup")
fig[idle_threads]=$(ls "/proc/$agent_pid/task" | wc -l)
stop_agent

# ---- the table -------------------------------------------------------------------
echo
awk -v have_nut="$have_nut" \
  -v status="${fig[status_ms]}" -v status_cpu="${fig[status_cpu]}" -v upsc_cpu="${fig[upsc_cpu]:-}" -v version="${fig[version_ms]}" -v true_ms="${fig[true_ms]}" -v upsc="${fig[upsc_ms]:-}" \
  -v p1="${fig[p1]}" -v p1us="${fig[p1_us]}" -v n1="${fig[n1]:-}" -v n1us="${fig[n1_us]:-}" \
  -v p32="${fig[p32]}" -v p32us="${fig[p32_us]}" -v n32="${fig[n32]:-}" -v n32us="${fig[n32_us]:-}" \
  -v fan="${fig[fan_us]}" -v fanmax="${fig[fan_max_us]}" -v fann="${fig[fan_n]}" \
  -v cpu="${fig[idle_cpu_ms]}" -v rss="${fig[idle_rss_kb]}" -v pss="${fig[idle_pss_kb]}" \
  -v threads="${fig[idle_threads]}" -v idle="$idle_seconds" \
  -v status_clones="${fig[status_clones]}" -v libs="${fig[libs]}" -v version_clones="${fig[version_clones]}" '
function verdict(ok) { return ok ? "met" : "NOT MET" }
function row(figure, ours, theirs, ratio, goal, ok) {
  printf "%-38s %16s %16s %8s  %-12s %s\n", figure, ours, theirs, ratio, goal, ok
}
BEGIN {
  row("figure", "pellmora", "NUT", "ratio", "goal", "")
  row("------", "--------", "---", "-----", "----", "")
  if (have_nut) {
    row("status, whole process (median)", sprintf("%.2f ms", status), sprintf("%.2f ms", upsc),
        sprintf("%.2fx", status / upsc), "<= 0.70x", verdict(status <= 0.7 * upsc))
    row("  CPU time, user + system (mean)", sprintf("%.2f ms", status_cpu), sprintf("%.2f ms", upsc_cpu),
        sprintf("%.2fx", status_cpu / upsc_cpu), "", "")
    row("requests/s, 1 connection", sprintf("%.0f", p1), sprintf("%.0f", n1),
        sprintf("%.2fx", p1 / n1), ">= 1.00x", verdict(p1 >= n1))
    row("  median round trip", sprintf("%.1f us", p1us), sprintf("%.1f us", n1us), "", "", "")
    row("requests/s, 32 connections", sprintf("%.0f", p32), sprintf("%.0f", n32),
        sprintf("%.2fx", p32 / n32), ">= 1.50x", verdict(p32 >= 1.5 * n32))
    row("  median round trip", sprintf("%.1f us", p32us), sprintf("%.1f us", n32us), "", "", "")
  } else {
    row("status, whole process (median)", sprintf("%.2f ms", status), "-", "-", "<= 0.70x upsc", "no yardstick")
    row("requests/s, 1 connection", sprintf("%.0f", p1), "-", "-", ">= 1.00x NUT", "no yardstick")
    row("requests/s, 32 connections", sprintf("%.0f", p32), "-", "-", ">= 1.50x NUT", "no yardstick")
  }
  # No push reached all 32 in time: nothing was measured, so no verdict.
  if (fann > 0) {
    row("push to 32 subscribers, first to last", sprintf("%.1f us", fan), "", "", "< 1 ms", verdict(fan < 1000))
    row(sprintf("  worst of %d pushes", fann), sprintf("%.1f us", fanmax), "", "", "", "")
  } else {
    row("push to 32 subscribers, first to last", "-", "", "", "< 1 ms", "NOT MEASURED: no push reached all 32")
  }
  row(sprintf("idle %d s: CPU", idle), sprintf("%.1f ms", cpu), "", "", "<= 6 ms", verdict(cpu <= 6 * idle / 60))
  row("idle: RSS", sprintf("%.1f MiB", rss / 1024), "", "", "<= 8 MiB", verdict(rss <= 8 * 1024))
  row("idle: Pss", sprintf("%.1f MiB", pss / 1024), "", "", "<= 4 MiB", verdict(pss <= 4 * 1024))
  row("idle: threads", threads, "", "", "", "")
  row("status: threads started", status_clones, "", "", "0", status_clones == "-" ? "no strace" : verdict(status_clones == 0))
  row("client: shared libraries linked", libs, "", "", "", "")
  row("--version, whole process (median)", sprintf("%.2f ms", version), "", "", "", "")
  row("--version: threads started", version_clones, "", "", "0", version_clones == "-" ? "no strace" : verdict(version_clones == 0))
  row("/bin/true, whole process (median)", sprintf("%.2f ms", true_ms), "", "", "", "")
  if (true_ms > 2) {
    printf "\nNote: /bin/true took %.2f ms: the machine is busy, and whole-process wall times then measure\n", true_ms
    printf "the run queue more than the programs; their CPU times compare the programs themselves.\n"
  }
}'
