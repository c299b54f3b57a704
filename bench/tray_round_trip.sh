#!/bin/bash
# RequestState -> State round trips against the running agent (under mg-scm,
# in a temporary folder), beside a raw framed echo over the same kind of
# socket, with 1 and 8 trays of one account (it may hold 8), and the agent's
# context switches per round trip. Needs a built tree:
#
#   bench/tray_round_trip.sh [BUILD_DIR] [REQUESTS]
#
# The agent is the tray test agent (the agent over fake tunnels) until the
# agent's real tunnels are part of it.
set -euo pipefail

build=$(realpath "${1:-build/default}")
requests=${2:-2000}
scm="$build/tools/mg-scm/mg-scm"
bench="$build/bench/tray_round_trip"
agent="$build/tests/tray-test-agent"
service="Marrowgate Service"

work=$(mktemp -d)
chmod 755 "$work"
export MG_SCM_SOCKET="$work/scm.sock" MARROWGATE_BASE_DIR="$work/base" MARROWGATE_PIPE_DIR="$work/pipes"
socket="$work/pipes/com.zelkorin.mg"

"$scm" serve 2>"$work/serve.log" &
serve=$!
cleanup() {
  "$scm" stop "$service" >/dev/null 2>&1 || true
  kill -TERM "$serve" 2>/dev/null || true
  wait "$serve" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

wait_for() {
  for _ in $(seq 200); do
    if eval "$1"; then return 0; fi
    sleep 0.05
  done
  echo "gave up waiting for: $1" >&2
  return 1
}

wait_for '"$scm" list >/dev/null 2>&1'
mkdir "$work/bin"
cp "$agent" "$work/bin/"
printf 'log_filter = "Info"\n' >"$work/bin/agent.toml"
"$scm" create "$service" "$work/bin/$(basename "$agent")" >/dev/null
"$scm" start "$service" >/dev/null
wait_for '[ -S "$socket" ]'
pid=$("$scm" list | sed -n "s/^$service\tstate=RUNNING .* pid=\([0-9]*\) .*/\1/p")

for trays in 1 8; do
  "$bench" --echo --trays "$trays" --requests "$requests"
  "$bench" --socket "$socket" --pid "$pid" --az --trays "$trays" --requests "$requests"
  "$bench" --socket "$socket" --pid "$pid" --trays "$trays" --requests "$requests"
done
