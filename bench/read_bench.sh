#!/usr/bin/env bash
# Reading speed: parsing_xml on all processors against the floor of
# `xmllint --noout` reading the same files in one process.
#
#   bench/read_bench.sh [COUNT] [CORPUS_DIR]
#
# COUNT defaults to 10000 files of about 8 KB (bench/gen_corpus.py makes them
# when CORPUS_DIR does not exist yet). BUILD_DIR selects the build directory.
set -euo pipefail
cd "$(dirname "$0")/.."
COUNT=${1:-10000}
CORPUS=${2:-${TMPDIR:-/tmp}/dovrel-read-corpus-$COUNT}
BUILD_DIR=${BUILD_DIR:-build}
ROUNDS=${ROUNDS:-3}

[ -d "$CORPUS" ] || python3 bench/gen_corpus.py "$CORPUS" "$COUNT"
[ -f "$BUILD_DIR/build.ninja" ] || [ -f "$BUILD_DIR/Makefile" ] || cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" --target read_bench >/dev/null

files=$(find "$CORPUS" -iname '*.xml' | wc -l)
cat "$CORPUS"/*.xml > /dev/null  # warm the page cache for both contenders

best=""
for _ in $(seq "$ROUNDS"); do
  start=$(date +%s.%N)
  (cd "$CORPUS" && find . -iname '*.xml' -print0 | xargs -0 -s 2000000 xmllint --noout --nonet)
  end=$(date +%s.%N)
  t=$(echo "$end - $start" | bc -l)
  if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; fi
done
printf 'xmllint --noout: %d files, 1 process, %.3f s, %.0f files/s\n' "$files" "$best" "$(echo "$files / $best" | bc -l)"

"$BUILD_DIR/bench/read_bench" "$CORPUS" "$(nproc)" "$ROUNDS"
