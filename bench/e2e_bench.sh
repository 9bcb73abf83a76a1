#!/usr/bin/env bash
# End-to-end benchmark of "CFDI a Excel" from the command line.
#
#   bench/e2e_bench.sh [COUNT...]
#
# Generates COUNT distinct CFDI (default 10000) with bench/gen_corpus.py, then
# times `dovrel-cli excel --sin-tipo-cambio` over them beside two floors: a
# reading floor (`xmllint --noout` over the same files in one process) and a
# writing floor (the cells of the workbook the run made, written alone by
# libxlsxwriter and by the program's table writer: bench/write_floor, when
# built), with /usr/bin/time -v for wall time
# and peak memory, and prints files per second. A third run with
# DOVREL_TIMINGS=1 shows where the time and memory go (reading, which also
# gathers the tables; the sheets, written while the tables after them are
# finished; closing, where the workbook's parts are built and compressed).
# Each count's rate is printed beside both floors, with the ratio of its wall
# time to their sum. Given several counts (say 10000 100000) it runs each in
# turn and ends with their figures side by side and the memory each further
# file adds, beside the average file size.
#
# The three targets on two processors:
#   bench/e2e_bench.sh 10000          10,000 files/s or more
#   bench/e2e_bench.sh 100000         8,000 files/s or more within 1 GiB
#   ITEMS=1 bench/e2e_bench.sh        2,500 files of 250,000 bytes grown by
#                                     line items (2.3 million rows, continued
#                                     on further sheets) within 1.5 times the
#                                     sum of the floors and 2 GiB
#
# Environment:
#   BUILD_DIR   build folder holding dovrel-cli (default: build)
#   CORPUS_DIR  where the corpus is written (default: a temporary folder,
#               removed at the end; an existing corpus of the same size is reused)
#   SIZE        grow each file to this many bytes (default 8192; 0 keeps the
#               samples as they are, about 5 KiB and a few line items each)
#   GROW        how files grow, gen_corpus.py --grow: stamped (default: real
#               certificate and seal lengths, then each kind's repeating
#               element) or items (line items only, a worst case)
#   SUBDIRS     subfolders to spread the files over (default 10)
#   HYPERFINE=1 also time both with hyperfine (3 runs each)
#   ITEMS=1     the line-item corpus: SIZE=250000 GROW=items, 2,500 files
#               unless a count is given; its targets are TARGET_RATIO and
#               2 GiB, not a rate
#   FLOOR_MAX_KIB  largest workbook whose writing floor is measured whole
#               (16384); a larger one's is measured on its first files'
#               workbook and scaled
#   TARGET_FPS, TARGET_RSS_MIB, TARGET_RATIO   the targets checked at the end
#               (10000 files/s up to 10,000 files, 8000 above; 1024 MiB;
#               no ratio, or 1.5 with ITEMS=1)
#   MEMORY=1    also print where the gathered records' memory goes, packed and
#               as table cells (bench/table_memory, when built; one thread)
#   RUNS        how many times the floor and the run are timed, in turn; each
#               keeps its median run, and the peak memory the highest (3)
#   SUMMARY_FILE  where a run appends its one-line figures (used for several counts)
#   CSV=1       also time the run with --csv: the CSV files beside the workbook
#               (-o and --csv) and instead of it (--csv alone), with their size
set -euo pipefail

