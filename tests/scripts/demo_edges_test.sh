#!/usr/bin/env bash
# The demo's edges, each a run of scripts/demo on the built programs:
# - the caller's shell holds MARROWGATE_* folders, and /run/netns names that
#   are no namespace or that start with the demo's: the demo's agent puts
#   nothing in the folders, the demo neither complains of the names nor
#   takes them for its own, and the check passes;
# - the agent refuses to start: the demo fails saying what the agent said,
#   and keeps the logs that hold it;
# - a demo killed before its clean-up leaves its namespaces and processes:
#   the next demo ends them, keeps the killed one's logs, removes its folder,
#   and passes;
# - a running demo whose output goes through a pipe (`scripts/run 2>&1 | tee
#   log`): the mg-tray its hint names reaches the agent, and the hint leaves
#   no variable in the user's shell; then Ctrl-C, which ends the pipe's
#   reader too: its clean-up still ends every process and removes the
#   namespaces, its folder and its record;
# - a Ctrl-C while the agent is being started is told as the user's stop
#   (exit code 130), not as the agent's fault, and nothing is left.
# Ctrl-C is a SIGINT to the demo's whole process group, as a terminal sends it.
# Every run shares a /run of the test's own (namespace names, the demo's
# record, wireguard-go's sockets), so none meets a demo someone else runs.
# Root only; skips (77) elsewhere.
set -euo pipefail
demo=$1
built=$2

skip() { echo "skipped: $*"; exit 77; }
((EUID == 0)) || skip "the demo needs root (it makes network namespaces)"
if [[ -z ${MG_DEMO_ISOLATED-} ]]; then
  command -v unshare >/dev/null || skip "unshare is missing"
  export MG_DEMO_ISOLATED=1
  # shellcheck disable=SC2016  # expanded by the inner shell
  exec unshare --mount --propagation private -- bash -c 'mount -t tmpfs mgdemo-test /run && exec "$0" "$@"' \
    "$(realpath -- "$0")" "$@"
fi

work=$(mktemp -d)
namespaces=(mgdemo-agent mgdemo-peer)
# Names in /run/netns that are not the demo's.
foreign=(mgdemo-agent-old not-a-namespace)
# Whatever a failed case left behind.
left_run=""
clean_up() {
  local ns
  for ns in "${namespaces[@]}" "${foreign[@]}"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -KILL 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
  done
  [[ ! -s $work/killed_run ]] || rm -rf -- "$(cat "$work/killed_run")"
  [[ -z $left_run ]] || rm -rf -- "$left_run"
  rm -rf -- "$work"
}
trap clean_up EXIT
failures=0
fail() {
  echo "FAILED: $*"
  sed 's/^/  demo: /' "$work/out" | tail -n 15
  failures=$((failures + 1))
}
# The folder a "logs kept in DIR" line of the demo's output names.
kept_logs() { sed -n 's/^demo: logs kept in \(\/tmp\/mgdemo-logs\.[A-Za-z0-9]*\) .*/\1/p' "$work/out" | tail -n 1; }
# Whether process `pid` still runs (a zombie has ended).
running() { [[ -e /proc/$1/stat ]] && [[ $(cut -d ' ' -f 1 <<<"$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null)") != Z ]]; }

# 1. Folders of the caller's shell, and names in /run/netns of others': a
# namespace whose name starts with the demo's, and a file that is none.
ip netns add "${foreign[0]}"
touch "/run/netns/${foreign[1]}"
caller=$work/caller
mkdir -p "$caller"
status=0
MARROWGATE_BASE_DIR=$caller/base MARROWGATE_PLATFORM_DIR=$caller/platform MARROWGATE_PIPE_DIR=$caller/pipes \
  "$demo" --check --built "$built" >"$work/out" 2>&1 || status=$?
if ((status != 0)); then
  fail "with the caller's MARROWGATE_* folders and others' names in /run/netns the check failed (exit code $status)"
elif left=$(find "$caller" -mindepth 1 | head -n 3) && [[ -n $left ]]; then
  fail "the demo's agent wrote into the caller's folders: $left"
elif grep -q 'netns reference' "$work/out"; then
  fail "the demo complained of others' names in /run/netns: $(grep 'netns reference' "$work/out" | head -n 1)"
elif [[ ! -e /run/netns/${foreign[0]} || ! -e /run/netns/${foreign[1]} ]]; then
  fail "the demo removed names in /run/netns that are not its own"
fi
for ns in "${foreign[@]}"; do ip netns del "$ns" 2>/dev/null || rm -f -- "/run/netns/$ns"; done

