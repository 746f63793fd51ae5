#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent: does
# nothing when every package is present.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# The packages of the third-party build (the compiler among them) are named
# once, in its recipe; this list adds what the tree's own build and tests
# need besides.
mapfile -t packages < <(sed -n '/^HOST_PACKAGES=(/,/^)/{/^HOST_PACKAGES=(/d;/^)/d;p}' \
  "$root/scripts/build_deps.sh" | tr -s ' ' '\n' | sed '/^$/d')
((${#packages[@]} > 5)) || {
  echo "install_packages.sh: cannot read HOST_PACKAGES from scripts/build_deps.sh" >&2
  exit 1
}
packages+=(
  gcc-mingw-w64-i686
  gcc gcc-i686-linux-gnu gcc-arm-linux-gnueabihf gcc-aarch64-linux-gnu
  wine wine64 libwine-dev xvfb x11-utils
  nodejs node-jsdom imagemagick
  idn2 rapidjson-dev
  osslsigncode wixl msitools 7zip zip unzip gzip brotli libarchive-tools
  # The release configuration links with lld (build/lld.specs).
  lld
  # llvm-dlltool: the metainstaller's import libraries of late-loaded DLLs.
  llvm
  openssl python3-cryptography python3-protobuf
  # The end-to-end tests' networks of their own (build/wine/own_network.sh).
  iproute2
  # The real proxy servers of the network tests (proxy_servers.py).
  tinyproxy
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
fi
