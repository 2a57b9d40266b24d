#!/usr/bin/env bash
# scripts/slotmeter-plot on a saved log of Slotmeter (banner, settings, the first three reports):
# the CSV value by value against the log read with sed, partial logs, standard input, and bad
# input, which must name its line, exit non-zero and leave the CSV of an earlier run as it was.
# The plot itself is checked only where matplotlib is installed; the CSV never needs it.
#
#   slotmeter_plot_test.sh SOURCE_FOLDER
set -uo pipefail
source=$1
plot=$source/scripts/slotmeter-plot
log=$source/tests/install/slotmeter-three-reports.log
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" || exit 1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The expected rows, read from the log by a plain pattern that knows nothing of the script.
expected_rows() { # LOG
    sed -n -E 's/^Keys vs Slots ratio: ([0-9,]+):1$/report \1/p
               s/^([A-Za-z0-9_]+) *: BINARY_64bit_derivatives = ([0-9,]+); ([0-9,]+) x MAXcollisionsAtSomeSlots = ([0-9,]+); HASHfreeSLOTS = ([0-9,]+); HashUtilization = ([0-9]+)%$/\1 \2 \3 \4 \5 \6/p' "$1" |
        tr -d ',' |
        awk 'function plain(digits) { sub(/^0+/, "", digits); return digits == "" ? "0" : digits }
             $1 == "report" { report = plain($2); next }
             { print report "," $1 "," plain($2) "," plain($3) "," plain($4) "," plain($5) "," plain($6) }'
}
header="report,hash,keys,at_max,max_depth,free_slots,utilisation_percent"

"$plot" "$log" > run.out 2>&1 || { fail "the saved log is refused:"; cat run.out; }
{ echo "$header"; expected_rows "$log"; } > expected.csv
[ "$(wc -l < expected.csv)" -eq 13 ] || fail "the log should give 12 rows, sed found $(($(wc -l < expected.csv) - 1))"
cmp -s expected.csv slotmeter.csv || { fail "the CSV differs from the log:"; diff expected.csv slotmeter.csv; }
# Two rows checked by hand, so that a fault shared by both readers shows too.
grep -qx '1,FNV1A_Kestrel,67108863,5,10,24686924,63' slotmeter.csv || fail "row of report 1, FNV1A_Kestrel"
grep -qx '3,CRC32C2_8slice,201326591,1,17,3337189,95' slotmeter.csv || fail "row of report 3, CRC32C2_8slice"
cp slotmeter.csv good.csv

# Standard input and -o PREFIX give the same CSV.
mkdir -p out
"$plot" -o out/ - < "$log" > run.out 2>&1 || { fail "standard input is refused:"; cat run.out; }
cmp -s good.csv out/slotmeter.csv || fail "the CSV from standard input with -o out/ differs"
# Read from standard input, each report shows at once as one line: its deepest slots over the
# hashes, as the CSV's rows give them.
expected_lines=$(awk -F, 'NR > 1 { keys[$1] = $3; if (!($1 in low) || $5 < low[$1]) low[$1] = $5
                                   if (!($1 in high) || $5 > high[$1]) high[$1] = $5 }
                          END { for (r = 1; r in keys; ++r) print r, low[r], high[r] }' good.csv)
shown_lines=$(sed -n -E 's/^slotmeter-plot: report ([0-9,]+), [0-9,]+ keys: deepest slot ([0-9,]+) (to ([0-9,]+) .*|in every hash)$/\1 \2 \4/p' run.out |
              awk '{ print $1, $2, ($3 == "" ? $2 : $3) }' | tr -d ,)
[ "$shown_lines" = "$expected_lines" ] ||
    { fail "standard input shows no line per report with its deepest slots:"; cat run.out; echo "expected: $expected_lines"; }
"$plot" -o out/run- "$log" > run.out 2>&1 && cmp -s good.csv out/run-slotmeter.csv || fail "-o out/run- writes no out/run-slotmeter.csv"

# Partial logs, cut at a line end: the whole reports before the cut, and nothing of the one cut.
lines=$(wc -l < "$log")
for keep in 39 40 41 44 46 "$lines"; do
    head -n "$keep" "$log" > partial.log
    rm -f slotmeter.csv
    if ! "$plot" partial.log > run.out 2>&1; then
        fail "a log cut after line $keep is refused:"; cat run.out; continue
    fi
    reports=$(grep -c '^Keys vs Slots ratio' partial.log)
    [ "$(tail -n 1 partial.log | cut -c1-14)" = "CRC32C2_8slice" ] || reports=$((reports - 1))
    { echo "$header"; expected_rows partial.log | awk -F, -v last="$reports" '$1 <= last'; } > expected.csv
    cmp -s expected.csv slotmeter.csv || { fail "a log cut after line $keep:"; diff expected.csv slotmeter.csv; }
done

# Bad input: each case names the line it could not read, exits non-zero and keeps the good CSV.
printf 'Wispmark, a superfast exact & wildcards & Levenshtein Distance searcher.\n' > not-slotmeter.log
head -n 45 "$log" > truncated.log && sed -n 46p "$log" | head -c 60 >> truncated.log
sed '44s/HASHfreeSLOTS = 0,0/HASHfreeSLOTS = x,0/' "$log" > garbled.log
sed '47s/0,000,000,003:1/0,000,000,004:1/' "$log" > skipped-report.log
head -n 32 "$log" > no-report.log
head -n 20 "$log" > banner-only.log
: > empty.log
cases=("not-slotmeter.log:1" "truncated.log:46" "garbled.log:44" "skipped-report.log:47" "no-report.log:33"
       "banner-only.log:21" "empty.log:1" "missing.log:")
for case in "${cases[@]}"; do
    input=${case%%:*}
    line=${case#*:}
    cp good.csv slotmeter.csv
    "$plot" "$input" > run.out 2>&1
    status=$?
    [ "$status" -ne 0 ] || fail "$input is accepted"
    if [ -n "$line" ]; then
        grep -q "line $line:" run.out || { fail "$input: the message names no line $line:"; cat run.out; }
    fi
    cmp -s good.csv slotmeter.csv || fail "$input: the earlier CSV was changed"
    [ -z "$(find . -maxdepth 1 -name '.slotmeter*')" ] || fail "$input: a temporary file is left behind"
done

# The plot, where matplotlib is installed.
if /usr/bin/python3 -c 'import matplotlib' 2>/dev/null; then
    rm -f slotmeter.svg slotmeter.png
    "$plot" --png "$log" > run.out 2>&1 || { fail "the plot fails:"; cat run.out; }
    grep -q '<svg' slotmeter.svg 2>/dev/null || fail "slotmeter.svg is no SVG"
    for name in FNV1A_Kestrel FNV1A_Merganser FNV1A_ShearwaterTRIAD CRC32C2_8slice 'perfectly random hash'; do
        grep -q "$name" slotmeter.svg 2>/dev/null || fail "slotmeter.svg has no curve labelled $name"
    done
    [ "$(head -c 4 slotmeter.png 2>/dev/null | od -An -c | tr -d ' ')" = '211PNG' ] || fail "slotmeter.png is no PNG"
else
    echo "note: matplotlib (python3-matplotlib) is not installed: the CSV was checked, the plot was not"
fi

[ "$failures" -eq 0 ] || { echo "$failures failures"; exit 1; }
echo "slotmeter-plot: all checks passed"
