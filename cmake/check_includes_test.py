#!/usr/bin/env python3
"""The include check against small trees made for each case: a clean tree
passes, and each planted fault fails the check with its own message."""

import copy
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_includes.py")

# name: (type, folder, test-only, sources, deps)
CLEAN_TARGETS = {
    "base_error": ("STATIC_LIBRARY", "agent/base/error", False, ["error.cpp"], []),
    "base_log": ("STATIC_LIBRARY", "agent/base/log", False, ["log.cpp"], ["base_error"]),
    "base_log_testing": ("INTERFACE_LIBRARY", "agent/base/log", True, ["fake_sink.hpp"], ["base_log"]),
    "service_host": ("STATIC_LIBRARY", "agent/service", False, ["host.cpp"], ["base_log"]),
    "marrowgate-service": ("EXECUTABLE", "agent/service", False, ["main.cpp"], ["service_host"]),
    "service_tests": ("EXECUTABLE", "agent/service", True, ["host_test.cpp"], ["service_host", "base_log_testing"]),
    "fake_peer": ("STATIC_LIBRARY", "tests/support", False, ["fake_peer.cpp"], ["base_log"]),
    "peer_test": ("EXECUTABLE", "tests", False, ["peer_test.cpp"], ["fake_peer", "base_log_testing"]),
}

CLEAN_FILES = {
    "agent/base/error/error.hpp": "",
    "agent/base/error/error.cpp": '#include "base/error/error.hpp"\n',
    "agent/base/log/log.hpp": '#include "base/error/error.hpp"\n',
    "agent/base/log/log.cpp": '#include "base/log/log.hpp"\n',
    "agent/base/log/fake_sink.hpp": '#include "base/log/log.hpp"\n',
    "agent/service/host.hpp": '#include "base/log/log.hpp"\n',
    "agent/service/host.cpp": '#include "service/host.hpp"\n',
    "agent/service/main.cpp": '#include "service/host.hpp"\n',
    # A program may use what its dependencies bring along.
    "agent/service/host_test.cpp": '#include "service/host.hpp"\n#include "base/log/fake_sink.hpp"\n'
                                   '#include "base/error/error.hpp"\n',
    "tests/support/fake_peer.hpp": "",
    "tests/support/fake_peer.cpp": '#include "support/fake_peer.hpp"\n#include "base/log/log.hpp"\n',
    "tests/peer_test.cpp": '#include "support/fake_peer.hpp"\n#include "base/log/fake_sink.hpp"\n',
}


