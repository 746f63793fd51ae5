#!/usr/bin/env bash
# Installs the Debian packages whose localized text the table trainer reads:
# the manual pages of each language, the ISO code lists with their message
# catalogs, msgunfmt (gettext) and uconv (icu-devtools) for the charsets
# glibc's iconv lacks.
set -euo pipefail
packages=(
  manpages manpages-ja manpages-zh manpages-ru manpages-de manpages-fr
  manpages-pl manpages-cs manpages-da manpages-el manpages-es manpages-fi
  manpages-hu manpages-it manpages-mk manpages-nl manpages-ro manpages-sv
  manpages-uk manpages-tr manpages-pt-br manpages-vi manpages-sr manpages-nb
  manpages-id
  iso-codes gettext icu-devtools
)
apt-get update
DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${packages[@]}"
