#!/usr/bin/env bash
# Installs the Debian packages the build and the default tests need, when any
# is missing (xauth for xvfb-run, PostgreSQL 15 for the peer tests, Qt's
# German translations and an icon theme for the program), and the German
# locale de_DE.UTF-8 the program and its tests run under. Safe to run again.
set -euo pipefail
pkgs=(g++ cmake ninja-build libgtest-dev libgmock-dev libbenchmark-dev libicu-dev
      libsqlite3-dev libpq-dev libleveldb-dev clang lld ccache qt6-base-dev libqscintilla2-qt6-dev xvfb x11-utils xdotool libcurl4-openssl-dev
      python3 python3-dbfread python3-aiosmtpd poppler-utils
      xauth postgresql-15 qt6-translations-l10n adwaita-icon-theme locales)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  echo "Installing: ${missing[*]}"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
if ! locale -a 2>/dev/null | grep -qix 'de_DE\.utf-\?8'; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  echo "Generating the locale de_DE.UTF-8"
  $sudo localedef -i de_DE -c -f UTF-8 de_DE.UTF-8
fi
