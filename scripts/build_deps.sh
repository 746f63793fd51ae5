#!/usr/bin/env bash
# Builds the third-party libraries for the mingw-w64 build from Debian's
# source packages, and from the source archives of the third-party folder for
# the few that Debian 12 lacks (scripts/deps/archives.txt), into one install
# prefix in the user's cache, keyed by a hash of this recipe, and prints the
# prefix as the last line of stdout.
# An unchanged recipe reuses the published prefix; a failed run is never
# published. Logs go to stderr and to <prefix>/logs.
#
# Usage: scripts/build_deps.sh
# Environment:
#   DEPS_JOBS        parallel jobs (default: nproc, at most 4)
#   DEPS_CCACHE=0    do not compile through ccache
#   DEPS_KEEP_WORK=1 keep the scratch directory after publishing
#   DEPS_THIRD_PARTY the third-party folder (default: shared/third_party
#                    beside the checkout or beside the folder of worktrees)
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
RECIPE_DIR=$ROOT/scripts/deps
CACHE_ROOT=${XDG_CACHE_HOME:-$HOME/.cache}/brackenfold-updater
TRIPLE=x86_64-w64-mingw32

if [[ -n ${DEPS_JOBS:-} ]]; then
  JOBS=$DEPS_JOBS
else
  JOBS=$(nproc)
  ((JOBS > 4)) && JOBS=4
fi

# Everything below logs to stderr; stdout carries only the prefix at the end.
# fd 4 stays the terminal's stderr while a step's output goes to its log.
exec 3>&1 1>&2 4>&2

log() { printf '[deps] %s\n' "$*"; }
warn() { printf '[deps] warning: %s\n' "$*" | tee /dev/fd/4; }
die() {
  printf '[deps] error: %s\n' "$*"
  exit 1
}

# Host packages the recipe needs.
HOST_PACKAGES=(
  bzip2 ccache cmake dpkg-dev g++-mingw-w64-x86-64-posix googletest
  icu-devtools libz-mingw-w64-dev make mingw-w64-tools nasm ninja-build patch
  protobuf-compiler python3 unicode-data xz-utils
)
# Installed packages whose contents end up in the libraries: their versions
# are part of the cache key.
KEY_PACKAGES=(
  binutils-mingw-w64-x86-64 g++-mingw-w64-x86-64-posix
  gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev googletest icu-devtools
  libz-mingw-w64-dev nasm protobuf-compiler
)

missing_packages() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${db:Status-Status}\n' "$p" 2>/dev/null |
      grep -qx installed || echo "$p"
  done
}