# 2. An agent that refuses to start: the real agent, given a platform folder
# it refuses, in a build folder that is otherwise the real one.
fake=$work/refusing-build
mkdir -p "$fake"/{tools/mg-scm,tools/mg-tray,tests/support/demo,agent/service}
for program in tools/mg-scm/mg-scm tools/mg-tray/mg-tray tests/support/demo/mg-demo agent/service/libtun.so; do
  ln -s "$built/$program" "$fake/$program"
done
cat >"$fake/agent/service/marrowgate-service" <<EOF
#!/bin/sh
MARROWGATE_PLATFORM_DIR=relative/platform exec "$built/agent/service/marrowgate-service" "\$@"
EOF
chmod +x "$fake/agent/service/marrowgate-service"
refusal="Refusing to start: MARROWGATE_PLATFORM_DIR is not an absolute path: 'relative/platform'"
status=0
"$demo" --check --built "$fake" >"$work/out" 2>&1 || status=$?
kept=$(kept_logs)
if ((status != 1)); then
  fail "a refusing agent: exit code $status, not 1"
elif ! grep -qxF -- "demo:   $refusal" "$work/out"; then
  fail "a refusing agent: the demo did not say what the agent said"
elif [[ -z $kept ]] || ! grep -qxF -- "$refusal" "$kept/scm.log"; then
  fail "a refusing agent: no logs kept with its refusal (${kept:-no folder named})"
fi
[[ -z $kept ]] || rm -rf -- "$kept"

# 3. A demo killed while it runs, then another.
status=0
"$demo" --with "echo \"\$MG_DEMO_RUN_DIR\" >$work/killed_run; kill -KILL \$PPID" --built "$built" \
  >"$work/out" 2>&1 || status=$?
