#!/usr/bin/env bash
# What CI's lint (scripts/lint --ci) takes on, in clones of the checkout with
# landings made for the test, the checkout's scripts in them: a landing that
# changes the checks without the sweep of every source is refused at once; one
# that carries the sweep, and changes no C++ source, has nothing to check; a
# clone without HEAD's first parent is told why nothing can be compared. None
# of them may look at the history before the landing (the sources changed
# since an old .lint-clean), which took most of an hour on two cores.
set -euo pipefail
root=$1

git -C "$root" rev-parse --verify --quiet HEAD >/dev/null || { echo "SKIPPED: $root is not a git checkout"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT
failures=0

# A clone with the top folder's files and scripts/ only (all the lint reads
# before it has sources to check), the checkout's scripts in place but for
# the machine's set-up, which is not what this is about.
sparse_clone() {
  git clone -q --sparse "$@" "$work/clone"
  git -C "$work/clone" sparse-checkout add scripts
  cp -- "$root"/scripts/* "$work/clone/scripts/"
  printf '#!/bin/sh\n' >"$work/clone/scripts/setup"
}

clone() {
  sparse_clone "$@"
  git -C "$work/clone" config user.name test
  git -C "$work/clone" config user.email test@example.com
  git -C "$work/clone" commit -qam "the checkout's scripts" --allow-empty
}

# expect CODE TEXT: scripts/lint --ci in the clone exits CODE and says TEXT.
expect() {
  local code=0 out pid i
  # Anything that goes on to lint sources runs far longer than a minute: it is
  # ended then, with all it started (a process group of its own).
  set -m
  (cd "$work/clone" && exec scripts/lint --ci) >"$work/out" 2>&1 &
  pid=$!
  set +m
  for ((i = 0; i < 600; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    kill -- -"$pid" 2>/dev/null || true
    echo "(still running after 60 s)" >>"$work/out"
  fi
  wait "$pid" || code=$?
  out=$(cat "$work/out")
  if [[ $code != "$1" || $out != *"$2"* ]]; then
    echo "FAILED: $3: exit $code, expected $1 and \"$2\"; it said:"
    echo "$out" | tail -n 5
    failures=$((failures + 1))
  fi
}

# A branch landed on the clone's HEAD as a merge, as landings are.
land() {
  local branch=$1
  shift
  git -C "$work/clone" checkout -q -b "$branch"
  "$@"
  git -C "$work/clone" checkout -q -
  git -C "$work/clone" merge -q --no-ff "$branch" -m "Merge branch '$branch'"
}

change_checks() {
  echo "# a comment of the test" >>"$work/clone/.clang-tidy"
  git -C "$work/clone" commit -qam "the checks changed"
}

clone "$root"
land checks change_checks
expect 1 "run scripts/lint --mark" "changed checks without a sweep"

rm -rf "$work/clone"
clone "$root"
swept() {
  change_checks
  git -C "$work/clone" rev-parse HEAD >"$work/clone/.lint-clean"
  git -C "$work/clone" commit -qam "every source checked clean with them"
}
land checks swept
expect 0 "no changed C++ sources" "changed checks with their sweep"

rm -rf "$work/clone"
sparse_clone --depth 1 "file://$root"
expect 2 "first parent is not in this clone" "a clone one commit deep"

((failures == 0)) || exit 1
echo "3 cases as expected"
