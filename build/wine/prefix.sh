#!/bin/sh
# Prepares, copies and stops the Wine prefixes the tests run in.
#   prefix.sh setup PREFIX [DLL...]
#       make PREFIX ready once (Windows 10, no crash debugger, the helper
#       DLLs), start its persistent server and Wine's own services; with no
#       DLL named, the random-number stand-in is built from its source
#   prefix.sh template TEMPLATE PREFIX [DLL...]
#       make the ready prefix TEMPLATE once, never run in (so its files are
#       whole), and PREFIX, the prefix the test programs share, as a copy of
#       it; start PREFIX's server and services
#   prefix.sh teardown PREFIX
#       stop PREFIX's server and every process of it
#   prefix.sh run TEMPLATE TRUST_TOOL PREFIX -- COMMAND [ARG...]
#       run COMMAND in a fresh copy PREFIX of TEMPLATE with a server of its
#       own: for a test program that changes machine state (COM classes,
#       services, tasks, install directories), so that no other program
#       sees that state and no lock has to keep them apart. The test CAs
#       the shared prefix trusts for the tests' servers are trusted in the
#       copy too (TRUST_TOOL, when UPDATE_SERVICE_STATE or
#       WINHTTP_TEST_SERVER_INFO name a server). The copy's server and every
#       process of it are stopped when COMMAND ends, also when it fails or
#       is killed (a test's time-out), so a hung or broken prefix never
#       reaches another program; the copy itself stays for a person to read
#       until the next run replaces it. So are the processes outside Wine
#       that COMMAND started, however far from its process tree (a local
#       update service it started in a session of its own): every process
#       whose environment carries this run's ZEMBLA_TEST_RUN, which COMMAND
#       and whatever it starts inherit.
set -eu
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
action=$1
shift
export WINEDEBUG=-all
# Wine, and COMMAND of run, in a UTF-8 locale of their own (locale.sh).
. "$(dirname "$self")/locale.sh"
zembla_locale
# No Mono or Gecko install dialogs: the tests need neither.
export WINEDLLOVERRIDES="mscoree,mshtml="

# The folders of Wine's own programs and libraries: no test writes there (the
# helper DLLs go in when TEMPLATE is made, by rename), so a copy links their
# files instead of copying them (630 MB of the 695 MB of a prefix).
linked_dirs="drive_c/windows/system32 drive_c/windows/syswow64 drive_c/windows/winsxs"

stop_server() { # prefix
  [ -d "$1" ] || return 0
  WINEPREFIX=$1 wineserver -k >/dev/null 2>&1 </dev/null || true
  WINEPREFIX=$1 wineserver -w >/dev/null 2>&1 </dev/null || true
}

copy_prefix() { # from to
  stop_server "$2"
  # A process of the old copy that is still ending may write into it for a
  # moment: the removal is tried again until the folder is gone.
  tries=0
  until rm -rf "$2" "$2.tmp" 2>/dev/null; do
    tries=$((tries + 1))
    if [ "$tries" -ge 30 ]; then
      rm -rf "$2" "$2.tmp"
      break
    fi
    stop_server "$2"
    sleep 1
  done
  mkdir -p "$2.tmp"
  excludes=
  for d in $linked_dirs; do excludes="$excludes --exclude=./$d"; done
  # shellcheck disable=SC2086
  tar -C "$1" $excludes -cf - . | tar -C "$2.tmp" -xf -
  for d in $linked_dirs; do
    [ ! -d "$1/$d" ] || cp -al "$1/$d" "$2.tmp/$d"
  done
  mv "$2.tmp" "$2"
}

# Starts PREFIX's persistent server and Wine's service processes, with their
# output away from the test runner, so no test waits on them or holds the
# runner's pipe.
start_server() { # prefix
  WINEPREFIX=$1 wineserver -p >/dev/null 2>&1 </dev/null || true
  WINEPREFIX=$1 wine wineboot >/dev/null 2>&1 </dev/null &
  wait
}

