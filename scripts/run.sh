#!/usr/bin/env bash
# Sets up the machine, builds the program only (not the tests), and starts it
# (under xvfb-run when there is no display).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh --target dovrel-cfdi
cd "${BUILD_DIR:-build}"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  exec xvfb-run -a ./dovrel-cfdi "$@"
fi
exec ./dovrel-cfdi "$@"
