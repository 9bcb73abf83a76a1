#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Dovrel CFDI need.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config ninja-build
  qt6-base-dev qt6-svg-dev libqt6svg6 qt6-qpa-plugins libgl-dev
  libxml2-dev libxml2-utils libxslt1-dev xsltproc
  libssl-dev openssl ca-certificates
  libxmlsec1-dev
  libcurl4-openssl-dev
  libxlsxwriter-dev
  libhpdf-dev libqrencode-dev libpng-dev
  nlohmann-json3-dev libzip-dev zlib1g-dev libisal-dev libjemalloc-dev libsqlite3-dev
  libgtest-dev libgmock-dev libcpp-httplib-dev
  python3 poppler-utils zbar-tools xvfb xauth time hyperfine strace
  fonts-dejavu-core fonts-noto-color-emoji
  qt6-translations-l10n locales
  clang libclang-rt-14-dev lld
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Log stamps and default file names follow the user's time locale; the tests
# check the Spanish (Mexico) one, which Debian does not generate by default.
if ! locale -a 2>/dev/null | grep -qix 'es_MX.utf8'; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO sed -i 's/^# *\(es_MX.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  grep -qx 'es_MX.UTF-8 UTF-8' /etc/locale.gen || echo 'es_MX.UTF-8 UTF-8' | $SUDO tee -a /etc/locale.gen >/dev/null
  $SUDO locale-gen >/dev/null
fi
