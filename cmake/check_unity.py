#!/usr/bin/env python3
"""Checks that compiling a library's sources as one unit (CMake's unity build)
changes the meaning of none of them.

In one unit, a source sees what the sources before it declared and
included. A name that two of them declare differently, at namespace scope,
in the same namespace, would then become an overload, a hidden declaration
or an ambiguity in the later one: most of that fails to compile, some of it
(two helpers of one name with different parameters) silently calls the
other file's helper. So within a unity target, a name declared by a file
that one source sees and another does not must not be declared differently
by what that other source sees. Also refused: `using namespace` at namespace
scope in a source that a later source of its unit does not have itself, and
a macro that a source defines and leaves defined.

Each source's own `kLogTarget` is renamed in the unit (MgHelpers.cmake) and
is exempt. The scan knows C++ only as far as declarations at namespace
scope go; it errs towards reporting.

Usage: check_unity.py --root ROOT --targets FILE
FILE: one line per unity target: name, source folder, sources to a unit,
`;`-separated sources.
"""

import argparse
import collections
import os
import re
import sys

EXEMPT = {"kLogTarget"}
SPECIFIERS = {"static", "inline", "constexpr", "constinit", "consteval", "const", "volatile", "extern",
              "thread_local", "explicit", "virtual", "mutable", "typename"}
TYPE_KEYS = {"class", "struct", "union", "enum"}

Declaration = collections.namedtuple("Declaration", "key text file")


class Scan:
    """What one file declares at namespace scope, includes, and leaves defined."""

    def __init__(self):
        self.declarations = []  # (key, text)
        self.includes = []
        self.directives = []  # namespaces of `using namespace`
        self.macros_left = []
        self.namespaces = set()  # those it opens


def strip(text):
    """The code without preprocessor lines, comments and literals (a string
    becomes ""), and the preprocessor lines apart."""
    code_lines, pp_lines, pending = [], [], None
    for line in text.split("\n"):
        if pending is not None:
            pending += line
        elif line.lstrip().startswith("#"):
            pending = line
        else:
            code_lines.append(line)
            continue
        if pending.endswith("\\"):
            pending = pending[:-1]
            continue
        pp_lines.append(pending.strip())
        pending = None
        code_lines.append("")
    text = "\n".join(code_lines)
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            i = text.find("\n", i)
            i = n if i < 0 else i
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            i = n if end < 0 else end + 2
            out.append(" ")
        elif text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            open_paren = text.find("(", i + 2)
            delimiter = text[i + 2:open_paren]
            end = text.find(")" + delimiter + '"', open_paren)
            i = n if end < 0 else end + len(delimiter) + 2
            out.append('""')
        elif c == "'" and i > 0 and text[i - 1].isalnum():  # a digit separator: 1'000
            i += 1
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            i = j + 1
            out.append('""' if c == '"' else "0")
        else:
            out.append(c)
            i += 1
    return "".join(out), pp_lines


TOKEN = re.compile(r'""|[A-Za-z_]\w*|\d[\w.\']*|::|->|\S')


def skip_angles(tokens, i):
    """The index after the `<...>` group that starts at tokens[i]."""
    depth = 0
    while i < len(tokens):
        if tokens[i] == "<":
            depth += 1
        elif tokens[i] == ">":
            depth -= 1
            if depth == 0:
                return i + 1
        elif tokens[i] in ("(", "{", ";") and depth == 0:
            return i
        i += 1
    return i


# What names a macro by the project's convention (TEST, BOOST_DESCRIBE_STRUCT).
MACRO = re.compile(r"^[A-Z][A-Z0-9_]*$")


def parameter_types(rest):
    """The types of the parameter list that opens `rest`, without the
    parameters' names and default arguments: what tells overloads apart."""
    params, current, depth = [], [], 0
    for token in rest[1:]:
        if token in ("(", "<", "[", "{"):
            depth += 1
        elif token in (")", ">", "]", "}"):
            if depth == 0:
                break
            depth -= 1
        if token == "," and depth == 0:
            params.append(current)
            current = []
        else:
            current.append(token)
    params.append(current)
    types = []
    for param in params:
        if "=" in param:
            param = param[:param.index("=")]
        if len(param) > 1 and re.match(r"[A-Za-z_]\w*$", param[-1]) and param[-2] not in ("::", "<", ","):
            param = param[:-1]
        # Unqualified: a source names a type through its alias or without
        # the namespace it is in.
        types.append(re.sub(r"(\w+ :: )+", "", " ".join(param)))
    return ", ".join(t for t in types if t)


