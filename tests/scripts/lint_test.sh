#!/usr/bin/env bash
# The lint's check that every result is looked at, on a table of cases: a
# result dropped by a call (clang-tidy) or by a co_await (clang-query) is a
# finding; one used, tested, returned, or cast to void is not. Each case is a
# line of its own in a source the test writes, checked with the project's
# .clang-tidy and .clang-query as scripts/lint runs them.
set -euo pipefail
root=$1

for tool in clang-tidy-19 clang-query-19; do
  command -v "$tool" >/dev/null || { echo "SKIPPED: $tool is not installed"; exit 77; }
done

work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT

# expected|statement
cases=(
  "found|work_now();"
  "found|co_await work();"
  "found|if (ready) co_await work();"
  "found|for (int i = 0; i < 2; ++i) co_await work();"
  "found|co_await code();"
  "found|{ co_await work(); }"
  "fine|(void)co_await work();"
  "fine|(void)work_now();"
  "fine|auto kept = co_await work(); (void)kept;"
  "fine|if (!co_await work()) co_return base::fail(\"no\");"
  "fine|if (auto r = co_await work(); !r) co_return r;"
  "fine|if (co_await code()) co_return base::fail(\"no\");"
  "fine|co_return co_await work();"
  "fine|co_await nothing();"
  "fine|co_await number();"
)

source=$work/cases.cpp
{
  echo '#include <system_error>'
  echo '#include "base/async/awaitable.hpp"'
  echo '#include "base/error/error.hpp"'
  echo 'base::Result<void> work_now();'
  echo 'base::async::Awaitable<base::Result<void>> work();'
  echo 'base::async::Awaitable<std::error_code> code();'
  echo 'base::async::Awaitable<void> nothing();'
  echo 'base::async::Awaitable<int> number();'
} >"$source"
first=$(($(wc -l <"$source") + 1))
for i in "${!cases[@]}"; do
  echo "base::async::Awaitable<base::Result<void>> case_$i(bool ready) { (void)ready; ${cases[$i]#*|} co_return base::Result<void>{}; }"
done >>"$source"

flags=(-std=c++23 "-I$root/agent")
cp "$root/.clang-tidy" "$work/.clang-tidy"
status=0
clang-tidy-19 --quiet "$source" -- "${flags[@]}" >"$work/tidy" 2>&1 || status=$?
# A case that does not compile would hide what the checks make of it.
if grep -q 'clang-diagnostic-error' "$work/tidy" || { ((status != 0)) && ! grep -q 'error: .*\[' "$work/tidy"; }; then
  echo "FAILED: the cases do not compile, or clang-tidy did not run:"; grep -E '^/' "$work/tidy" | head -n 20; exit 1
fi
clang-query-19 -f "$root/.clang-query" "$source" -- "${flags[@]}" >"$work/query" 2>&1 ||
  { echo "FAILED: clang-query did not run:"; head -n 20 "$work/query"; exit 1; }

failures=0
for i in "${!cases[@]}"; do
  expected=${cases[$i]%%|*} statement=${cases[$i]#*|}
  line=$((first + i))
  found=fine
  grep -qE "^$source:$line:[0-9]+: (error|warning): .*\[bugprone-unused-return-value" "$work/tidy" && found=found
  grep -qE "^$source:$line:[0-9]+: note: \"unused-co-await-result\" binds here" "$work/query" && found=found
  if [[ $found != "$expected" ]]; then
    echo "FAILED: \`$statement\`: $found, expected $expected"
    failures=$((failures + 1))
  fi
done
if ((failures > 0)); then
  echo "--- clang-tidy:"; grep -E '^/' "$work/tidy" | head -n 20
  echo "--- clang-query:"; grep -E '^/' "$work/query" | head -n 20
  exit 1
fi
echo "${#cases[@]} cases as expected"
