#!/usr/bin/env bash
# Asks ninja what a build of BUILD_DIR (a configured Ninja build directory)
# would still do, without doing it: a dry run (ninja -n) of its default
# targets, which counts every step, compilations, links and custom
# commands alike. The manifest's own steps are left out: CMake's check of
# its globs always runs, and a dry run that finds the manifest to remake
# shows only that; the configure run just before (scripts/
# build_configuration.sh) brings the manifest up to date instead.
#   scripts/ninja_pending.sh BUILD_DIR
# Exit status 0 when nothing is left to do; 1 when steps are, with their
# count and the first of them on stderr; 2 when ninja cannot tell (no build
# directory, or a dry run that fails).
set -euo pipefail
if (($# != 1)); then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
build=$1
ninja=$(sed -n 's/^CMAKE_MAKE_PROGRAM:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
if [[ -z $ninja ]]; then
  echo "ninja_pending.sh: $build is no configured build directory" >&2
  exit 2
fi
# Each step's line starts with a marker of our own, whatever NINJA_STATUS
# the caller has; the total (%t) is the dry run's count of steps to do.
marker='zembla-pending-step'
out=$(mktemp)
# A manifest of another name that holds the build's: ninja remakes only the
# manifest it was given, and no step makes this one.
manifest=$(mktemp)
trap 'rm -f "$out" "$manifest"' EXIT
echo 'include build.ninja' >"$manifest"
if ! NINJA_STATUS="$marker %f/%t " "$ninja" -C "$build" -f "$manifest" -n \
  >"$out" 2>&1; then
  echo "ninja_pending.sh: the dry run of $build failed:" >&2
  cat "$out" >&2
  exit 2
fi
steps=$(grep -c "^$marker " "$out" || true)
if ((steps == 0)); then
  if ! grep -qx 'ninja: no work to do\.' "$out"; then
    # No step and no "no work to do": an answer this script cannot read.
    echo "ninja_pending.sh: cannot read the dry run of $build:" >&2
    cat "$out" >&2
    exit 2
  fi
  exit 0
fi
echo "$build: $steps build steps left to do; the first of them:" >&2
grep "^$marker " "$out" | head -n 20 | sed "s/^$marker [0-9]*\/[0-9]* /  /" >&2
exit 1
