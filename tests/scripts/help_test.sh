#!/usr/bin/env bash
# The scripts' --help and -h: the usage of the script's header on standard
# output, exit code 0, and nothing else done. Each script runs from a copy in
# a folder of the test's own, without the set-up it would run otherwise.
set -euo pipefail
scripts_dir=$1

work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT
mkdir "$work/scripts"
failures=0

# script, option, a line its usage must have
cases=(
  "test --help|  scripts/test PRESET...    the given presets, e.g. \`scripts/test tsan\`"
  "test -h|Builds and tests the agent: set-up, then clang-tidy on the changed sources, then"
  "run --help|Usage: scripts/run [--demo [--check]]"
  "run -h|  --plain   the bare agent, for people with a management service of their"
)
for entry in "${cases[@]}"; do
  command=${entry%%|*} line=${entry#*|}
  read -r script option <<<"$command"
  cp "$scripts_dir/$script" "$work/scripts/$script"
  status=0
  "$work/scripts/$script" "$option" >"$work/out" 2>"$work/err" </dev/null || status=$?
  problem=""
  if ((status != 0)); then
    problem="exit code $status"
  elif ! grep -qxF -- "$line" "$work/out"; then
    problem="no line \"$line\" on standard output"
  elif grep -q '^#' "$work/out"; then
    problem="comment marks left in"
  elif [[ -s $work/err ]]; then
    problem="standard error: $(head -n 3 "$work/err")"
  fi
  if [[ -n $problem ]]; then
    echo "FAILED: scripts/$command: $problem"
    sed 's/^/  out: /' "$work/out" | head -n 5
    failures=$((failures + 1))
  fi
done
((failures == 0)) && echo "passed: ${#cases[@]} cases"
((failures == 0))
