#!/usr/bin/env bash
# Times Wispmark, ripgrep and grep on a file larger than the machine's memory, the page cache
# dropped before every run, against the bare reads of the same file (serial dd, the parallel
# pread of perf/bare_read.cpp, and fio: O_DIRECT with 15 jobs x 256 KiB reads one each in flight
# and with 4 jobs x 4 MiB reads 16 each in flight, buffered with 15 jobs x 4 MiB). Wispmark's
# rows run in alternating pairs with the first fio row (fio, Wispmark, fio, Wispmark, ...), as
# the virtual disk's rate drifts from minute to minute, and print the median of the pairs'
# ratios. Prints one Markdown table; nothing is asserted by time.
#
#   perf/cold.sh [--reuse] [--quick] DIR [RUNS]
#
#   DIR      the folder made by perf/corpora.sh; cold.txt is made there from copies of
#            gcide-4.5g.txt until it holds at least 1.3 times the machine's memory
#   RUNS     runs per cell (default 1: each run reads the whole file from the device); the
#            cell is the median
#   --reuse  keep a cold.txt already in DIR even if it is smaller than 1.3 times the memory
#   --quick  Wispmark's rows and the bare reads only (no ripgrep, grep, or cached-path row)
#   WISPMARK=PATH (environment) time that binary instead of building one
#
# Dropping the page cache needs root (sync; echo 3 > /proc/sys/vm/drop_caches); without it the
# script says so and stops, since warm figures would say nothing about the device.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/.." && pwd)
. "$here/lib/common.sh"

usage() { echo "usage: perf/cold.sh [--reuse] [--quick] DIR [RUNS]" >&2; exit 2; }
reuse=0
quick=0
positional=()
while [ $# -gt 0 ]; do
    case $1 in
        --reuse) reuse=1 ;;
        --quick) quick=1 ;;
        -h|--help) sed -n '2,22p' "${BASH_SOURCE[0]}"; exit 0 ;;
        -*) usage ;;
        *) positional+=("$1") ;;
    esac
    shift
