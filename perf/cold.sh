#!/usr/bin/env bash
# Times Wispmark, ripgrep and grep on a file larger than the machine's memory, the file made cold
# before every run, against the bare reads of the same file (serial dd, the parallel pread of
# perf/bare_read.cpp, and fio: O_DIRECT with 15 jobs x 256 KiB reads one each in flight, with
# 15 jobs x 1 MiB reads 8 each in flight and with 4 jobs x 4 MiB reads 16 each in flight;
# buffered with 15 jobs x 4 MiB and 15 jobs x 256 KiB). Wispmark runs by its own choice of read
# path and with each path forced (around the cache, streamed through it, plain pread through it).
# The virtual disk's rate drifts from minute to minute, so every round runs each fio row and then
# each Wispmark row, alternating, and each Wispmark cell's ratio is the median over the rounds of
# its rate against the fastest fio row of the same round. Prints one Markdown table; nothing is
# asserted by time.
#
#   perf/cold.sh [--reuse] [--quick] DIR [RUNS]
#
#   DIR      the folder made by perf/corpora.sh; cold.txt is made there from copies of
#            gcide-4.5g.txt until it holds at least 1.3 times the machine's memory
#   RUNS     rounds (default 3; each run reads the whole file from the device); a cell is the
#            median of its rounds
#   --reuse  keep a cold.txt already in DIR even if it is smaller than 1.3 times the memory
#   --quick  the rare string only, and no row that reads the whole file through the cache with
#            nothing dropped behind (plain-pread Wispmark, dd, bare_read, ripgrep, grep): those
#            evict every other file from the page cache
#   WISPMARK=PATH (environment) time that binary instead of building one
#
# The file is made cold with posix_fadvise(POSIX_FADV_DONTNEED) over it (python3), which needs no
# root and leaves every other file's pages in the cache; a buffered read of a file larger than
# memory evicts them anyway, so the buffered fio rows and the --quick-less rows do.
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
        -h|--help) sed -n '2,27p' "${BASH_SOURCE[0]}"; exit 0 ;;
        -*) usage ;;
        *) positional+=("$1") ;;
    esac
    shift
