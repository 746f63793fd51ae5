#!/bin/sh
# Runs COMMAND (the build's runner and a program) from an environment as
# bare as that of cron or a service: PATH alone, HOME an empty folder, no
# LANG, no stdin. The runner gives Wine a locale of its own, so the program
# still opens the files whose names are beyond ASCII.
#   clean_environment_test.sh COMMAND [ARG...]
# gtest_run.sh runs it as the runner of a GoogleTest program, so that the
# bare environment starts right at the build's runner.
set -eu
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
status=0
env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$home" "$@" </dev/null ||
  status=$?
if [ "$status" -ne 0 ]; then
  echo "clean_environment_test: $1 ended with $status in a bare environment" >&2
fi
exit "$status"
