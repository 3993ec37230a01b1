#!/usr/bin/env bash
# Whole-program figures of pellmora-agent on its simulated source, side by side
# with NUT (dummy-ups behind upsd on a loopback port) as a yardstick when NUT is
# installed, printed as one table with the goals:
#   - one `pellmora-agent status` process against one `upsc ups@host:port ups.status`
#   - requests per second over 1 and over 32 connections (get_service_status
#     against GET VAR), each connection one request after the other
#   - how long one push takes to reach 32 subscribed clients (first to last),
#     and beside it (with perf) the agent's own part: its first write of a
#     burst of pushes to its last, the time in it the agent waited for a CPU,
#     and its system calls per write
#   - a fresh agent left idle: CPU time, resident memory and Pss
# Beside the times, counts that do not depend on how busy the machine is (with
# perf): page faults and system calls of one process start, and system calls
# and CPU time the server spends per request.
# A figure that could not be measured says NOT MEASURED, never a verdict.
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
nut_pid=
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
  nut_pid=$!
  pids+=("$nut_pid")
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

have_perf=0
perf stat -e raw_syscalls:sys_enter true >/dev/null 2>&1 && have_perf=1

process_counts() {  # process_counts <key> <command...>: fig[<key>_faults] and fig[<key>_calls], mean of 30 runs
  local key=$1
  shift
  ((have_perf)) || return 0
  perf stat -x, -r 30 -e page-faults,raw_syscalls:sys_enter -o "$scratch/perf.txt" "$@" >/dev/null 2>&1 || return 0
  fig[${key}_faults]=$(awk -F, '$3 == "page-faults" { printf "%.0f", $1 }' "$scratch/perf.txt")
  fig[${key}_calls]=$(awk -F, '$3 == "raw_syscalls:sys_enter" { printf "%.0f", $1 }' "$scratch/perf.txt")
}