killed_run=$(cat "$work/killed_run" 2>/dev/null || true)
left=()
for ns in "${namespaces[@]}"; do mapfile -t -O "${#left[@]}" left < <(ip netns pids "$ns" 2>/dev/null); done
if ((status != 137)) || [[ -z $killed_run ]] || ((${#left[@]} == 0)); then
  fail "the killed demo: exit code $status, run folder '$killed_run', ${#left[@]} processes left: nothing to clean up"
else
  status=0
  "$demo" --check --built "$built" >"$work/out" 2>&1 || status=$?
  kept=$(kept_logs)
  still=()
  for pid in "${left[@]}"; do running "$pid" && still+=("$pid"); done
  if ((status != 0)); then
    fail "the demo after a killed one: exit code $status, not 0"
  elif ! grep -qF -- "demo: cleaning up after the demo of $killed_run, which ended without its clean-up" "$work/out"; then
    fail "the demo after a killed one did not say it cleaned up after it"
  elif ((${#still[@]} > 0)); then
    fail "the killed demo's processes still run: ${still[*]}"
  elif [[ -e $killed_run ]]; then
    fail "the killed demo's folder $killed_run is still there"
  elif [[ -z $kept || ! -s $kept/scm.log ]]; then
    fail "the killed demo's logs were not kept (${kept:-no folder named})"
  fi
  [[ -z $kept ]] || rm -rf -- "$kept"
fi

# Job control: each demo below runs in a process group of its own, which a
# SIGINT reaches whole, as a terminal's Ctrl-C reaches its foreground job.
set -m
# Whether something of a demo is left: its namespaces, its record, the
# processes `pids`, or its folder `dir`; says which.
leftovers() {
  local dir=$1 pid ns
  shift
  for ns in "${namespaces[@]}"; do [[ ! -e /run/netns/$ns ]] || echo "namespace $ns"; done
  [[ ! -e /run/mgdemo.run ]] || echo "the record /run/mgdemo.run"
  [[ -z $dir || ! -e $dir ]] || echo "the folder $dir"
  for pid in "$@"; do ! running "$pid" || echo "process $pid ($(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null))"; done
}
# Logs kept since `marker`: a demo whose output is gone cannot name them.
remove_kept_since() { find /tmp -maxdepth 1 -name 'mgdemo-logs.*' -newer "$1" -exec rm -rf -- {} + 2>/dev/null || true; }
# Waits (at most 120 s) until `file` holds `text` or exists ("" for any),
# while the job `pid` runs.
await() {
  local pid=$1 file=$2 text=$3
  for ((i = 0; i < 1200; i++)); do
    if [[ -e $file ]] && { [[ -z $text ]] || grep -qF -- "$text" "$file"; }; then return 0; fi
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# 4. Ctrl-C to a running demo whose output goes through a pipe.
touch "$work/marker"
: >"$work/out"
"$demo" --built "$built" 2>&1 | tee "$work/out" >/dev/null &
reader=$!
group=$(ps -o pgid= "$reader" | tr -d ' ')
if ! await "$reader" "$work/out" "The demo is running."; then
  fail "the piped demo did not come up"
  kill -KILL -- "-$group" 2>/dev/null || true
else
  left_run=$(sed -n "s/^The agent's log (\(\/tmp\/mgdemo\.[A-Za-z0-9]*\)\/.*/\1/p" "$work/out" | head -n 1)
  hinted=$(sed -n 's/^  alias mg-tray=\([^ ]*\) .*/\1/p' "$work/out" | head -n 1)
  if [[ -z $hinted ]] || ! env -u MARROWGATE_PIPE_DIR "$hinted" state 2>&1 | grep -q '^connection: '; then
    fail "the hint's mg-tray ('$hinted') did not reach the agent"
  elif grep -q '^ *export ' "$work/out"; then
    fail "the hint sets a variable in the user's shell: $(grep '^ *export ' "$work/out" | head -n 1)"
  fi
  pids=()
  for ns in "${namespaces[@]}"; do mapfile -t -O "${#pids[@]}" pids < <(ip netns pids "$ns" 2>/dev/null); done
  kill -INT -- "-$group"
  wait "$reader" 2>/dev/null || true
  # The demo itself may outlive the reader; its record goes last.
  for ((i = 0; i < 600; i++)); do [[ -e /run/mgdemo.run ]] || break; sleep 0.1; done
  remains=$(leftovers "$left_run" "${pids[@]}")
  if [[ -z $left_run || ${#pids[@]} -eq 0 ]]; then
    fail "the piped demo: no run folder named ('$left_run') or no processes in its namespaces"
  elif [[ -n $remains ]]; then
    fail "the piped demo's clean-up was cut short; left: $(tr '\n' ';' <<<"$remains")"
  fi
fi
remove_kept_since "$work/marker"
for ns in "${namespaces[@]}"; do
  ip netns pids "$ns" 2>/dev/null | xargs -r kill -KILL 2>/dev/null || true
  ip netns del "$ns" 2>/dev/null || true
done
rm -f /run/mgdemo.run /run/wireguard/wgdemo.sock
[[ -z $left_run ]] || rm -rf -- "$left_run"

# 5. Ctrl-C while mg-scm starts the agent: a build folder whose mg-scm
# waits in `start` until the signal ends it.
slow=$work/slow-start-build
mkdir -p "$slow"/{tools/mg-scm,tools/mg-tray,tests/support/demo,agent/service}
for program in tools/mg-tray/mg-tray tests/support/demo/mg-demo agent/service/libtun.so \
  agent/service/marrowgate-service; do
  ln -s "$built/$program" "$slow/$program"
done
cat >"$slow/tools/mg-scm/mg-scm" <<EOF
#!/bin/sh
if [ "\$1" = start ]; then touch "$work/starting"; exec sleep 600; fi
exec "$built/tools/mg-scm/mg-scm" "\$@"
EOF
chmod +x "$slow/tools/mg-scm/mg-scm"
touch "$work/marker"
status=0
"$demo" --check --built "$slow" >"$work/out" 2>&1 &
job=$!
if ! await "$job" "$work/starting" ""; then
  wait "$job" || status=$?
  fail "the demo with a slow start did not reach the start (exit code $status)"
else
  pids=()
  for ns in "${namespaces[@]}"; do mapfile -t -O "${#pids[@]}" pids < <(ip netns pids "$ns" 2>/dev/null); done
  kill -INT -- "-$job"
  wait "$job" || status=$?
  left_run=$(grep -o '/tmp/mgdemo\.[A-Za-z0-9]\{6\}' "$work/out" | head -n 1 || true)
  remains=$(leftovers "$left_run" "${pids[@]}")
  if ((status != 130)); then
    fail "a Ctrl-C during the start: exit code $status, not 130"
  elif ! grep -qx 'demo: stopped by a signal during the start' "$work/out"; then
    fail "a Ctrl-C during the start was not told as the user's stop"
  elif grep -qE 'ended at start-up|did not come up|failed' "$work/out"; then
    fail "a Ctrl-C during the start was blamed on a program: $(grep -E 'ended at start-up|did not come up|failed' "$work/out" | head -n 1)"
  elif [[ -n $remains ]]; then
    fail "a Ctrl-C during the start left: $(tr '\n' ';' <<<"$remains")"
  fi
fi
remove_kept_since "$work/marker"

((failures == 0)) && echo "passed: 5 cases"
((failures == 0))