# Runs one step of making a prefix, a Wine tool started from here. Such a
# start now and then ends with status 1 having done nothing; every step here
# can be done twice, so one that fails is tried again (three tries at most),
# each failure is said on standard error, and the last fails the script.
wine_step() { # COMMAND [ARG...]
  tries=1
  until "$@" >/dev/null 2>&1 </dev/null; do
    status=$?
    if [ "$tries" -ge 3 ]; then
      echo "prefix.sh: '$*' failed $tries times (exit status $status)" >&2
      return 1
    fi
    echo "prefix.sh: '$*' ended with exit status $status; trying it again" >&2
    tries=$((tries + 1))
    sleep 1
  done
}

make_ready() { # prefix DLL...: a ready prefix, made once, its server stopped
  ready=$1
  shift
  if [ ! -f "$ready/.zembla-ready" ]; then
    stop_server "$ready"
    rm -rf "$ready"
    mkdir -p "$ready"
    export WINEPREFIX=$ready
    wine_step wineboot -i
    # The system requires Windows 10; a new prefix reports Windows 7.
    wine_step wine winecfg /v win10
    # A crash must end the process, not start Wine's debugger.
    aedebug='HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug'
    wine_step wine reg add "$aedebug" /v Debugger /t REG_SZ /d "" /f
    wine_step wine reg add "$aedebug" /v Auto /t REG_SZ /d 1 /f
    wineserver -w
    unset WINEPREFIX
    touch "$ready/.zembla-ready"
  fi
  # The helper DLLs, each replaced by rename, so that a copy that links the
  # old file keeps it.
  for dll in "$@"; do
    dest=$ready/drive_c/windows/system32/$(basename "$dll")
    if ! cmp -s "$dll" "$dest"; then
      cp -f "$dll" "$dest.new"
      mv -f "$dest.new" "$dest"
    fi
  done
}

# The stand-in for bcryptprimitives.dll, which Wine 8 lacks and every program
# of the product loads: built from its source once into the user's cache, for
# a prefix that a person sets up by hand (the test builds name the one they
# built). Prints its path.
stand_in_dll() {
  src=$(dirname "$self")/process_prng_stub.c
  dir=${XDG_CACHE_HOME:-$HOME/.cache}/brackenfold-updater/wine-helpers
  dll=$dir/bcryptprimitives.dll
  if [ ! -f "$dll" ] || [ "$src" -nt "$dll" ]; then
    cc=
    for c in x86_64-w64-mingw32-gcc-posix x86_64-w64-mingw32-gcc; do
      if command -v "$c" >/dev/null 2>&1; then
        cc=$c
        break
      fi
    done
    if [ -z "$cc" ]; then
      echo "prefix.sh: no mingw-w64 C compiler to build $dll (run scripts/build.sh once)" >&2
      exit 1
    fi
    mkdir -p "$dir"
    # Without debug information: see the stand-in's target in the test build.
    "$cc" -O2 -shared -s -o "$dll.tmp" "$src" -lbcrypt >&2
    mv -f "$dll.tmp" "$dll"
  fi
  echo "$dll"
}

# The processes of a run: every process whose environment carries the run's
# ZEMBLA_TEST_RUN (the environment a process started with, which no other
# run's process can have).
run_processes() { # token
  grep -lzxF "ZEMBLA_TEST_RUN=$1" /proc/[0-9]*/environ 2>/dev/null |
    sed 's|^/proc/\([0-9]*\)/environ$|\1|'
}

# Ends the processes of the run of TOKEN (asked to end, then killed after a
# few seconds), then stops PREFIX's server and every process of it.
end_run() { # prefix token
  pids=$(run_processes "$2")
  if [ -n "$pids" ]; then
    # shellcheck disable=SC2086
    kill -TERM $pids 2>/dev/null || true
    tries=0
    while [ -n "$pids" ] && [ "$tries" -lt 50 ]; do
      sleep 0.1
      tries=$((tries + 1))
      pids=$(run_processes "$2")
    done
    # shellcheck disable=SC2086
    [ -z "$pids" ] || kill -KILL $pids 2>/dev/null || true
  fi
  stop_server "$1"
}