done
[ ${#positional[@]} -ge 1 ] && [ ${#positional[@]} -le 2 ] || usage
data=$(cd "${positional[0]}" 2>/dev/null && pwd) || { echo "cold: no folder ${positional[0]}" >&2; exit 1; }
runs=${positional[1]:-1}
[[ $runs =~ ^[1-9][0-9]*$ ]] || usage

if [ "$(id -u)" -ne 0 ] || ! [ -w /proc/sys/vm/drop_caches ]; then
    echo "cold: cannot drop the page cache (needs root: sync; echo 3 > /proc/sys/vm/drop_caches); stopping" >&2
    exit 1
fi
export LC_ALL=C
require_packages rg:ripgrep grep:grep dd:coreutils g++:g++ fio:fio
source_file=$data/gcide-4.5g.txt
[ -f "$source_file" ] || { echo "cold: $source_file is missing: run perf/corpora.sh $data" >&2; exit 1; }

memory=$(awk '/^MemTotal:/ { printf "%.0f", $2 * 1024 }' /proc/meminfo)
needed=$((memory * 13 / 10))
file=$data/cold.txt
size=$(stat -c %s "$file" 2>/dev/null || echo 0)
if [ "$size" -lt "$needed" ] && [ "$reuse" -eq 0 ]; then
    piece=$(stat -c %s "$source_file")
    copies=$(((needed + piece - 1) / piece))
    if [ "$(perf_available_bytes "$data")" -lt $((copies * piece + (1 << 30))) ]; then
        echo "cold: $(perf_gib $((copies * piece))) needed in $data, $(perf_gib "$(perf_available_bytes "$data")") free" >&2
        exit 1
    fi
    echo "cold: making $file from $copies copies of gcide-4.5g.txt ($(perf_gib $((copies * piece))))" >&2
    rm -f "$file"
    for ((k = 0; k < copies; ++k)); do cat "$source_file"; done > "$file.partial" && mv "$file.partial" "$file" ||
        { rm -f "$file.partial"; echo "cold: could not write $file" >&2; exit 1; }
    size=$(stat -c %s "$file")
fi

build=$repo/build-perf
mkdir -p "$build"
if [ -n "${WISPMARK:-}" ]; then
    wispmark=$WISPMARK
else
    cmake -S "$repo" -B "$build/release" -DCMAKE_BUILD_TYPE=Release -DWISPMARK_TESTS=OFF >/dev/null &&
        cmake --build "$build/release" --target Wispmark -j "$(nproc)" >/dev/null ||
        { echo "cold: cannot build Wispmark" >&2; exit 1; }
    wispmark=$build/release/searcher/driver/Wispmark
fi
g++ -O2 -std=c++20 -fopenmp -I"$repo" "$here/bare_read.cpp" "$repo/searcher/ring/portion_split.cpp" \
    -o "$build/bare_read" ||
    { echo "cold: cannot build bare_read" >&2; exit 1; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

drop_cache() { sync; echo 3 > /proc/sys/vm/drop_caches; }

# One cold run of COMMAND...: its wall time in seconds; output discarded into the scratch folder.
cold_run() {
    rm -f "$scratch/Wispmark.txt" "$scratch/out.txt"
    drop_cache
    local start end
    start=$(date +%s.%N)
    (cd "$scratch" && "$@" > "$scratch/out.txt" 2>&1)
    end=$(date +%s.%N)
    awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", e - s }'
}

median() { sort -n | awk '{ t[NR] = $1 } END { print t[int((NR + 1) / 2)] }'; }

# measure COMMAND...: the median wall time of RUNS cold runs.
measure() {
    for ((r = 0; r < runs; ++r)); do cold_run "$@"; echo; done | median
}

# fio over the whole file: JOBS jobs, each reading its own stretch of it (all but under JOBS x 4
# KiB of the file) in reads of BLOCK, DEPTH of them in flight; DIRECT 1 or 0.
fio_read() {
    local jobs=$1 block=$2 depth=$3 direct=$4
    local stretch=$((size / jobs / 4096 * 4096))
    local engine=psync
    [ "$depth" -gt 1 ] && engine=libaio
    fio --name=cold --filename="$file" --rw=read --bs="$block" --direct="$direct" --numjobs="$jobs" \
        --ioengine="$engine" --iodepth="$depth" --size="$stretch" --offset_increment="$stretch" \
        --group_reporting
}
fio_reference=(fio_read 15 256k 1 1)

declare -A seconds
seconds[dd]=$(measure dd if="$file" of=/dev/null bs=8M)
seconds[pread]=$(measure "$build/bare_read" "$file" 7169 pread)
seconds[fio_direct_256k]=$(measure fio_read 15 256k 1 1)
seconds[fio_direct_4m]=$(measure fio_read 4 4m 16 1)
seconds[fio_buffered]=$(measure fio_read 15 4m 1 0)

rate() { awk -v b="$size" -v s="$1" 'BEGIN { printf "%.2f", b / s / 1e9 }'; }

printf '\nFile: %s, %s, %s of memory; page cache dropped before every run; %d run(s) per cell; load %s.\n\n' \
    "$file" "$(perf_gib "$size")" "$(awk -v s="$size" -v m="$memory" 'BEGIN { printf "%.2f times", s / m }')" "$runs" \
    "$(cut -d ' ' -f 1-3 /proc/loadavg)"
printf '| workload | program | s | GB/s | of fio O_DIRECT 15 x 256 KiB (median of pairs) | rg / Wispmark |\n'
printf '|---|---|---|---|---|---|\n'
bare() { printf '| bare read | %s | %s | %s | - | - |\n' "$1" "$2" "$(rate "$2")"; }
bare 'dd bs=8M' "${seconds[dd]}"
bare 'parallel pread (bare_read)' "${seconds[pread]}"
bare 'fio O_DIRECT, 15 jobs x 256 KiB, 1 in flight each' "${seconds[fio_direct_256k]}"
bare 'fio O_DIRECT, 4 jobs x 4 MiB, 16 in flight each' "${seconds[fio_direct_4m]}"
bare 'fio buffered, 15 jobs x 4 MiB' "${seconds[fio_buffered]}"

# paired COMMAND...: RUNS pairs of (fio reference, COMMAND), each run cold. Prints the command's
# median time, then the median of the pairs' ratios (the command's rate over fio's).
paired() {
    local times=() ratios=() f w
    for ((r = 0; r < runs; ++r)); do
        f=$(cold_run "${fio_reference[@]}")
        w=$(cold_run "$@")
        times+=("$w")
        ratios+=("$(awk -v f="$f" -v w="$w" 'BEGIN { printf "%.3f", f / w }')")
    done
    printf '%s %s\n' "$(printf '%s\n' "${times[@]}" | median)" "$(printf '%s\n' "${ratios[@]}" | median)"
}

row() {  # workload, Wispmark string, rg arguments..., then -- and grep arguments...
    local workload=$1 string=$2
    shift 2
    local rg_args=() grep_args=()
    while [ $# -gt 0 ] && [ "$1" != -- ]; do rg_args+=("$1"); shift; done
    shift
    grep_args=("$@")
    local w share
    read -r w share < <(paired "$wispmark" "$string" "$file" 7169)
    share=$(awk -v r="$share" 'BEGIN { printf "%d %%", 100 * r + 0.5 }')
    if [ "$quick" -eq 1 ]; then
        printf '| %s | Wispmark | %s | %s | %s | - |\n' "$workload" "$w" "$(rate "$w")" "$share"
        return
    fi
    local c r g
    c=$(measure env WISPMARK_READ_PATH=cached "$wispmark" "$string" "$file" 7169)
    r=$(measure rg "${rg_args[@]}" "$file")
    g=$(measure grep "${grep_args[@]}" "$file")
    local ratio
    ratio=$(awk -v w="$w" -v r="$r" 'BEGIN { printf "x%.2f", r / w }')
    printf '| %s | Wispmark | %s | %s | %s | %s |\n' "$workload" "$w" "$(rate "$w")" "$share" "$ratio"
    printf '| %s | Wispmark, through the page cache | %s | %s | - | - |\n' "$workload" "$c" "$(rate "$c")"
    printf '| %s | rg | %s | %s | - | - |\n' "$workload" "$r" "$(rate "$r")"
    printf '| %s | grep | %s | %s | - | - |\n' "$workload" "$g" "$(rate "$g")"
}
row "exact 'hydraulic ram'" 'hydraulic ram' -F -a 'hydraulic ram' -- -F -a 'hydraulic ram'
row "exact 'th'" 'th' -F -a 'th' -- -F -a 'th'
row "wildcards '*tion'" '*tion' -a -x -i --no-unicode '.*tion' -- -a -x -i -E '.*tion'
