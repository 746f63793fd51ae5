#!/usr/bin/env bash
# Builds the deliverables in the release configuration (in out/release).
#   scripts/build.sh
exec "$(dirname "$0")/build_configuration.sh" release "$@"
