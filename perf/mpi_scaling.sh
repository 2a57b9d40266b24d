#!/usr/bin/env bash
# Wispmark-mpi against Wispmark on one machine: R processes of T threads each against one
# process of R x T threads, on the same file and string. Prints the median wall time of a few
# rounds per setting (the settings take turns, round by round), the ratio to the first setting
# and whether the dumps agree. A compressed file (.gz, .bz2, .xz, .zst) is shared out by its
# units; GB/s counts its decoded text.
#
#   perf/mpi_scaling.sh BUILD FILE [STRING ...]
#
#   BUILD    a build folder configured with -DWISPMARK_MPI=ON (holds both programs)
#   FILE     the text to search (perf/corpora.sh makes gcide-1g.txt and gcide-4.5g.txt)
#   STRING   default: 'hydraulic ram' (rare) and 'th' (on most lines, a dump near the file's size)
#   SETUPS   processes x threads to time, default "1x15 3x5 5x3 15x1"; 1xT is Wispmark alone,
#            m1xT Wispmark-mpi as one process through mpirun (the start of MPI included)
#   ROUNDS   rounds per setting, default 3; BUFFER MasterBufferSize, default 7168
#   MCA      mpirun options, default "--mca pml ob1 --mca btl self,vader"
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/lib/common.sh"
if [ $# -lt 2 ]; then
    echo "usage: perf/mpi_scaling.sh BUILD FILE [STRING ...]" >&2
    exit 2
fi
build=$(cd "$1" && pwd)
file=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
shift 2
[ $# -gt 0 ] || set -- "hydraulic ram" "th"
single=$build/searcher/driver/Wispmark
many=$build/searcher/mpi/Wispmark-mpi
[ -x "$many" ] || { echo "perf: $many is missing: configure $build with -DWISPMARK_MPI=ON" >&2; exit 1; }
require_packages mpirun:openmpi-bin
setups=${SETUPS:-"1x15 3x5 5x3 15x1"}
rounds=${ROUNDS:-3}
# One machine: shared memory between the processes, without probing for network fabrics (UCX,
# libfabric), which alone costs about 0.2 s of every start.
MCA=${MCA:-"--mca pml ob1 --mca btl self,vader"}
buffer=${BUFFER:-7168}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# seconds DIR COMMAND...: the wall time of one run, in seconds.
seconds() {
    local folder=$1 start end
    shift
    rm -f "$folder/Wispmark.txt"
    start=$(date +%s.%N)
    (cd "$folder" && "$@" >/dev/null 2>&1)
    end=$(date +%s.%N)
    awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}

# median TIMES...: the middle one (of an even count, the lower middle).
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

size=$(stat -c %s "$file")
# A compressed file's rate is its text's: the report's KB/clock counts decoded bytes.
case "$file" in
    *.gz) size=$(gzip -dc "$file" | wc -c) ;;
    *.bz2) size=$(lbzip2 -dc "$file" 2>/dev/null | wc -c || bzip2 -dc "$file" | wc -c) ;;
    *.xz) size=$(xz -T0 -dc "$file" | wc -c) ;;
    *.zst) size=$(zstd -q -dc "$file" | wc -c) ;;
esac
echo "file: $file ($(perf_gib "$size") of text), MasterBufferSize $buffer, median of $rounds rounds," \
    "the setups taking turns; load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-16s %-10s %9s %9s %8s  %s\n' string setup seconds "GB/s" ratio dump
for string in "$@"; do
    declare -A times=()
    for round in $(seq "$rounds"); do
        for setup in $setups; do
            processes=${setup%x*}
            threads=${setup#*x}
            folder=$work/$setup
            mkdir -p "$folder"
            if [ "${processes#m}" = "$processes" ] && [ "$processes" = 1 ]; then
                took=$(OMP_NUM_THREADS=$threads seconds "$folder" "$single" "$string" "$file" "$buffer")
            else
                took=$(OMP_NUM_THREADS=$threads seconds "$folder" mpirun --allow-run-as-root --oversubscribe \
                    --bind-to none $MCA -x OMP_NUM_THREADS -n "${processes#m}" "$many" "$string" "$file" "$buffer")
            fi
            times[$setup]+="$took "
        done
    done
    reference=""
    first=""
    for setup in $setups; do
        folder=$work/$setup
        took=$(median ${times[$setup]})
        same="same"
        if [ -z "$reference" ]; then
            reference=$took
            first=$folder
        else
            cmp -s "$first/Wispmark.txt" "$folder/Wispmark.txt" || same="DIFFERS"
        fi
        printf '%-16s %-10s %9s %9s %8s  %s\n' "'$string'" "$setup" "$took" \
            "$(awk -v s="$size" -v t="$took" 'BEGIN { printf "%.2f", s / t / 1e9 }')" \
            "$(awk -v s="$took" -v r="$reference" 'BEGIN { printf "%.2f", s / r }')" \
            "$same, $(stat -c %s "$folder/Wispmark.txt") bytes; runs: ${times[$setup]}"
    done
    for setup in $setups; do rm -rf "${work:?}/$setup"; done
done