ensure_host_packages() {
  local missing
  mapfile -t missing < <(missing_packages "${HOST_PACKAGES[@]}")
  ((${#missing[@]})) || return 0
  [[ $(id -u) -eq 0 ]] || die "missing packages (install them as root): ${missing[*]}"
  log "installing: ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
}

# apt-get source needs a deb-src entry. Derive it from the machine's own
# sources (same URIs, suites, components and key) so no host is named here.
ensure_deb_src() {
  local d=/etc/apt/sources.list.d
  if grep -Eqs '^[[:space:]]*(Types:.*deb-src|deb-src[[:space:]])' \
    /etc/apt/sources.list "$d"/*.list "$d"/*.sources; then
    return 0
  fi
  [[ $(id -u) -eq 0 ]] || die "no deb-src entry in apt's sources and not root to add one"
  local out=$d/brackenfold-deb-src.sources f found=0
  : >"$out.tmp"
  for f in "$d"/*.sources; do
    [[ -f $f && $f != "$out" ]] || continue
    grep -Eq '^Types:.*\bdeb\b' "$f" || continue
    sed -E 's/^Types:.*/Types: deb-src/' "$f" >>"$out.tmp"
    printf '\n' >>"$out.tmp"
    found=1
  done
  for f in /etc/apt/sources.list "$d"/*.list; do
    [[ -f $f ]] || continue
    grep -Eq '^[[:space:]]*deb[[:space:]]' "$f" || continue
    sed -nE 's/^[[:space:]]*deb([[:space:]])/deb-src\1/p' "$f" >>"$out.tmp"
    found=1
  done
  ((found)) || die "no apt source to derive a deb-src entry from"
  mv "$out.tmp" "$out"
  log "added $out"
  apt-get update -qq
}

recipe_hash() {
  (
    cd "$ROOT"
    local f
    for f in scripts/build_deps.sh $(find scripts/deps -type f | LC_ALL=C sort); do
      printf '== %s\n' "$f"
      cat "$f"
    done
    dpkg-query -W -f='${Package} ${Version}\n' "${KEY_PACKAGES[@]}"
  ) | sha256sum | cut -c1-16
}

# --- source packages --------------------------------------------------------

upstream_version() {
  local v=${1#*:}
  echo "${v%-*}"
}

pinned_version() {
  awk -v n="$1" '$1 == n { print $2 }' "$RECIPE_DIR/sources.txt"
}

apt_source() { # dir name=version
  (cd "$1" && apt-get source -o APT::Sandbox::User=root --download-only \
    --only-source -qq "$2") >>"$LOGDIR/fetch.log" 2>&1
}

# Downloads (once per machine) and unpacks a source package with Debian's
# patches applied; sets SRC to the unpacked tree.
fetch_source() {
  local name=$1 pin version dl tmp v
  pin=$(pinned_version "$name")
  [[ -n $pin ]] || die "no pinned version for $name in sources.txt"
  if [[ -z $(apt-cache showsrc --only-source "$name" 2>/dev/null) ]]; then
    apt-get update -qq
  fi
  dl=$CACHE_ROOT/sources/${name}_${pin//:/%}
  if [[ ! -f $dl/.complete ]]; then
    tmp=$dl.tmp.$$
    rm -rf "$tmp"
    mkdir -p "$tmp"
    version=$pin
    if ! apt_source "$tmp" "$name=$pin"; then
      # The archive may have moved on to another Debian revision.
      version=
      for v in $(apt-cache showsrc --only-source "$name" |
        sed -n 's/^Version: //p' | sort -u -r -V); do
        [[ $v != "$pin" && $(upstream_version "$v") == $(upstream_version "$pin") ]] ||
          continue
        rm -rf "${tmp:?}"/*
        if apt_source "$tmp" "$name=$v"; then
          version=$v
          break
        fi
      done
      [[ -n $version ]] || die "cannot download source package $name $pin (see $LOGDIR/fetch.log)"
      warn "$name $pin is not available; using $version"
    fi
    echo "$version" >"$tmp/.version"
    touch "$tmp/.complete"
    rm -rf "$dl"
    mv "$tmp" "$dl"
  fi
  SRC_VERSION=$(cat "$dl/.version")
  echo "$name $SRC_VERSION" >"$WORK/versions/$name"
  SRC=$WORK/src/$name
  rm -rf "$SRC"
  mkdir -p "$WORK/src"
  dpkg-source -x "$dl"/*.dsc "$SRC" >>"$LOGDIR/$name.unpack.log" 2>&1 ||
    die "cannot unpack $name (see $LOGDIR/$name.unpack.log)"
}

# --- source archives ----------------------------------------------------------

third_party_dir() {
  local d candidates=("$ROOT/../shared/third_party" "$ROOT/../../shared/third_party")
  [[ -z ${DEPS_THIRD_PARTY:-} ]] || candidates=("$DEPS_THIRD_PARTY")
  for d in "${candidates[@]}"; do
    if [[ -f $d/README.md ]]; then
      (cd "$d" && pwd)
      return 0
    fi
  done
  die "no third-party folder found (set DEPS_THIRD_PARTY)"
}

# Unpacks the named archive of archives.txt after checking its hash; sets SRC
# to the unpacked tree.
fetch_archive() {
  local name=$1 path= hash= archive actual
  read -r path hash < <(awk -v n="$name" '$1 == n { print $2, $3 }' \
    "$RECIPE_DIR/archives.txt") || true
  [[ -n ${hash:-} ]] || die "no archive for $name in archives.txt"
  archive=$(third_party_dir)/$path
  [[ -f $archive ]] || die "missing $archive"
  actual=$(sha256sum "$archive" | cut -d' ' -f1)
  [[ $actual == "$hash" ]] || die "$archive has SHA-256 $actual, not $hash"
  echo "$name ${path##*/} sha256:$hash" >"$WORK/versions/$name"
  SRC=$WORK/src/$name
  rm -rf "$SRC"
  mkdir -p "$SRC"
  tar -xJf "$archive" -C "$SRC"
}

# --- build helpers ------------------------------------------------------------

CMAKE_COMMON=()

cmake_configure() { # src build [args...]
  local src=$1 build=$2
  shift 2
  rm -rf "$build"
  cmake -S "$src" -B "$build" -G Ninja "${CMAKE_COMMON[@]}" "$@"
}

cmake_build() { # build [targets...]
  local build=$1
  shift
  local t=()
  (($#)) && t=(--target "$@")
  cmake --build "$build" -j "$JOBS" "${t[@]}"
}

cmake_all() { # src build [args...]: configure, build, install
  local build=$2
  cmake_configure "$@"
  cmake_build "$build"
  cmake --install "$build"
}

# name root sources-file includes defines [options [nasm-sources-file nasm-include]]
staticlib() {
  cmake_all "$RECIPE_DIR/staticlib" "$WORK/build/$1" -DLIB_NAME="$1" \
    -DLIB_ROOT="$2" -DLIB_SOURCES="$3" -DLIB_INCLUDES="$4" -DLIB_DEFINES="$5" \
    -DLIB_OPTIONS="${6:-}" -DLIB_NASM_SOURCES="${7:-}" -DLIB_NASM_INCLUDE="${8:-}"
}

cmake_list() { # file variable: the entries of one set() of a CMake list file
  awk -v n="$2" '$1 == n && !on { on = 1; next }
    on && $1 == ")" { exit }
    on && NF && $1 !~ /^#/ { print $1 }' "$1"
}

copy_headers() { # from-dir to-dir: *.h and *.inc below from-dir, tree kept
  (cd "$1" && find . \( -name '*.h' -o -name '*.inc' \) -print0 |
    tar --null -cf - -T -) | tar -xf - -C "$2"
}

# --- libraries ----------------------------------------------------------------

build_boringssl() {
  fetch_archive boringssl
  # gen/ carries the generated sources (err_data.cc included), the assembly
  # for Windows in NASM form and their lists, so neither Go nor Perl is
  # needed. The assembly (SHA-NI and AVX hashing, AES-NI, P-256, Montgomery
  # multiplication) is what BoringSSL picks at run time by the CPU; without
  # it SHA-256 alone runs several times slower. The NASM files of 32-bit x86
  # assemble to nothing for win64, as in BoringSSL's own build.
  local list=$WORK/build/boringssl-sources.txt
  local nasm_list=$WORK/build/boringssl-nasm-sources.txt
  mkdir -p "$WORK/build"
  {
    cmake_list "$SRC/gen/sources.cmake" BCM_SOURCES
    cmake_list "$SRC/gen/sources.cmake" CRYPTO_SOURCES
  } >"$list"
  {
    cmake_list "$SRC/gen/sources.cmake" BCM_SOURCES_NASM
    cmake_list "$SRC/gen/sources.cmake" CRYPTO_SOURCES_NASM
  } >"$nasm_list"
  [[ $(wc -l <"$list") -gt 100 ]] || die "unexpected BoringSSL source list"
  grep -qx crypto/fipsmodule/bcm.cc "$list" || die "BoringSSL source list lacks bcm.cc"
  grep -qx gen/bcm/sha256-x86_64-win.asm "$nasm_list" ||
    die "BoringSSL NASM source list lacks sha256-x86_64-win.asm"
  staticlib crypto "$SRC" "$list" "$SRC/include" \
    "BORINGSSL_IMPLEMENTATION;WIN32_LEAN_AND_MEAN;NOMINMAX;_HAS_EXCEPTIONS=0;_CRT_SECURE_NO_WARNINGS" \
    "-fno-strict-aliasing" "$nasm_list" "$SRC/gen"
  mkdir -p "$STAGE/include"
  cp -r "$SRC/include/openssl" "$STAGE/include/"
}

build_simdutf() {
  fetch_archive simdutf
  local list=$WORK/build/simdutf-sources.txt
  mkdir -p "$WORK/build"
  echo simdutf.cpp >"$list"
  staticlib simdutf "$SRC" "$list" "$SRC" ""
  mkdir -p "$STAGE/include"
  cp "$SRC/simdutf.h" "$STAGE/include/"
}

build_abseil() {
  fetch_source abseil
  cmake_all "$SRC" "$WORK/build/abseil" -DABSL_PROPAGATE_CXX_STD=ON \
    -DABSL_BUILD_TESTING=OFF -DBUILD_TESTING=OFF -DABSL_ENABLE_INSTALL=ON
}

build_protobuf() {
  fetch_source protobuf
  local host
  host=$(protoc --version | awk '{ print $2 }')
  [[ $host == "$(upstream_version "$SRC_VERSION")" ]] ||
    die "host protoc $host does not match the protobuf source"
  cmake_configure "$SRC" "$WORK/build/protobuf" -Dprotobuf_BUILD_TESTS=OFF \
    -Dprotobuf_BUILD_PROTOC_BINARIES=OFF -Dprotobuf_BUILD_LIBPROTOC=OFF \
    -Dprotobuf_BUILD_EXAMPLES=OFF -Dprotobuf_WITH_ZLIB=OFF \
    -Dprotobuf_BUILD_SHARED_LIBS=OFF -Dprotobuf_INSTALL=OFF
  cmake_build "$WORK/build/protobuf" libprotobuf-lite
  mkdir -p "$STAGE/lib" "$STAGE/include" "$STAGE/share/deps"
  cp "$WORK/build/protobuf/libprotobuf-lite.a" "$STAGE/lib/"
  copy_headers "$SRC/src" "$STAGE/include"
  rm -rf "$STAGE/include/google/protobuf/testing"
  echo "$host" >"$STAGE/share/deps/protobuf-version"
}

build_re2() {
  fetch_source re2
  # Debian strips the generated Unicode tables; regenerate them from the
  # unicode-data package (Debian's patch points the generators there).
  make -C "$SRC" REBUILD_TABLES=1 re2/perl_groups.cc re2/unicode_casefold.cc \
    re2/unicode_groups.cc
  cmake_all "$SRC" "$WORK/build/re2" -DRE2_BUILD_TESTING=OFF
}

build_zlib() {
  # zlib itself is Debian's mingw-w64 binary package.
  mkdir -p "$STAGE/lib" "$STAGE/include"
  cp "/usr/$TRIPLE/lib/libz.a" "$STAGE/lib/"
  cp "/usr/$TRIPLE/include/zlib.h" "/usr/$TRIPLE/include/zconf.h" "$STAGE/include/"
}

build_minizip() {
  fetch_source zlib
  patch -d "$SRC" -p1 <"$RECIPE_DIR/patches/zlib-minizip-name-lengths.patch"
  staticlib minizip "$SRC" "$RECIPE_DIR/minizip-sources.txt" \
    "$SRC/contrib/minizip;$STAGE/include" ""
  mkdir -p "$STAGE/include/minizip"
  cp "$SRC"/contrib/minizip/{ioapi,iowin32,unzip,zip}.h "$STAGE/include/minizip/"
}

build_brotli() {
  fetch_source brotli
  cmake_configure "$SRC" "$WORK/build/brotli" -DBROTLI_DISABLE_TESTS=ON
  cmake_build "$WORK/build/brotli" brotlidec-static
  mkdir -p "$STAGE/lib" "$STAGE/include"
  cp "$WORK/build/brotli"/libbrotli{dec,common}-static.a "$STAGE/lib/"
  cp -r "$SRC/c/include/brotli" "$STAGE/include/"
}

build_lzma_sdk() {
  fetch_source lzma
  # The tarball also carries prebuilt Windows programs; only C/ is used.
  staticlib lzma_sdk "$SRC" "$RECIPE_DIR/lzma-sdk-sources.txt" "$SRC/C" \
    "_7ZIP_PPMD_SUPPPORT"
  mkdir -p "$STAGE/include/lzma_sdk"
  cp "$SRC"/C/*.h "$STAGE/include/lzma_sdk/"
}

build_icu() {
  fetch_source icu
  local src=$SRC/source ver
  ver=$(upstream_version "$(dpkg-query -W -f='${Version}' icu-devtools)")
  [[ -f $src/data/in/icudt${ver%%.*}l.dat ]] ||
    die "icu-devtools $ver does not match the ICU source"

  # Debian ships only the prebuilt data package: cut it down to the items
  # the system uses with the host's icupkg.
  local data=$WORK/build/icu-data dat
  dat=icudt${ver%%.*}l.dat
  rm -rf "$data"
  mkdir -p "$data/items"
  icupkg -d "$data/items" -x "$RECIPE_DIR/icu-data.txt" "$src/data/in/$dat"
  icupkg -tl -s "$data/items" -a "$RECIPE_DIR/icu-data.txt" new "$data/$dat"

  # The cross build takes its native tools from icu-devtools through a
  # minimal stand-in for a native ICU build tree.
  local host=$WORK/build/icu-host
  rm -rf "$host"
  mkdir -p "$host/bin" "$host/config"
  local tool
  for tool in icupkg pkgdata; do
    ln -s "$(PATH=$PATH:/usr/sbin:/sbin type -P "$tool")" "$host/bin/$tool"
  done
  cat >"$host/config/icucross.mk" <<EOF
CROSS_ICU_VERSION=$ver
TOOLEXEEXT=
TOOLBINDIR=\$(cross_buildroot)/bin
TOOLLIBDIR=\$(cross_buildroot)/lib
INVOKE=
PKGDATA_INVOKE=
EOF
  : >"$host/config/icucross.inc"

  local build=$WORK/build/icu
  rm -rf "$build"
  mkdir -p "$build/lib" "$build/bin"
  (
    cd "$build"
    "$src/configure" --host=$TRIPLE --with-cross-build="$host" \
      --enable-static --disable-shared --with-data-packaging=static \
      --disable-tools --disable-tests --disable-samples --disable-extras \
      --disable-layoutex --disable-icuio --disable-dyload \
      CC="${LAUNCHER[*]} $TRIPLE-gcc-posix" CXX="${LAUNCHER[*]} $TRIPLE-g++-posix" \
      AR=$TRIPLE-gcc-ar-posix RANLIB=$TRIPLE-gcc-ranlib-posix \
      CFLAGS="-O2 -D_WIN32_WINNT=0x0A00" CXXFLAGS="-O2 -D_WIN32_WINNT=0x0A00"
    make -j"$JOBS" -C common
    make -C data ICUDATA_SOURCE_ARCHIVE="$data/$dat"
  )
  # ICU's install step mishandles the static data library: take both
  # archives from the build tree.
  mkdir -p "$STAGE/lib" "$STAGE/include"
  cp "$build/lib/libsicuuc.a" "$build/lib/sicudt.a" "$STAGE/lib/"
  cp -r "$src/common/unicode" "$STAGE/include/"
}

build_double_conversion() {
  fetch_source double-conversion
  cmake_all "$SRC" "$WORK/build/double-conversion" -DBUILD_TESTING=OFF
}

build_googletest() {
  echo "googletest $(dpkg-query -W -f='${Version}' googletest)" >"$WORK/versions/googletest"
  cmake_all /usr/src/googletest "$WORK/build/googletest" -DBUILD_GMOCK=ON \
    -DINSTALL_GTEST=ON -Dgtest_build_tests=OFF -Dgmock_build_tests=OFF
}

build_benchmark() {
  fetch_source benchmark
  # Debian's patch takes the version from the command line, not from git.
  cmake_all "$SRC" "$WORK/build/benchmark" \
    -DGIT_VERSION="$(upstream_version "$SRC_VERSION")" \
    -DBENCHMARK_ENABLE_TESTING=OFF \
    -DBENCHMARK_ENABLE_GTEST_TESTS=OFF -DBENCHMARK_ENABLE_WERROR=OFF \
    -DBENCHMARK_ENABLE_LTO=OFF -DBENCHMARK_ENABLE_INSTALL=ON \
    -DBENCHMARK_INSTALL_DOCS=OFF
}

LIBRARIES=(
  zlib minizip boringssl simdutf abseil protobuf re2 brotli lzma_sdk icu
  double_conversion googletest benchmark
)

# Runs one library's build with its output in a log; a library that already
# built in an earlier, interrupted run of the same recipe is not built again.
run_step() {
  local lib=$1 start end
  if [[ -f $WORK/stamps/$lib ]]; then
    log "$lib: done in an earlier run"
    return 0
  fi
  log "$lib: building (log: $LOGDIR/$lib.log)"
  start=$(date +%s.%N)
  # Started asynchronously so that errexit holds inside the step (it is
  # suspended in a subshell whose status is tested).
  ("build_$lib") >"$LOGDIR/$lib.log" 2>&1 &
  if ! wait $!; then
    tail -n 40 "$LOGDIR/$lib.log" | sed 's/^/    /'
    die "$lib failed (log: $LOGDIR/$lib.log)"
  fi
  end=$(date +%s.%N)
  awk -v l="$lib" -v a="$start" -v b="$end" 'BEGIN { printf "%s %.1f\n", l, b - a }' \
    >"$WORK/stamps/$lib"
  log "$lib: $(cut -d' ' -f2 "$WORK/stamps/$lib") s"
}

main() {
  ensure_host_packages
  mkdir -p "$CACHE_ROOT"
  local hash
  hash=$(recipe_hash)
  PREFIX=$CACHE_ROOT/deps-$hash
  if [[ ! -f $PREFIX/.complete ]]; then
    # Several builds may share the machine: one builds, the others wait.
    exec 9>"$CACHE_ROOT/deps-$hash.lock"
    if ! flock -n 9; then
      log "waiting for another build of deps-$hash"
      flock 9
    fi
  fi
  if [[ -f $PREFIX/.complete ]]; then
    log "reusing $PREFIX"
    echo "$PREFIX" >&3
    return 0
  fi

  ensure_deb_src
  WORK=$CACHE_ROOT/work-$hash
  STAGE=$WORK/prefix
  LOGDIR=$WORK/logs
  mkdir -p "$STAGE" "$LOGDIR" "$WORK/stamps" "$WORK/versions"

  LAUNCHER=()
  if [[ ${DEPS_CCACHE:-1} != 0 ]] && command -v ccache >/dev/null; then
    LAUNCHER=(ccache)
    export CCACHE_BASEDIR=$WORK
  fi
  CMAKE_COMMON=(
    -DCMAKE_TOOLCHAIN_FILE="$RECIPE_DIR/mingw64.cmake"
    -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_INSTALL_PREFIX="$STAGE"
    -DCMAKE_INSTALL_LIBDIR=lib
    -DCMAKE_PREFIX_PATH="$STAGE"
    -DCMAKE_CXX_STANDARD=20
    -DBUILD_SHARED_LIBS=OFF
  )
  if ((${#LAUNCHER[@]})); then
    CMAKE_COMMON+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache
      -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi

  log "building into deps-$hash with $JOBS jobs"
  local total_start lib
  total_start=$(date +%s)
  for lib in "${LIBRARIES[@]}"; do
    run_step "$lib"
  done

  # Publish: the prefix appears under its final name only when complete.
  {
    cat "$WORK"/stamps/*
    echo "total-this-run $(($(date +%s) - total_start))"
  } >"$STAGE/build-times.txt"
  cat "$WORK"/versions/* >"$STAGE/versions.txt"
  rm -rf "$STAGE/logs"
  cp -r "$LOGDIR" "$STAGE/logs"
  touch "$STAGE/.complete"
  rm -rf "$PREFIX"
  mv "$STAGE" "$PREFIX"
  [[ ${DEPS_KEEP_WORK:-0} == 1 ]] || rm -rf "$WORK"
  log "published $PREFIX"
  echo "$PREFIX" >&3
}

main "$@"
