#!/usr/bin/env python3
"""Every fuzzer carries libFuzzer, and every object file of every project
library it links carries the fuzzer's coverage instrumentation.

The inputs (from mg_add_fuzz_instrumentation_check) are lines
"fuzzer <TAB> file": the fuzzer's own program, then the static libraries it
links. An instrumented object file registers its coverage counters with the
runtime (it refers to __sanitizer_cov_8bit_counters_init); an object file that
defines code without doing so was compiled without -fsanitize=fuzzer-no-link,
and libFuzzer cannot see what runs in it.
"""

import argparse
import collections
import re
import shutil
import subprocess
import sys

COUNTERS_INIT = "__sanitizer_cov_8bit_counters_init"
FUZZER_DRIVER = "LLVMFuzzerRunDriver"
CODE_TYPES = ("T", "t", "W")
# Constructors the sanitizers add to every object file, data-only ones too.
SANITIZER_CODE = re.compile(r"^(asan|sancov|ubsan|tsan|msan)\.")


def nm_tool():
    for name in ("nm", "llvm-nm"):
        path = shutil.which(name)
        if path:
            return path
    sys.exit("no nm program found")


def symbols_by_member(nm, path):
    """{member: [(type, name)]} of an archive, or {path: [...]} of a program."""
    out = subprocess.run([nm, "-A", path], check=True, capture_output=True, text=True).stdout
    members = collections.defaultdict(list)
    for line in out.splitlines():
        # "archive:member:address type name", the address blank when undefined
        parts = line.rsplit(maxsplit=2)
        if len(parts) < 3:
            continue
        location = parts[0].rstrip().rpartition(":")[0]
        members[location].append((parts[1], parts[2]))
    return members


def uninstrumented_members(nm, library):
    bad = []
    for member, symbols in symbols_by_member(nm, library).items():
        defines_code = any(kind in CODE_TYPES and not SANITIZER_CODE.match(name) for kind, name in symbols)
        counted = any(name == COUNTERS_INIT for _, name in symbols)
        if defines_code and not counted:
            bad.append(member)
    return bad


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--inputs", required=True)
    args = parser.parse_args()
    nm = nm_tool()

    files = collections.defaultdict(list)
    with open(args.inputs, encoding="utf-8") as f:
        for line in f:
            if line.strip():
                fuzzer, path = line.rstrip("\n").split("\t")
                files[fuzzer].append(path)
    if not files:
        sys.exit("no fuzzers listed in " + args.inputs)

    failures = []
    checked = {}
    for fuzzer, paths in sorted(files.items()):
        program, libraries = paths[0], paths[1:]
        symbols = [s for member in symbols_by_member(nm, program).values() for s in member]
        if not any(name == FUZZER_DRIVER and kind in CODE_TYPES for kind, name in symbols):
            failures.append(f"{fuzzer}: {program} is not linked with libFuzzer")
        for library in libraries:
            if library not in checked:
                checked[library] = uninstrumented_members(nm, library)
            for member in checked[library]:
                failures.append(f"{fuzzer}: {member} has no coverage instrumentation")

    for failure in failures:
        print(failure)
    if failures:
        print(f"{len(failures)} problem(s): build the fuzzing configuration's libraries with -fsanitize=fuzzer-no-link")
        return 1
    print(f"{len(files)} fuzzers and {len(checked)} libraries instrumented")
    return 0


if __name__ == "__main__":
    sys.exit(main())
