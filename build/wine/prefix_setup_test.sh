#!/bin/sh
# A prefix set up by hand, as the README has a person do it (no helper DLL
# named), runs the product's programs: they all need the random-number
# stand-in, which the setup then builds itself.
#   prefix_setup_test.sh EXPECTED PROGRAM [ARG...]
# passes when PROGRAM ends with 0 and its output has the line EXPECTED.
set -eu
expected=$1
shift
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap '"$here/prefix.sh" teardown "$tmp/prefix"; rm -rf "$tmp"' EXIT
# An empty cache, so the stand-in is built here and not found from before.
XDG_CACHE_HOME=$tmp/cache "$here/prefix.sh" setup "$tmp/prefix"
status=0
WINEPREFIX=$tmp/prefix WINEDEBUG=-all wine "$@" >"$tmp/out" 2>&1 </dev/null || status=$?
cat "$tmp/out"
if [ "$status" -ne 0 ]; then
  echo "prefix_setup_test: the program ended with $status in a prefix set up by hand" >&2
  exit 1
fi
if ! tr -d '\r' <"$tmp/out" | grep -qxF "$expected"; then
  echo "prefix_setup_test: no line \"$expected\" in the program's output" >&2
  exit 1
fi