done
[ ${#positional[@]} -ge 1 ] && [ ${#positional[@]} -le 2 ] || usage
data=$(cd "${positional[0]}" 2>/dev/null && pwd) || { echo "cold: no folder ${positional[0]}" >&2; exit 1; }
runs=${positional[1]:-3}
[[ $runs =~ ^[1-9][0-9]*$ ]] || usage

export LC_ALL=C
require_packages rg:ripgrep grep:grep dd:coreutils g++:g++ fio:fio python3:python3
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

# The file's pages out of the page cache, and only its.
make_cold() {
    python3 -c 'import os, sys; f = os.open(sys.argv[1], os.O_RDONLY); os.posix_fadvise(f, 0, 0, os.POSIX_FADV_DONTNEED)' \
        "$file"
}

# One cold run of COMMAND...: its wall time in seconds; output discarded into the scratch folder.
cold_run() {
    rm -f "$scratch/Wispmark.txt" "$scratch/out.txt"
    make_cold
    local start end
    start=$(date +%s.%N)
    (cd "$scratch" && "$@" > "$scratch/out.txt" 2>&1)
    end=$(date +%s.%N)
    make_cold
    awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", e - s }'
}

median() { sort -g | awk '{ t[NR] = $1 } END { print t[int((NR + 1) / 2)] }'; }
rate() { awk -v b="$size" -v s="$1" 'BEGIN { printf "%.2f", b / s / 1e9 }'; }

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

# The rows: a name, then the command. Reference rows (bare reads) first, then Wispmark's.
names=() commands=() references=()
add_row() {  # reference(1|0), name, command...
    references+=("$1")
    names+=("$2")
    shift 2
    local quoted
    printf -v quoted '%q ' "$@"
    commands+=("$quoted")
}
add_row 1 'fio O_DIRECT, 15 jobs x 256 KiB, 1 in flight each' fio_read 15 256k 1 1
add_row 1 'fio O_DIRECT libaio, 15 jobs x 1 MiB, 8 in flight each' fio_read 15 1m 8 1
add_row 1 'fio O_DIRECT libaio, 4 jobs x 4 MiB, 16 in flight each' fio_read 4 4m 16 1
add_row 1 'fio buffered, 15 jobs x 4 MiB' fio_read 15 4m 1 0
add_row 1 'fio buffered, 15 jobs x 256 KiB' fio_read 15 256k 1 0
if [ "$quick" -eq 0 ]; then
    add_row 1 'dd bs=8M' dd if="$file" of=/dev/null bs=8M
    add_row 1 'parallel pread (bare_read)' "$build/bare_read" "$file" 7169 pread
fi
wispmark_rows() {  # workload label, string
    local label=$1 string=$2
    add_row 0 "$label | Wispmark, its own choice" env -u WISPMARK_READ_PATH "$wispmark" "$string" "$file" 7169
    add_row 0 "$label | Wispmark, streamed" env WISPMARK_READ_PATH=streamed "$wispmark" "$string" "$file" 7169
    add_row 0 "$label | Wispmark, O_DIRECT" env WISPMARK_READ_PATH=direct "$wispmark" "$string" "$file" 7169
    [ "$quick" -eq 1 ] && return
    add_row 0 "$label | Wispmark, plain pread through the cache" \
        env WISPMARK_READ_PATH=cached "$wispmark" "$string" "$file" 7169
}
wispmark_rows "exact 'hydraulic ram'" 'hydraulic ram'
if [ "$quick" -eq 0 ]; then
    wispmark_rows "exact 'th'" 'th'
    wispmark_rows "wildcards '*tion'" '*tion'
    add_row 0 "exact 'hydraulic ram' | rg" rg -F -a 'hydraulic ram' "$file"
    add_row 0 "exact 'hydraulic ram' | grep" grep -F -a 'hydraulic ram' "$file"
    add_row 0 "exact 'th' | rg" rg -F -a 'th' "$file"
    add_row 0 "wildcards '*tion' | rg" rg -a -x -i --no-unicode '.*tion' "$file"
fi

# Rounds: every row once per round, in order, so that each round's rows share the device's mood.
declare -A times ratios
for ((r = 0; r < runs; ++r)); do
    fastest=
    for k in "${!names[@]}"; do
        t=$(eval cold_run "${commands[$k]}")
        times[$k]+="$t "
        if [ "${references[$k]}" -eq 1 ] && [[ ${names[$k]} == fio* ]]; then
            if [ -z "$fastest" ] || awk -v t="$t" -v f="$fastest" 'BEGIN { exit !(t < f) }'; then fastest=$t; fi
        fi
    done
    for k in "${!names[@]}"; do
        t=${times[$k]% }
        t=${t##* }
        ratios[$k]+="$(awk -v f="$fastest" -v t="$t" 'BEGIN { printf "%.3f", f / t }') "
    done
done

printf '\nFile: %s, %s, %s of memory; made cold before every run; %d round(s); load %s.\n\n' \
    "$file" "$(perf_gib "$size")" "$(awk -v s="$size" -v m="$memory" 'BEGIN { printf "%.2f times", s / m }')" "$runs" \
    "$(cut -d ' ' -f 1-3 /proc/loadavg)"
printf '| workload | program | s | GB/s | of the fastest fio row (median of rounds) |\n'
printf '|---|---|---|---|---|\n'
for k in "${!names[@]}"; do
    t=$(printf '%s\n' ${times[$k]} | median)
    q=$(printf '%s\n' ${ratios[$k]} | median)
    name=${names[$k]}
    [ "${references[$k]}" -eq 1 ] && name="bare read | $name"
    printf '| %s | %s | %s | %s |\n' "$name" "$t" "$(rate "$t")" "$(awk -v q="$q" 'BEGIN { printf "%d %%", 100 * q + 0.5 }')"
done
