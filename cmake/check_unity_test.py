#!/usr/bin/env python3
"""The unity check against small trees made for each case: sources that mean
the same in one unit pass, and each planted fault fails the check naming
what to change."""

import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_unity.py")

HEADER = '#pragma once\nnamespace lib {\nint api(int value, int base = 10);\n}  // namespace lib\n'
A = ('#include "lib/api.hpp"\n'
     'namespace lib {\nnamespace {\nconstexpr const char* kLogTarget = "lib::a";\n'
     'int twice(int x) { return 2 * x; }\n}  // namespace\n'
     'int api(int value, int) { return twice(value); }\n}  // namespace lib\n')
B = ('#include "lib/api.hpp"\n'
     'namespace lib {\nnamespace {\nconstexpr const char* kLogTarget = "lib::b";\n'
     'int thrice(int x) { return 3 * x; }\n}  // namespace\n'
     'int other(int value) { return thrice(api(value)); }\n}  // namespace lib\n')


def run(files, sources=("a.cpp", "b.cpp"), batch=8):
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            full = os.path.join(root, "agent", path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)
        manifest = os.path.join(root, "targets.tsv")
        with open(manifest, "w", encoding="utf-8") as f:
            f.write(f"lib\t{root}/agent/lib\t{batch}\t{';'.join(sources)};api.hpp\n")
        result = subprocess.run([sys.executable, CHECK, "--root", root, "--targets", manifest],
                                capture_output=True, text=True)
        return result.returncode, result.stdout


def tree(**changes):
    files = {"lib/api.hpp": HEADER, "lib/a.cpp": A, "lib/b.cpp": B}
    files.update({f"lib/{name.replace('_', '.')}": text for name, text in changes.items()})
    return files


class UnityCheck(unittest.TestCase):
    def assert_passes(self, files, **kwargs):
        code, out = run(files, **kwargs)
        self.assertEqual((code, out), (0, ""))

    def assert_fails(self, files, *expected, **kwargs):
        code, out = run(files, **kwargs)
        self.assertEqual(code, 1, out)
        for text in expected:
            self.assertIn(text, out)

    def test_sources_with_names_of_their_own_pass(self):
        # Each with its own log target, one defining what the header declares
        # (without the default argument), the other calling it.
        self.assert_passes(tree())

    def test_two_helpers_of_one_name_would_become_overloads(self):
        b = B.replace("int thrice(int x)", "int twice(long x)").replace("thrice(api", "twice(api")
        self.assert_fails(tree(b_cpp=b), "agent/lib/a.cpp and agent/lib/b.cpp both declare lib::twice",
                          "give one a name of its own")

    def test_a_header_only_one_source_includes_reaches_the_next(self):
        extra = '#pragma once\nnamespace lib {\nint thrice(long x);\n}  // namespace lib\n'
        a = '#include "lib/extra.hpp"\n' + A
        self.assert_fails(tree(extra_hpp=extra, a_cpp=a), "agent/lib/extra.hpp and agent/lib/b.cpp both declare lib::thrice")
        # Seen by both sources alone, it changes nothing in one unit.
        self.assert_passes(tree(extra_hpp=extra, a_cpp=a, b_cpp='#include "lib/extra.hpp"\n' + B))

    def test_overloads_across_headers_are_by_design(self):
        one = '#pragma once\nnamespace lib {\nstruct One {};\nint json(One);\n}  // namespace lib\n'
        two = '#pragma once\nnamespace lib {\nstruct Two {};\nint json(Two);\n}  // namespace lib\n'
        self.assert_passes(tree(one_hpp=one, two_hpp=two, a_cpp='#include "lib/one.hpp"\n' + A,
                                b_cpp='#include "lib/two.hpp"\n' + B))

    def test_a_friend_defined_in_its_source_is_its_headers(self):
        one = '#pragma once\nnamespace lib {\nclass One {\n  friend int form(const One& one);\n};\n}  // namespace lib\n'
        two = '#pragma once\nnamespace lib {\nclass Two {\n  friend int form(const Two& two);\n};\n}  // namespace lib\n'
        a = '#include "lib/one.hpp"\nnamespace lib {\nint form(const One&) { return 1; }\n}  // namespace lib\n'
        b = '#include "lib/two.hpp"\nnamespace lib {\nint form(const Two&) { return 2; }\n}  // namespace lib\n'
        self.assert_passes(tree(one_hpp=one, two_hpp=two, a_cpp=a, b_cpp=b))

    def test_the_same_name_in_other_namespaces_passes(self):
        b = B.replace("namespace lib {", "namespace other {").replace("thrice(api", "thrice(lib::api")
        self.assert_passes(tree(b_cpp=b.replace("int thrice(int x)", "int twice(long x)").replace("thrice(", "twice(")))

    def test_using_namespace_reaches_the_sources_after_it(self):
        a = A.replace("namespace lib {\nnamespace {\n", "namespace lib {\nnamespace {\nusing namespace other;\n", 1)
        self.assert_fails(tree(a_cpp=a), "agent/lib/a.cpp: `using namespace other`", "reaches agent/lib/b.cpp")
        # Not where nothing comes after it, nor for literals.
        self.assert_passes(tree(a_cpp=a), sources=("b.cpp", "a.cpp"))
        self.assert_passes(tree(a_cpp=A.replace("namespace {\n", "namespace {\nusing namespace std::chrono_literals;\n", 1)))

    def test_a_macro_left_defined_reaches_the_sources_after_it(self):
        a = "#define LIB_FLAG 1\n" + A
        self.assert_fails(tree(a_cpp=a), "agent/lib/a.cpp: defines the macro LIB_FLAG")
        self.assert_passes(tree(a_cpp=a + "#undef LIB_FLAG\n"))

    def test_only_sources_of_one_unit_meet(self):
        b = B.replace("int thrice(int x)", "int twice(long x)").replace("thrice(api", "twice(api")
        self.assert_passes(tree(b_cpp=b), batch=1)


if __name__ == "__main__":
    unittest.main()
