#!/usr/bin/env bash
# Runs update_client_crx_benchmark (CRX3 verification, and the whole update
# through the local test server) and times native peers of the same steps on
# the same packages in the same run:
#   cmake --build out/release --target update_client_crx_benchmark
#   components/update_client/test/run_crx_benchmark.sh [DIR] [benchmark arguments...]
# DIR (default /tmp/crx-bench) holds two 100 MB packages, made by Debian's
# python3 (its cryptography and protobuf modules) once and kept for later
# runs, and the test server's state while it runs. CRX_BENCHMARK_EXES may
# name other builds of the program (Windows paths, space-separated) to run in
# the same run, one after the other.
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
dir=${1:-/tmp/crx-bench}
shift || true
build=$root/out/release
exes=(${CRX_BENCHMARK_EXES:-$build/components/update_client/update_client_crx_benchmark.exe})
server=$root/components/winhttp/test/test_server.py
state=$dir/server
# The build's own Wine prefix, with the random-number DLL Wine 8 lacks.
cmake --build "$build" --target bcryptprimitives_stub >/dev/null
"$root/build/wine/prefix.sh" setup "$build/wineprefix" "$build/bcryptprimitives.dll"
[[ -f $dir/two_proofs.crx3 ]] ||
  /usr/bin/python3 "$root/components/update_client/test/make_crx_benchmark_inputs.py" "$dir"
python3 "$server" start "$state"
trap 'python3 "$server" stop "$state"; rm -rf "$dir/peer" "$state/files"
      "$root/build/wine/prefix.sh" teardown "$build/wineprefix"' EXIT
ls -l "$dir"/*.crx3

# The peers, best of three runs each, the files in the page cache: the wall
# time and the processor time (user and system; on a loaded machine the
# fairer figure, and the one Google Benchmark reports as CPU).
best() {
  local wall= cpu=
  for _ in 1 2 3; do
    local w c
    read -r w c < <(/usr/bin/time -f "%e %U %S" "$@" 2>&1 >/dev/null | tail -n 1 |
      awk '{ printf "%d %d", $1 * 1000, ($2 + $3) * 1000 }')
    [[ -z $wall || $w -lt $wall ]] && wall=$w
    [[ -z $cpu || $c -lt $cpu ]] && cpu=$c
  done
  echo "$wall ms (CPU $cpu ms)"
}
for name in one_proof two_proofs; do
  echo "sha256sum $name.crx3  $(best sha256sum "$dir/$name.crx3")"
done
# The steps of the whole update: the same download from the same server, the
# archive's extraction (unzip skips the CRX3 header, with a warning, status
# 1) and a copy of what it holds.
port=$(sed -n 's/^http_port=//p' "$state/info.txt")
mkdir -p "$state/files" "$dir/peer"
cp "$dir/one_proof.crx3" "$state/files/peer.crx3"
echo "curl one_proof.crx3 from the server  $(best curl -sf -o "$dir/peer/download.crx3" "http://127.0.0.1:$port/files/peer.crx3")"
echo "unzip one_proof.crx3  $(best sh -c 'unzip -qq -o "$1" -d "$2" 2>/dev/null; [ $? -le 1 ]' - "$dir/one_proof.crx3" "$dir/peer/unpacked")"
echo "cp -r of the unzipped files  $(best sh -c 'rm -rf "$2"; cp -r "$1" "$2"' - "$dir/peer/unpacked" "$dir/peer/installed")"
rm -f "$state/files/peer.crx3"

for exe in "${exes[@]}"; do
  echo "== $exe"
  WINHTTP_TEST_SERVER_INFO="Z:$state/info.txt" \
    "$build/wine-run" "$exe" --dir "Z:$dir" "$@"
done