measure_rps() {  # measure_rps <key> <server pid> <yardstick rps args...>
  local key=$1 pid=$2 out
  shift 2
  if ((have_perf)); then
    # The server's system calls and CPU time over the whole run, per request made.
    out=$(perf stat -x, -e raw_syscalls:sys_enter,task-clock -o "$scratch/perf.txt" -p "$pid" -- "$yardstick" rps "$@")
    local requests
    requests=$(sed -n 's/.*requests=\([0-9]*\).*/\1/p' <<<"$out")
    if [[ -n $requests && $requests -gt 0 ]]; then
      fig[${key}_calls]=$(awk -F, -v n="$requests" '$3 == "raw_syscalls:sys_enter" { printf "%.2f", $1 / n }' "$scratch/perf.txt")
      fig[${key}_cpu]=$(awk -F, -v n="$requests" '$3 == "task-clock" { printf "%.1f", $1 * 1000 / n }' "$scratch/perf.txt")
    fi
  else
    out=$("$yardstick" rps "$@")
  fi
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

process_counts status "$agent" status
process_counts version "$agent" --version
process_counts true /bin/true
((have_nut)) && process_counts upsc upsc "$nut_ups@127.0.0.1:$nut_port" ups.status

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
  measure_rps "p$conns" "$agent_pid" pellmora "$PELLMORA_PIPE" "$conns" "$load_seconds"
  ((have_nut)) && measure_rps "n$conns" "$nut_pid" nut 127.0.0.1 "$nut_port" "$nut_ups" "$conns" "$load_seconds"
done

echo "==> one push to 32 subscribed clients (the simulated source pushes its readings every 30 s)"
# The client's figure counts 32 reader threads waking; beside it, what the
# agent itself did for each burst of pushes (from its system calls and its
# switches off the CPU): the time from its first write to its last, the part of
# that time it spent ready to run while other work held its CPU, and its
# system calls per push and subscriber.
if ((have_perf)); then
  perf record -q -e raw_syscalls:sys_enter,sched:sched_switch -p "$agent_pid" -o "$scratch/fan.data" \
    >/dev/null 2>&1 &
  fan_perf=$!
  sleep 0.5
fi
fanout=$("$yardstick" fanout "$PELLMORA_PIPE" 32 4 100)
fig[fan_us]=$(sed -n 's/.*median_us=\([0-9.]*\).*/\1/p' <<<"$fanout")
fig[fan_max_us]=$(sed -n 's/.*max_us=\([0-9.]*\).*/\1/p' <<<"$fanout")
fig[fan_n]=$(sed -n 's/.*pushes=\([0-9]*\).*/\1/p' <<<"$fanout")
if ((have_perf)); then
  kill -INT "$fan_perf" 2>/dev/null || true
  wait "$fan_perf" 2>/dev/null || true
  while read -r line; do
    fig[${line%%=*}]=${line#*=}
  done < <(
    perf script -i "$scratch/fan.data" -F time,event,trace >"$scratch/fan.txt" 2>/dev/null
    python3 - 32 "$scratch/fan.txt" <<'PY'
import re, statistics, sys
subscribers = int(sys.argv[1])
WRITES = {1, 20, 44, 46}   # write, writev, sendto, sendmsg
SETUP = {43, 288}          # accept, accept4: a burst that takes connections is not a push
events = []
for line in open(sys.argv[2]):
    m = re.match(r"\s*([\d.]+):\s+(\S+):\s+(.*)", line)
    if not m:
        continue
    t, name, rest = float(m.group(1)), m.group(2), m.group(3)
    if name.endswith("sys_enter"):
        n = re.match(r"NR (\d+)", rest)
        if n:
            events.append((t, "call", int(n.group(1))))
    elif name.endswith("sched_switch"):
        state = re.search(r"prev_state=(\S+)", rest)
        events.append((t, "off", state.group(1) if state else ""))
# A burst: the agent's writes with less than a second between them (the
# source pushes every 30 s). The writes that answer the subscribers' hellos
# come between accepts, and are not a push.
bursts = []
for e in events:
    if e[1] == "call" and e[2] in WRITES:
        if not bursts or e[0] - bursts[-1][-1] > 1.0:
            bursts.append([])
        bursts[-1].append(e[0])
spans, preempted, calls = [], [], []
for writes in bursts:
    t0, t1 = writes[0], writes[-1]
    inside = [e for e in events if t0 <= e[0] <= t1]
    if len(writes) < subscribers or any(e[1] == "call" and e[2] in SETUP for e in inside):
        continue
    waited = sum(inside[i + 1][0] - e[0] for i, e in enumerate(inside[:-1]) if e[1] == "off" and e[2].startswith("R"))
    spans.append((t1 - t0) * 1e6)
    preempted.append(waited * 1e6)
    calls.append(sum(1 for e in inside if e[1] == "call") / len(writes))
if spans:
    print("fan_agent_us=%.0f" % statistics.median(spans))
    print("fan_agent_ready_us=%.0f" % statistics.median(preempted))
    print("fan_agent_calls=%.2f" % statistics.median(calls))
    print("fan_bursts=%d" % len(spans))
PY
  )
fi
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
# Every figure goes to awk as "key value"; one that is missing prints "-" and,
# where it carries a goal, NOT MEASURED instead of a verdict.
echo
fig[have_nut]=$have_nut
fig[have_perf]=$have_perf
fig[idle_s]=$idle_seconds
for k in "${!fig[@]}"; do printf '%s %s\n' "$k" "${fig[$k]}"; done >"$scratch/figures.txt"
awk '
{ f[$1] = $2 }
function has(k) { return (k in f) && f[k] != "" && f[k] != "-" }
function num(k, fmt, unit) { return has(k) ? sprintf(fmt, f[k]) unit : "-" }
function ratio(a, b) { return has(a) && has(b) && f[b] > 0 ? sprintf("%.2fx", f[a] / f[b]) : "-" }
function verdict(measured, ok, why) { return measured ? (ok ? "met" : "NOT MET") : "NOT MEASURED" (why == "" ? "" : ": " why) }
function row(figure, ours, theirs, r, goal, ok) {
  printf "%-40s %14s %14s %8s  %-10s %s\n", figure, ours, theirs, r, goal, ok
}
# A figure of ours against the yardstick in column two, with a goal on their ratio.
function compared(figure, a, b, fmt, unit, goal, op, x, why,   m) {
  m = has(a) && has(b) && f[b] > 0
  row(figure, num(a, fmt, unit), num(b, fmt, unit), ratio(a, b), goal,
      verdict(m, op == "<=" ? f[a] <= x * f[b] : f[a] >= x * f[b], m ? "" : why))
}
function counts(figure, a, b, fmt) { row(figure, num(a, fmt, ""), num(b, fmt, ""), ratio(a, b), "", "") }
END {
  nut = f["have_nut"] ? "" : "no yardstick (NUT not installed)"
  perf = f["have_perf"] ? "" : "(no perf)"
  row("figure", "pellmora", "yardstick", "ratio", "goal", "")
  row("------", "--------", "---------", "-----", "----", "")
  compared("status vs upsc, whole process (median)", "status_ms", "upsc_ms", "%.2f", " ms", "<= 0.70x", "<=", 0.70, nut)
  counts("  CPU time, user + system (mean)", "status_cpu", "upsc_cpu", "%.2f")
  counts("  page faults per start " perf, "status_faults", "upsc_faults", "%.0f")
  counts("  system calls per start " perf, "status_calls", "upsc_calls", "%.0f")
  compared("--version vs /bin/true (median)", "version_ms", "true_ms", "%.2f", " ms", "<= 1.50x", "<=", 1.50, "")
  counts("  page faults per start " perf, "version_faults", "true_faults", "%.0f")
  counts("  system calls per start " perf, "version_calls", "true_calls", "%.0f")
  compared("requests/s, 1 connection", "p1", "n1", "%.0f", "", ">= 1.00x", ">=", 1.00, nut)
  counts("  median round trip (us)", "p1_us", "n1_us", "%.1f")
  counts("  server system calls per request " perf, "p1_calls", "n1_calls", "%.2f")
  counts("  server CPU per request (us) " perf, "p1_cpu", "n1_cpu", "%.1f")
  compared("requests/s, 32 connections", "p32", "n32", "%.0f", "", ">= 1.00x", ">=", 1.00, nut)
  counts("  median round trip (us)", "p32_us", "n32_us", "%.1f")
  counts("  server system calls per request " perf, "p32_calls", "n32_calls", "%.2f")
  counts("  server CPU per request (us) " perf, "p32_cpu", "n32_cpu", "%.1f")
  # No push reached all 32 in time: nothing was measured, so no verdict.
  m = f["fan_n"] > 0 && has("fan_us")
  row("push to 32 subscribers, first to last", m ? num("fan_us", "%.1f", " us") : "-", "", "", "< 1 ms",
      verdict(m, f["fan_us"] < 1000, "no push reached all 32"))
  if (m) row(sprintf("  worst of %d pushes", f["fan_n"]), num("fan_max_us", "%.1f", " us"), "", "", "", "")
  if (has("fan_agent_us")) {
    row(sprintf("  agent: a burst, first write to last (%d)", f["fan_bursts"]), num("fan_agent_us", "%.0f", " us"), "", "", "", "")
    row("    of it waiting for a CPU", num("fan_agent_ready_us", "%.0f", " us"), "", "", "", "")
    row("  agent: system calls per write " perf, num("fan_agent_calls", "%.2f", ""), "", "", "", "")
  }
  idle = f["idle_s"]
  row(sprintf("idle %d s: CPU", idle), num("idle_cpu_ms", "%.1f", " ms"), "", "", "<= 6 ms",
      verdict(has("idle_cpu_ms"), f["idle_cpu_ms"] <= 6 * idle / 60, ""))
  row("idle: RSS", has("idle_rss_kb") ? sprintf("%.1f MiB", f["idle_rss_kb"] / 1024) : "-", "", "", "<= 8 MiB",
      verdict(has("idle_rss_kb"), f["idle_rss_kb"] <= 8 * 1024, ""))
  row("idle: Pss", has("idle_pss_kb") ? sprintf("%.1f MiB", f["idle_pss_kb"] / 1024) : "-", "", "", "<= 4 MiB",
      verdict(has("idle_pss_kb"), f["idle_pss_kb"] <= 4 * 1024, ""))
  row("idle: threads", num("idle_threads", "%d", ""), "", "", "", "")
  row("status: threads started", num("status_clones", "%d", ""), "", "", "0",
      verdict(has("status_clones"), f["status_clones"] == 0, "no strace"))
  row("--version: threads started", num("version_clones", "%d", ""), "", "", "0",
      verdict(has("version_clones"), f["version_clones"] == 0, "no strace"))
  row("client: shared libraries linked", num("libs", "%d", ""), "", "", "", "")
  if (has("true_ms") && f["true_ms"] > 2) {
    printf "\nNote: /bin/true took %.2f ms: the machine is busy, and whole-process wall times then measure\n", f["true_ms"]
    printf "the run queue more than the programs; their CPU times and the counts compare the programs themselves.\n"
  }
}' "$scratch/figures.txt"
