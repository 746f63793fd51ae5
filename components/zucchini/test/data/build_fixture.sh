#!/bin/sh
# Builds one version of a fixture program with a mingw-w64 compiler:
#   build_fixture.sh COMPILER VERSION SOURCE OUTPUT
# The tests build every fixture through this script (see CMakeLists.txt);
# run it by hand to regenerate one. --dynamicbase keeps the base-relocation
# table, which the PE round trips need.
set -eu
compiler=$1 version=$2 source=$3 output=$4
exec "$compiler" -O2 -DPROGRAM_VERSION="$version" -Wl,--dynamicbase \
  -static -s -o "$output" "$source"
