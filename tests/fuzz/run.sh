#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang in ./build-fuzz and runs each for
# SECONDS (first argument, default 300). Crashes, leaks and time-outs land in
# build-fuzz/findings/ as the inputs that cause them.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-300}
export BUILD_DIR=${BUILD_DIR:-build-fuzz}
CC=clang CXX=clang++ CMAKE_ARGS="-DDOVREL_FUZZ=ON -DBUILD_TESTING=OFF" \
  bash scripts/build.sh --target fuzz_parsing_xml fuzz_workbook
mkdir -p "$BUILD_DIR/corpus/xml" "$BUILD_DIR/corpus/workbook" "$BUILD_DIR/findings"
seeds=$PWD/tests/data/fixtures/cfdi
# -close_fd_mask=3: the reader's error traces and the log lines would
# otherwise slow every run; libFuzzer keeps its own report.
common=(-max_total_time="$seconds" -rss_limit_mb=2048 -timeout=20 -close_fd_mask=3
        -artifact_prefix="$PWD/$BUILD_DIR/findings/" -print_final_stats=1)
"$BUILD_DIR/tests/fuzz/fuzz_parsing_xml" "${common[@]}" -dict=tests/fuzz/xml.dict \
  "$BUILD_DIR/corpus/xml" $( [ -d "$seeds" ] && echo "$seeds" )
"$BUILD_DIR/tests/fuzz/fuzz_workbook" "${common[@]}" "$BUILD_DIR/corpus/workbook"
