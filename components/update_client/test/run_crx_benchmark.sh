#!/usr/bin/env bash
# Runs update_client_crx_benchmark and times sha256sum of the same packages in
# the same run:
#   cmake --build out/release --target update_client_crx_benchmark
#   components/update_client/test/run_crx_benchmark.sh [DIR] [benchmark arguments...]
# DIR (default /tmp/crx-bench) holds two 100 MB packages, made by Debian's
# python3 (its cryptography and protobuf modules) once and kept for later
# runs.
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
dir=${1:-/tmp/crx-bench}
shift || true
build=$root/out/release
exe=$build/components/update_client/update_client_crx_benchmark.exe
# The build's own Wine prefix, with the random-number DLL Wine 8 lacks.
cmake --build "$build" --target bcryptprimitives_stub >/dev/null
"$root/build/wine/prefix.sh" setup "$build/wineprefix" "$build/bcryptprimitives.dll"
[[ -f $dir/two_proofs.crx3 ]] ||
  /usr/bin/python3 "$root/components/update_client/test/make_crx_benchmark_inputs.py" "$dir"
ls -l "$dir"

# The peer, best of three wall times each, the files already in the page cache.
best() {
  local b=
  for _ in 1 2 3; do
    local s e
    s=$(date +%s%N); "$@" > /dev/null; e=$(date +%s%N)
    local ms=$(((e - s) / 1000000))
    [[ -z $b || $ms -lt $b ]] && b=$ms
  done
  echo "$b ms"
}
for name in one_proof two_proofs; do
  echo "sha256sum $name.crx3  $(best sha256sum "$dir/$name.crx3")"
done

"$build/wine-run" "$exe" --dir "Z:$dir" "$@"
"$root/build/wine/prefix.sh" teardown "$build/wineprefix"
