#!/usr/bin/env bash
# The demo's edges, each a run of scripts/demo on the built programs:
# - the caller's shell holds MARROWGATE_* folders: the demo's agent puts
#   nothing in them, and the check passes;
# - the agent refuses to start: the demo fails saying what the agent said,
#   and keeps the logs that hold it;
# - a demo killed before its clean-up leaves its namespaces and processes:
#   the next demo ends them, keeps the killed one's logs, removes its folder,
#   and passes.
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
# Whatever a failed case left behind.
clean_up() {
  local ns
  for ns in "${namespaces[@]}"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -KILL 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
  done
  [[ ! -s $work/killed_run ]] || rm -rf -- "$(cat "$work/killed_run")"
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

# 1. Folders of the caller's shell.
caller=$work/caller
mkdir -p "$caller"
status=0
MARROWGATE_BASE_DIR=$caller/base MARROWGATE_PLATFORM_DIR=$caller/platform MARROWGATE_PIPE_DIR=$caller/pipes \
  "$demo" --check --built "$built" >"$work/out" 2>&1 || status=$?
if ((status != 0)); then
  fail "with the caller's MARROWGATE_* folders the check failed (exit code $status)"
elif left=$(find "$caller" -mindepth 1 | head -n 3) && [[ -n $left ]]; then
  fail "the demo's agent wrote into the caller's folders: $left"
fi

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

((failures == 0)) && echo "passed: 3 cases"
((failures == 0))
