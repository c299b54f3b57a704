#!/usr/bin/env python3
"""The project's architecture rules, checked over its files and targets:

- Each file includes only headers of its own target or of the targets that
  target declares. Libraries may use what they declare directly; programs
  (tests, tools) also what their dependencies bring along, as they link all
  of it.
- Each header has one owner: the target that lists it among its sources, or
  else the target that compiles its implementation (the source of the same
  name beside it or below it). Only targets that no other target links (the
  two builds of the driver library, programs) may share a header.
- No include and no link climbs the layer order of LAYERS, and every folder
  of the agent's code lies in a layer of its own naming: a folder under
  agent/ or agent/manager/src/ that LAYERS leaves out is refused, rather than
  counted silently in the layer of the folder above it.
- Within a layer, the folders' includes form no circle; a folder whose
  subfolders hold libraries of their own (agent/base, adapters, clients,
  platform, tools) counts each of them as a folder.
- The operating system's own interfaces (its C headers) are used only by
  the platform layer's implementations (its folder linux/) and the OS parts
  of the base libraries, so that every other folder runs on whatever that
  layer stands in for.
- The platform layer's libraries are interfaces or implementations, never
  both: an implementation holds only sources of linux/. Among the product's
  libraries only the implementations themselves and the place that puts
  the agent together (COMPOSITION) link an implementation; programs link
  the implementations of the interfaces they reach. So a folder's code sees
  the platform's interfaces alone.
- Only tests link the test-support libraries (mg_test_support, and every
  library under tests/, fuzz/ and bench/).

The target list comes from CMake (mg_add_include_check).
"""

import argparse
import collections
import os
import re
import sys

SOURCE_EXTENSIONS = (".cpp", ".cc", ".c", ".hpp", ".h")
HEADER_EXTENSIONS = (".hpp", ".h")
SCANNED_FOLDERS = ("agent", "tools", "tests", "fuzz", "bench")
TEST_FOLDERS = ("tests", "fuzz", "bench")
INCLUDE_ROOTS = ("agent", "tests")
# Sources kept in the tree that no target builds.
NOT_BUILT = (
    "agent/base/codec/escape_table_gen.cpp",  # run by hand against ICU for a new Unicode version
)
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)
# The operating system's C headers (POSIX and Linux); the C and C++
# standard libraries' own are not among them.
OS_INCLUDE = re.compile(r'^\s*#\s*include\s*<((?:sys|net|netinet|arpa|linux)/[\w/]+\.h|'
                        r'(?:unistd|fcntl|ifaddrs|dlfcn|poll|pwd|grp|sched|spawn|termios|syslog|'
                        r'signal|netdb|dirent|utmpx?)\.h)>', re.MULTILINE)
# Where the product may use them: the platform layer, and the folders of
# base libraries named after the system they serve. The ICMP library's raw
# sockets are what it is for, and the driver library's loader opens the
# driver's shared object as the platform's own loader would.
OS_FOLDERS = ("agent/manager/src/platform/linux/", "agent/pinginator/")
OS_FILES = ("agent/manager/src/wireguard/driver.cpp",)


# The platform's implementations, and the library that chooses them for the
# running agent.
IMPLEMENTATION_FOLDER = "agent/manager/src/platform/linux"
COMPOSITION = ("manager_machine",)


