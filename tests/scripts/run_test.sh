#!/usr/bin/env bash
# scripts/run --plain on the built programs, from a copy of the scripts whose
# set-up and build do nothing:
# - an agent that refuses to start: "agent started" is never said, the run
#   says the agent ended at start-up, exit code 1, and removes its folder;
# - the service manager's socket goes under $XDG_RUNTIME_DIR only when root
#   and this account alone may change it: a folder of another account (as
#   root with a user's environment) is passed over for /tmp (root only);
# - MARROWGATE_PIPE_DIR left by a demo that has ended: refused before
#   anything is made, and the dead folder is not made again;
# - Ctrl-C to a running agent whose output goes through a pipe whose reader
#   Ctrl-C ends too (`scripts/run 2>&1 | tee log`): the clean-up still stops
#   the agent and mg-scm and removes the run's folder;
# - Ctrl-C while mg-scm starts the agent: told as the user's stop (exit code
#   130), not as the agent's fault, and nothing is left.
# Ctrl-C is a SIGINT to the run's whole process group, as a terminal sends it.
set -euo pipefail
scripts_dir=$1
built=$(realpath -- "$2")

work=$(mktemp -d)
left_pids=()
clean_up() {
  local pid
  for pid in "${left_pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  rm -rf -- "$work"
}
trap clean_up EXIT
failures=0
fail() {
  echo "FAILED: $*"
  sed 's/^/  run: /' "$work/out" | tail -n 12
  failures=$((failures + 1))
}

# The copy: scripts/run with a set-up and a CMake that do nothing, and a
# build folder of the built programs.
tree=$work/tree
mkdir -p "$tree/scripts" "$work/bin"
cp "$scripts_dir/run" "$scripts_dir/usage" "$scripts_dir/ccache-env" "$tree/scripts/"
cp "$scripts_dir/../CMakePresets.json" "$tree/"
printf '#!/bin/sh\n' >"$tree/scripts/setup"
printf '#!/bin/sh\n' >"$work/bin/cmake"
chmod +x "$tree/scripts/setup" "$work/bin/cmake"
service_dir=$tree/build/default/agent/service
mkdir -p "$tree/build/default/tools/mg-scm" "$tree/build/default/tools/mg-tray" "$service_dir"
touch "$tree/build/default/CMakeCache.txt" "$tree/build/default/build.ninja"
ln -s "$built/tools/mg-scm/mg-scm" "$tree/build/default/tools/mg-scm/mg-scm"
ln -s "$built/tools/mg-tray/mg-tray" "$tree/build/default/tools/mg-tray/mg-tray"
# The real agent, given a platform folder it refuses; it says where the
# service manager's socket was.
refusing_agent() {
  rm -f -- "$service_dir"/*
  ln -s "$built/agent/service/libtun.so" "$service_dir/libtun.so"
  cat >"$service_dir/marrowgate-service" <<EOF
#!/bin/sh
echo "\$MG_SCM_SOCKET" >"$work/socket"
MARROWGATE_PLATFORM_DIR=relative/platform exec "$built/agent/service/marrowgate-service" "\$@"
EOF
  chmod +x "$service_dir/marrowgate-service"
}
# The real agent that runs, pointed at addresses of this machine where
# nothing serves.
running_agent() {
  rm -f -- "$service_dir"/*
  cp "$built/agent/service/marrowgate-service" "$built/agent/service/libtun.so" "$service_dir/"
  cat >"$service_dir/agent.toml" <<'EOF'
api = "127.0.0.1:9"
upgrade_url = "127.0.0.1:9"
telemetry_endpoint = "https://127.0.0.1:9/telemetry/"
telemetry_enabled = false
EOF
}
# Runs the copy's scripts/run --plain with `env` settings; its exit code in
# $status, its output in $work/out.
plain_run() {
  status=0
  (cd "$tree" && exec env PATH="$work/bin:$PATH" CCACHE_DIR="$work/ccache" MARROWGATE_PIPE_DIR="$work/pipes" "$@" \
    "$tree/scripts/run" --plain "$work/base") >"$work/out" 2>&1 </dev/null || status=$?
}

# 1. An agent that refuses to start, the socket's folder in this account's
# runtime folder.
refusing_agent
mkdir -m 700 "$work/xdg"
rm -f -- "$work/socket"
plain_run XDG_RUNTIME_DIR="$work/xdg"
if ((status != 1)); then
  fail "a refusing agent: exit code $status, not 1"
elif grep -q 'agent started' "$work/out"; then
  fail "a refusing agent was said to have started"
elif ! grep -q '^run: the agent ended at start-up (state=STOPPED exit=1)' "$work/out" ||
  ! grep -q '^Refusing to start: ' "$work/out"; then
  fail "a refusing agent: the run did not say that it ended at start-up, and why"
elif [[ $(cat "$work/socket" 2>/dev/null) != "$work/xdg/marrowgate-run."*/scm.sock ]]; then
  fail "the socket was not in this account's runtime folder: '$(cat "$work/socket" 2>/dev/null)'"
