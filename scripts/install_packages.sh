#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent: does
# nothing when every package is present.
set -euo pipefail
packages=(
  g++-mingw-w64-x86-64 gcc-mingw-w64-i686 mingw-w64-tools cmake ninja-build ccache
  gcc gcc-i686-linux-gnu gcc-arm-linux-gnueabihf gcc-aarch64-linux-gnu
  wine wine64 libwine-dev xvfb
  libz-mingw-w64-dev protobuf-compiler icu-devtools unicode-data dpkg-dev
  bzip2 make patch
  googletest idn2 rapidjson-dev
  osslsigncode wixl msitools 7zip xz-utils zip unzip gzip brotli libarchive-tools
  openssl python3 python3-cryptography python3-protobuf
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
