#!/usr/bin/env bash
# Builds the third-party libraries for the mingw-w64 build from Debian's
# source packages, and from the source archives of the third-party folder for
# the few that Debian 12 lacks (scripts/deps/archives.txt), and prints the
# install prefix that holds them all as the last line of stdout.
#
# Each library is built on its own, into the user's cache under a key of its
# own: the commands of its recipe (the bash functions, so comments do not
# count), the files of scripts/deps it reads, its pinned source, the versions
# of the toolchain packages and the keys of the libraries it builds on. A
# change to one library's recipe rebuilds that library only; a change to
# this script's driver (scheduling, logging) rebuilds nothing. Libraries
# that do not depend on one another build at the same time. The prefix the
# project uses joins the libraries' own prefixes (hard links), under a key
# made of theirs. A failed build is never published. Logs go to stderr and
# to <prefix>/logs/<library>/.
#
# Usage: scripts/build_deps.sh
# Output: one NAME=PREFIX line per library with a prefix of its own, then
# the shared prefix.
# Environment:
#   DEPS_JOBS        parallel jobs of one library's build (default: nproc,
#                    at most 4)
#   DEPS_PARALLEL    libraries built at the same time (default: enough for
#                    a job per core, at least 3; 1 builds them one by one)
#   DEPS_CCACHE=0    do not compile through ccache
#   DEPS_KEEP_WORK=1 keep the scratch directories after publishing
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
# Enough libraries at once to give every core a job, at least 3; a count
# given is taken as it is.
if [[ -n ${DEPS_PARALLEL:-} ]]; then
  PARALLEL=$DEPS_PARALLEL
else
  PARALLEL=$((($(nproc) + JOBS - 1) / JOBS))
  ((PARALLEL >= 3)) || PARALLEL=3
fi

# Everything below logs to stderr; stdout carries only the prefix at the end.
# fd 4 stays the terminal's stderr while a step's output goes to its log.
exec 3>&1 1>&2 4>&2

log() { printf '[deps] %s\n' "$*"; }
warn() { printf '[deps] warning: %s\n' "$*" | tee /dev/fd/4; }
# To standard error, so that a failure inside a command substitution is seen.
die() {
  printf '[deps] error: %s\n' "$*" >&2
  exit 1
}

# Debian installs some build tools (icu-devtools' icupkg and pkgdata) in the
# sbin folders, which a user's PATH lacks.
export PATH=$PATH:/usr/sbin:/sbin

# Host packages the recipe needs.
HOST_PACKAGES=(
  bzip2 ccache cmake dpkg-dev g++-mingw-w64-x86-64-posix googletest
  icu-devtools libz-mingw-w64-dev make mingw-w64-tools nasm ninja-build patch
  nlohmann-json3-dev protobuf-compiler python3 unicode-data xz-utils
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

# The CMake arguments of every library's build, for the library's own stage.
set_cmake_common() {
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
}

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
  # it SHA-256 alone runs several times slower.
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
  # Leave out what defines nothing on this target (other CPUs' assembly and
  # feature detection, other systems' randomness and threads).
  local excluded path f
  excluded=$(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "$RECIPE_DIR/boringssl-excluded.txt")
  for path in $excluded; do
    grep -qxF "$path" "$list" "$nasm_list" ||
      die "boringssl-excluded.txt names $path, which BoringSSL's lists do not"
  done
  for f in "$list" "$nasm_list"; do
    grep -vxF -f <(echo "$excluded") "$f" >"$f.kept" || true
    mv "$f.kept" "$f"
  done
  [[ $(wc -l <"$list") -gt 100 ]] || die "unexpected BoringSSL source list"
  grep -qx crypto/fipsmodule/bcm.cc "$list" || die "BoringSSL source list lacks bcm.cc"
  grep -qx gen/bcm/sha256-x86_64-win.asm "$nasm_list" ||
    die "BoringSSL NASM source list lacks sha256-x86_64-win.asm"
  # BoringSSL is written in C++17. Its sources include the C++ library's
  # headers through its own (memory, type traits, atomics): under C++20 those
  # pull in the ranges and concepts headers as well, which every one of its
  # 240-odd sources parses for nothing. Compiled as C++17 they make the
  # same objects with a sixth less work, but for the few of
  # boringssl-cxx20.txt, whose code differs: those stay C++20.
  local kept=$RECIPE_DIR/boringssl-cxx20.txt
  for path in $(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "$kept"); do
    grep -qxF "$path" "$list" || die "boringssl-cxx20.txt names $path, which BoringSSL's lists do not"
  done
  # The system headers that nearly every source includes (the C++ library's,
  # the Windows and intrinsics headers that its internal.h takes) are parsed
  # once, precompiled, for all but the sources whose standard differs and
  # those that define a macro before their first include. The objects are
  # the same.
  local pch_skipped=$RECIPE_DIR/boringssl-pch-skipped.txt
  for path in $(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "$pch_skipped"); do
    grep -qxF "$path" "$list" || die "boringssl-pch-skipped.txt names $path, which BoringSSL's lists do not"
  done
  CMAKE_COMMON+=(-DLIB_CXX_STD=17 -DLIB_CXX_STD_KEPT="$kept"
    -DLIB_PCH="$RECIPE_DIR/boringssl-pch.txt" -DLIB_PCH_SKIP="$pch_skipped")
  # NASM writes one section per object, which the linker keeps whole with
  # all it refers to; the step assembles each function (with its unwind
  # entries) into a COMDAT section of its own, so that a program keeps only
  # the assembly its code calls, and fails on a file it cannot so cut.
  CMAKE_COMMON+=("-DCMAKE_ASM_NASM_COMPILE_OBJECT=$RECIPE_DIR/nasm_sections/nasm-sections <CMAKE_ASM_NASM_COMPILER> <DEFINES> <INCLUDES> <FLAGS> -f win64 -o <OBJECT> <SOURCE>")
  staticlib crypto "$SRC" "$list" "$SRC/include" \
    "BORINGSSL_IMPLEMENTATION;WIN32_LEAN_AND_MEAN;NOMINMAX;_HAS_EXCEPTIONS=0;_CRT_SECURE_NO_WARNINGS" \
    "-fno-strict-aliasing" "$nasm_list" "$SRC/gen"
  mkdir -p "$STAGE/include"
  cp -r "$SRC/include/openssl" "$STAGE/include/"
}

