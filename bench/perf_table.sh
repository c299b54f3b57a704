#!/usr/bin/env bash
# The agent's performance figures in one run, as a Markdown table: the built
# agent under mg-scm with a real tunnel through the demo's namespaces
# (scripts/demo, which this runs), measured from outside the agent.
#
#   sudo bench/perf_table.sh [BUILD_DIR]
#
# Needs root (the demo makes network namespaces) and a built tree with
# marrowgate-service, tun, mg-scm, mg-tray, mg-demo, tray_round_trip and
# agent_perf (default: build/default). Settings:
#   MG_PERF_IDLE_SECONDS  how long the idle CPU is measured (60)
#   MG_PERF_RUNS          runs behind each median (5)
#   MG_PERF_OUT           a file that also gets the table
#   MG_PERF_LOG_COPY      a file that gets the agent's log of the run
#
# What each figure is:
#   idle memory   /proc/PID/smaps_rollup of the agent with one connected
#                 tenancy: USS = Private_Clean + Private_Dirty, and Rss; the
#                 contributors from /proc/PID/smaps grouped by mapping.
#   idle CPU      the run time of the agent's threads over the idle period
#                 (/proc/PID/task/*/schedstat).
#   start         mg-scm start -> the first State a tray (mg-tray state,
#                 retried every 2 ms) receives, and -> the tray socket
#                 accepts a connection (agent_perf listen-after), against the
#                 keyed database open alone in a fresh process (agent_perf
#                 db-open), taken right before each start; medians.
#   connect       a tray's Connect -> Connected, its steps from the agent's
#                 Debug log lines (agent_perf connect); runs that went
#                 through a back-off are left out.
#   round trip    RequestState -> State against a raw framed echo over the
#                 same kind of socket (tray_round_trip), 2000 round trips;
#                 FetchAzClientId beside it (the pipe and the request
#                 handler without the tenancy).
# The start and connect figures are taken at the Debug level (their steps
# come from its lines); the agent is then restarted at its default level,
# reconnects by itself, and the idle and round-trip figures are taken so.
set -euo pipefail

log() { printf 'perf: %s\n' "$*" >&2; }
die() { log "$*"; exit 1; }

if [[ ${1-} != --inside ]]; then
  cd "$(dirname "$0")/.."
  ((EUID == 0)) || die "needs root (the demo makes network namespaces); try: sudo bench/perf_table.sh"
  build=$(realpath -- "${1:-build/default}")
  for program in bench/agent_perf bench/tray_round_trip tools/mg-scm/mg-scm tools/mg-tray/mg-tray \
    tests/support/demo/mg-demo agent/service/marrowgate-service agent/service/libtun.so; do
    [[ -e $build/$program ]] || die "$build/$program is missing (build it first)"
  done
  # Debug brings the tunnel's steps into the log.
  exec scripts/demo --built "$build" --log-filter Debug --with "$(printf '%q' "$PWD/bench/perf_table.sh") --inside"
fi

# ---- inside the demo: the agent runs and listens, nobody is signed in ----
# shellcheck source=tools/mg-tray/read_output.sh
source "$(dirname "$0")/../tools/mg-tray/read_output.sh"
build=$MG_DEMO_BUILD
scm=$build/tools/mg-scm/mg-scm
tray=$build/tools/mg-tray/mg-tray
perf=$build/bench/agent_perf
round_trip=$build/bench/tray_round_trip
socket=$MARROWGATE_PIPE_DIR/com.zelkorin.mg
service=$MG_DEMO_SERVICE
idle_seconds=${MG_PERF_IDLE_SECONDS:-60}
runs=${MG_PERF_RUNS:-5}
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
# The log goes with the demo's folder: kept, when asked, also after a failure.
[[ -z ${MG_PERF_LOG_COPY-} ]] || trap 'cp -- "$MG_DEMO_LOG" "$MG_PERF_LOG_COPY" 2>/dev/null || true' EXIT

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print "n/a"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.1f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
mb() { awk -v kb="$1" 'BEGIN { printf "%.1f MB", kb / 1024 }'; }
# "yes" when awk finds the condition true of the numbers given.
meets() { awk -v a="$1" -v b="$2" "BEGIN { exit !($3) }" && echo yes || echo "**no**"; }