# The faults are edits of the clean tree:
#   ("include", file, header)   the file includes the header
#   ("system", file, header)    the file includes the system's header <header>
#   ("depend", target, dep)     the target declares dep
#   ("file", path)              a new empty file
#   ("list", target, source)    the target lists the source (relative to its folder)
#   ("target", name, spec)      a new target, spec as in CLEAN_TARGETS
CASES = [
    # name, edits, lines the check must print (none: it passes)
    ("clean tree", [], []),
    ("a test links fakes and the tests' own libraries", [("depend", "service_tests", "fake_peer")], []),
    ("an upward include with the link declared",
     [("include", "agent/base/log/log.cpp", "service/host.hpp"), ("depend", "base_log", "service_host")], [
         'agent/base/log/log.cpp (layer base) includes "service/host.hpp" of the higher layer service',
         "base_log (layer base) links service_host of the higher layer service",
     ]),
    ("an upward include without the link", [("include", "agent/base/log/log.hpp", "service/host.hpp")], [
        'agent/base/log/log.hpp (layer base) includes "service/host.hpp" of the higher layer service',
        'agent/base/log/log.hpp (base_log) includes "service/host.hpp" of service_host, which it does not declare',
    ]),
    # service_host declares base_log, which declares base_error: a library
    # may use only what it declares itself.
    ("a header of a target the includer does not declare",
     [("include", "agent/service/host.cpp", "base/error/error.hpp")], [
         'agent/service/host.cpp (service_host) includes "base/error/error.hpp" of base_error, '
         'which it does not declare',
     ]),
    ("a header no target lists",
     [("file", "agent/base/log/level.hpp"), ("include", "agent/base/log/log.cpp", "base/log/level.hpp")], [
         "agent/base/log/level.hpp: belongs to no target: list it in its target's sources",
     ]),
    ("a header two libraries list",
     [("file", "agent/base/log/level.hpp"), ("list", "base_log", "level.hpp"),
      ("list", "base_error", "../log/level.hpp")], [
         "agent/base/log/level.hpp: belongs to several targets (base_error, base_log): list it in the sources of one",
     ]),
    ("a product library and its program link a fake", [("depend", "service_host", "base_log_testing")], [
        "service_host links the test-support library base_log_testing",
        "marrowgate-service links the test-support library base_log_testing",
    ]),
    ("product code links a library of the tests' folder", [("depend", "service_host", "fake_peer")], [
        "service_host links the test-support library fake_peer",
        "marrowgate-service links the test-support library fake_peer",
    ]),
    ("two folders of one layer include one another",
     [("file", "agent/manager/src/tenancies/tenancy.hpp"),
      ("include", "agent/manager/src/tenancies/tenancy.hpp", "manager/src/wifi_protection/wifi.hpp"),
      ("file", "agent/manager/src/wifi_protection/wifi.hpp"),
      ("include", "agent/manager/src/wifi_protection/wifi.hpp", "manager/src/tenancies/tenancy.hpp"),
      ("target", "tenancies", ("STATIC_LIBRARY", "agent/manager/src/tenancies", False, ["tenancy.hpp"],
                               ["wifi_protection"])),
      ("target", "wifi_protection", ("STATIC_LIBRARY", "agent/manager/src/wifi_protection", False, ["wifi.hpp"],
                                     ["tenancies"]))], [
         "the folders agent/manager/src/tenancies, agent/manager/src/wifi_protection include one another "
         "in a circle (layer tenancies)",
     ]),
    ("two library folders side by side in one folder of the layers include one another",
     [("file", "agent/manager/src/adapters/websocket/channel.hpp"),
      ("include", "agent/manager/src/adapters/websocket/channel.hpp", "manager/src/adapters/telemetry/report.hpp"),
      ("file", "agent/manager/src/adapters/telemetry/report.hpp"),
      ("include", "agent/manager/src/adapters/telemetry/report.hpp", "manager/src/adapters/websocket/channel.hpp"),
      ("target", "websocket_adapter", ("STATIC_LIBRARY", "agent/manager/src/adapters/websocket", False,
                                       ["channel.hpp"], ["telemetry_adapter"])),
      ("target", "telemetry_adapter", ("STATIC_LIBRARY", "agent/manager/src/adapters/telemetry", False,
                                       ["report.hpp"], ["websocket_adapter"]))], [
         "the folders agent/manager/src/adapters/telemetry, agent/manager/src/adapters/websocket include one "
         "another in a circle (layer adapters)",
     ]),
    ("a library folder includes the loose files of the folder above it, which include it",
     [("file", "agent/manager/src/platform/linux/net.hpp"),
      ("include", "agent/manager/src/platform/linux/net.hpp", "manager/src/platform/net.hpp"),
      ("file", "agent/manager/src/platform/net.hpp"),
      ("include", "agent/manager/src/platform/net.hpp", "manager/src/platform/linux/net.hpp"),
      ("target", "platform", ("STATIC_LIBRARY", "agent/manager/src/platform", False, ["net.hpp"],
                              ["platform_linux"])),
      ("target", "platform_linux", ("STATIC_LIBRARY", "agent/manager/src/platform", False, ["linux/net.hpp"],
                                    ["platform"]))], [
         "platform links the platform's implementation platform_linux: link its interface; "
         "the programs link the implementation",
         "the folders agent/manager/src/platform, agent/manager/src/platform/linux include one another "
         "in a circle (layer platform)",
     ]),
    ("one library spread over a folder and its subfolder",
     [("file", "agent/pinginator/ping.hpp"), ("include", "agent/pinginator/ping.hpp", "pinginator/src/icmp.hpp"),
      ("file", "agent/pinginator/src/icmp.hpp"), ("include", "agent/pinginator/src/icmp.hpp", "pinginator/ping.hpp"),
      ("target", "pinginator", ("STATIC_LIBRARY", "agent/pinginator", False, ["ping.hpp", "src/icmp.hpp"], []))],
     []),
    ("a test that uses its folder's neighbours",
     [("file", "agent/manager/src/tenancies/tenancy_test.cpp"),
      ("include", "agent/manager/src/tenancies/tenancy_test.cpp", "manager/src/wifi_protection/wifi.hpp"),
      ("file", "agent/manager/src/wifi_protection/wifi.hpp"),
      ("include", "agent/manager/src/wifi_protection/wifi.hpp", "manager/src/tenancies/tenancy.hpp"),
      ("file", "agent/manager/src/tenancies/tenancy.hpp"),
      ("target", "tenancies", ("STATIC_LIBRARY", "agent/manager/src/tenancies", False, ["tenancy.hpp"], [])),
      ("target", "wifi_protection", ("STATIC_LIBRARY", "agent/manager/src/wifi_protection", False, ["wifi.hpp"],
                                     ["tenancies"])),
      ("target", "tenancy_tests", ("EXECUTABLE", "agent/manager/src/tenancies", True, ["tenancy_test.cpp"],
                                   ["tenancies", "wifi_protection"]))], []),
    ("the operating system called outside the platform layer",
     [("system", "agent/service/host.cpp", "unistd.h"), ("system", "agent/base/log/log.cpp", "sys/socket.h")], [
         "agent/base/log/log.cpp includes <sys/socket.h> of the operating system: "
         "call it through an interface of agent/manager/src/platform",
         "agent/service/host.cpp includes <unistd.h> of the operating system: "
         "call it through an interface of agent/manager/src/platform",
     ]),
    ("the operating system called by the platform layer, a base library's system part and tests",
     [("system", "agent/service/host_test.cpp", "unistd.h"), ("system", "tests/peer_test.cpp", "sys/socket.h"),
      ("file", "agent/manager/src/platform/linux/net.cpp"),
      ("system", "agent/manager/src/platform/linux/net.cpp", "ifaddrs.h"),
      ("file", "agent/base/log/linux/file.cpp"), ("system", "agent/base/log/linux/file.cpp", "fcntl.h"),
      ("list", "base_log", "linux/file.cpp"),
      ("target", "platform", ("STATIC_LIBRARY", "agent/manager/src/platform", False, ["linux/net.cpp"], []))], []),
    ("the operating system called by an interface of the platform layer",
     [("file", "agent/manager/src/platform/net.cpp"), ("system", "agent/manager/src/platform/net.cpp", "ifaddrs.h"),
      ("target", "platform", ("STATIC_LIBRARY", "agent/manager/src/platform", False, ["net.cpp"], []))], [
         "agent/manager/src/platform/net.cpp includes <ifaddrs.h> of the operating system: "
         "call it through an interface of agent/manager/src/platform",
     ]),
    ("a platform library of interfaces and their implementation",
     [("file", "agent/manager/src/platform/net.hpp"), ("file", "agent/manager/src/platform/linux/net.cpp"),
      ("include", "agent/manager/src/platform/linux/net.cpp", "manager/src/platform/net.hpp"),
      ("target", "platform", ("STATIC_LIBRARY", "agent/manager/src/platform", False,
                              ["net.hpp", "linux/net.cpp"], []))], [
         "platform holds interfaces and their implementation (agent/manager/src/platform/linux/): "
         "split it into a library of each",
     ]),
    ("a library links the platform's implementation; its program may",
     [("file", "agent/manager/src/platform/net.hpp"), ("file", "agent/manager/src/platform/linux/net.cpp"),
      ("include", "agent/manager/src/platform/linux/net.cpp", "manager/src/platform/net.hpp"),
      ("target", "platform", ("STATIC_LIBRARY", "agent/manager/src/platform", False, ["net.hpp"], [])),
      ("target", "platform_linux", ("STATIC_LIBRARY", "agent/manager/src/platform", False, ["linux/net.cpp"],
                                    ["platform"])),
      ("depend", "service_host", "platform"), ("depend", "service_host", "platform_linux"),
      ("depend", "marrowgate-service", "platform_linux")], [
         "service_host links the platform's implementation platform_linux: link its interface; "
         "the programs link the implementation",
     ]),
    ("a folder the layers leave out",
     [("file", "agent/manager/src/gadgets/gadget.cpp"),
      ("target", "gadgets", ("STATIC_LIBRARY", "agent/manager/src/gadgets", False, ["gadget.cpp"], []))], [
         "agent/manager/src/gadgets: in no layer: give it a place in LAYERS",
     ]),
]


