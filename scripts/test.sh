#!/usr/bin/env bash
# Installs what is missing, builds the third-party libraries (or reuses their
# cache), builds the test configuration and runs every test under Wine.
#   scripts/test.sh [ctest arguments...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZEMBLA_BUILD_DIR:-$root/out/test}

"$root/scripts/install_packages.sh"
deps_prefix=$("$root/scripts/build_deps.sh" | tail -n 1)

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/build/toolchain-mingw64.cmake" \
  -DCMAKE_BUILD_TYPE=Test -DZEMBLA_DEPS_PREFIX="$deps_prefix" >/dev/null
cmake --build "$build"
ctest --test-dir "$build" -j"$(nproc)" --output-on-failure "$@"