agent_pid() {
  "$scm" list | sed -n "s/^$service\tstate=RUNNING .* pid=\([0-9]*\) .*/\1/p"
}
wait_stopped() {
  for ((i = 0; i < 300; i++)); do
    "$scm" list | grep -q "^$service	state=STOPPED .* pid=- " && return 0
    sleep 0.1
  done
  die "the agent did not stop"
}
# The tunnel's wireguard-go runs in the agent's namespace beside the agent.
tunnel_pid() {
  local pid
  for pid in $(ip netns pids "$MG_DEMO_NS_AGENT"); do
    [[ $(cat "/proc/$pid/comm" 2>/dev/null) == wireguard-go ]] && { echo "$pid"; return; }
  done
}
uss_kb() { awk '/^Private_(Clean|Dirty):/ { s += $2 } END { print s }' "/proc/$1/smaps_rollup"; }
rss_kb() { awk '/^Rss:/ { print $2 }' "/proc/$1/smaps_rollup"; }
anon_kb() { awk '/^Anonymous:/ { print $2 }' "/proc/$1/smaps_rollup"; }
# Nanoseconds a process's threads have run: the scheduler's own account
# (schedstat), not utime + stime, which are sampled at the clock tick (10 ms
# here, so that a minute of idling could only be told to 0.017 %). Threads
# that ended are not counted: the idle agent keeps its threads.
cpu_ns() {
  local sum=0 ns
  for stat in /proc/"$1"/task/*/schedstat; do
    read -r ns _ <"$stat" 2>/dev/null || continue
    sum=$((sum + ns))
  done
  echo "$sum"
}

# ---- start -> listening; start -> first State, against the database open alone ----
log "start -> tray socket listening and -> first State, $runs runs each, the latter after a database open alone each"
"$scm" stop "$service" >/dev/null
wait_stopped
start_marks=(
  "--mark" "key=pragma key"
  "--mark" "read=row: "
  "--mark" "started=Mg service started"
)
start_out=""
for ((run = 0; run < runs; run++)); do
  start_out+="$("$perf" listen-after --socket "$socket" --log "$MG_DEMO_LOG" "${start_marks[@]}" -- "$scm" start "$service")"$'\n'
  if ((run + 1 < runs)); then
    "$scm" stop "$service" >/dev/null
    wait_stopped
  fi
done
# Start -> the first State a tray receives: a tray tries every 2 ms from the
# moment mg-scm is asked to start the agent. Each start follows a database
# open alone, so that the pair meets the same machine: the key derivation
# alone drifts by tens of milliseconds within minutes.
first_state_times=()
db_times=()
for ((run = 0; run < runs; run++)); do
  "$scm" stop "$service" >/dev/null
  wait_stopped
  db_times+=("$(MARROWGATE_BASE_DIR=$MG_DEMO_RUN_DIR/base "$perf" db-open)")
  t0=$(date +%s%N)
  "$scm" start "$service" >/dev/null
  until "$tray" --timeout 2 state >/dev/null 2>&1; do sleep 0.002; done
  t1=$(date +%s%N)
  first_state_times+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", (b - a) / 1e6 }')")
done
first_state=$(printf '%s\n' "${first_state_times[@]}" | median)
log "start -> first State: ${first_state_times[*]} ms"
db_open=$(printf '%s\n' "${db_times[@]}" | median)
start_column() { awk -v c="$1" 'NF && $c >= 0 { print $c }' <<<"$start_out" | median; }
start=$(start_column 1)
start_key=$(start_column 2)
start_read=$(start_column 3)
start_started=$(start_column 4)
log "database open: ${db_times[*]} ms"
log "start runs (ms from mg-scm start: listening key read started):"$'\n'"$start_out"

# ---- Connect -> Connected, split into steps ----
log "signing in and connecting, $runs runs"
MG_TRAY_PASSWORD=$MG_DEMO_PASSWORD "$tray" login "$MG_DEMO_EMAIL" | mg_tray_logged_in || die "login failed"
# The steps' first log lines, in the order they happen.
marks=(
  "--mark" "config=Config {"
  "--mark" "installed=Installing route to private probe"
  "--mark" "probed=Installing default routes"
  "--mark" "routes=Installing DNS"
  "--mark" "healthy=Tunnel is healthy"
)
connect_out=$("$perf" connect --socket "$socket" --log "$MG_DEMO_LOG" --runs "$runs" "${marks[@]}")
log "connect runs (ms from Connect):"$'\n'"$connect_out"
good_runs=$(awk 'NR > 1 && $2 !~ /^retried/' <<<"$connect_out")
retried_runs=$(awk 'NR > 1 && $2 ~ /^retried/' <<<"$connect_out" | wc -l)
column_median() { awk -v c="$1" '$c >= 0 { print $c }' <<<"$good_runs" | median; }
connect_total=$(column_median 2)
at_config=$(column_median 3)
at_installed=$(column_median 4)
at_probed=$(column_median 5)
at_routes=$(column_median 6)
at_healthy=$(column_median 7)
step() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "n/a" || b == "n/a") print "n/a"; else printf "%.1f ms", b - a }'; }

# ---- back to the default log level: restarted, the agent reconnects ----
log "restarting the agent at its default log level"
sed -i '/^log_filter/d' "$MG_DEMO_RUN_DIR/bin/agent.toml"
"$scm" stop "$service" >/dev/null
wait_stopped
"$scm" start "$service" >/dev/null
# Connected within 60 s; a Connect after the first 10 s if it has not
# reconnected by then.
connected=false
for ((i = 0; i < 120; i++)); do
  if [[ $("$tray" --timeout 2 state 2>/dev/null | mg_tray_connection) == Connected ]]; then connected=true; break; fi
  if ((i == 20)); then
    log "not reconnected after 10 s: connecting"
    "$tray" connect >/dev/null || true
  fi
  sleep 0.5
done
$connected || die "the agent did not connect after its restart"

# ---- idle: one connected tenancy ----
agent=$(agent_pid)
[[ -n $agent ]] || die "no agent process"
wg_pid=$(tunnel_pid)
[[ -n $wg_pid ]] || die "no wireguard-go for the tunnel"
[[ $("$tray" state | mg_tray_connection) == Connected ]] || die "the agent is not connected"
log "idle for $idle_seconds s (agent $agent, wireguard-go $wg_pid)"
sleep 5
agent_ns=$(cpu_ns "$agent")
wg_ns=$(cpu_ns "$wg_pid")
idle_start=$(date +%s.%N)
sleep "$idle_seconds"
idle_wall=$(awk -v a="$idle_start" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')
cpu_pct() { awk -v t="$1" -v w="$idle_wall" 'BEGIN { printf "%.3f", 100 * t / 1e9 / w }'; }
agent_cpu=$(cpu_pct $(($(cpu_ns "$agent") - agent_ns)))
wg_cpu=$(cpu_pct $(($(cpu_ns "$wg_pid") - wg_ns)))
[[ $("$tray" state | mg_tray_connection) == Connected ]] || die "the agent lost its connection while idle"
agent_uss=$(uss_kb "$agent")
agent_rss=$(rss_kb "$agent")
agent_anon=$(anon_kb "$agent")
wg_uss=$(uss_kb "$wg_pid")
wg_rss=$(rss_kb "$wg_pid")
threads=$(awk '/^Threads:/ { print $2 }' "/proc/$agent/status")
# Groups the mappings: files by name, [heap], [stack], 8 MiB anonymous
# mappings (a thread's stack) and other anonymous memory (malloc's arenas).
contributors=$(awk '
  /^[0-9a-f]+-[0-9a-f]+ / { path = $6; perms = $2; next }
  /^Size:/ {
    name = path
    if (name == "") name = ($2 == 8192 && perms == "rw-p") ? "thread stacks (8 MiB mappings)" : "anonymous (malloc arenas, other)"
    else if (name !~ /^\[/) { n = split(name, part, "/"); name = part[n] }
  }
  /^Rss:/ { rss[name] += $2 }
  /^Private_Clean:/ { uss[name] += $2; clean[name] += $2 }
  /^Private_Dirty:/ { uss[name] += $2 }
  END { for (k in uss) if (uss[k] + rss[k] > 0) printf "%d\t%d\t%d\t%s\n", uss[k], rss[k], clean[k], k }
' "/proc/$agent/smaps" | sort -rn | head -8)

# ---- RequestState round trip against a raw framed echo ----
log "round trips"
echo_line=$("$round_trip" --echo --trays 1 --requests 2000)
agent_line=$("$round_trip" --socket "$socket" --pid "$(agent_pid)" --trays 1 --requests 2000)
az_line=$("$round_trip" --socket "$socket" --pid "$(agent_pid)" --az --trays 1 --requests 2000)
echo8_line=$("$round_trip" --echo --trays 8 --requests 2000)
agent8_line=$("$round_trip" --socket "$socket" --pid "$(agent_pid)" --trays 8 --requests 2000)
field() { sed -n "s/.* $1= *\([0-9.]*\) us.*/\1/p" <<<"$2"; }
switches() { sed -n 's/.* switches=\([0-9.]*\)\/rt.*/\1/p' <<<"$1"; }
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

# ---- the table ----
table=$(
  cat <<EOF
Measured $(date -u '+%F %H:%M') UTC on $(nproc) cores; load average $load_before at the start, $load_after at the end.

| Figure | Measured | Goal | Met |
|---|---|---|---|
| Agent idle USS, one connected tenancy | $(mb "$agent_uss") | - | - |
| Agent idle RSS | $(mb "$agent_rss") | <= 20 MB | $(meets "$agent_rss" 20480 "a <= b") |
| Agent idle anonymous memory | $(mb "$agent_anon") | <= 4 MB | $(meets "$agent_anon" 4096 "a <= b") |
| Agent idle CPU over ${idle_seconds} s ($threads threads) | ${agent_cpu} % of one core | < 0.1 % | $(meets "$agent_cpu" 0.1 "a < b") |
| wireguard-go of the tunnel (own process) | USS $(mb "$wg_uss"), RSS $(mb "$wg_rss"), CPU ${wg_cpu} % | - | - |
| Start -> the first State a tray receives (median of $runs) | ${first_state} ms | <= DB open + 50 ms | $(meets "$first_state" "$db_open" "a <= b + 50") |
| Start -> tray socket listening (median of $runs) | ${start} ms | - | - |
| Keyed database open alone (fresh process, median of $runs) | ${db_open} ms | - | - |
| - mg-scm start -> key handed to the database ("pragma key") | ${start_key} ms | | |
| - key -> first read of the database (key derivation) | $(step "$start_key" "$start_read") | | |
| - first read -> "Mg service started" (schema check, uuid) | $(step "$start_read" "$start_started") | | |
| - "Mg service started" -> listening (telemetry, tenancies, adapters) | $(step "$start_started" "$start") | | |
| Connect -> Connected (median of $((runs - retried_runs)) without back-off) | ${connect_total} ms | <= 100 ms | $(meets "$connect_total" 100 "a <= b") |
| - configuration fetch (Connect -> the configuration logged) | ${at_config} ms | | |
| - tunnel install (-> probe route) | $(step "$at_config" "$at_installed") | | |
| - probes (ICMP, DNS) | $(step "$at_installed" "$at_probed") | | |
| - allowed routes | $(step "$at_probed" "$at_routes") | | |
| - DNS and public probe (-> "Tunnel is healthy") | $(step "$at_routes" "$at_healthy") | | |
| - to the tray's Connected | $(step "$at_healthy" "$connect_total") | | |
| RequestState round trip, 1 tray, p50 / p99 | $(field p50 "$agent_line") / $(field p99 "$agent_line") us | p50 <= 10x echo, p99 <= 1 ms | $(meets "$(field p50 "$agent_line")" "$(field p50 "$echo_line")" "a <= 10 * b") / $(meets "$(field p99 "$agent_line")" 1000 "a <= b") |
| Raw framed echo, 1 tray, p50 / p99 | $(field p50 "$echo_line") / $(field p99 "$echo_line") us | - | - |
| FetchAzClientId round trip, 1 tray, p50 / p99 | $(field p50 "$az_line") / $(field p99 "$az_line") us | p50 <= 5x echo | $(meets "$(field p50 "$az_line")" "$(field p50 "$echo_line")" "a <= 5 * b") |
| RequestState round trip, 8 trays, p50 / p99 | $(field p50 "$agent8_line") / $(field p99 "$agent8_line") us | p50 <= 20x echo (8 trays) | $(meets "$(field p50 "$agent8_line")" "$(field p50 "$echo8_line")" "a <= 20 * b") |
| Raw framed echo, 8 trays, p50 / p99 | $(field p50 "$echo8_line") / $(field p99 "$echo8_line") us | - | - |
| The agent's context switches per round trip: RequestState 1 tray / FetchAzClientId / RequestState 8 trays | $(switches "$agent_line") / $(switches "$az_line") / $(switches "$agent8_line") | - | - |

Biggest contributors to the agent's idle memory (/proc/PID/smaps by mapping):

| Mapping | USS | of it clean (file pages) | RSS |
|---|---|---|---|
$(awk -F'\t' '{ printf "| %s | %.1f MB | %.1f MB | %.1f MB |\n", $4, $1 / 1024, $3 / 1024, $2 / 1024 }' <<<"$contributors")
EOF
)
printf '%s\n' "$table"
[[ -z ${MG_PERF_OUT-} ]] || printf '%s\n' "$table" >"$MG_PERF_OUT"
