#!/usr/bin/env bash
# Builds the deliverables in the release configuration.
#   scripts/build.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZEMBLA_BUILD_DIR:-$root/out/release}

"$root/scripts/install_packages.sh"
deps_prefix=$("$root/scripts/build_deps.sh" | tail -n 1)

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/build/toolchain-mingw64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DZEMBLA_DEPS_PREFIX="$deps_prefix" >/dev/null
cmake --build "$build"
