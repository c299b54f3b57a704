#!/usr/bin/env bash
# The scripts' arguments, before they do anything: -h or --help in any
# position prints the usage of the script's header on standard output, and
# nothing of the code below it, and exits 0; a wrong argument (a bare word
# where none is taken, a preset that does not exist) exits 2 with one line
# on standard error that names it. Each script runs from a copy in a folder of the test's own (with
# the helper it sources), without the set-up, configuration or build it
# would run otherwise: a script that went on would fail there, or leave a
# build folder behind.
set -euo pipefail
scripts_dir=$1

work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT
failures=0

# Each script's usage: a line the test looks for, and its last line (what
# follows the header is code).
declare -A usage_lines=(
  [test]=$'  scripts/test PRESET...    the given presets, e.g. `scripts/test tsan`\n                            unit tests; for developers, not CI)'
  [run]=$'Usage: scripts/run [--demo [--check]]\nfolder and every folder on the way to it, else under /tmp.'
  [demo]=$'Usage: scripts/demo [--check | --with COMMAND] [--built BUILD_DIR] [--log-filter LEVEL]\nremoves the namespaces and the run\'s folder.'
  [lint]=$'  scripts/lint REV        changes since REV\nExits non-zero on any finding.'
  [fuzz]=$'  scripts/fuzz                 every target, 600 s each\n`build/fuzz/fuzz/NAME_fuzzer FILE`. For developers; CI only replays.'
  [cpus]=$'Usage: scripts/cpus (no arguments)\nUsage: scripts/cpus (no arguments)'
  [setup]=$'Usage: scripts/setup (no arguments)\nUsage: scripts/setup (no arguments)'
)

# script and its arguments | expected exit code | what must be said
cases=(
  "test --help|0|"
  "test -h|0|"
  "test default --help|0|"
  "test default asan -h|0|"
  "run --help|0|"
  "run -h|0|"
  "run --plain --help|0|"
  "run --plain -h|0|"
  "run --plain ./base --help|0|"
  "run --demo --help|0|"
  "run --demo --check -h|0|"
  "run --help --plain|0|"
  "demo --help|0|"
  "demo --check --help|0|"
  "demo --built ./b -h|0|"
  "demo --with true --help|0|"
  "lint --help|0|"
  "lint -h|0|"
  "lint --all --help|0|"
  "lint HEAD~1 -h|0|"
  "fuzz --help|0|"
  "fuzz 60 --help|0|"
  "fuzz 60 jwt -h|0|"
  "cpus --help|0|"
  "cpus -h|0|"
  "setup --help|0|"
  "setup -h|0|"
  "run --bogus|2|no option --bogus"
  "run --plain a b|2|--plain takes one base folder, was given: a b"
  "run --plain --bogus|2|--plain takes a base folder, not the option --bogus"
  "run --demo --bogus|2|scripts/demo: no option --bogus"
  "run demo|2|no argument \"demo\" (the bare agent's base folder follows --plain: scripts/run --plain demo)"
  "run ./base|2|no argument \"./base\""
  "test bogus|2|no preset \"bogus\" (presets: default dev asan fuzz tsan)"
  "test default tsan bogus|2|no preset \"bogus\""
  "demo --bogus|2|no option --bogus"
  "demo --with|2|--with needs a command"
  "demo --log-filter 9|2|--log-filter takes Info, Debug or Any, as the agent spells them, not \"9\""
  "demo --log-filter|2|--log-filter takes Info, Debug or Any"
  "demo --check --log-filter debug|2|--log-filter takes Info, Debug or Any, as the agent spells them, not \"debug\""
  "run --demo --log-filter DEBUG|2|scripts/demo: --log-filter takes Info, Debug or Any"
  "fuzz soon|2|the first argument is the seconds per target, not \"soon\""
  "cpus 4|2|takes no arguments, was given: 4"
  "setup now|2|takes no arguments, was given: now"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r command expected said <<<"$entry"
  read -r -a args <<<"$command"
  script=${args[0]}
  run=$work/run
  rm -rf -- "$run"
  mkdir -p "$run/scripts"
  cp "$scripts_dir/$script" "$scripts_dir/usage" "$run/scripts/"
  # scripts/run hands --demo on to scripts/demo; scripts/test knows the
  # presets from the checkout's presets file.
  [[ $script != run ]] || cp "$scripts_dir/demo" "$run/scripts/"
  [[ $script != test ]] || cp "$scripts_dir/../CMakePresets.json" "$run/"
  status=0
  (cd "$run" && exec "$run/scripts/$script" "${args[@]:1}") >"$work/out" 2>"$work/err" </dev/null || status=$?
  problem=""
  if ((status != expected)); then
    problem="exit code $status, not $expected"
  elif ((expected == 0)); then
    line=${usage_lines[$script]%%$'\n'*}
    last=${usage_lines[$script]#*$'\n'}
    if ! grep -qxF -- "$line" "$work/out"; then
      problem="no line \"$line\" on standard output"
    elif grep -q '^#' "$work/out"; then
      problem="comment marks left in"
    elif [[ $(tail -n 1 "$work/out") != "$last" ]]; then
      problem="the usage goes on past its end into: $(tail -n 2 "$work/out" | tr '\n' '|')"
    elif [[ -s $work/err ]]; then
      problem="standard error: $(head -n 3 "$work/err")"
    fi
  elif [[ -s $work/out ]]; then
    problem="standard output: $(head -n 3 "$work/out")"
  elif (($(wc -l <"$work/err") != 1)) || ! grep -qF -- "$said" "$work/err"; then
    problem="standard error is not the one line \"…$said…\": $(head -n 3 "$work/err")"
  fi
  if [[ -z $problem ]]; then
    leftover=$(cd "$run" && find . -mindepth 1 -not -path './scripts' -not -path './scripts/*' \
      -not -path ./CMakePresets.json | head -n 3)
    [[ -z $leftover ]] || problem="it left behind: $leftover"
  fi
  if [[ -n $problem ]]; then
    echo "FAILED: scripts/$command: $problem"
    sed 's/^/  out: /' "$work/out" | head -n 5
    sed 's/^/  err: /' "$work/err" | head -n 5
    failures=$((failures + 1))
  fi
done
((failures == 0)) && echo "passed: ${#cases[@]} cases"
((failures == 0))
