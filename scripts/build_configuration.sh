#!/usr/bin/env bash
# Installs what is missing, builds the third-party libraries (or reuses their
# cache) and builds one configuration of the tree; for the test
# configuration, then runs every test under Wine.
#   scripts/build_configuration.sh release
#   scripts/build_configuration.sh test [ctest arguments...]
# scripts/build.sh and scripts/test.sh, two of the README's commands, call it.
# Environment:
#   ZEMBLA_BUILD_DIR    build directory (default: out/release or out/test)
#   ZEMBLA_TEST_JOBS    tests run at once (default: as memory allows, see
#                       below)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
configuration=${1:-}
shift || true
case $configuration in
  release) build_type=Release ;;
  test) build_type=Test ;;
  *)
    echo "usage: $0 release|test [ctest arguments...]" >&2
    exit 2
    ;;
esac
build=${ZEMBLA_BUILD_DIR:-$root/out/$configuration}

# The tests and build steps import python scripts of the tree: bytecode
# caches beside them would change the third-party libraries' keys (which hash
# the recipe's files) and show as untracked files.
export PYTHONDONTWRITEBYTECODE=1
# The build, the tests and Wine in a UTF-8 locale whatever the caller's
# (build/wine/locale.sh says why).
. "$root/build/wine/locale.sh"
zembla_locale

"$root/scripts/install_packages.sh"
deps_log=$(mktemp)
deps_out=$(mktemp)
trap 'rm -f "$deps_log" "$deps_out"' EXIT
"$root/scripts/build_deps.sh" 2>&1 >"$deps_out" | tee "$deps_log" >&2
deps=$(<"$deps_out")
deps_prefix=$(tail -n 1 <<<"$deps")
otel_prefix=$(sed -n 's/^opentelemetry=//p' <<<"$deps")

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/build/toolchain-mingw64.cmake" \
  -DCMAKE_BUILD_TYPE="$build_type" -DZEMBLA_DEPS_PREFIX="$deps_prefix" \
  -DZEMBLA_OPENTELEMETRY_PREFIX="$otel_prefix" >/dev/null
# ZEMBLA_EXPECT_BUILT=1 (CI's build command, right after the test command,
# whose first test built the deliverables): any library or build step still
# to do fails the run, for it means the configuration was built twice. Ninja
# itself says what is left (a dry run, which counts custom commands too).
if [[ ${ZEMBLA_EXPECT_BUILT:-0} == 1 ]]; then
  if grep -q '^\[deps\] .*building' "$deps_log"; then
    echo "error: the third-party libraries were built again after the tests" >&2
    exit 1
  fi
  if ! "$root/scripts/ninja_pending.sh" "$build"; then
    echo "error: $build was not up to date after the tests" >&2
    exit 1
  fi
  echo "$build is up to date"
else
  cmake --build "$build"
fi
if [[ $configuration == test ]]; then
  # Under Wine a process sometimes fails to start (CreateProcess returns an
  # error once and succeeds when tried again); a test program that fails is
  # run once more, so only a failure seen twice in a row fails the run.
  # Tests under Wine mostly wait (process start-up, pipes, timers), so more
  # run at once than there are cores: twice the cores and one for the release
  # build (on a fresh clone the first test builds it, beside the others),
  # fewer when memory is short (a test program and its Wine processes take up
  # to about 400 MB).
  jobs=${ZEMBLA_TEST_JOBS:-}
  if [[ -z $jobs ]]; then
    jobs=$((2 * $(nproc) + 1))
    available_mb=$(awk '/^MemAvailable:/ { print int($2 / 1024) }' /proc/meminfo)
    ((available_mb / 400 >= jobs)) || jobs=$((available_mb / 400))
    ((jobs >= 1)) || jobs=1
  fi
  # The run ends with a line that names each test that needed its rerun
  # (read from ctest's log of the run, LastTest.log), so that none passes
  # unseen.
  log=$build/Testing/Temporary/LastTest.log
  rm -f "$log"
  status=0
  ctest --test-dir "$build" -j"$jobs" --output-on-failure \
    --repeat until-pass:2 "$@" || status=$?
  python3 "$root/scripts/ctest_reruns.py" "$log" || true
  exit "$status"
fi
