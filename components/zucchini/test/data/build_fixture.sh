#!/bin/sh
# Builds one version of a fixture program:
#   build_fixture.sh COMPILER VERSION SOURCE OUTPUT [FLAGS...]
# The tests build every fixture through this script (see CMakeLists.txt,
# which passes -Wl,--dynamicbase -static for PE images, so the
# base-relocation table stays, and -fPIE -pie for ELF images, so relative
# relocations exist); run it by hand to regenerate one.
set -eu
compiler=$1 version=$2 source=$3 output=$4
shift 4
exec "$compiler" -O2 -DPROGRAM_VERSION="$version" "$@" -s -o "$output" "$source"
