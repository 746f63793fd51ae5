#!/usr/bin/env bash
# The product end to end: builds what it needs (in out/demo), makes a new Wine
# prefix, starts the local update service, then installs, updates and
# uninstalls a sample application with the updater in the user and the system
# scope, a line for each step. Exit code 0 only when every step did its work.
#   scripts/demo.sh [--build-dir DIR] [--port PORT]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# The build, the scenario and Wine in a UTF-8 locale whatever the caller's
# (build/wine/locale.sh says why).
. "$root/build/wine/locale.sh"
zembla_locale
"$root/scripts/install_packages.sh"
# Debian's python3: the update service needs its cryptography package.
exec /usr/bin/python3 "$root/tools/demo/demo.py" "$@"