elif [[ -n $(ls -A "$work/xdg") ]]; then
  fail "the run left its folder: $(ls -A "$work/xdg")"
fi

# 2. A runtime folder of another account.
if ((EUID == 0)); then
  chown 65534:65534 "$work/xdg"
  rm -f -- "$work/socket"
  plain_run XDG_RUNTIME_DIR="$work/xdg"
  socket=$(cat "$work/socket" 2>/dev/null || true)
  if [[ -z $socket || $socket == "$work/xdg/"* ]]; then
    fail "the socket went into another account's runtime folder: '$socket'"
  elif [[ $socket != /tmp/marrowgate-run.*/scm.sock ]]; then
    fail "the socket went neither into the runtime folder nor under /tmp: '$socket'"
  elif ! grep -qF "run: not using XDG_RUNTIME_DIR=$work/xdg for the service manager's socket ($work/xdg belongs to uid 65534); using /tmp" "$work/out"; then
    fail "the run did not say why it passed over XDG_RUNTIME_DIR"
  elif [[ -e ${socket%/scm.sock} ]]; then
    fail "the run left its folder ${socket%/scm.sock}"
  fi
else
  echo "skipped: a runtime folder of another account (needs root)"
fi

# 3. The pipe folder of a demo that has ended.
dead=$(mktemp -u /tmp/mgdemo.XXXXXX)
plain_run MARROWGATE_PIPE_DIR="$dead/pipes"
if ((status != 1)); then
  fail "a dead demo's pipe folder: exit code $status, not 1"
elif ! grep -qxF "run: MARROWGATE_PIPE_DIR=$dead/pipes is the pipe folder of a demo that has ended; unset it (the default is /run/marrowgate)" "$work/out"; then
  fail "a dead demo's pipe folder was not refused as such"
elif [[ -e $dead ]]; then
  fail "the dead demo's folder $dead was made again"
  rm -rf -- "$dead"
fi

# 4. Ctrl-C to a running agent, its output through a pipe whose reader
# Ctrl-C ends too.
running_agent
mkdir -m 700 "$work/xdg-own"
set -m
: >"$work/out"
(cd "$tree" && exec env PATH="$work/bin:$PATH" CCACHE_DIR="$work/ccache" MARROWGATE_PIPE_DIR="$work/pipes" \
  XDG_RUNTIME_DIR="$work/xdg-own" "$tree/scripts/run" --plain "$work/base") 2>&1 </dev/null | tee "$work/out" >/dev/null &
reader=$!
set +m
group=$(ps -o pgid= "$reader" | tr -d ' ')
for ((i = 0; i < 600; i++)); do
  grep -q '^run: agent started' "$work/out" && break
  kill -0 "$reader" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q '^run: agent started' "$work/out"; then
  fail "the piped run did not start the agent"
  kill -KILL -- "-$group" 2>/dev/null || true