# Waits (at most half a minute) for the watcher of the run before in PREFIX
# to end, when it is still there: its pid is in the copy, and the process
# is that watcher only if its command line names that copy's token.
wait_for_watcher() { # prefix
  [ -f "$1/.zembla-watcher" ] || return 0
  pid=$(cat "$1/.zembla-watcher" 2>/dev/null) || return 0
  case "$pid" in '' | *[!0-9]*) return 0 ;; esac
  tries=0
  while [ "$tries" -lt 300 ] &&
    tr '\0' '\n' 2>/dev/null <"/proc/$pid/cmdline" |
    grep -qF "$1/.zembla-run-"; do
    sleep 0.1
    tries=$((tries + 1))
  done
}

case "$action" in
setup)
  prefix=$1
  shift
  if [ $# -eq 0 ]; then
    set -- "$(stand_in_dll)"
  fi
  make_ready "$prefix" "$@"
  # A server left running for this prefix is reused.
  start_server "$prefix"
  ;;
template)
  template=$1 prefix=$2
  shift 2
  make_ready "$template" "$@"
  # The shared prefix is made again when the template changed (a new
  # helper DLL), else a server left running for it is reused.
  if [ ! -f "$prefix/.zembla-ready" ] ||
    [ -n "$(find "$template" -newer "$prefix/.zembla-ready" -print -quit)" ]; then
    copy_prefix "$template" "$prefix"
    touch "$prefix/.zembla-ready"
  fi
  start_server "$prefix"
  ;;
teardown)
  stop_server "$1"
  ;;
run)
  template=$1 trust_tool=$2 prefix=$3
  shift 3
  [ "${1:-}" = -- ] && shift
  # The run of the same program just before (a rerun) may have left its
  # watcher: it is let finish first, for it stops the server of whatever
  # copy is at this path.
  wait_for_watcher "$prefix"
  copy_prefix "$template" "$prefix"
  export WINEPREFIX=$prefix
  # Whatever ends this script, even SIGKILL at a time-out, a watcher that
  # is no child of it stops the copy's server and its processes and ends
  # the run's processes. It acts only while this run's own token is there
  # (a name no other run has): a run that ends by itself does that work
  # itself and takes the token away, and the next run of the same program
  # waits for the watcher before it replaces the copy, token and all, so no
  # watcher ever acts on a later run.
  token=$prefix/.zembla-run-$$-$(date +%s%N)
  echo $$ >"$token"
  (
    setsid sh -c '
      while kill -0 "$1" 2>/dev/null; do sleep 1; done
      if rm "$3" 2>/dev/null; then
        "$4" end-run "$2" "$3"
      fi' \
      watcher $$ "$prefix" "$token" "$self" >/dev/null 2>&1 </dev/null &
    echo $! >"$prefix/.zembla-watcher"
  )
  trap 'end_run "$prefix" "$token"; rm -f "$token"' EXIT
  trap 'exit 143' TERM
  trap 'exit 130' INT
  trap 'exit 129' HUP
  start_server "$prefix"
  for ca in ${UPDATE_SERVICE_STATE:+"$UPDATE_SERVICE_STATE/ca.der"} \
    ${WINHTTP_TEST_SERVER_INFO:+"${WINHTTP_TEST_SERVER_INFO%/*}/ca.der"}; do
    wine_step wine "$trust_tool" add "$ca" ||
      { echo "prefix.sh: cannot trust $ca in $prefix" >&2; exit 1; }
  done
  status=0
  ZEMBLA_TEST_RUN=$token "$@" || status=$?
  exit "$status"
  ;;
end-run)
  # The watcher's work once its run is gone (not for a person).
  end_run "$1" "$2"
  ;;
*)
  echo "usage: $0 setup PREFIX [DLL...] | template TEMPLATE PREFIX [DLL...] |" \
    "teardown PREFIX | run TEMPLATE TRUST_TOOL PREFIX -- COMMAND [ARG...]" >&2
  exit 2
  ;;
esac
