#!/usr/bin/env bash
# gtest_run.sh RUNNER PROGRAM [ARGUMENT...]
# Runs a GoogleTest program through RUNNER (the build's wine-run or ui-run)
# and passes its output and exit status on. A program that ends with status
# 0 although its output has no GoogleTest summary after its last case was
# ended from outside before it finished (TerminateProcess with 0, a debugger
# that ended it): its run fails, with a message that says so, instead of
# passing with its output cut. One that fails so (a crash, a kill) gets a
# message with its exit status and what that status is likely to mean. A
# run that lists the cases or shows the help prints no summary and is left
# alone.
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
#
# Processes the program started inherit its output; one it left running
# (a server of a program that crashed) keeps the output open long after
# the program ended. Its status is known when it ends, so the output gets
# a few seconds more (ZEMBLA_OUTPUT_DRAIN_SECONDS, default 10) and is then
# let go, with a message, instead of holding the run until those processes
# end.
dir=$(mktemp -d "${TMPDIR:-/tmp}/gtest_run.XXXXXX") || exit 1
copy=$dir/copy
tee_pid=
trap '[ -z "$tee_pid" ] || kill "$tee_pid" 2>/dev/null; rm -rf "$dir"' EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
trap 'exit 129' HUP
mkfifo "$dir/output" || exit 1

run_program() { # runs "$runner" "$@" once; sets status
  tee "$copy" <"$dir/output" &
  tee_pid=$!
  "$runner" "$@" >"$dir/output"
  status=$?
  drain=${ZEMBLA_OUTPUT_DRAIN_SECONDS:-10}
  ticks=0
  while kill -0 "$tee_pid" 2>/dev/null && [ "$ticks" -lt $((drain * 10)) ]; do
    sleep 0.1
    ticks=$((ticks + 1))
  done
  if kill -0 "$tee_pid" 2>/dev/null; then
    echo "gtest_run.sh: $1 ended with exit status $status, but processes it" \
      "started still held its output open ${drain} s later: not waiting for" \
      "them (what they print from now on is lost)" >&2
    kill "$tee_pid" 2>/dev/null
    wait "$tee_pid" 2>/dev/null
  fi
  tee_pid=
}

# A GoogleTest program writes its first line before any case runs; one that
# failed without writing a byte never got to its tests: Wine failed to start
# it now and then (docs/wine-gaps.md, "Process start"). Such a start is tried
# once more, and said; a second one fails the run as it is.
run_program "$@"
if [ "$status" -ne 0 ] && [ ! -s "$copy" ]; then
  echo "gtest_run.sh: $1 ended with exit status $status before writing" \
    "anything: its start failed; starting it once more" >&2
  run_program "$@"
fi

has_summary() {
  awk '
  /^\[ RUN      \] / || /^Repeating all tests/ { ran = 0; summary = 0 }
  /^\[==========\] [0-9]+ tests? from [0-9]+ test suites? ran\./ { ran = 1 }
  ran && /^\[  (PASSED|FAILED)  \] / { summary = 1 }
  END { exit summary ? 0 : 1 }' "$copy"
}

# What an exit status without a summary is likely to mean. Under Wine a
# program's exit code reaches here as its low byte only (0xC0000005 as 5);
# a Wine process that a signal ended gives 128 + the signal.
status_meaning() { # status
  case $1 in
  3) echo "abort() or 0x80000003 (STATUS_BREAKPOINT)" ;;
  5) echo "0xC0000005 (STATUS_ACCESS_VIOLATION: a crash)" ;;
  9) echo "0xC0000409 (STATUS_STACK_BUFFER_OVERRUN: a fail-fast)" ;;
  23) echo "0xC0000017 (STATUS_NO_MEMORY)" ;;
  29) echo "0xC000001D (STATUS_ILLEGAL_INSTRUCTION)" ;;
  37) echo "0xC0000025 (STATUS_NONCONTINUABLE_EXCEPTION)" ;;
  148) echo "0xC0000094 (STATUS_INTEGER_DIVIDE_BY_ZERO) or signal 20 (SIGTSTP)" ;;
  253) echo "0xC00000FD (STATUS_STACK_OVERFLOW)" ;;
  *)
    if [ "$1" -gt 128 ] && [ "$1" -lt 192 ]; then
      echo "signal $(($1 - 128)) (SIG$(kill -l $(($1 - 128)) 2>/dev/null))"
    fi
    ;;
  esac
}

if has_summary; then
  exit "$status"
fi
if [ "$status" -eq 0 ]; then
  echo "gtest_run.sh: $1 ended with exit status 0, but its output has no" \
    "GoogleTest summary after its last case (\"[==========] ... ran.\" then" \
    "\"[  PASSED  ]\" or \"[  FAILED  ]\"): it was ended before it finished," \
    "so this run fails" >&2
  exit 1
fi
meaning=$(status_meaning "$status")
echo "gtest_run.sh: $1 ended with exit status $status" \
  "($(printf '0x%02X' "$status"))${meaning:+, likely $meaning,} without a" \
  "GoogleTest summary after its last case: it ended before it finished" >&2
exit "$status"
