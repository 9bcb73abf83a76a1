#!/usr/bin/env bash
# Benchmark of "CFDI a PDF" from the command line.
#
#   bench/pdf_bench.sh [COUNT]
#
# Generates COUNT distinct CFDI of every kind the samples hold (default 1000;
# invoices, payments, payrolls of CFDI 3.2, 3.3 and 4.0, and withholding
# certificates, which get no PDF) with bench/gen_corpus.py, then times
# `dovrel-cli pdf` over them with /usr/bin/time -v (wall time, processor
# time, peak memory) and prints PDFs per second. A second run with
# DOVREL_TIMINGS=1 shows the processor time of each stage summed over the
# pool's threads: the cadena original transforms, building the blocks, the
# layout (measuring, drawing and serialising the PDF with libharu) and
# writing the file; the rest of the processor time is reading the XML and
# building its sections.
#
# Environment:
#   BUILD_DIR   build folder holding dovrel-cli (default: build)
#   SIZE, GROW  gen_corpus.py --size / --grow (default 8192, stamped)
#   SUBDIRS     subfolders to spread the files over (default 10)
#   TARGET_PPS, TARGET_RSS_MIB   targets checked at the end (150, 256)
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
count="${1:-1000}"
build_dir="${BUILD_DIR:-build}"
case "$build_dir" in /*) ;; *) build_dir="$root/$build_dir" ;; esac
cli="$build_dir/dovrel-cli"
target_pps="${TARGET_PPS:-150}"
target_rss_mib="${TARGET_RSS_MIB:-256}"

[ -x "$cli" ] || { echo "missing $cli (build the target dovrel-cli)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "missing /usr/bin/time (package time)" >&2; exit 1; }

work="$(mktemp -d /tmp/dovrel_pdfbench_XXXXXX)"
trap 'rm -rf "$work"' EXIT
corpus="$work/corpus"
python3 "$here/gen_corpus.py" "$corpus" "$count" --subdirs "${SUBDIRS:-10}" \
  --size "${SIZE:-8192}" --grow "${GROW:-stamped}" >&2
# Stylesheets fetched into a cache of the run's own, never the user's.
export DOVREL_SAT_RESOURCES_DIR="$work/cache"

sync
find "$corpus" -type f -iname '*.xml' -exec cat {} + >/dev/null

measure() { grep -F "$2" "$1" | sed 's/.*: //'; }
seconds_of() { awk -F: '{ if (NF == 3) print $1 * 3600 + $2 * 60 + $3; else print $1 * 60 + $2 }' <<<"$1"; }

/usr/bin/time -v -o "$work/cli.time" "$cli" pdf "$corpus" >"$work/cli.out" 2>"$work/cli.err" ||
  { echo "dovrel-cli failed:" >&2; cat "$work/cli.out" "$work/cli.err" >&2; exit 1; }
written=$(sed -n 's/^PDF generados: //p' "$work/cli.out" | tr -d ,)
without=$(sed -n 's/^Archivos sin PDF: //p' "$work/cli.out" | tr -d ,)
wall=$(seconds_of "$(measure "$work/cli.time" "Elapsed (wall clock) time")")
user=$(measure "$work/cli.time" "User time (seconds)")
sys=$(measure "$work/cli.time" "System time (seconds)")
rss_kib=$(measure "$work/cli.time" "Maximum resident set size")
pps=$(awk -v n="$written" -v s="$wall" 'BEGIN { printf "%.0f", (s > 0 ? n / s : 0) }')
rss_mib=$(awk -v k="$rss_kib" 'BEGIN { printf "%.1f", k / 1024 }')

echo
echo "== $count files: $written PDFs, $without without PDF, $(nproc) processors =="
printf "dovrel-cli pdf  %8.2f s wall  %6s PDFs/s  %8s MiB peak RSS  (user %s s, sys %s s)\n" \
  "$wall" "$pps" "$rss_mib" "$user" "$sys"
echo "PDF size: $(find "$corpus" -name '*.pdf' -exec cat {} + | wc -c | awk -v n="$written" '{ printf "%.1f KiB", $1 / n / 1024 }') per file"

find "$corpus" -name '*.pdf' -delete
DOVREL_TIMINGS=1 /usr/bin/time -v -o "$work/t.time" "$cli" pdf "$corpus" >/dev/null 2>"$work/timings.err"
cpu=$(awk '/User time|System time/ { s += $NF } END { print s }' "$work/t.time")
echo
echo "where the processor time goes (DOVREL_TIMINGS=1, a separate run, all threads):"
awk -v cpu="$cpu" '
  $1 == "[tiempo]" { staged += $3; printf "  %-10s %8.3f s  %5.1f%%\n", $2, $3, 100 * $3 / cpu }
  END { printf "  %-10s %8.3f s  %5.1f%%\n  %-10s %8.3f s\n", "reading", cpu - staged, 100 * (cpu - staged) / cpu, "total", cpu }
' "$work/timings.err"
echo "  (on a shared machine the wall time includes other programs' load; processor"
echo "   time does not: $(awk -v n="$written" -v c="$cpu" -v p="$(nproc)" 'BEGIN { printf "%.0f PDFs/s on %d idle processors", n * p / c, p }'))"

ok=1
awk -v a="$pps" -v b="$target_pps" 'BEGIN { exit !(a >= b) }' || { echo "below target: $pps < $target_pps PDFs/s"; ok=0; }
awk -v a="$rss_mib" -v b="$target_rss_mib" 'BEGIN { exit !(a < b) }' || { echo "above target: $rss_mib >= $target_rss_mib MiB"; ok=0; }
[ "$ok" = 1 ] && echo "targets met: >= $target_pps PDFs/s, < $target_rss_mib MiB"
exit 0
