#!/usr/bin/env bash
# Peak memory of one very large CFDI, read by `dovrel-cli excel`: a file just
# under the max_xml_bytes limit (the worst a user can still be given) and one
# far over it (which must become an error record without being read).
#
#   bench/big_file_bench.sh [UNDER_MB] [OVER_MB]
#
# The files are a real CFDI 4.0 sample with its line item repeated; they are
# made in a temporary folder and removed afterwards. BUILD_DIR selects the
# build directory.
set -euo pipefail
cd "$(dirname "$0")/.."
UNDER_MB=${1:-60}
OVER_MB=${2:-300}
BUILD_DIR=${BUILD_DIR:-build}
SAMPLE=tests/data/fixtures/cfdi/cfdi40/cfdi40-real.xml
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --build "$BUILD_DIR" --target dovrel-cli >/dev/null

make_cfdi() {  # folder, megabytes
  mkdir -p "$1"
  python3 - "$SAMPLE" "$1/grande.xml" "$2" <<'PY'
import re, sys
src, out, mb = sys.argv[1], sys.argv[2], int(sys.argv[3])
xml = open(src, encoding="utf-8").read()
m = re.search(r"<cfdi:Concepto .*?</cfdi:Concepto>", xml, re.S)
item = m.group(0)
head, tail = xml[:m.start()], xml[m.end():]
target = mb * 1000 * 1000
count = max(1, (target - len(head) - len(tail)) // len(item.encode()))
with open(out, "w", encoding="utf-8") as f:
    f.write(head)
    for _ in range(count):
        f.write(item)
    f.write(tail)
print(f"{out}: {count} line items")
PY
}

measure() {  # label, folder
  local size
  size=$(du -m "$2/grande.xml" | cut -f1)
  /usr/bin/time -f '%M %e' -o "$work/time" \
    "$BUILD_DIR/dovrel-cli" excel "$2" -o "$work/out.xlsx" --sin-tipo-cambio >"$work/log" 2>&1 || true
  read -r kib secs < <(tail -n 1 "$work/time")
  printf '%s: %s MB file, peak %.0f MiB (%.1f x the file), %s s, %s\n' "$1" "$size" \
    "$(echo "$kib / 1024" | bc -l)" "$(echo "$kib / 1024 / $size" | bc -l)" "$secs" \
    "$(grep -q 'max_xml_bytes' "$work/log" && echo 'error record: over the limit' || echo 'read')"
}

make_cfdi "$work/under" "$UNDER_MB"
measure "under the limit" "$work/under"
rm -rf "$work/under"
make_cfdi "$work/over" "$OVER_MB"
measure "over the limit" "$work/over"
