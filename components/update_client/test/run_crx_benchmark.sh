#!/usr/bin/env bash
# Runs update_client_crx_benchmark (CRX3 verification, and the whole update
# through the local test server) and times native peers of the same steps on
# the same packages in the same run:
#   cmake --build out/release --target update_client_crx_benchmark
#   components/update_client/test/run_crx_benchmark.sh [DIR] [benchmark arguments...]
# DIR (default /tmp/crx-bench) holds two 100 MB packages, made by Debian's
# python3 (its cryptography and protobuf modules) once and kept for later
# runs, and the test server's state while it runs.
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
dir=${1:-/tmp/crx-bench}
shift || true
build=$root/out/release
exe=$build/components/update_client/update_client_crx_benchmark.exe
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

# The peers, best of three wall times each, the files in the page cache.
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
# The steps of the whole update: the same download from the same server, the
# archive's extraction (unzip skips the CRX3 header, with a warning, status
# 1) and a copy of what it holds.
port=$(sed -n 's/^http_port=//p' "$state/info.txt")
mkdir -p "$state/files" "$dir/peer"
cp "$dir/one_proof.crx3" "$state/files/peer.crx3"
extract() { unzip -qq -o "$dir/one_proof.crx3" -d "$dir/peer/unpacked" 2>/dev/null || (($? == 1)); }
copy_installed() { rm -rf "$dir/peer/installed" && cp -r "$dir/peer/unpacked" "$dir/peer/installed"; }
echo "curl one_proof.crx3 from the server  $(best curl -sf -o "$dir/peer/download.crx3" "http://127.0.0.1:$port/files/peer.crx3")"
echo "unzip one_proof.crx3  $(best extract)"
echo "cp -r of the unzipped files  $(best copy_installed)"
rm -f "$state/files/peer.crx3"

WINHTTP_TEST_SERVER_INFO="Z:$state/info.txt" \
  "$build/wine-run" "$exe" --dir "Z:$dir" "$@"
