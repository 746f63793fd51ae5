#!/bin/sh
# Runs a command in a network of its own: a new network namespace whose only
# interface is its own loopback (127.0.0.1 and ::1, up). A server the command
# starts there listens on a port that no process outside sees or holds, so two
# tests that each serve the port the test configuration's updater is built to
# ask (the local update service) can run at once, each with its own service.
# Everything else is as outside: the same files, processes, users and Wine.
#   own_network.sh COMMAND [ARG...]
#   own_network.sh --check      exit 0 when a network of its own can be made
# As root the namespace is made directly; otherwise in a user namespace that
# maps the caller to itself (Debian's default allows it). When neither works
# the command is not run: running it in the shared network would let it meet
# the other test's service on the same port.
set -eu
if [ "${1:-}" = --inside ]; then
  shift
  ip link set lo up
  exec "$@"
fi
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
for how in "--net" "--user --map-current-user --net"; do
  # shellcheck disable=SC2086
  if unshare $how sh -c 'ip link set lo up' >/dev/null 2>&1 </dev/null; then
    [ "${1:-}" = --check ] && exit 0
    # shellcheck disable=SC2086
    exec unshare $how "$self" --inside "$@"
  fi
done
[ "${1:-}" = --check ] && exit 1
echo "own_network.sh: cannot make a network namespace here (unshare --net," \
  "or a user namespace, with iproute2's ip); reconfigure so that the tests" \
  "that serve one port take turns" >&2
exit 1
