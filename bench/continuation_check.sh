#!/usr/bin/env bash
# Opt-in check (not part of ctest) that a line-item table past Excel's real
# row limit goes on to a second sheet: "Concepto" filled up to the last whole
# CFDI that fits in its 1,048,574 rows of data (under the empty first row and
# the headings), the rest on "Concepto (2)", and the command line saying so.
#
#   bench/continuation_check.sh [COUNT]
#
# Generates COUNT CFDI (default 1200) of SIZE bytes grown by line items
# (bench/gen_corpus.py --grow items; 250,000 bytes give about 930 items each,
# so 1,200 files cross the limit once), runs `dovrel-cli excel
# --sin-tipo-cambio` over them with /usr/bin/time -v, and checks the
# workbook's sheets, their extents and filters, and the message on standard
# error. The corpus takes about COUNT x SIZE bytes of disk.
#
# Environment:
#   BUILD_DIR   build folder holding dovrel-cli (default: build)
#   CORPUS_DIR  where the corpus is written (default: a temporary folder,
#               removed at the end; an existing corpus of the same size is reused)
#   SIZE        bytes per file (default 250000)
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
count="${1:-1200}"
size="${SIZE:-250000}"
build_dir="${BUILD_DIR:-build}"
case "$build_dir" in /*) ;; *) build_dir="$root/$build_dir" ;; esac
cli="$build_dir/dovrel-cli"
[ -x "$cli" ] || { echo "missing $cli (build the target dovrel-cli)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "missing /usr/bin/time (package time)" >&2; exit 1; }

work="$(mktemp -d /tmp/dovrel_continuation_XXXXXX)"
cleanup() { rm -rf "$work"; [ -n "${own_corpus:-}" ] && rm -rf "$corpus"; return 0; }
trap cleanup EXIT
if [ -n "${CORPUS_DIR:-}" ]; then
  corpus="$CORPUS_DIR"
else
  corpus="$work/corpus"
  own_corpus=1
fi
stamp="$corpus/.size-$size-items"
have=0
[ -d "$corpus" ] && have=$(find "$corpus" -type f -iname '*.xml' | wc -l)
if [ "$have" -ne "$count" ] || [ ! -f "$stamp" ]; then
  # Only a folder this script (or e2e_bench.sh) made is ever replaced.
  if [ -d "$corpus" ] && [ -n "$(ls -A "$corpus")" ] && ! ls "$corpus"/.size-* >/dev/null 2>&1; then
    echo "$corpus is not a corpus made by a benchmark script; not touching it" >&2
    exit 1
  fi
  rm -rf "$corpus"
  python3 "$here/gen_corpus.py" "$corpus" "$count" --size "$size" --grow items >&2
  touch "$stamp"
fi

/usr/bin/time -v -o "$work/cli.time" "$cli" excel "$corpus" -o "$work/out.xlsx" --sin-tipo-cambio \
  >"$work/cli.out" 2>"$work/cli.err" || { echo "dovrel-cli failed:" >&2; cat "$work/cli.err" >&2; exit 1; }
echo "dovrel-cli: $(grep -F 'Elapsed (wall clock)' "$work/cli.time" | sed 's/.*: //') wall," \
  "$(($(grep -F 'Maximum resident' "$work/cli.time" | sed 's/.*: //') / 1024)) MiB peak"
grep -F "La tabla" "$work/cli.err" || true

# The sheets' names, extents and filters, read from the package's XML without
# loading the cells (a sheet of a million rows is a few hundred MiB as XML).
python3 - "$work/out.xlsx" "$work/cli.err" <<'EOF'
import re
import sys
import zipfile

book, err = sys.argv[1], open(sys.argv[2], encoding="utf-8").read()
limit = 1048576
with zipfile.ZipFile(book) as z:
    names = re.findall(r'<sheet name="([^"]*)"', z.read("xl/workbook.xml").decode())
    extents = {}
    for i, name in enumerate(names, 1):
        with z.open(f"xl/worksheets/sheet{i}.xml") as part:
            raw = part.read(16384)
            head = raw.decode(errors="replace")
            dimension = re.search(r'<dimension ref="([^"]*)"', head).group(1)
            # The filter sits after the rows: read the part's tail.
            tail = raw[-8192:]
            while chunk := part.read(1 << 20):
                tail = (tail + chunk)[-8192:]
        tail = tail.decode(errors="replace")
        autofilter = re.search(r'<autoFilter ref="([^"]*)"', tail)
        cols = re.search(r"<cols>.*?</cols>", head)
        extents[name] = (dimension, autofilter.group(1) if autofilter else "", 'topLeftCell="A3"' in head,
                         cols.group(0) if cols else "")
        print(f"{name}: {dimension}, filter {extents[name][1]}, panes {'frozen' if extents[name][2] else 'none'}")

def last_row(ref):
    return int(re.search(r"(\d+)$", ref).group(1))

failures = []
if "Concepto" not in names or "Concepto (2)" not in names:
    failures.append("no sheet \"Concepto (2)\": the corpus did not cross the limit (more files or a larger SIZE)")
else:
    if names.index("Concepto (2)") != names.index("Concepto") + 1:
        failures.append("\"Concepto (2)\" does not come right after \"Concepto\"")
    first, second = extents["Concepto"], extents["Concepto (2)"]
    # A CFDI's items stay on one sheet: "Concepto" ends with the last one
    # that fits, a few hundred rows short of the limit at most.
    if not limit * 0.99 < last_row(first[1]) <= limit:
        failures.append(f"\"Concepto\" filter ends at row {last_row(first[1])}, limit {limit}")
    if first[1].split(":")[0] != "B2" or second[1].split(":")[0] != "B2":
        failures.append("a filter does not start at B2")
    if first[1].rstrip("0123456789") != second[1].rstrip("0123456789"):
        failures.append("the two sheets' filters span different columns")
    if not (first[2] and second[2]):
        failures.append("panes are not frozen below the headings on both sheets")
    if first[3] != second[3]:
        failures.append("the two sheets' column widths differ")
    on_first, on_second = last_row(first[1]) - 2, last_row(second[1]) - 2
    print(f"line items: {on_first + on_second:,} rows, {on_first:,} on \"Concepto\" and {on_second:,} on \"Concepto (2)\"")
    said = [line for line in err.splitlines() if line.startswith("La tabla Concepto ")]
    if not said or "(Concepto (2)" not in said[0]:
        failures.append("the command line did not say that Concepto went on")
for failure in failures:
    print("FAIL:", failure, file=sys.stderr)
sys.exit(1 if failures else 0)
EOF
echo "continuation at the real row limit: ok"