# The layers, lowest first, as folders. A file or target belongs to the
# layer of the longest folder that holds it; it may use its own layer and
# those below. Folders not listed (tests, fuzz, bench) sit above them all.
LAYERS = (
    ("base", ("agent/base",)),
    ("platform", ("agent/manager/src/platform", "agent/manager/src/data_model")),
    # Settings over the records and the platform.
    ("config", ("agent/manager/src/config", "agent/manager/src/log_directives", "agent/manager/src/host_name")),
    # Peers of the agent: the tray pipe, the firewall driver, probe targets,
    # the database, the management service and its channels. Telemetry reads
    # the configuration and probes with pinginator.
    ("clients", ("agent/ipc", "agent/firewall_driver_client", "agent/pinginator", "agent/manager/src/storage",
                 "agent/manager/src/clients")),
    # What a tunnel and a tenancy use: the tunnel's probes report through
    # telemetry, device facts are read from the service and the database.
    ("facts", ("agent/manager/src/conn_probe", "agent/manager/src/routing_policies", "agent/manager/src/device",
               "agent/manager/src/diagnostics")),
    ("wireguard", ("agent/manager/src/wireguard",)),
    # Wi-Fi protection acts for the tenancies (its tests drive them).
    ("tenancies", ("agent/manager/src/wifi_protection", "agent/manager/src/tenancies")),
    ("adapters", ("agent/manager/src/adapters",)),
    # The self-update answers the server channel's agent configuration hook.
    ("updates", ("agent/manager/src/updates",)),
    ("manager", ("agent/manager",)),
    # The real machine the manager runs on: it builds the manager's
    # dependencies (the tenancies' platform, the database, the probes, the
    # updater) and its adapters, and so sits above the manager.
    ("machine", ("agent/manager/src/machine",)),
    ("service", ("agent/service",)),
    # Programs beside the agent: stand-ins and the command-line tray.
    ("tools", ("tools",)),
)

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
            folder = os.path.relpath(os.path.realpath(source_dir), root).split(os.sep)[0]
            test_only = test_only.upper() in ("ON", "TRUE", "1") or folder in TEST_FOLDERS
            targets[name] = Target(name, kind, os.path.realpath(source_dir), test_only, files, declared)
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
                path = os.path.join(dirpath, name)
                if name.endswith(SOURCE_EXTENSIONS) and os.path.relpath(path, root) not in NOT_BUILT:
                    yield path


def stem(path):
    return os.path.splitext(os.path.basename(path))[0]


def owners_of(files, targets):
    listed = collections.defaultdict(set)
    for target in targets.values():
        for f in target.sources:
            listed[f].add(target.name)
    owners = {}
    for f in files:
        if f in listed or not f.endswith(HEADER_EXTENSIONS):
            owners[f] = listed.get(f, set())
            continue
        # An interface's implementation may lie in a folder below it (linux/).
        folder = os.path.dirname(f)
        owners[f] = {n for g, names in listed.items()
                     if stem(g) == stem(f) and not g.endswith(HEADER_EXTENSIONS)
                     and (os.path.dirname(g) + os.sep).startswith(folder + os.sep)
                     for n in names}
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


def layer_of(path, root):
    """The index in LAYERS of the layer holding path, or None."""
    rel = os.path.relpath(path, root)
    best, index = -1, None
    for i, (_, folders) in enumerate(LAYERS):
        for folder in folders:
            if (rel == folder or rel.startswith(folder + os.sep)) and len(folder) > best:
                best, index = len(folder), i
    return index


# Folders whose subfolders each need a place in LAYERS of their own.
LAYERED_PARENTS = ("agent", "agent/manager/src")


def unlisted_folder(path, root):
    """The folder that holds path and that LAYERS should name, or None."""
    rel = os.path.relpath(path, root)
    listed = [f for _, folders in LAYERS for f in folders]
    for parent in LAYERED_PARENTS:
        if not rel.startswith(parent + os.sep):
            continue
        rest = rel[len(parent) + 1:].split(os.sep)
        if len(rest) < 2:
            continue  # loose in the parent: the parent's own layer
        folder = os.path.join(parent, rest[0])
        if not any(folder == f or folder.startswith(f + os.sep) or f.startswith(folder + os.sep)
                   for f in listed if f not in LAYERED_PARENTS and f != "agent/manager"):
            return folder
    return None


def layer_folder_of(path, root):
    """The folder of LAYERS that holds path (the longest), or None."""
    rel = os.path.relpath(path, root)
    best = ""
    for _, folders in LAYERS:
        for folder in folders:
            if rel.startswith(folder + os.sep) and len(folder) > len(best):
                best = folder
    return best or None


