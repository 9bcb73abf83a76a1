#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang in ./build-fuzz and runs each for
# SECONDS (first argument, default 300), one after the other; with "all" as
# second argument they run all at once instead, one process each, sharing the
# cores. Every harness starts from its seeds (seeds/<harness>/) and its
# dictionary (<harness>.dict) when it has one; the corpora grow in
# build-fuzz/corpus/<harness>/. Crashes, leaks, time-outs and memory beyond
# the limits land in build-fuzz/findings/<harness>/ as the inputs that cause
# them, and each run's log in build-fuzz/logs/<harness>.log.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-300}
mode=${2:-one}
here=$PWD/tests/fuzz
export BUILD_DIR=${BUILD_DIR:-build-fuzz}
harnesses=(fuzz_parsing_xml fuzz_workbook fuzz_text_files fuzz_banxico fuzz_listado_69b
           fuzz_status_answer fuzz_descarga_answers fuzz_paquete_stream fuzz_zip fuzz_solicitud)
CC=clang CXX=clang++ CMAKE_ARGS="-DDOVREL_FUZZ=ON -DBUILD_TESTING=OFF" \
  bash scripts/build.sh --target "${harnesses[@]}"
mkdir -p "$BUILD_DIR/logs"
export TMPDIR=$PWD/$BUILD_DIR/tmp
mkdir -p "$TMPDIR"

run() {
  local h=$1
  mkdir -p "$BUILD_DIR/corpus/$h" "$BUILD_DIR/findings/$h"
  local args=(-max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb=1024 -timeout=20
              -close_fd_mask=3 -artifact_prefix="$PWD/$BUILD_DIR/findings/$h/" -print_final_stats=1)
  # -close_fd_mask=3: the readers' error traces and log lines would otherwise
  # slow every run; libFuzzer keeps its own report.
  [ -f "$here/$h.dict" ] && args+=(-dict="$here/$h.dict")
  local seeds=("$here/seeds/$h")
  # The reader also starts from every sample CFDI of the test data.
  [ "$h" = fuzz_parsing_xml ] && seeds+=("$PWD/tests/data/fixtures/cfdi")
  "$BUILD_DIR/tests/fuzz/$h" "${args[@]}" "$BUILD_DIR/corpus/$h" "${seeds[@]}" \
    > "$BUILD_DIR/logs/$h.log" 2>&1
}

status=0
if [ "$mode" = all ]; then
  pids=()
  for h in "${harnesses[@]}"; do run "$h" & pids+=($!); done
  for i in "${!harnesses[@]}"; do
    wait "${pids[$i]}" || { echo "${harnesses[$i]}: finding, see $BUILD_DIR/logs/${harnesses[$i]}.log" >&2; status=1; }
  done
else
  for h in "${harnesses[@]}"; do
    run "$h" || { echo "$h: finding, see $BUILD_DIR/logs/$h.log" >&2; status=1; }
  done
fi
for h in "${harnesses[@]}"; do
  printf '%-24s %s\n' "$h" "$(grep -h 'stat::number_of_executed_units\|Done [0-9]* runs' "$BUILD_DIR/logs/$h.log" | tail -1)"
done
exit $status