if [ $# -gt 1 ]; then
  summary="$(mktemp /tmp/dovrel_e2e_summary_XXXXXX)"
  status=0
  for n in "$@"; do
    CORPUS_DIR="${CORPUS_DIR:+$CORPUS_DIR-$n}" SUMMARY_FILE="$summary" "$0" "$n" || status=1
    echo
  done
  echo "== side by side =="
  printf "%8s %10s %10s %12s %12s %10s %10s %8s\n" files seconds files/s "peak MiB" "avg file" "read fl." "write fl." ratio
  awk '{ printf "%8d %10.2f %10d %12.1f %8.1f KiB %9.2fs %9.2fs %8.2f\n", $1, $2, $3, $4 / 1024, $5 / 1024, $6, $7, ($6 + $7 > 0 ? $2 / ($6 + $7) : 0) }' "$summary"
  # The memory each further file adds: the slope between successive counts.
  awk 'NR > 1 { printf "growth %d -> %d files: %.1f KiB per file (average file %.1f KiB)\n", n, $1, ($4 - r) / ($1 - n), $5 / 1024 }
       { n = $1; r = $4 }' "$summary"
  rm -f "$summary"
  exit "$status"
fi

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
if [ "${ITEMS:-0}" = 1 ]; then
  SIZE="${SIZE:-250000}"
  GROW="${GROW:-items}"
  count="${1:-2500}"
  TARGET_RSS_MIB="${TARGET_RSS_MIB:-2048}"
  TARGET_RATIO="${TARGET_RATIO:-1.5}"
else
  count="${1:-10000}"
fi
build_dir="${BUILD_DIR:-build}"
case "$build_dir" in /*) ;; *) build_dir="$root/$build_dir" ;; esac
cli="$build_dir/dovrel-cli"
subdirs="${SUBDIRS:-10}"
if [ "${ITEMS:-0}" = 1 ]; then target_fps="${TARGET_FPS:-0}"
elif [ "$count" -le 10000 ]; then target_fps="${TARGET_FPS:-10000}"
else target_fps="${TARGET_FPS:-8000}"; fi
target_ratio="${TARGET_RATIO:-0}"
target_rss_mib="${TARGET_RSS_MIB:-1024}"

[ -x "$cli" ] || { echo "missing $cli (build the target dovrel-cli)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "missing /usr/bin/time (package time)" >&2; exit 1; }

work="$(mktemp -d /tmp/dovrel_e2e_XXXXXX)"
cleanup() { rm -rf "$work"; [ -n "${own_corpus:-}" ] && rm -rf "$corpus"; return 0; }
trap cleanup EXIT

if [ -n "${CORPUS_DIR:-}" ]; then
  corpus="$CORPUS_DIR"
else
  corpus="$work/corpus"
  own_corpus=1
fi
have=0
[ -d "$corpus" ] && have=$(find "$corpus" -type f -iname '*.xml' | wc -l)
# A reused corpus must also have been made with the same size.
size="${SIZE:-8192}"
grow="${GROW:-stamped}"
stamp="$corpus/.size-$size-$grow"
if [ "$have" -ne "$count" ] || [ ! -f "$stamp" ]; then
  # Only a folder this script made (it carries a size stamp) is ever replaced.
  if [ -d "$corpus" ] && [ -n "$(ls -A "$corpus")" ] && ! ls "$corpus"/.size-* >/dev/null 2>&1; then
    echo "$corpus is not a corpus made by this script; not touching it" >&2
    exit 1
  fi
  rm -rf "$corpus"
  python3 "$here/gen_corpus.py" "$corpus" "$count" --subdirs "$subdirs" --size "$size" --grow "$grow" >&2
  touch "$stamp"
fi
mapfile -t files < <(find "$corpus" -type f -iname '*.xml' | sort)
# 100,000 paths are more than one command line takes: they go through a list.
printf '%s\n' "${files[@]}" >"$work/files.list"
bytes=$(xargs -a "$work/files.list" -d '\n' cat | wc -c)
echo "corpus: ${#files[@]} files, $((bytes / 1024)) KiB, $(nproc) processors" >&2

# Reads one measure of /usr/bin/time -v's report.
measure() {  # file, label
  grep -F "$2" "$1" | sed 's/.*: //'
}
seconds_of() {  # "m:ss.cc" or "h:mm:ss"
  awk -F: '{ if (NF == 3) print $1 * 3600 + $2 * 60 + $3; else print $1 * 60 + $2 }' <<<"$1"
}

# A corpus just written is still being flushed to disk; wait for that, then
# warm the page cache so both runs read from memory.
sync
xargs -a "$work/files.list" -d '\n' cat >/dev/null

# The floor and the run are timed RUNS times each, one after the other in
# turn, and each keeps its median run: on a shared machine a single run of
# either can be a third slower than the next. The peak memory kept is the
# highest of the program's runs.
runs="${RUNS:-3}"
for ((k = 1; k <= runs; k++)); do
  /usr/bin/time -v -o "$work/floor.$k.time" xargs -a "$work/files.list" -d '\n' xmllint --noout 2>/dev/null || true
  /usr/bin/time -v -o "$work/cli.$k.time" "$cli" excel "$corpus" -o "$work/out.xlsx" --sin-tipo-cambio \
    >"$work/cli.out" 2>/dev/null || { echo "dovrel-cli failed:" >&2; cat "$work/cli.out" >&2; exit 1; }
done
median_run() {  # label: copies the median run's report to $work/label.time
  local k walls=()
  for ((k = 1; k <= runs; k++)); do
    walls+=("$(seconds_of "$(measure "$work/$1.$k.time" "Elapsed (wall clock) time")") $k")
  done
  k=$(printf '%s\n' "${walls[@]}" | sort -n | awk -v m=$(((runs + 1) / 2)) 'NR == m { print $2 }')
  cp "$work/$1.$k.time" "$work/$1.time"
  printf '%s\n' "${walls[@]}" | sort -k2 -n | awk '{ printf "%s%s", (NR > 1 ? " " : ""), $1 }'
}
DOVREL_TIMINGS=1 "$cli" excel "$corpus" -o "$work/out2.xlsx" --sin-tipo-cambio \
  >/dev/null 2>"$work/timings.err"

report() {  # label, time file
  local wall rss secs fps
  wall=$(measure "$2" "Elapsed (wall clock) time")
  rss=$(measure "$2" "Maximum resident set size")
  secs=$(seconds_of "$wall")
  fps=$(awk -v n="${#files[@]}" -v s="$secs" 'BEGIN { printf "%.0f", (s > 0 ? n / s : 0) }')
  printf "%-22s %8.2f s %8s files/s %8.1f MiB peak RSS  (user %s s, sys %s s)\n" "$1" "$secs" "$fps" \
    "$(awk -v k="$rss" 'BEGIN { print k / 1024 }')" \
    "$(measure "$2" "User time (seconds)")" "$(measure "$2" "System time (seconds)")"
  eval "${3}_fps=$fps; ${3}_rss_kib=$rss"
}

floor_walls=$(median_run floor)
cli_walls=$(median_run cli)
# The program's peak is the highest of its runs, not the median run's.
peak_kib=0
for ((k = 1; k <= runs; k++)); do
  r=$(measure "$work/cli.$k.time" "Maximum resident set size")
  [ "$r" -gt "$peak_kib" ] && peak_kib=$r
done
sed -i "s/^\(.*Maximum resident set size.*: \).*/\1$peak_kib/" "$work/cli.time"

echo
echo "== ${#files[@]} files (median of $runs runs; seconds of each: floor $floor_walls, dovrel-cli $cli_walls) =="
report "floor (xmllint)" "$work/floor.time" floor
report "dovrel-cli excel" "$work/cli.time" cli
echo
echo "counts (stdout of dovrel-cli):"
grep -E '^(Duplicados|Errores|Correctos|Total): ' "$work/cli.out" | sed 's/^/  /'
echo "workbook: $(du -k "$work/out.xlsx" | cut -f1) KiB"
if [ "${CSV:-0}" = 1 ]; then
  mkdir -p "$work/csv_beside" "$work/csv_alone"
  /usr/bin/time -v -o "$work/csv_beside.time" "$cli" excel "$corpus" -o "$work/csv.xlsx" --csv "$work/csv_beside" \
    --sin-tipo-cambio >/dev/null 2>&1 || { echo "dovrel-cli excel --csv failed" >&2; exit 1; }
  /usr/bin/time -v -o "$work/csv_alone.time" "$cli" excel "$corpus" --csv "$work/csv_alone" --sin-tipo-cambio \
    >/dev/null 2>&1 || { echo "dovrel-cli excel --csv failed" >&2; exit 1; }
  report "excel -o X --csv DIR" "$work/csv_beside.time" csv_beside
  report "excel --csv DIR" "$work/csv_alone.time" csv_alone
  echo "CSV files: $(ls "$work/csv_alone" | wc -l), $(du -sk "$work/csv_alone" | cut -f1) KiB," \
    "$(cat "$work/csv_alone"/*.csv | wc -l) lines"
  rm -rf "$work/csv_beside" "$work/csv_alone" "$work/csv.xlsx"
fi
floor_tool="$build_dir/bench/write_floor"
write_floor=0
if [ -x "$floor_tool" ]; then
  # write_floor holds every cell of the workbook several times over: some
  # 200 bytes a cell, 20 GiB for the line-item corpus's hundred million. A
  # workbook over FLOOR_MAX_KIB (16 MiB) is measured on the workbook of its
  # first files instead (as many as make about that much) and scaled by the
  # share of files; the generated files are alike, so the cells are in
  # proportion.
  floor_book="$work/out.xlsx"
  book_kib=$(du -k "$work/out.xlsx" | cut -f1)
  scale=1
  if [ "$book_kib" -gt "${FLOOR_MAX_KIB:-16384}" ]; then
    sample=$(( ${#files[@]} * ${FLOOR_MAX_KIB:-16384} / book_kib ))
    [ "$sample" -lt 1 ] && sample=1
    mkdir -p "$work/sample"
    # One process for every link: a link at a time, a shell takes minutes.
    head -n "$sample" "$work/files.list" | python3 -c '
import os, sys
for i, line in enumerate(sys.stdin):
    os.symlink(line.rstrip("\n"), os.path.join(sys.argv[1], "%08d.xml" % i))' "$work/sample"
    "$cli" excel "$work/sample" -o "$work/sample.xlsx" --sin-tipo-cambio >/dev/null 2>&1 ||
      { echo "dovrel-cli failed on the sample" >&2; exit 1; }
    floor_book="$work/sample.xlsx"
    scale=$(awk -v n="${#files[@]}" -v k="$sample" 'BEGIN { printf "%.4f", n / k }')
    echo "writing floor of the first $sample files' workbook, scaled by $scale to the $((${#files[@]})) files:"
  else
    echo "writing floor (the same cells written alone, no reading):"
  fi
  "$floor_tool" "$floor_book" "$work/floor.xlsx" >"$work/write_floor.out"
  sed 's/^/  /' "$work/write_floor.out"
  # The program's own table writer is the floor its sheets are held to.
  write_floor=$(sed -n 's/^as tables.* total \([0-9.]*\) s$/\1/p' "$work/write_floor.out")
  write_floor=$(awk -v w="${write_floor:-0}" -v s="$scale" 'BEGIN { printf "%.3f", w * s }')
  rm -rf "$work/floor.xlsx" "$work/sample" "$work/sample.xlsx"
else
  echo "(build the target write_floor for the writing floor)"
fi
read_floor=$(seconds_of "$(measure "$work/floor.time" "Elapsed (wall clock) time")")
cli_secs=$(seconds_of "$(measure "$work/cli.time" "Elapsed (wall clock) time")")
ratio=$(awk -v c="$cli_secs" -v r="$read_floor" -v w="${write_floor:-0}" 'BEGIN { printf "%.2f", (r + w > 0 ? c / (r + w) : 0) }')
echo
awk -v n="${#files[@]}" -v c="$cli_secs" -v r="$read_floor" -v w="${write_floor:-0}" -v q="$ratio" 'BEGIN {
  printf "rate beside the floors (%d files):\n", n
  printf "  dovrel-cli excel     %8.2f s %8.0f files/s\n", c, (c > 0 ? n / c : 0)
  printf "  reading floor        %8.2f s %8.0f files/s  (xmllint --noout, one process)\n", r, (r > 0 ? n / r : 0)
  if (w > 0) printf "  writing floor        %8.2f s %8.0f files/s  (the same cells, table writer)\n", w, n / w
  printf "  ratio to their sum   %8s\n", q
}'
if [ "${MEMORY:-0}" = 1 ] && [ -x "$build_dir/bench/table_memory" ]; then
  echo
  echo "where the gathered records' memory goes (bench/table_memory, one thread):"
  "$build_dir/bench/table_memory" "$corpus" | sed 's/^/  /'
fi
echo
echo "where the time goes (DOVREL_TIMINGS=1, a separate run):"
grep '^\[tiempo\]' "$work/timings.err" | sed 's/^/  /'
# On a shared machine the wall times above include other programs' load. The
# processor times do not: reading spreads over every processor; the stages
# after it spread over them in part (small tables are finished while sheets
# are written, and each sheet's rows are written on every processor, but a
# large table is finished on one), which bounds the rate an otherwise idle
# machine reaches from both sides.
awk -v n="${#files[@]}" -v p="$(nproc)" '
  $1 == "[tiempo]" && $2 == "lectura" { r = $6 }
  $1 == "[tiempo]" && $2 != "lectura" && $2 != "total" { s += $6 }
  END {
    hi = r / p + s; lo = r / p + s / p
    if (hi > 0) printf "  idle-machine estimate from processor times: %.2f to %.2f s, %.0f to %.0f files/s\n", lo, hi, n / hi, n / lo
  }
' "$work/timings.err"

if [ "${HYPERFINE:-0}" = 1 ] && command -v hyperfine >/dev/null; then
  echo
  printf '%s\n' "${files[@]}" >"$work/list"
  hyperfine --warmup 1 --runs 3 \
    -n floor "xargs -a '$work/list' -d '\n' xmllint --noout" \
    -n dovrel-cli "'$cli' excel '$corpus' -o '$work/h.xlsx' --sin-tipo-cambio"
fi

echo
speed=ok
memory=ok
if [ "$cli_fps" -lt "$target_fps" ]; then speed=missed; fi
if [ "$cli_rss_kib" -gt $((target_rss_mib * 1024)) ]; then memory=missed; fi
line="targets:"
[ "$target_fps" -gt 0 ] && line="$line >= $target_fps files/s $speed;"
if awk -v t="$target_ratio" 'BEGIN { exit !(t > 0) }'; then
  within=ok
  awk -v q="$ratio" -v t="$target_ratio" 'BEGIN { exit !(q > t) }' && within=missed
  line="$line <= $target_ratio x the floors' sum $within;"
fi
echo "$line <= $target_rss_mib MiB peak $memory"

if [ -n "${SUMMARY_FILE:-}" ]; then
  secs=$(seconds_of "$(measure "$work/cli.time" "Elapsed (wall clock) time")")
  echo "${#files[@]} $secs $cli_fps $cli_rss_kib $((bytes / ${#files[@]})) $read_floor ${write_floor:-0}" >>"$SUMMARY_FILE"
fi