def declared(statement):
    """(name, text) of what a statement at namespace scope declares; None
    for one that declares nothing new here (a definition of a name declared
    elsewhere, static_assert)."""
    t = list(statement)
    while t and t[0] == "template":
        t = t[skip_angles(t, 1):]
    while t and t[0] == "[" and t[1:2] == ["["]:
        end = t.index("]", 2) if "]" in t[2:] else len(t) - 1
        t = t[end + 2:]
    while t and t[0] in SPECIFIERS:
        t = t[1:]
    if t and t[-1] == ";":
        t = t[:-1]
    if not t or t[0] in ("static_assert", "friend"):
        return None
    text = " ".join(t)
    if t[0] == "using":
        if t[1:2] == ["namespace"]:
            return None  # a directive: reported apart
        if "=" in t:
            return t[1], "type"
        # using a::b::c: a function's overloads join those of its name here;
        # a type (CamelCase by the project's convention) would clash loudly.
        return t[-1], "type" if t[-1][:1].isupper() else text
    if t[0] == "namespace":  # an alias; two that differ fail to compile
        return (t[1], "namespace") if len(t) > 1 else None
    head = []
    for token in t:
        if token in ("(", "=", "{", ";", "["):
            break
        head.append(token)
    if any(k in head for k in TYPE_KEYS):
        k = next(i for i, token in enumerate(head) if token in TYPE_KEYS) + 1
        while k < len(head) and head[k] in ("class", "struct"):
            k += 1
        while head[k:k + 2] == ["[", "["]:
            k = head.index("]", k) + 2
        if k >= len(head) or not re.match(r"[A-Za-z_]\w*$", head[k]) or head[k + 1:k + 2] == ["::"]:
            return None
        # A type, however often declared, is one thing: definitions that
        # differ fail to compile.
        return head[k], "type"
    i = len(head) - 1
    if i >= 0 and head[i] == ">":  # a specialisation: name<...>(...)
        depth = 0
        while i >= 0:
            depth += {">": 1, "<": -1}.get(head[i], 0)
            i -= 1
            if depth == 0:
                break
    if i < 0 or not re.match(r"[A-Za-z_]\w*$", head[i]) or head[i] == "operator" or MACRO.match(head[i]):
        return None
    if i > 0 and head[i - 1] in ("::", "~"):
        return None  # defines what a header declared
    name, rest = head[i], t[len(head):]
    if rest[:1] == ["("]:
        return name, f"function ({parameter_types(rest)})"
    if head[:1] == ["using"]:
        return name, text
    return name, "variable"


def scan(text):
    result = Scan()
    code, pp_lines = strip(text)
    defined = {}
    for line in pp_lines:
        m = re.match(r'#\s*include\s*"([^"]+)"', line)
        if m:
            result.includes.append(m.group(1))
        m = re.match(r"#\s*define\s+(\w+)", line)
        if m:
            defined[m.group(1)] = True
        m = re.match(r"#\s*undef\s+(\w+)", line)
        if m:
            defined.pop(m.group(1), None)
    result.macros_left = sorted(defined)
    tokens = TOKEN.findall(code)
    scopes = []  # ("ns", name or None), ("class",) or ("body",)
    statement = []
    after_body = False
    member = []  # a statement directly in a class at namespace scope
    for tok in tokens:
        at_namespace_scope = all(s[0] == "ns" for s in scopes)
        if not at_namespace_scope:
            if scopes[-1][0] == "class" and all(s[0] == "ns" for s in scopes[:-1]):
                # A friend function is declared in the class's namespace: a
                # source defining it there defines what its header declared.
                if tok in (";", "{") and member[:1] == ["friend"] and "(" in member:
                    finish(result, scopes[:-1], member[1:])
                member = [] if tok in (";", "{", "}") or (tok == ":" and member[:1] != ["friend"]) else member + [tok]
            if tok == "{":
                scopes.append(("body",))
            elif tok == "}":
                scopes.pop()
                if all(s[0] == "ns" for s in scopes):
                    after_body = True
            continue
        if after_body:
            after_body = False
            if tok != ";":  # else it goes on after its braces: a class, an initialiser
                finish(result, scopes, statement)
                statement = []
        if tok == "{":
            if statement and statement[0] in ("namespace", "inline") and "namespace" in statement[:2]:
                name = "".join(statement[statement.index("namespace") + 1:]) or None
                scopes.append(("ns", name))
                if name:
                    result.namespaces.add(name)
                statement = []
            elif statement[:2] == ["extern", '""']:
                scopes.append(("ns", None))
                statement = []
            else:
                statement.append(tok)
                head = statement[:next((k for k, x in enumerate(statement) if x in ("(", "=")), len(statement))]
                scopes.append(("class",) if any(k in head for k in ("class", "struct")) else ("body",))
        elif tok == "}":
            if scopes:
                scopes.pop()
            statement = []
        elif tok == ";":
            statement.append(tok)
            finish(result, scopes, statement)
            statement = []
        else:
            statement.append(tok)
    return result


