#!/usr/bin/env bash
# Runs one Windows test program for CTest: `wine-test.sh <wine> <program.exe> [arguments...]`.
#
# CTest reads a test's output until every holder of its pipe has closed it. Wine starts its own helper
# processes (the desktop, services, device drivers) from whichever program first needs them, and they
# inherit that program's output: a test that had passed was then held until its time limit. Here the
# program writes to a file, which the helpers may keep open harmlessly, and the file is copied to CTest as
# it grows until the program ends.
set -uo pipefail

wine=$1
shift
out=$(mktemp "${TMPDIR:-/tmp}/lumi-wine-test.XXXXXX")
trap 'rm -f "$out"' EXIT

"$wine" "$@" >"$out" 2>&1 &
program=$!
tail -s 0.1 -n +1 -f --pid="$program" "$out" &
copier=$!
wait "$program"
status=$?
wait "$copier"
exit "$status"
