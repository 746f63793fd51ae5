#!/usr/bin/env bash
# Builds the test configuration (in out/test) and runs every test under Wine.
#   scripts/test.sh [ctest arguments...]
exec "$(dirname "$0")/build_configuration.sh" test "$@"
