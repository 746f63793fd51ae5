#!/usr/bin/env python3
"""Names the tests of a ctest run that ran more than once.

usage: ctest_reruns.py LOG

LOG is what ctest writes of a run, Testing/Temporary/LastTest.log of its
build directory: a record for each run of a test, so a test that ctest ran
again (--repeat until-pass:N) has a record for each run. Prints one line,
"Reruns: ...", that names each test that ran more than once (in name
order) and how its last run ended, or says that none did, then the tests
whose runner started them once more after a start that failed before the
program wrote anything. Exit status 0 when the log was read, 1
when it could not be read or held a record that did not end as ctest ends
one (the line then says so instead of reporting none).

A record is

    N/M Testing: NAME
    N/M Test: NAME
    ... (command, directory, start time, "Output:", a rule)
    the test's output
    <end of output>
    Test time = ...
    a rule
    Test Passed. | Test Failed. | ...
    "NAME" end time: ...

and only that closing sequence, with the record's own name, ends it: a
test's output that holds lines like these does not end its record early or
start another one, short of the whole sequence with that test's name.
"""
import re
import sys

HEADER = re.compile(r"(\d+)/(\d+) Testing: (.*)")
RULE = re.compile(r"-{10,}")


def find_close(lines, start, name):
    """The index of the "<end of output>" line that closes the record of
    NAME begun before START, or None."""
    end_time = '"%s" end time:' % name
    for j in range(start, len(lines) - 4):
        if (lines[j] == "<end of output>"
                and lines[j + 1].startswith("Test time =")
                and RULE.fullmatch(lines[j + 2])
                and lines[j + 4].startswith(end_time)):
            return j
    return None


# What build/wine/gtest_run.sh writes when it starts a program once more
# whose start failed before it wrote anything.
RESTART = "its start failed; starting it once more"


def read_runs(text):
    """(runs, unclosed, restarted): runs maps each test name to the statuses
    of its runs in the log's order; unclosed counts records that never
    closed; restarted names the tests whose runner started them once more."""
    lines = text.split("\n")
    runs = {}
    restarted = set()
    unclosed = 0
    i = 0
    while i < len(lines):
        m = HEADER.fullmatch(lines[i])
        if (m and i + 1 < len(lines) and lines[i + 1] ==
                "%s/%s Test: %s" % (m.group(1), m.group(2), m.group(3))):
            name = m.group(3)
            close = find_close(lines, i + 2, name)
            if close is None:
                unclosed += 1
                i += 2
                continue
            runs.setdefault(name, []).append(lines[close + 3].strip())
            if any(RESTART in line for line in lines[i + 2:close]):
                restarted.add(name)
            i = close + 5
            continue
        i += 1
    return runs, unclosed, restarted


def report(runs, unclosed, restarted=frozenset()):
    """The line to print, and whether the log was whole."""
    line, whole = rerun_report(runs, unclosed)
    if whole and restarted:
        line += ("; started once more after a failed start: %s"
                 % ", ".join(sorted(restarted)))
    return line, whole


def rerun_report(runs, unclosed):
    if unclosed:
        return ("Reruns: cannot tell: %d test record(s) of the ctest log do "
                "not end as ctest ends one" % unclosed), False
    if not runs:
        return "Reruns: none (no test ran)", True
    again = []
    for name, statuses in sorted(runs.items()):
        if len(statuses) < 2:
            continue
        outcome = ("passed at run %d" % len(statuses)
                   if statuses[-1] == "Test Passed." else
                   "failed all %d runs" % len(statuses))
        again.append("%s (%s)" % (name, outcome))
    tests = "%d test%s" % (len(runs), "" if len(runs) == 1 else "s")
    if not again:
        return "Reruns: none (%s, each run once)" % tests, True
    return ("Reruns: %d of %s needed a rerun: %s"
            % (len(again), tests, ", ".join(again))), True


def main():
    if len(sys.argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    try:
        with open(sys.argv[1], encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError as e:
        print("Reruns: cannot tell: %s" % e)
        return 1
    line, whole = report(*read_runs(text))
    print(line)
    return 0 if whole else 1


if __name__ == "__main__":
    sys.exit(main())
