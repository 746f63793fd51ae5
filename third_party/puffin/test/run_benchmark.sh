#!/usr/bin/env bash
# Runs puffin_benchmark and its native peers in one go on inputs made here:
#   cmake --build out/release --target puffin_benchmark
#   third_party/puffin/test/run_benchmark.sh [DIR] [benchmark arguments...]
# DIR (default /tmp/puffin-bench) holds about 450 MB of inputs; they are
# made once and kept for later runs.
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
dir=${1:-/tmp/puffin-bench}
shift || true
build=$root/out/release
exe=$build/third_party/puffin/puffin_benchmark.exe
# The build's own Wine prefix, with the random-number DLL Wine 8 lacks.
cmake --build "$build" --target bcryptprimitives_stub >/dev/null
"$root/build/wine/prefix.sh" setup "$build/wineprefix" "$build/bcryptprimitives.dll"
[[ -f $dir/new.zip ]] ||
  python3 "$root/third_party/puffin/test/data/make_benchmark_inputs.py" "$dir"
[[ -f $dir/patch.puf ]] || "$build/wine-run" "$exe" --dir "Z:$dir" --write_patch
ls -l "$dir"

# Peers, best of three wall times each.
python3 - "$dir" <<'PY'
import sys, time, zlib
d = sys.argv[1]
data = open(d + '/data.bin', 'rb').read()
raw = open(d + '/data.deflate', 'rb').read()
def best(f):
    t = []
    for _ in range(3):
        s = time.perf_counter(); f(); t.append(time.perf_counter() - s)
    return min(t) * 1e3
print('python3 zlib inflate      %8.0f ms' % best(lambda: zlib.decompress(raw, -15)))
def deflate():
    c = zlib.compressobj(6, zlib.DEFLATED, -15); c.compress(data); c.flush()
print('python3 zlib deflate (6)  %8.0f ms' % best(deflate))
PY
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
echo "brotli -d                 $(best brotli -dc "$dir/data.br")"
echo "python3 zipfile read new  $(best python3 -c 'import sys,zipfile; z=zipfile.ZipFile(sys.argv[1]); [z.read(n) for n in z.namelist()]' "$dir/new.zip")"

"$build/wine-run" "$exe" --dir "Z:$dir" "$@"
"$root/build/wine/prefix.sh" teardown "$build/wineprefix"