else
  serve=$(pgrep -f -x -- "$tree/build/default/tools/mg-scm/mg-scm serve" | head -n 1 || true)
  agent=$(pgrep -f -x -- "$service_dir/marrowgate-service" | head -n 1 || true)
  runtime=$(sed -n 's/.*MG_SCM_SOCKET=\([^ ]*\)\/scm\.sock.*/\1/p' "$work/out" | head -n 1)
  for pid in "$serve" "$agent"; do [[ -z $pid ]] || left_pids+=("$pid"); done
  kill -INT -- "-$group"
  wait "$reader" 2>/dev/null || true
  # The run may outlive the reader: it is done when its folder is gone.
  for ((i = 0; i < 600; i++)); do [[ -n $runtime && -e $runtime ]] || break; sleep 0.1; done
  left=()
  for pid in "${left_pids[@]}"; do ! kill -0 "$pid" 2>/dev/null || left+=("process $pid"); done
  [[ -z $runtime || ! -e $runtime ]] || left+=("the folder $runtime")
  if [[ -z $serve || -z $agent || -z $runtime ]]; then
    fail "the piped run: mg-scm serve '$serve', agent '$agent' or folder '$runtime' not found"
  elif ((${#left[@]} > 0)); then
    fail "the piped run's clean-up was cut short; left: ${left[*]}"
  fi
fi

# 5. Ctrl-C while mg-scm starts the agent: an mg-scm that waits in `start`
# until the signal ends it.
rm -f -- "$tree/build/default/tools/mg-scm/mg-scm"
cat >"$tree/build/default/tools/mg-scm/mg-scm" <<EOF
#!/bin/sh
if [ "\$1" = start ]; then touch "$work/starting"; exec sleep 600; fi
exec "$built/tools/mg-scm/mg-scm" "\$@"
EOF
chmod +x "$tree/build/default/tools/mg-scm/mg-scm"
set -m
(cd "$tree" && exec env PATH="$work/bin:$PATH" CCACHE_DIR="$work/ccache" MARROWGATE_PIPE_DIR="$work/pipes" \
  XDG_RUNTIME_DIR="$work/xdg-own" "$tree/scripts/run" --plain "$work/base") >"$work/out" 2>&1 </dev/null &
job=$!
set +m
for ((i = 0; i < 600; i++)); do
  [[ ! -e $work/starting ]] || break
  kill -0 "$job" 2>/dev/null || break
  sleep 0.1
done
status=0
if [[ ! -e $work/starting ]]; then
  wait "$job" || status=$?
  fail "the run with a slow start did not reach the start (exit code $status)"
else
  # The run's own mg-scm, its child: other tests run mg-scm serve from the
  # same build at the same time.
  serve=$(pgrep -P "$job" -f -x -- "/bin/sh $tree/build/default/tools/mg-scm/mg-scm serve|$built/tools/mg-scm/mg-scm serve" |
    head -n 1 || true)
  [[ -z $serve ]] || left_pids+=("$serve")
  kill -INT -- "-$job"
  wait "$job" || status=$?
  if ((status != 130)); then
    fail "a Ctrl-C during the start: exit code $status, not 130"
  elif ! grep -qx 'run: stopped by a signal during the start' "$work/out"; then
    fail "a Ctrl-C during the start was not told as the user's stop"
  elif grep -qE 'ended at start-up|did not come up' "$work/out"; then
    fail "a Ctrl-C during the start was blamed on a program"
  elif [[ -n $(ls -A "$work/xdg-own") ]]; then
    fail "a Ctrl-C during the start left the run's folder: $(ls -A "$work/xdg-own")"
  elif [[ -z $serve ]] || kill -0 "$serve" 2>/dev/null; then
    fail "a Ctrl-C during the start: mg-scm serve ('$serve') not found, or still running"
  fi
fi

((failures == 0)) && echo "passed: 5 cases"
((failures == 0))
