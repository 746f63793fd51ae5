#!/usr/bin/env bash
# gtest_run.sh RUNNER PROGRAM [ARGUMENT...]
# Runs a GoogleTest program through RUNNER (the build's wine-run or ui-run)
# and passes its output and exit status on. A program that ends with status
# 0 although its output has no GoogleTest summary after its last case was
# ended from outside before it finished (TerminateProcess with 0, a debugger
# that ended it): its run fails, with a message that says so, instead of
# passing with its output cut. A run that lists the cases or shows the help
# prints no summary and is left alone.
set -u
if [ $# -lt 2 ]; then
  echo "usage: $0 RUNNER PROGRAM [ARGUMENT...]" >&2
  exit 2
fi
runner=$1
shift
# The runner gives Wine its locale (ZEMBLA_WINE_LOCALE goes through); this
# script's own tools get one that does not depend on the caller's either.
. "$(dirname "$0")/locale.sh"
zembla_locale
for argument in "$@"; do
  case $argument in
  --gtest_list_tests | --gtest_list_tests=* | --help | -h | '-?' | '/?')
    exec "$runner" "$@"
    ;;
  esac
done

# The output goes through as it comes (a run ended at its time-out still
# shows how far it got); a copy is read once the program has ended. The
# summary counts only after the last case that started, or the last
# repetition: "[==========] N tests from M test suites ran." then
# "[  PASSED  ]" or "[  FAILED  ]". A case's child process that prints its
# own "[ RUN      ]" line on the same output is followed by its parent's
# summary like any other case.
copy=$(mktemp "${TMPDIR:-/tmp}/gtest_run.XXXXXX") || exit 1
trap 'rm -f "$copy"' EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
trap 'exit 129' HUP
"$runner" "$@" | tee "$copy"
status=${PIPESTATUS[0]}
if [ "$status" -eq 0 ] && ! awk '
  /^\[ RUN      \] / || /^Repeating all tests/ { ran = 0; summary = 0 }
  /^\[==========\] [0-9]+ tests? from [0-9]+ test suites? ran\./ { ran = 1 }
  ran && /^\[  (PASSED|FAILED)  \] / { summary = 1 }
  END { exit summary ? 0 : 1 }' "$copy"; then
  echo "gtest_run.sh: $1 ended with exit status 0, but its output has no" \
    "GoogleTest summary after its last case (\"[==========] ... ran.\" then" \
    "\"[  PASSED  ]\" or \"[  FAILED  ]\"): it was ended before it finished," \
    "so this run fails" >&2
  exit 1
fi
exit "$status"
