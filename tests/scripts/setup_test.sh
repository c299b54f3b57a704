#!/usr/bin/env bash
# scripts/setup that fails while it makes SQLCipher's sources or builds
# libcurl leaves no work folder behind, whether a command of the step failed
# or the step gave up itself. It runs with an empty folder of generated
# dependencies, every package taken as installed, and an apt-get that fails
# or fetches nothing, so that nothing is installed, fetched or built.
set -euo pipefail
scripts_dir=$1

work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT
mkdir -p "$work/bin"
cat >"$work/bin/dpkg-query" <<'EOF'
#!/bin/sh
printf installed
EOF
# Without root, setup asks sudo, which would not keep this PATH.
cat >"$work/bin/sudo" <<'EOF'
#!/bin/sh
exec "$@"
EOF
chmod +x "$work/bin/dpkg-query" "$work/bin/sudo"
failures=0

# case | apt-get's exit code | whether the SQLCipher sources are there
# already (so that the libcurl build is the step that fails)
cases=(
  "SQLCipher: apt-get fails|100|no"
  "SQLCipher: the source package is not unpacked|0|no"
  "libcurl: apt-get fails|100|yes"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r name apt_status sqlcipher_there <<<"$entry"
  deps=$work/deps
  tmp=$work/tmp
  rm -rf -- "$deps" "$tmp"
  mkdir -p "$deps" "$tmp"
  printf '#!/bin/sh\nexit %s\n' "$apt_status" >"$work/bin/apt-get"
  chmod +x "$work/bin/apt-get"
  if [[ $sqlcipher_there == yes ]]; then
    mkdir -p "$deps/sqlcipher"
    for file in sqlite3.c sqlite3.h shell.c STAMP; do echo made >"$deps/sqlcipher/$file"; done
  fi
  status=0
  env PATH="$work/bin:$PATH" MG_DEPS_DIR="$deps" TMPDIR="$tmp" "$scripts_dir/setup" >"$work/out" 2>&1 </dev/null ||
    status=$?
  left=$(find "$tmp" -mindepth 1 -maxdepth 1 | head -n 3)
  if ((status == 0)); then
    echo "FAILED: $name: setup succeeded"
    failures=$((failures + 1))
  elif [[ -n $left ]]; then
    echo "FAILED: $name: setup failed (exit code $status) and left: $left"
    sed 's/^/  setup: /' "$work/out" | tail -n 5
    failures=$((failures + 1))
  fi
done
((failures == 0)) && echo "passed: ${#cases[@]} cases"
((failures == 0))