def subfolder_of(path, root):
    """The folder of LAYERS that holds path, and the subfolder of it that
    holds path (None when path lies loose in it)."""
    folder = layer_folder_of(path, root)
    if folder is None:
        return None, None
    rest = os.path.relpath(path, root)[len(folder) + 1:].split(os.sep)
    return folder, (os.path.join(folder, rest[0]) if len(rest) > 1 else None)


def library_folders(targets, root):
    """The subfolders of LAYERS' folders that hold libraries of their own,
    side by side (agent/base/log, adapters/websocket, platform/linux): some
    target has sources there, and no target has sources both there and
    elsewhere in the same folder of LAYERS. Each is a unit of its own for
    the circle rule; a library spread over a folder and its subfolders is
    one unit."""
    seen, shared = set(), set()
    for t in targets.values():
        places = collections.defaultdict(set)
        for f in t.sources:
            folder, sub = subfolder_of(f, root)
            if folder is not None:
                places[folder].add(sub)
        for subs in places.values():
            seen |= subs
            if len(subs) > 1:
                shared |= subs
    return {sub for sub in seen - shared if sub is not None}


def folder_unit(path, root, units):
    """The folder a circle is sought between: the folder of LAYERS that holds
    path, or the subfolder of it that holds a library of its own (`units`)."""
    folder, sub = subfolder_of(path, root)
    return sub if sub in units else folder


def circles(edges):
    """The strongly connected components of more than one node (Tarjan)."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for nxt in sorted(edges.get(node, ())):
            if nxt not in index:
                visit(nxt)
                low[node] = min(low[node], low[nxt])
            elif nxt in on_stack:
                low[node] = min(low[node], index[nxt])
        if low[node] == index[node]:
            component = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                component.append(member)
                if member == node:
                    break
            if len(component) > 1:
                found.append(sorted(component))

    for node in sorted(edges):
        if node not in index:
            visit(node)
    return sorted(found)


def climbs(lower, upper):
    return lower is not None and upper is not None and upper > lower


def test_support_problems(targets):
    problems = []
    for t in targets.values():
        if t.test_only:
            continue
        for dep in sorted(closure(t.name, targets)):
            if targets[dep].test_only:
                problems.append(f"{t.name} links the test-support library {dep}")
    return problems


def layer_problems_of_links(targets, root):
    problems = []
    for t in targets.values():
        mine = layer_of(t.source_dir, root)
        for dep in t.deps:
            theirs = layer_of(targets[dep].source_dir, root)
            if climbs(mine, theirs):
                problems.append(f"{t.name} (layer {LAYERS[mine][0]}) links {dep} of the higher layer "
                                f"{LAYERS[theirs][0]}")
    return problems


def is_implementation(target, root):
    inside = [f for f in target.sources
              if os.path.relpath(f, root).replace(os.sep, "/").startswith(IMPLEMENTATION_FOLDER + "/")]
    return bool(inside) and len(inside) == len(target.sources)


def implementation_problems(targets, root):
    problems = []
    for t in targets.values():
        if t.test_only or not is_library(t):
            continue
        inside = [f for f in t.sources
                  if os.path.relpath(f, root).replace(os.sep, "/").startswith(IMPLEMENTATION_FOLDER + "/")]
        if inside and len(inside) != len(t.sources):
            problems.append(f"{t.name} holds interfaces and their implementation ({IMPLEMENTATION_FOLDER}/): "
                            "split it into a library of each")
        layer = layer_of(t.source_dir, root)
        if is_implementation(t, root) or t.name in COMPOSITION or (layer is not None and LAYERS[layer][0] == "tools"):
            continue
        for dep in t.deps:
            if is_implementation(targets[dep], root):
                problems.append(f"{t.name} links the platform's implementation {dep}: link its interface; "
                                "the programs link the implementation")
    return problems


def unlisted_folder_problems(files, root):
    missing = sorted({folder for f in files if (folder := unlisted_folder(f, root))})
    return [f"{folder}: in no layer: give it a place in LAYERS" for folder in missing]


def owned_includes(f, owners, root):
    """The includes of f that name a header of the project's targets, each
    with the header's path."""
    with open(f, encoding="utf-8", errors="replace") as text:
        includes = INCLUDE.findall(text.read())
    for include in includes:
        header = resolve(include, f, root)
        if header is not None and owners.get(header):
            yield include, header


