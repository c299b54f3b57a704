#!/usr/bin/env bash
# A start of the agent (scripts/run; scripts/demo does the same) builds in a
# configured build folder as it is: CMake's configure, seconds long even when
# nothing changed, runs only where the folder is not configured yet or the
# presets changed since, and then it says so. scripts/run runs from a copy of
# the scripts, with a set-up that does nothing and a CMake that records its
# calls and fails the build, so that nothing is installed, built or started.
set -euo pipefail
scripts_dir=$1

work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT
mkdir -p "$work/bin"
cat >"$work/bin/cmake" <<'EOF'
#!/bin/sh
echo "$*" >>"$CMAKE_CALLS"
[ "$1" != --build ]
EOF
chmod +x "$work/bin/cmake"
failures=0

# case | whether the build folder is configured | whether the presets file
# changed after it was | whether the start configures
cases=(
  "configured|yes|no|no"
  "never configured|no|no|yes"
  "configured before the presets changed|yes|yes|yes"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r name configured changed configures <<<"$entry"
  run=$work/run
  rm -rf -- "$run"
  mkdir -p "$run/scripts"
  cp "$scripts_dir/run" "$scripts_dir/usage" "$scripts_dir/ccache-env" "$run/scripts/"
  printf '#!/bin/sh\n' >"$run/scripts/setup"
  chmod +x "$run/scripts/setup"
  cp "$scripts_dir/../CMakePresets.json" "$run/"
  touch -d '-1 hour' "$run/CMakePresets.json"
  if [[ $configured == yes ]]; then
    mkdir -p "$run/build/default"
    touch -d '-30 minutes' "$run/build/default/CMakeCache.txt" "$run/build/default/build.ninja"
  fi
  [[ $changed == no ]] || touch "$run/CMakePresets.json"
  calls=$work/calls
  : >"$calls"
  status=0
  (cd "$run" && exec env PATH="$work/bin:$PATH" CMAKE_CALLS="$calls" CCACHE_DIR="$work/ccache" \
    "$run/scripts/run" --plain "$work/base") >"$work/out" 2>"$work/err" </dev/null || status=$?
  problem=""
  said=$(grep -c '^scripts/run: configuring build/default with CMake' "$work/err" || true)
  if ! grep -qx -- '--build --preset default --target marrowgate-service tun mg-scm mg-tray' "$calls"; then
    problem="it did not go on to the build (exit code $status): $(head -n 3 "$work/err")"
  elif [[ $configures == yes ]] && { ! grep -qx -- '--preset default' "$calls" || ((said != 1)); }; then
    problem="no configure, or not said: calls $(tr '\n' '|' <"$calls"), said $said times"
  elif [[ $configures == no ]] && { grep -qx -- '--preset default' "$calls" || ((said != 0)); }; then
    problem="configured again: calls $(tr '\n' '|' <"$calls")"
  fi
  if [[ -n $problem ]]; then
    echo "FAILED: $name: $problem"
    failures=$((failures + 1))
  fi
done
((failures == 0)) && echo "passed: ${#cases[@]} cases"
((failures == 0))
