#!/usr/bin/env bash
# Times the bzip2 unit decoder alone (perf/bzip2_decode.cpp: the layout, then every unit decoded
# on THREADS threads into a sink that only counts, by our block decoder as the searcher does, and
# by libbz2 alone) against lbzip2 -d -n THREADS and bzip2 -dc, each to /dev/null; and the rate per
# core of ours and of libbz2 on one thread, block by block over the first 40 blocks of that file
# (lbzip2 -9) and of gcide-100m.txt.bz2 (bzip2 -9 of the text's first 100 MB, made when missing).
# Prints one Markdown table; nothing is asserted by time.
#
#   perf/bzip2_decode.sh DIR [THREADS] [RUNS]
#
#   DIR      the folder made by perf/corpora.sh; gcide-1g.txt.bz2 is made there by lbzip2 -9
#            from gcide-1g.txt when missing
#   THREADS  default 15
#   RUNS     runs per cell (default 3); the cell is the median (bzip2 -dc runs once: it takes
#            about 40 s)
#   PERF_BUILD=DIR (environment) builds the harness there instead of build-perf
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/.." && pwd)
. "$here/lib/common.sh"

usage() { echo "usage: perf/bzip2_decode.sh DIR [THREADS] [RUNS]" >&2; exit 2; }
[ $# -ge 1 ] && [ $# -le 3 ] || usage
data=$(cd "$1" 2>/dev/null && pwd) || { echo "bzip2_decode: no folder $1" >&2; exit 1; }
threads=${2:-15}
runs=${3:-3}
[[ $threads =~ ^[1-9][0-9]*$ && $runs =~ ^[1-9][0-9]*$ ]] || usage
export LC_ALL=C
require_packages lbzip2:lbzip2 bzip2:bzip2 g++:g++ /usr/include/bzlib.h:libbz2-dev

file=$data/gcide-1g.txt.bz2
if [ ! -f "$file" ]; then
    [ -f "$data/gcide-1g.txt" ] || { echo "bzip2_decode: $data/gcide-1g.txt is missing: run perf/corpora.sh $data" >&2; exit 1; }
    lbzip2 -9 -c "$data/gcide-1g.txt" > "$file.partial" && mv "$file.partial" "$file" ||
        { rm -f "$file.partial"; echo "bzip2_decode: could not write $file" >&2; exit 1; }
fi
bzip2_file=$data/gcide-100m.txt.bz2
if [ ! -f "$bzip2_file" ]; then
    head -c 100000000 "$data/gcide-1g.txt" | bzip2 -9 > "$bzip2_file.partial" && mv "$bzip2_file.partial" "$bzip2_file" ||
        { rm -f "$bzip2_file.partial"; echo "bzip2_decode: could not write $bzip2_file" >&2; exit 1; }
fi

build=${PERF_BUILD:-$repo/build-perf}  # PERF_BUILD (environment) chooses another folder
mkdir -p "$build"
g++ -O3 -std=c++20 -I "$repo" "$here/bzip2_decode.cpp" "$repo/searcher/bzip2/bzip2_units.cpp" \
    "$repo/searcher/bzip2/bzip2_block.cpp" "$repo/searcher/bzip2/bzip2_bits.cpp" \
    "$repo/searcher/bzip2/bzip2_finder.cpp" -lbz2 -pthread \
    -o "$build/bzip2_decode" || { echo "bzip2_decode: cannot build the harness" >&2; exit 1; }

# median SECONDS...: the middle value (the lower of the two middle ones)
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# wall COMMAND...: the command's elapsed seconds, its output discarded
wall() { /usr/bin/time -f %e "$@" 2>&1 >/dev/null | tail -n 1; }

layout=() decode=() libbz2=() ours=() lbzip2=() rates=() bzip2_rates=()
for ((k = 0; k < runs; ++k)); do
    line=$("$build/bzip2_decode" "$file" "$threads") || { echo "bzip2_decode: the harness failed" >&2; exit 1; }
    layout+=("$(awk '{ for (i = 1; i < NF; ++i) if ($i == "layout") print $(i + 1) }' <<<"$line")")
    decode+=("$(awk '{ for (i = 1; i < NF; ++i) if ($i == "decode") print $(i + 1) }' <<<"$line")")
    libbz2+=("$(awk '{ for (i = 1; i < NF; ++i) if ($i == "libbz2") { print $(i + 1); exit } }' <<<"$line")")
    rates+=("$(tail -n 1 <<<"$line")")
    ours+=("$(awk '{ for (i = 1; i < NF; ++i) if ($i == "total") print $(i + 1) }' <<<"$line")")
    lbzip2+=("$(wall lbzip2 -d -n "$threads" -c "$file")")
    bzip2_rates+=("$("$build/bzip2_decode" "$bzip2_file" "$threads" | tail -n 1)") ||
        { echo "bzip2_decode: the harness failed" >&2; exit 1; }
done
serial=$(wall bzip2 -dc "$file")
units=$(awk '{ for (i = 1; i < NF; ++i) if ($i == "units") print $(i + 1) }' <<<"$line" | head -n 1)
# rate WORD LINE...: the median over the runs' lines of the per-block rate after WORD ("ours",
# "libbz2", "ratio")
rate() {
    local word=$1; shift
    median $(printf '%s\n' "$@" | awk -v w="$word" '{ for (i = 1; i < NF; ++i) if ($i == w) print $(i + 1) }')
}

echo "bzip2 decoding of $(basename "$file") ($(stat -c %s "$file") bytes, $units units), $threads threads, median of $runs"
echo
echo "| decoder, to /dev/null | seconds |"
echo "|---|---|"
echo "| units: layout (FindBzip2Units) | $(median "${layout[@]}") |"
echo "| units: decoding (DecodeBzip2Unit: our block decoder) | $(median "${decode[@]}") |"
echo "| units: both | $(median "${ours[@]}") |"
echo "| units: decoding by libbz2 alone | $(median "${libbz2[@]}") |"
echo "| lbzip2 -d -n $threads | $(median "${lbzip2[@]}") |"
echo "| bzip2 -dc (one run) | $serial |"
echo
echo "Per block on one thread (the first 40 blocks, MB of output per second of processor time, median of the blocks):"
echo
echo "| blocks | ours | libbz2 | ours vs libbz2 |"
echo "|---|---|---|---|"
echo "| $(basename "$file") (lbzip2 -9) | $(rate ours "${rates[@]}") | $(rate libbz2 "${rates[@]}") | $(rate ratio "${rates[@]}") x |"
echo "| $(basename "$bzip2_file") (bzip2 -9) | $(rate ours "${bzip2_rates[@]}") | $(rate libbz2 "${bzip2_rates[@]}") | $(rate ratio "${bzip2_rates[@]}") x |"
