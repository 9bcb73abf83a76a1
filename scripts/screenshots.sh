#!/usr/bin/env bash
# Draws the pictures of the user manual into data/manual/: each screen's form
# grabbed offscreen from the widgets the program builds (the test program
# gui_manual_test with DOVREL_SCREENSHOTS_DIR set), and the first page of the
# PDF that dovrel-cli makes from a stamped sample invoice of SAT's test RFC
# (pdftoppm). Run it after changing a screen or the PDF layout, and commit
# the pictures.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
out=data/manual
mkdir -p "$out"

bash scripts/build.sh --target gui_manual_test dovrel-cli

DOVREL_SCREENSHOTS_DIR="$PWD/$out" QT_QPA_PLATFORM=offscreen \
  "$BUILD_DIR/tests/gui_manual_test" --gtest_filter=Manual.Screenshots

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp tests/data/fixtures/cfdi/cfdi40/cfdi40-valid.xml "$work/factura.xml"
DOVREL_TELEMETRY=0 "$BUILD_DIR/dovrel-cli" pdf "$work" >/dev/null
pdftoppm -png -r 60 -f 1 -l 1 -singlefile "$work/factura.xml.pdf" "$out/pdf"

ls -l "$out"
