# shellcheck shell=bash
# What scripts read of mg-tray's output, in one place beside the tool whose
# README tells that output: scripts/demo and bench/perf_table.sh source it,
# and mg_tray_cli_test runs it on the tool's own output, so that a change of
# the output that this no longer reads fails a test, not a script later.
#
#   mg_tray_connection    the connection's state (Connected, Disconnected, ...)
#                         of `mg-tray state` on standard input; nothing when
#                         it shows none
#   mg_tray_logged_in     whether `mg-tray login` on standard input signed in

mg_tray_connection() { sed -n 's/^connection: \([A-Za-z]*\).*/\1/p'; }

mg_tray_logged_in() { grep -qx 'logged in'; }