build_simdutf() {
  fetch_archive simdutf
  # Only base64 encoding is used (base::Base64Encode): the other features
  # (the UTF conversions and validation, Latin-1, ASCII, encoding
  # detection) are switched off, which leaves the object about a third of
  # its size. The switches are written into the header itself, so the
  # library and every program that includes it see the same declarations
  # (the header's implementation class has virtual functions per feature).
  local header=$SRC/simdutf.h feature
  {
    echo "// Features of this build (scripts/build_deps.sh): base64 encoding only."
    for feature in UTF8 UTF16 UTF32 LATIN1 ASCII DETECT_ENCODING; do
      echo "#define SIMDUTF_FEATURE_$feature 0"
    done
    echo "#define SIMDUTF_FEATURE_BASE64 1"
    cat "$header"
  } >"$header.new"
  mv "$header.new" "$header"
  # Within base64, simdutf has no switch for decoding: its decoders, the
  # line-breaking encoder and the character search are virtual functions
  # too, which every kernel's vtable keeps. They are left out of the
  # sources, header included, so a program that names one fails to build.
  python3 "$RECIPE_DIR/simdutf_encode_only.py" "$header" "$SRC/simdutf.cpp"
  local list=$WORK/build/simdutf-sources.txt
  mkdir -p "$WORK/build"
  echo simdutf.cpp >"$list"
  staticlib simdutf "$SRC" "$list" "$SRC" ""
  mkdir -p "$STAGE/include"
  cp "$SRC/simdutf.h" "$STAGE/include/"
}