def finish(result, scopes, statement):
    if not statement:
        return
    namespace = "::".join(s[1] for s in scopes if s[0] == "ns" and s[1])
    if statement[:2] == ["using", "namespace"]:
        target = "".join(statement[2:]).rstrip(";")
        # Literal operators, and std::chrono's names, whose functions take
        # only its own types, change nothing another source calls.
        if not (target.endswith("literals") or target == "std::chrono"):
            result.directives.append(target)
        return
    found = declared(statement)
    if found and found[0] not in EXEMPT:
        name, text = found
        text = re.sub(r"\s*[;{]\s*$", "", text).strip()
        result.declarations.append((f"{namespace}::{name}" if namespace else name, text))


class Tree:
    def __init__(self, root):
        self.root = root
        self.scans = {}
        self.visible_from = {}

    def scan_of(self, path):
        if path not in self.scans:
            with open(path, encoding="utf-8", errors="replace") as f:
                self.scans[path] = scan(f.read())
        return self.scans[path]

    def resolve(self, include, including):
        for base in (os.path.dirname(including), os.path.join(self.root, "agent"), os.path.join(self.root, "tests"),
                     self.root):
            candidate = os.path.normpath(os.path.join(base, include))
            if os.path.isfile(candidate):
                return candidate
        return None

    def visible(self, source):
        """The source and the project's files it includes, transitively."""
        if source in self.visible_from:
            return self.visible_from[source]
        out, todo = set(), [source]
        while todo:
            path = todo.pop()
            if path in out:
                continue
            out.add(path)
            for include in self.scan_of(path).includes:
                found = self.resolve(include, path)
                if found:
                    todo.append(found)
        self.visible_from[source] = frozenset(out)
        return self.visible_from[source]


def problems_of(name, unit, tree):
    """What goes wrong in one unit: `unit` holds its sources in the order it
    includes them."""
    rel = lambda p: os.path.relpath(p, tree.root)
    problems = []
    declarations = collections.defaultdict(list)  # key -> [Declaration]
    for path in set().union(*(tree.visible(source) for source in unit)):
        for key, text in tree.scan_of(path).declarations:
            declarations[key].append(Declaration(key, text, path))

    def is_header(path):
        return not path.endswith((".cpp", ".cc"))

    # A header's declarations, and a source's definitions of what a header it
    # includes declares: meant to be seen by whoever includes that header,
    # where overloads across headers are by design.
    from_a_header = {d for decls in declarations.values() for d in decls
                     if is_header(d.file) or any(is_header(o.file) and o.text == d.text
                                                 and o.file in tree.visible(d.file) for o in decls)}

    reported = set()
    for position, later in enumerate(unit):
        sees = tree.visible(later)
        mine = tree.scan_of(later)
        for earlier in unit[:position]:
            found = tree.scan_of(earlier)
            for target in found.directives:
                # None where the later source has it too, or where it names
                # the earlier source's own namespace (a test's fixture types).
                if target in mine.directives or target in found.namespaces or (earlier, target) in reported:
                    continue
                reported.add((earlier, target))
                problems.append(f"{rel(earlier)}: `using namespace {target}` at namespace scope reaches "
                                f"{rel(later)}, compiled after it in one unit of {name}: use it inside a "
                                f"function, or name what it brings")
            for macro in found.macros_left:
                if (earlier, macro) not in reported:
                    reported.add((earlier, macro))
                    problems.append(f"{rel(earlier)}: defines the macro {macro} and leaves it defined for "
                                    f"{rel(later)}, compiled after it in one unit of {name}: #undef it at the end")
            brought = tree.visible(earlier) - sees
            for key, decls in declarations.items():
                own = [d for d in decls if d.file in sees]
                if not own:
                    continue
                texts = {d.text for d in own}
                for new in decls:
                    if new.file not in brought or new.text in texts:
                        continue
                    if new in from_a_header and all(d in from_a_header for d in own):
                        continue
                    pair = (key, *sorted((new.file, own[0].file)))
                    if pair in reported:
                        continue
                    reported.add(pair)
                    problems.append(f"{rel(new.file)} and {rel(own[0].file)} both declare {key}, differently; "
                                    f"compiled after {rel(earlier)} in one unit of {name}, {rel(later)} would see "
                                    f"both: give one a name of its own")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", required=True)
    parser.add_argument("--targets", required=True)
    args = parser.parse_args()
    root = os.path.realpath(args.root)
    tree = Tree(root)
    problems = []
    with open(args.targets, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            name, folder, batch, listed = line.split("\t")
            # The units as CMake makes them: the sources in their order, so
            # many to a unit.
            sources = [os.path.normpath(os.path.join(folder, s)) for s in listed.split(";")
                       if s.endswith((".cpp", ".cc")) and "$<" not in s]
            size = int(batch) or len(sources)
            for start in range(0, len(sources), size):
                problems += problems_of(name, sources[start:start + size], tree)
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} problem(s) with compiling sources as one unit", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
