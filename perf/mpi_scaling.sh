#!/usr/bin/env bash
# Wispmark-mpi against Wispmark on one machine: R processes of T threads each against one
# process of R x T threads, on the same file and string. Prints the best wall time of a few
# rounds per setting and the ratio to the single program; also checks that the dumps agree.
#
#   perf/mpi_scaling.sh BUILD FILE [STRING ...]
#
#   BUILD    a build folder configured with -DWISPMARK_MPI=ON (holds both programs)
#   FILE     the text to search (perf/corpora.sh makes gcide-1g.txt and gcide-4.5g.txt)
#   STRING   default: 'hydraulic ram' (rare) and 'th' (on most lines, a dump near the file's size)
#   SETUPS   processes x threads to time, default "1x15 3x5 5x3 15x1"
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

# best_seconds DIR COMMAND...: the least wall time of $rounds runs, in seconds.
best_seconds() {
    local folder=$1 best="" start end seconds
    shift
    for _ in $(seq "$rounds"); do
        rm -f "$folder/Wispmark.txt"
        start=$(date +%s.%N)
        (cd "$folder" && "$@" >/dev/null 2>&1)
        end=$(date +%s.%N)
        seconds=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
        if [ -z "$best" ] || awk -v s="$seconds" -v b="$best" 'BEGIN { exit !(s < b) }'; then best=$seconds; fi
    done
    echo "$best"
}

size=$(stat -c %s "$file")
echo "file: $file ($(perf_gib "$size")), MasterBufferSize $buffer, best of $rounds rounds"
printf '%-16s %-10s %9s %9s %8s  %s\n' string setup seconds "GB/s" ratio dump
for string in "$@"; do
    mkdir -p "$work/one" "$work/many"
    reference=""
    for setup in $setups; do
        processes=${setup%x*}
        threads=${setup#*x}
        if [ "$processes" = 1 ]; then
            folder=$work/one
            seconds=$(OMP_NUM_THREADS=$threads best_seconds "$folder" "$single" "$string" "$file" "$buffer")
        else
            folder=$work/many
            seconds=$(OMP_NUM_THREADS=$threads best_seconds "$folder" mpirun --allow-run-as-root --oversubscribe \
                --bind-to none $MCA -x OMP_NUM_THREADS -n "$processes" "$many" "$string" "$file" "$buffer")
        fi
        [ -n "$reference" ] || reference=$seconds
        same="same"
        if [ "$folder" != "$work/one" ]; then
            cmp -s "$work/one/Wispmark.txt" "$work/many/Wispmark.txt" || same="DIFFERS"
        fi
        printf '%-16s %-10s %9s %9s %8s  %s\n' "'$string'" "$setup" "$seconds" \
            "$(awk -v s="$size" -v t="$seconds" 'BEGIN { printf "%.2f", s / t / 1e9 }')" \
            "$(awk -v s="$seconds" -v r="$reference" 'BEGIN { printf "%.2f", s / r }')" \
            "$same, $(stat -c %s "$folder/Wispmark.txt") bytes"
    done
    rm -rf "$work/one" "$work/many"
done
