#!/bin/sh
# Starts and stops the display and the Wine prefix of the window tests.
#   ui_display.sh start PREFIX STATE_DIR [DLL...]
#   ui_display.sh stop PREFIX STATE_DIR
# Wine binds a prefix's desktop to the display of the first process that
# opens a window and keeps it while its server runs, so the window tests get
# a prefix of their own, with one X server (Xvfb) for the whole run. The
# prefix reports 144 DPI, as a high-resolution screen does.
set -eu
action=$1
prefix=$2
state=$3
shift 3
here=$(cd "$(dirname "$0")" && pwd)
export WINEPREFIX="$prefix" WINEDEBUG=-all
# Wine in a UTF-8 locale of its own (locale.sh).
. "$here/locale.sh"
zembla_locale

stop() {
  wineserver -k 2>/dev/null || true
  if [ -f "$state/xvfb.pid" ]; then
    kill "$(cat "$state/xvfb.pid")" 2>/dev/null || true
    rm -f "$state/xvfb.pid"
  fi
  rm -f "$state/display"
}

case "$action" in
start)
  mkdir -p "$state"
  stop
  rm -f "$state/display.fd"
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp \
    3>"$state/display.fd" >"$state/xvfb.log" 2>&1 </dev/null &
  echo $! >"$state/xvfb.pid"
  tries=0
  while [ ! -s "$state/display.fd" ]; do
    tries=$((tries + 1))
    if [ $tries -gt 100 ]; then
      echo "ui_display.sh: Xvfb did not start" >&2
      cat "$state/xvfb.log" >&2
      exit 1
    fi
    sleep 0.1
  done
  DISPLAY=":$(tr -d '\n' <"$state/display.fd")"
  export DISPLAY
  echo "$DISPLAY" >"$state/display"
  "$here/prefix.sh" setup "$prefix" "$@"
  wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD \
    /d 144 /f >/dev/null 2>&1 </dev/null
  ;;
stop)
  stop
  ;;
*)
  echo "usage: $0 start|stop PREFIX STATE_DIR [DLL...]" >&2
  exit 2
  ;;
esac
