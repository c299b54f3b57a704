#!/usr/bin/env python3
"""Each file of the project includes only headers of its own target or of the
targets that target declares, and only tests link the test-support libraries.

The target list comes from CMake (mg_add_include_check). A header belongs to
the target that lists it among its sources; otherwise to the target that
compiles a source of the same name beside it or below it; otherwise to the libraries
(else the programs) with sources in its folder or the nearest folder above.
Libraries may use what they declare directly; programs (tests, tools) also
what their dependencies bring along, as they link all of it.
"""

import argparse
import collections
import os
import re
import sys

SOURCE_EXTENSIONS = (".cpp", ".cc", ".c", ".hpp", ".h")
SCANNED_FOLDERS = ("agent", "tools", "tests", "fuzz", "bench")
INCLUDE_ROOTS = ("agent", "tests")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)
GENERATOR_EXPRESSION = re.compile(r"\$<[^<>]*>")

Target = collections.namedtuple("Target", "name type source_dir test_only sources deps")


def read_targets(path, root):
    targets = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            name, kind, source_dir, test_only, sources, deps = line.split("\t")
            files = set()
            for source in sources.split(";"):
                if not source or "$<" in source:
                    continue
                full = os.path.normpath(os.path.join(source_dir, source))
                if full.startswith(root + os.sep):
                    files.add(full)
            declared = [d for d in deps.split(";") if d and "$<" not in d]
            targets[name] = Target(name, kind, source_dir, test_only.upper() in ("ON", "TRUE", "1"), files, declared)
    # Only the project's own targets matter; imported ones (fmt::fmt, ...) are not checked.
    for target in targets.values():
        target.deps[:] = [d for d in target.deps if d in targets]
    return targets


def is_library(target):
    return target.type.endswith("_LIBRARY")


def project_files(root, targets):
    # A folder this build did not configure (benchmarks switched off) has no
    # targets to check its files against.
    configured = {os.path.relpath(t.source_dir, root).split(os.sep)[0] for t in targets.values()}
    for folder in SCANNED_FOLDERS:
        if folder not in configured:
            continue
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, folder)):
            dirnames[:] = [d for d in dirnames if d not in ("testdata", "corpus")]
            for name in filenames:
                if name.endswith(SOURCE_EXTENSIONS):
                    yield os.path.join(dirpath, name)


def stem(path):
    return os.path.splitext(os.path.basename(path))[0]


def owners_of(files, targets, root):
    listed = collections.defaultdict(set)
    for target in targets.values():
        for f in target.sources:
            listed[f].add(target.name)
    by_folder = collections.defaultdict(set)
    for f, names in listed.items():
        by_folder[os.path.dirname(f)].update(names)

    owners = {}
    for f in files:
        if f in listed:
            owners[f] = listed[f]
            continue
        folder = os.path.dirname(f)
        # An interface's implementation may lie in a folder below it (linux/).
        same_name = {n for g, names in listed.items()
                     if stem(g) == stem(f) and (os.path.dirname(g) + os.sep).startswith(folder + os.sep)
                     for n in names}
        if same_name:
            owners[f] = same_name
            continue
        while folder.startswith(root) and folder not in by_folder:
            folder = os.path.dirname(folder)
        names = by_folder.get(folder, set())
        libraries = {n for n in names if is_library(targets[n]) and not targets[n].test_only}
        owners[f] = libraries or names
    return owners


def resolve(include, including_file, root):
    for base in [os.path.dirname(including_file)] + [os.path.join(root, r) for r in INCLUDE_ROOTS]:
        candidate = os.path.normpath(os.path.join(base, include))
        if os.path.isfile(candidate):
            return candidate
    return None


def closure(name, targets):
    seen, stack = set(), [name]
    while stack:
        for dep in targets[stack.pop()].deps:
            if dep not in seen:
                seen.add(dep)
                stack.append(dep)
    return seen


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--root", required=True)
    parser.add_argument("--targets", required=True)
    args = parser.parse_args()
    root = os.path.realpath(args.root)
    targets = read_targets(args.targets, root)

    allowed = {}
    for t in targets.values():
        reach = set(t.deps) if is_library(t) else closure(t.name, targets)
        allowed[t.name] = reach | {t.name}

    problems = []
    for t in targets.values():
        if t.test_only or not (is_library(t) or os.path.relpath(t.source_dir, root).split(os.sep)[0] in ("agent", "tools")):
            continue
        for dep in sorted(closure(t.name, targets)):
            if targets[dep].test_only:
                problems.append(f"{t.name} links the test-support library {dep}")

    files = sorted(project_files(root, targets))
    owners = owners_of(files, targets, root)
    for f in files:
        mine = owners[f]
        if not mine:
            problems.append(f"{os.path.relpath(f, root)}: belongs to no target")
            continue
        with open(f, encoding="utf-8", errors="replace") as text:
            includes = INCLUDE.findall(text.read())
        for include in includes:
            header = resolve(include, f, root)
            if header is None or header not in owners or not owners[header]:
                continue
            theirs = owners[header]
            if any(theirs & allowed[m] for m in mine):
                continue
            problems.append(f"{os.path.relpath(f, root)} ({', '.join(sorted(mine))}) includes \"{include}\" "
                            f"of {', '.join(sorted(theirs))}, which it does not declare")

    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} problems", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