build_abseil() {
  fetch_source abseil
  local build=$WORK/build/abseil targets
  # The C++ library headers that most sources include are parsed once,
  # precompiled (precompiled-headers.cmake), by the sources of every library
  # but those of abseil-pch-skipped.txt; the objects are the same. All its
  # libraries compile with the same options, so they share the precompiled
  # headers of the one that every other links.
  cmake_configure "$SRC" "$build" -DABSL_PROPAGATE_CXX_STD=ON \
    -DABSL_BUILD_TESTING=OFF -DBUILD_TESTING=OFF -DABSL_ENABLE_INSTALL=ON \
    -DCMAKE_PROJECT_INCLUDE="$RECIPE_DIR/precompiled-headers.cmake" \
    -DDEPS_PCH_HEADERS="$RECIPE_DIR/abseil-pch.txt" \
    -DDEPS_PCH_SKIPPED="$RECIPE_DIR/abseil-pch-skipped.txt" \
    -DDEPS_PCH_OWNER=raw_logging_internal
  # Only the libraries the project links (with what they need), not all of
  # Abseil; every header, as Abseil's own install takes them.
  mapfile -t targets < <(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' \
    "$RECIPE_DIR/abseil-targets.txt")
  ((${#targets[@]})) || die "no targets in abseil-targets.txt"
  cmake_build "$build" "${targets[@]}"
  mkdir -p "$STAGE/lib" "$STAGE/include/absl"
  find "$build" -name 'libabsl_*.a' -exec cp {} "$STAGE/lib/" \;
  copy_headers "$SRC/absl" "$STAGE/include/absl"
  find "$STAGE/include/absl" -depth -type d \( -name testdata -o -name copts \) \
    -exec rm -rf {} +
}

build_protobuf() {
  fetch_source protobuf
  local host
  host=$(protoc --version | awk '{ print $2 }')
  [[ $host == "$(upstream_version "$SRC_VERSION")" ]] ||
    die "host protoc $host does not match the protobuf source"
  # The C and C++ library headers that most sources include are parsed
  # once, precompiled (precompiled-headers.cmake), by all but the sources of
  # protobuf-pch-skipped.txt; the objects are the same.
  cmake_configure "$SRC" "$WORK/build/protobuf" -Dprotobuf_BUILD_TESTS=OFF \
    -Dprotobuf_BUILD_PROTOC_BINARIES=OFF -Dprotobuf_BUILD_LIBPROTOC=OFF \
    -Dprotobuf_BUILD_EXAMPLES=OFF -Dprotobuf_WITH_ZLIB=OFF \
    -Dprotobuf_BUILD_SHARED_LIBS=OFF -Dprotobuf_INSTALL=OFF \
    -DCMAKE_PROJECT_INCLUDE="$RECIPE_DIR/precompiled-headers.cmake" \
    -DDEPS_PCH_HEADERS="$RECIPE_DIR/protobuf-pch.txt" \
    -DDEPS_PCH_SKIPPED="$RECIPE_DIR/protobuf-pch-skipped.txt"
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
  # The C and C++ library headers that most sources include are parsed
  # once, precompiled (precompiled-headers.cmake); the objects are the same.
  cmake_all "$SRC" "$WORK/build/re2" -DRE2_BUILD_TESTING=OFF \
    -DCMAKE_PROJECT_INCLUDE="$RECIPE_DIR/precompiled-headers.cmake" \
    -DDEPS_PCH_HEADERS="$RECIPE_DIR/re2-pch.txt"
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
  patch -d "$SRC" -p1 <"$RECIPE_DIR/patches/zlib-minizip-raw-aes.patch"
  staticlib minizip "$SRC" "$RECIPE_DIR/minizip-sources.txt" \
    "$SRC/contrib/minizip;$(dep_prefix zlib)/include" ""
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
  # The Windows header that its Types.h includes, and so every source, is
  # parsed once, precompiled; the objects are the same.
  CMAKE_COMMON+=(-DLIB_PCH="$RECIPE_DIR/lzma-sdk-pch.txt" -DLIB_PCH_LANGUAGE=C)
  staticlib lzma_sdk "$SRC" "$RECIPE_DIR/lzma-sdk-sources.txt" "$SRC/C" \
    "_7ZIP_PPMD_SUPPPORT"
  mkdir -p "$STAGE/include/lzma_sdk"
  cp "$SRC"/C/*.h "$STAGE/include/lzma_sdk/"
}

build_icu() {
  fetch_source icu
  local src=$SRC/source ver
  # ICU's makefiles first make a dependency file for every source, with a
  # preprocessor run each, for rebuilds that this build never does. Set on
  # make's command line (which MAKEFLAGS carries to every make below), the
  # list of those files is empty, and the objects are the same.
  export MAKEFLAGS="DEPS="
  ver=$(upstream_version "$(dpkg-query -W -f='${Version}' icu-devtools)")
  [[ -f $src/data/in/icudt${ver%%.*}l.dat ]] ||
    die "icu-devtools $ver does not match the ICU source"

  # The source ships the data prebuilt, without its sources, so configure
  # would ignore ICU_DATA_FILTER_FILE: the filter file picks the items of
  # the prebuilt archive through ICU's own build rules and filtration, and
  # the host's icupkg cuts the archive down to them.
  local data=$WORK/build/icu-data dat
  dat=icudt${ver%%.*}l.dat
  rm -rf "$data"
  mkdir -p "$data/items"
  python3 "$RECIPE_DIR/icu_data_items.py" "$src" \
    "$RECIPE_DIR/icu-data-filter.json" "$src/data/in/$dat" >"$data/items.txt"
  log "icu: data items: $(tr '\n' ' ' <"$data/items.txt")"
  icupkg -d "$data/items" -x "$data/items.txt" "$src/data/in/$dat"
  icupkg -tl -s "$data/items" -a "$data/items.txt" new "$data/$dat"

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
  # The sections of the other libraries, and like them no compiler ident
  # (scripts/deps/mingw64.cmake).
  local sections digest
  digest=$(sha256sum "$RECIPE_DIR/section_comdat/zembla-comdat-as" | cut -c1-12)
  sections="-ffunction-sections -fdata-sections -B$RECIPE_DIR/section_comdat/ -specs=$RECIPE_DIR/section_comdat/comdat-with-local.specs -Wa,-I/section-comdat-with-local-$digest"
  rm -rf "$build"
  mkdir -p "$build/lib" "$build/bin"
  # Only the converters of the web's encodings (UTF-8 and UTF-16, Latin-1,
  # ASCII, the table-based ones, ISO-2022-JP): the system names no other
  # algorithmic one (UTF-7, UTF-32, SCSU, BOCU-1, CESU-8, ISCII, LMBCS, HZ,
  # compound text, IMAP names), whose code ICU's table of converter types
  # otherwise keeps in every program that opens a converter. The switch
  # changes ICU's implementation files only, not its headers.
  local config="-DUCONFIG_ONLY_HTML_CONVERSION=1"
  (
    cd "$build"
    "$src/configure" --host=$TRIPLE --with-cross-build="$host" \
      --enable-static --disable-shared --with-data-packaging=static \
      --disable-tools --disable-tests --disable-samples --disable-extras \
      --disable-layoutex --disable-icuio --disable-dyload \
      CPPFLAGS="$config" \
      CC="${LAUNCHER[*]} $TRIPLE-gcc-posix" CXX="${LAUNCHER[*]} $TRIPLE-g++-posix" \
      AR=$TRIPLE-gcc-ar-posix RANLIB=$TRIPLE-gcc-ranlib-posix \
      CFLAGS="-O2 -D_WIN32_WINNT=0x0A00 -fno-ident $sections" CXXFLAGS="-O2 -D_WIN32_WINNT=0x0A00 -fno-ident $sections"
    # The system headers that most sources include (icu-pch.txt) are
    # parsed once, precompiled with the objects' own options, for all but
    # the sources of icu-pch-skipped.txt, through the local makefile that
    # ICU's common makefile includes. The objects are the same.
    local pch=$build/common/system-headers.h skipped name
    local weak=$build/common/putil-weak-locale.h
    sed -e 's/#.*//' -e '/^[[:space:]]*$/d' -e 's/^/#include /' \
      "$RECIPE_DIR/icu-pch.txt" >"$pch"
    skipped=
    for name in $(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "$RECIPE_DIR/icu-pch-skipped.txt"); do
      [[ -f $src/common/$name ]] || die "icu-pch-skipped.txt names $name, which ICU's common sources do not"
      skipped+=" ${name%.cpp}.ao"
    done
    {
      echo "PCH_OBJECTS = \$(filter-out$skipped,\$(STATIC_OBJECTS))"
      echo "\$(PCH_OBJECTS): private CXXFLAGS += -include $pch -Winvalid-pch"
      echo "\$(PCH_OBJECTS): $pch.gch"
      echo "$pch.gch: $pch"
      printf '\t%s\n' '$(COMPILE.cc) $(STATICCPPFLAGS) $(STATICCXXFLAGS) -x c++-header -o $@ $<'
      # putil (the data folder, the default code page) also holds the
      # default locale, uprv_getDefaultLocaleID, which names
      # uloc_canonicalize, and the host time zone, uprv_tzname, which names
      # uprv_detectWindowsTimeZone. Named strongly, they load the locale and
      # resource-bundle members (uloc, locid, uloc_tag, uresbund, wintz...)
      # into every program that reads ICU's data, which keep their literals
      # there though none of their code is reached. Weak, they resolve
      # wherever a caller can run: the one caller of the default locale
      # (locid) names uloc_canonicalize itself, and the time zone's callers
      # are in ICU's i18n library, which is not built (checked below).
      echo "putil.ao: private CXXFLAGS += -include $weak"
      # These rules come first: the default goal stays the makefile's own.
      echo ".DEFAULT_GOAL :="
    } >common/Makefile.local
    printf '#pragma weak %s\n' "uloc_canonicalize_${ver%%.*}" uprv_detectWindowsTimeZone >"$weak"
    make -j"$JOBS" -C common
    # What makes the weak references sound: every member that names the
    # default locale names uloc_canonicalize itself, no member names the
    # host time zone, and putil names both weakly.
    local symbols
    symbols=$($TRIPLE-nm -A lib/*.a) || die "icu: cannot list the library's symbols"
    awk -v canonicalize="uloc_canonicalize_${ver%%.*}" \
      -v locale="uprv_getDefaultLocaleID_${ver%%.*}" -v zone="uprv_tzname_${ver%%.*}" '
      { member = $1; sub(/:[^:]*$/, "", member) }
      $(NF-1) == "U" && $NF == canonicalize { strong[member] = 1 }
      $(NF-1) == "U" && $NF == locale { callers[member] = 1 }
      $(NF-1) == "U" && $NF == zone { print "icu: " member " calls the host time zone"; bad = 1 }
      $(NF-1) == "w" && member ~ /:putil\.ao$/ { weak[$NF] = 1 }
      END {
        for (member in callers)
          if (!(member in strong)) { print "icu: " member " calls the default locale without naming " canonicalize; bad = 1 }
        if (!(canonicalize in weak) || !("uprv_detectWindowsTimeZone" in weak)) { print "icu: putil names the locale code strongly"; bad = 1 }
        exit bad
      }' <<<"$symbols" || die "icu: putil's weak references are not sound (see above)"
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
  # GoogleTest ships in no deliverable, only in the test programs, where its
  # own code (the assertion and printing machinery) is not what is measured:
  # -O1 compiles it in two thirds of -O3's time. (Benchmark keeps -O3: its
  # library times the code under test.)
  echo "googletest $(dpkg-query -W -f='${Version}' googletest)" >"$WORK/versions/googletest"
  cmake_all /usr/src/googletest "$WORK/build/googletest" -DBUILD_GMOCK=ON \
    -DINSTALL_GTEST=ON -Dgtest_build_tests=OFF -Dgmock_build_tests=OFF \
    -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG"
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

build_opentelemetry() {
  fetch_archive opentelemetry
  # The lite protobuf runtime, which the project already links, with the
  # patch that lets the OTLP/HTTP client use it (binary protocol only).
  patch -p1 -d "$SRC" <"$RECIPE_DIR/opentelemetry-cpp-protobuf-lite.patch"
  local pb json=$WORK/nlohmann build=$WORK/build/opentelemetry targets t lib
  pb=$(dep_prefix protobuf)
  # The exporter's configure step asks for nlohmann-json (header-only); a
  # copy of its own keeps the cross build away from the host's /usr/include.
  mkdir -p "$json/include" "$json/share/cmake"
  cp -r /usr/include/nlohmann "$json/include/"
  cp -r /usr/share/cmake/nlohmann_json "$json/share/cmake/"
  echo "nlohmann-json3-dev $(dpkg-query -W -f='${Version}' nlohmann-json3-dev)" \
    >"$WORK/versions/nlohmann-json"
  # The C++ library headers that most sources include are parsed once,
  # precompiled (precompiled-headers.cmake), by the sources of every library
  # but those of opentelemetry-pch-skipped.txt; the objects are the same. The
  # libraries share those of the common library but for the protocol's,
  # which compiles with options of its own.
  local pch=(-DCMAKE_PROJECT_INCLUDE="$RECIPE_DIR/precompiled-headers.cmake"
    -DDEPS_PCH_HEADERS="$RECIPE_DIR/opentelemetry-pch.txt"
    -DDEPS_PCH_SKIPPED="$RECIPE_DIR/opentelemetry-pch-skipped.txt"
    -DDEPS_PCH_OWNER=opentelemetry_common -DDEPS_PCH_OWN=opentelemetry_proto)
  # CMAKE_OPTIMIZE_DEPENDENCIES drops the build-order edges between static
  # libraries (an archive needs no other archive to be made), so building a
  # library compiles its own sources only, not those of the SDK parts it
  # names (the trace and metrics SDKs, which the project does not link).
  cmake_configure "$SRC" "$build" -DCMAKE_OPTIMIZE_DEPENDENCIES=ON \
    -DBUILD_TESTING=OFF -DOTELCPP_WITH_EXAMPLES=OFF \
    -DOTELCPP_WITH_FUNC_TESTS=OFF -DOTELCPP_WITH_BENCHMARK=OFF \
    -DOTELCPP_WITH_ETW=OFF -DOTELCPP_WITH_OTLP_HTTP=ON \
    -DOTELCPP_WITH_OTLP_GRPC=OFF -DOTELCPP_WITH_OTLP_FILE=OFF \
    -DOTELCPP_WITH_HTTP_CLIENT_CURL=OFF \
    -DOTELCPP_WITH_OTLP_HTTP_COMPRESSION=OFF \
    -DOTELCPP_WITH_OTLP_UTF8_VALIDITY=OFF -DOTELCPP_PROTOBUF_LITE=ON \
    -DOTELCPP_PROTO_PATH="$SRC/third_party/opentelemetry-proto" \
    -DProtobuf_INCLUDE_DIR="$pb/include" \
    -DProtobuf_LIBRARY="$pb/lib/libprotobuf-lite.a" \
    -DProtobuf_LITE_LIBRARY="$pb/lib/libprotobuf-lite.a" \
    -DProtobuf_PROTOC_EXECUTABLE=/usr/bin/protoc \
    -Dnlohmann_json_DIR="$json/share/cmake/nlohmann_json" \
    "${pch[@]}"
  # Only the libraries the project links (the logs SDK, the OTLP/HTTP log
  # exporter and what they need), not the trace and metrics SDKs, the other
  # exporters and the configuration model that its install step would take.
  mapfile -t targets < <(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' \
    "$RECIPE_DIR/opentelemetry-targets.txt")
  ((${#targets[@]})) || die "no targets in opentelemetry-targets.txt"
  cmake_build "$build" "${targets[@]/#/opentelemetry_}"
  mkdir -p "$STAGE/lib" "$STAGE/include/opentelemetry/exporters"
  for t in "${targets[@]}"; do
    lib=$(find "$build" -name "libopentelemetry_$t.a")
    [[ -n $lib && $(wc -l <<<"$lib") -eq 1 ]] || die "no single libopentelemetry_$t.a"
    cp "$lib" "$STAGE/lib/"
  done
  # The headers its install step installs (the API, the SDK, the OTLP,
  # ostream and in-memory exporters, the HTTP client interface and the
  # generated protocol headers); protobuf's own come from its prefix, and no
  # CMake package is published.
  local inc=$STAGE/include/opentelemetry
  copy_headers "$SRC/api/include/opentelemetry" "$inc"
  copy_headers "$SRC/sdk/include/opentelemetry" "$inc"
  rm -f "$inc"/sdk/configuration/{configuration_parser,yaml_configuration_parser,ryml_document,ryml_document_node}.h
  mkdir -p "$inc/ext"
  (cd "$SRC/ext/include/opentelemetry/ext" &&
    find . \( -name detail -o -name server \) -prune -o \( -name http_client.h \
      -o -name http_client_factory.h -o -name http_client_factory_curl.h \
      -o -name url_parser.h \) -print0 | tar --null -cf - -T -) | tar -xf - -C "$inc/ext"
  for t in otlp ostream memory; do
    mkdir -p "$inc/exporters/$t"
    copy_headers "$SRC/exporters/$t/include/opentelemetry/exporters/$t" "$inc/exporters/$t"
  done
  rm -f "$inc"/exporters/otlp/otlp_{grpc,file}*.h
  copy_headers "$build/generated/third_party/opentelemetry-proto/opentelemetry" "$inc"
}


# --- the libraries, their keys and the driver -----------------------------------

# Every library of the shared prefix, in the order it joins them (the order
# the builds start in is BUILD_ORDER).
LIBRARIES=(
  boringssl icu abseil re2 protobuf benchmark googletest lzma_sdk simdutf
  double_conversion brotli minizip zlib
)
# Libraries that keep a prefix of their own instead of joining the shared
# one: adding or changing one leaves the shared prefix, and with it the
# include path of every object built against it, as it was. Each is printed
# as NAME=PREFIX before the shared prefix.
SEPARATE_LIBRARIES=(opentelemetry)
ALL_LIBRARIES=("${LIBRARIES[@]}" "${SEPARATE_LIBRARIES[@]}")
# The order the builds start in: the longest chains first. OpenTelemetry
# waits for protobuf, so protobuf starts at once and OpenTelemetry takes the
# first free slot after it, beside BoringSSL (the longest build) and ICU;
# then the rest, longest first. Only the order of the builds: the prefix
# joins the libraries in the order of LIBRARIES.
BUILD_ORDER=(
  protobuf boringssl icu opentelemetry abseil re2 benchmark googletest
  lzma_sdk simdutf double_conversion brotli minizip zlib
)
# The libraries a library's build reads from (their prefixes through
# dep_prefix); a library starts when those are published.
declare -A LIB_DEPENDS=(
  [minizip]=zlib
  [opentelemetry]=protobuf
)
# The helpers the libraries' builds run: their commands are part of every
# library's key.
RECIPE_HELPERS=(
  upstream_version pinned_version apt_source fetch_source third_party_dir
  fetch_archive set_cmake_common cmake_configure cmake_build cmake_all
  staticlib cmake_list copy_headers dep_prefix
)

lib_dir() { echo "$CACHE_ROOT/libs/$1-${LIB_KEY[$1]}"; }

# The install tree of a library this one depends on.
dep_prefix() { echo "$(lib_dir "$1")/files"; }

# A recipe file or folder below scripts/deps, by name and content.
hash_recipe_path() {
  local path=$1 f
  [[ -e $RECIPE_DIR/$path ]] || die "the recipe names scripts/deps/$path, which does not exist"
  (
    cd "$RECIPE_DIR"
    # Python's bytecode caches are no part of the recipe.
    find "$path" -name __pycache__ -prune -o -type f ! -name '*.pyc' -print |
      LC_ALL=C sort | while read -r f; do
      printf '== %s\n' "$f"
      cat "$f"
    done
  )
}

declare -A LIB_KEY=()

# A library's key: its build function and the helpers (as bash prints them,
# without comments), the files of scripts/deps the function names, its lines
# of sources.txt and archives.txt, the toolchain's versions and the keys of
# the libraries it depends on.
lib_key() {
  local lib=$1 body name path dep
  body=$(declare -f "build_$lib") || die "no build_$lib in the recipe"
  {
    echo "library $lib"
    echo "$body"
    for name in "${RECIPE_HELPERS[@]}"; do declare -f "$name"; done
    hash_recipe_path mingw64.cmake
    hash_recipe_path section_comdat
    for path in $(grep -oE 'RECIPE_DIR/[A-Za-z0-9_./-]+' <<<"$body" | sort -u); do
      hash_recipe_path "${path#RECIPE_DIR/}"
    done
    if grep -q '\bstaticlib\b' <<<"$body"; then hash_recipe_path staticlib; fi
    for name in $(grep -oE '\bfetch_(source|archive) [A-Za-z0-9_.+-]+' <<<"$body" |
      awk '{ print $2 }'); do
      awk -v n="$name" '$1 == n' "$RECIPE_DIR/sources.txt" "$RECIPE_DIR/archives.txt"
    done
    echo "$KEY_PACKAGE_VERSIONS"
    for dep in ${LIB_DEPENDS[$lib]:-}; do echo "depends $dep ${LIB_KEY[$dep]}"; done
  } | sha256sum | cut -c1-16
}

compute_keys() {
  local lib dep
  KEY_PACKAGE_VERSIONS=$(dpkg-query -W -f='${Package} ${Version}\n' "${KEY_PACKAGES[@]}")
  # Dependencies first: a library's key includes theirs.
  local pending=("${ALL_LIBRARIES[@]}") next progress
  while ((${#pending[@]})); do
    next=() progress=0
    for lib in "${pending[@]}"; do
      for dep in ${LIB_DEPENDS[$lib]:-}; do
        [[ -n ${LIB_KEY[$dep]:-} ]] || { next+=("$lib"); continue 2; }
      done
      LIB_KEY[$lib]=$(lib_key "$lib")
      progress=1
    done
    ((progress)) || die "circular LIB_DEPENDS among: ${next[*]}"
    pending=("${next[@]}")
  done
}

# Sets CPU to the user and system seconds of this shell's finished
# children (the second line of bash's times, which must run in this shell
# itself: a subshell starts with no children).
children_cpu() { # scratch-file
  times >"$1"
  CPU=$(awk 'NR == 2 {
    n = split($0, f, /[ ms]+/); t = 0
    for (i = 1; i < n; i += 2) t += f[i] * 60 + f[i + 1]
    printf "%.2f\n", t }' "$1")
}

# Builds one library into its own prefix and publishes it, unless it is
# published already. Another build of the same key (another checkout) is
# waited for. Runs in its own process.
build_library() {
  local lib=$1 dir start end
  dir=$(lib_dir "$lib")
  [[ -f $dir/.complete ]] && return 0
  exec 8>"$dir.lock"
  if ! flock -n 8; then
    log "$lib: waiting for another build of ${dir##*/}"
    flock 8
  fi
  if [[ -f $dir/.complete ]]; then
    log "$lib: built by another run"
    return 0
  fi
  WORK=$CACHE_ROOT/work/$lib-${LIB_KEY[$lib]}
  STAGE=$WORK/prefix/files
  LOGDIR=$WORK/prefix/logs
  rm -rf "$WORK"
  mkdir -p "$STAGE" "$LOGDIR" "$WORK/versions"
  [[ ${#LAUNCHER[@]} -eq 0 ]] || export CCACHE_BASEDIR=$WORK
  set_cmake_common
  log "$lib: building (log: $LOGDIR/$lib.log)"
  local cpu0 cpu1
  start=$(date +%s.%N)
  children_cpu "$WORK/cpu"
  cpu0=$CPU
  # Started asynchronously so that errexit holds inside the build (it is
  # suspended in a subshell whose status is tested).
  ("build_$lib") >"$LOGDIR/$lib.log" 2>&1 &
  if ! wait $!; then
    tail -n 40 "$LOGDIR/$lib.log" | sed "s/^/    $lib: /"
    die "$lib failed (log: $LOGDIR/$lib.log)"
  fi
  end=$(date +%s.%N)
  children_cpu "$WORK/cpu"
  cpu1=$CPU
  awk -v l="$lib" -v a="$start" -v b="$end" -v j="$JOBS" -v c="$cpu0" -v d="$cpu1" \
    'BEGIN { printf "%s %.1f s (%d jobs), %.1f s CPU\n", l, b - a, j, d - c }' \
    >"$WORK/prefix/build-time"
  if compgen -G "$WORK/versions/*" >/dev/null; then
    cat "$WORK"/versions/* >"$WORK/prefix/versions"
  else
    : >"$WORK/prefix/versions"
  fi
  touch "$WORK/prefix/.complete"
  rm -rf "$dir"
  mv "$WORK/prefix" "$dir"
  [[ ${DEPS_KEEP_WORK:-0} == 1 ]] || rm -rf "$WORK"
  log "$lib: $(cut -d' ' -f2- "$dir/build-time")"
}

# Builds the libraries that are not published yet, up to PARALLEL at a time,
# each as soon as the libraries it depends on are there.
build_missing_libraries() {
  local -A state=() pid_lib=()
  local lib dep running=0 failed=0 pid ready
  for lib in "${ALL_LIBRARIES[@]}"; do
    if [[ -f $(lib_dir "$lib")/.complete ]]; then state[$lib]=done; else state[$lib]=todo; fi
  done
  local order=("${BUILD_ORDER[@]}")
  for lib in "${ALL_LIBRARIES[@]}"; do
    [[ " ${BUILD_ORDER[*]} " == *" $lib "* ]] || order+=("$lib")
  done
  while :; do
    if ((!failed)); then
      for lib in "${order[@]}"; do
        ((running < PARALLEL)) || break
        [[ ${state[$lib]} == todo ]] || continue
        ready=1
        for dep in ${LIB_DEPENDS[$lib]:-}; do
          [[ ${state[$dep]} == done ]] || ready=0
        done
        ((ready)) || continue
        build_library "$lib" &
        pid_lib[$!]=$lib
        state[$lib]=running
        running=$((running + 1))
      done
    fi
    ((running)) || break
    if wait -n -p pid; then
      state[${pid_lib[$pid]}]=done
    else
      # Let the builds under way finish (their libraries are published for
      # the next run), start no more.
      state[${pid_lib[$pid]}]=failed
      failed=1
    fi
    running=$((running - 1))
  done
  ((!failed)) || die "a library failed to build (see above)"
}

# Joins the libraries' prefixes into the one the project uses.
assemble_prefix() {
  local prefix=$1 tmp lib dir
  tmp=$prefix.tmp.$$
  rm -rf "$tmp"
  mkdir -p "$tmp/logs"
  for lib in "${LIBRARIES[@]}"; do
    dir=$(lib_dir "$lib")
    # Hard links: the library prefixes are never changed once published. A
    # file that two libraries both install is an error, not an overwrite.
    cp -al "$dir/files/." "$tmp/" || die "$lib installs a file another library installed"
    cp -r "$dir/logs" "$tmp/logs/$lib"
    cat "$dir/build-time" >>"$tmp/build-times.txt"
    cat "$dir/versions" >>"$tmp/versions.txt"
    echo "$lib ${LIB_KEY[$lib]}" >>"$tmp/keys.txt"
  done
  touch "$tmp/.complete"
  rm -rf "$prefix"
  mv "$tmp" "$prefix"
}

main() {
  ensure_host_packages
  mkdir -p "$CACHE_ROOT/libs" "$CACHE_ROOT/work"
  compute_keys
  local hash lib
  hash=$(for lib in "${LIBRARIES[@]}"; do echo "$lib ${LIB_KEY[$lib]}"; done |
    sha256sum | cut -c1-16)
  PREFIX=$CACHE_ROOT/deps-$hash
  local missing=()
  for lib in "${ALL_LIBRARIES[@]}"; do
    [[ -f $(lib_dir "$lib")/.complete ]] || missing+=("$lib")
  done
  if [[ -f $PREFIX/.complete ]] && ((${#missing[@]} == 0)); then
    log "reusing $PREFIX"
    print_prefixes
    return 0
  fi

  LAUNCHER=()
  if [[ ${DEPS_CCACHE:-1} != 0 ]] && command -v ccache >/dev/null; then
    LAUNCHER=(ccache)
  fi
  if ((${#missing[@]})); then
    ensure_deb_src
    # apt-get update, if the source lists are stale, once and before the
    # builds start: parallel runs of it would fight over apt's lock.
    if [[ -z $(apt-cache showsrc --only-source abseil 2>/dev/null) ]]; then
      apt-get update -qq
    fi
    log "building ${missing[*]}: $PARALLEL at a time, $JOBS jobs each"
    local start=$SECONDS
    build_missing_libraries
    log "libraries built in $((SECONDS - start)) s"
  fi

  exec 9>"$PREFIX.lock"
  flock 9
  [[ -f $PREFIX/.complete ]] || assemble_prefix "$PREFIX"
  log "published $PREFIX"
  print_prefixes
}

# The separate libraries' prefixes, then the shared one as the last line.
print_prefixes() {
  local lib
  for lib in "${SEPARATE_LIBRARIES[@]}"; do
    echo "$lib=$(dep_prefix "$lib")" >&3
  done
  echo "$PREFIX" >&3
}

main "$@"
