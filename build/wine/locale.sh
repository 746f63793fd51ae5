# shellcheck shell=sh
# Sourced (POSIX sh) by the scripts that build, run the tests or start Wine.
#   zembla_locale [LOCALE]
# gives the script and what it starts the locale LOCALE (default C.UTF-8,
# which every Debian system has), whatever the caller's: every LC_* variable
# and LANGUAGE go, LANG names LOCALE. Wine maps Unix file names through the
# character set of its locale, so under a caller with no UTF-8 locale (LANG
# unset, as under env -i, cron or a service) a Windows program cannot open
# or find a file whose name is beyond ASCII; Wine also takes the Windows
# user's locale and languages from it, and Python its encodings. The default
# is named through LANG alone because the compiler cache keys each
# compilation on LANG and the LC_* variables: a build from here hits what a
# shell with LANG=C.UTF-8 compiled. A LOCALE named (a test's user language)
# is LC_ALL too, for Wine takes a locale that the host has not installed
# from LC_ALL only.
zembla_locale() {
  for _zembla_variable in $(env | sed -n 's/^\(LC_[A-Z_]*\)=.*/\1/p'); do
    unset "$_zembla_variable"
  done
  unset _zembla_variable LANGUAGE
  LANG=${1:-C.UTF-8}
  export LANG
  if [ -n "${1:-}" ]; then
    LC_ALL=$1
    export LC_ALL
  fi
}
