#!/usr/bin/env bash
# scripts/win/wine-test.sh, with bash standing in for wine: what the program writes and its exit code reach
# the caller, and a process the program leaves behind does not hold the caller's pipe.
set -euo pipefail
wrapper=$1
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

status=0
out=$("$wrapper" bash -c 'echo "to output"; echo "to error" >&2; exit 3' 2>&1) || status=$?
((status == 3)) || fail "exit code $status, expected 3"
[[ $out == *"to output"* && $out == *"to error"* ]] || fail "output lost: $out"

# A helper started by the program keeps its output open for 30 s; the caller must not wait for it.
began=$SECONDS
out=$("$wrapper" bash -c '(sleep 30 &); echo done' | cat)
[[ $out == done ]] || fail "output: $out"
((SECONDS - began < 10)) || fail "the caller waited for the program's leftover process"
echo ok
