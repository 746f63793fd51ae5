#!/bin/sh
# Prepares and stops the Wine prefix the tests run in.
#   prefix.sh setup PREFIX [DLL...]   create once, start a persistent server and
#                                     Wine's own services, copy helper DLLs
#   prefix.sh teardown PREFIX         stop the server
set -eu
action=$1
WINEPREFIX=$2
shift 2
export WINEPREFIX WINEDEBUG=-all
# No Mono or Gecko install dialogs: the tests need neither.
export WINEDLLOVERRIDES="mscoree,mshtml="

case "$action" in
setup)
  if [ ! -f "$WINEPREFIX/.zembla-ready" ]; then
    mkdir -p "$WINEPREFIX"
    wineboot -i >/dev/null 2>&1 </dev/null
    # The system requires Windows 10; a new prefix reports Windows 7.
    wine winecfg /v win10 >/dev/null 2>&1 </dev/null
    # A crash must end the process, not start Wine's debugger.
    aedebug='HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug'
    wine reg add "$aedebug" /v Debugger /t REG_SZ /d "" /f >/dev/null 2>&1 </dev/null
    wine reg add "$aedebug" /v Auto /t REG_SZ /d 1 /f >/dev/null 2>&1 </dev/null
    wineserver -w
    touch "$WINEPREFIX/.zembla-ready"
  fi
  for dll in "$@"; do
    cp -f "$dll" "$WINEPREFIX/drive_c/windows/system32/"
  done
  # A server left running for this prefix is reused.
  wineserver -p >/dev/null 2>&1 </dev/null || true
  # Start Wine's service processes here, with their output away from the
  # test runner, so no test waits on them or holds the runner's pipe.
  wine wineboot >/dev/null 2>&1 </dev/null &
  wait
  ;;
teardown)
  wineserver -k 2>/dev/null || true
  ;;
*)
  echo "usage: $0 setup|teardown PREFIX [DLL...]" >&2
  exit 2
  ;;
esac