def circle_problems(files, owners, targets, root):
    units = library_folders(targets, root)
    edges = collections.defaultdict(set)
    for f in files:
        # Tests and fakes may use their folder's neighbours freely.
        if not owners[f] or all(targets[o].test_only for o in owners[f]):
            continue
        here = folder_unit(f, root, units)
        for _, header in owned_includes(f, owners, root):
            there = folder_unit(header, root, units)
            if here and there and here != there and layer_of(f, root) == layer_of(header, root):
                edges[here].add(there)
    return [f"the folders {', '.join(c)} include one another in a circle (layer "
            f"{LAYERS[layer_of(os.path.join(root, c[0]), root)][0]})" for c in circles(edges)]


def ownership_problems(files, owners, targets, root):
    linked = {d for t in targets.values() for d in t.deps}
    problems = []
    for f in files:
        mine = owners[f]
        if not mine:
            hint = ": list it in its target's sources" if f.endswith(HEADER_EXTENSIONS) else ""
            problems.append(f"{os.path.relpath(f, root)}: belongs to no target{hint}")
        elif f.endswith(HEADER_EXTENSIONS) and len(mine) > 1 and mine & linked:
            problems.append(f"{os.path.relpath(f, root)}: belongs to several targets ({', '.join(sorted(mine))}): "
                            f"list it in the sources of one")
    return problems


def include_problems(files, owners, targets, root):
    allowed = {}
    for t in targets.values():
        reach = set(t.deps) if is_library(t) else closure(t.name, targets)
        allowed[t.name] = reach | {t.name}

    problems = []
    for f in files:
        mine = owners[f]
        if not mine:
            continue
        for include, header in owned_includes(f, owners, root):
            here, there = layer_of(f, root), layer_of(header, root)
            if climbs(here, there):
                problems.append(f"{os.path.relpath(f, root)} (layer {LAYERS[here][0]}) includes \"{include}\" "
                                f"of the higher layer {LAYERS[there][0]}")
            theirs = owners[header]
            # A source compiled into several targets must be right in each of them.
            if all(theirs & allowed[m] for m in mine):
                continue
            problems.append(f"{os.path.relpath(f, root)} ({', '.join(sorted(mine))}) includes \"{include}\" "
                            f"of {', '.join(sorted(theirs))}, which it does not declare")
    return problems


def os_problems(files, owners, targets, root):
    problems = []
    for f in files:
        rel = os.path.relpath(f, root).replace(os.sep, "/")
        # Programs beside the agent, and tests, use the system as they need.
        if not rel.startswith("agent/") or not owners[f] or all(targets[o].test_only for o in owners[f]):
            continue
        if rel.startswith(OS_FOLDERS) or rel in OS_FILES or (rel.startswith("agent/base/") and "/linux/" in rel):
            continue
        with open(f, encoding="utf-8", errors="replace") as text:
            for header in OS_INCLUDE.findall(text.read()):
                problems.append(f"{rel} includes <{header}> of the operating system: "
                                "call it through an interface of agent/manager/src/platform")
    return problems


def check(root, targets_file):
    root = os.path.realpath(root)
    targets = read_targets(targets_file, root)
    files = sorted(project_files(root, targets))
    owners = owners_of(files, targets)
    return (test_support_problems(targets) + layer_problems_of_links(targets, root)
            + implementation_problems(targets, root)
            + unlisted_folder_problems(files, root) + ownership_problems(files, owners, targets, root)
            + include_problems(files, owners, targets, root) + circle_problems(files, owners, targets, root)
            + os_problems(files, owners, targets, root))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--root", required=True)
    parser.add_argument("--targets", required=True)
    args = parser.parse_args()
    problems = check(args.root, args.targets)
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} problems", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