def planted(edits):
    files, targets = dict(CLEAN_FILES), copy.deepcopy(CLEAN_TARGETS)
    for kind, *args in edits:
        if kind == "include":
            files[args[0]] += f'#include "{args[1]}"\n'
        elif kind == "system":
            files[args[0]] += f"#include <{args[1]}>\n"
        elif kind == "depend":
            targets[args[0]][4].append(args[1])
        elif kind == "file":
            files[args[0]] = ""
        elif kind == "list":
            targets[args[0]][3].append(args[1])
        elif kind == "target":
            targets[args[0]] = args[1]
        else:
            raise ValueError(kind)
    return files, targets


def run_check(files, targets):
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)
        manifest = os.path.join(root, "targets.tsv")
        with open(manifest, "w", encoding="utf-8") as f:
            for name, (kind, folder, test_only, sources, deps) in targets.items():
                f.write("\t".join([name, kind, os.path.join(root, folder), "ON" if test_only else "OFF",
                                   ";".join(sources), ";".join(deps)]) + "\n")
        done = subprocess.run([sys.executable, CHECK, "--root", root, "--targets", manifest],
                              capture_output=True, text=True, check=False)
        return done.returncode, done.stdout.splitlines()


class IncludeCheckTest(unittest.TestCase):
    def test_each_planted_fault_fails_the_check_with_its_message(self):
        for name, edits, expected in CASES:
            with self.subTest(name):
                status, lines = run_check(*planted(edits))
                self.assertEqual(sorted(lines), sorted(expected))
                self.assertEqual(status, 1 if expected else 0)


if __name__ == "__main__":
    unittest.main()
