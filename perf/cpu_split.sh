#!/usr/bin/env bash
# Where a Wispmark run's CPU time goes: runs it once under `perf record` (cpu-clock, all threads)
# and prints the CPU-seconds of its symbols grouped into reading (the kernel's copy from the page
# cache and the rest of the read path), scanning (the kernels, the scan and the line marking),
# waiting (the team's polling and sleeping), writing the dump and the rest, with the top symbols.
#
#   perf/cpu_split.sh WISPMARK ARGUMENTS...   e.g. perf/cpu_split.sh build/searcher/driver/Wispmark 'hydraulic ram' FILE 7169
#
# Needs perf (Debian: linux-perf) and the permission to sample the kernel (root, or
# kernel.perf_event_paranoid <= 1). The dump goes to a scratch folder and is removed.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/lib/common.sh"
[ $# -ge 2 ] || { echo "usage: perf/cpu_split.sh WISPMARK ARGUMENTS..." >&2; exit 2; }
perf_need perf linux-perf
wispmark=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
shift
arguments=()
for argument in "$@"; do # file names relative to the caller's folder
    if [ -e "$argument" ]; then arguments+=("$(cd "$(dirname "$argument")" && pwd)/$(basename "$argument")"); else arguments+=("$argument"); fi
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
(cd "$scratch" && perf record -q -e cpu-clock -o "$scratch/perf.data" "$wispmark" "${arguments[@]}" > "$scratch/console.txt" 2>&1) ||
    { echo "cpu_split: the run failed: $(tail -c 300 "$scratch/console.txt")" >&2; exit 1; }
perf report -i "$scratch/perf.data" --stdio --sort symbol -F period,sym 2>/dev/null | grep -v '^#' | grep . | sort -rn |
    awk -v load="$(cut -d' ' -f1-3 /proc/loadavg)" '
    function group(symbol) {
        if (symbol ~ /Search|Harpoon|ScanRange|ScanPortion|MarkSliceLines|LineLoop|Wildcard|Fuzzy|Levenshtein|memchr|memrchr|memcmp/) return "scanning"
        if (symbol ~ /RunStream|AwaitFill|AwaitFinished|finish_task_switch|schedule|futex|sched_yield|pause|cpuidle|do_idle|gomp_|GOMP_/) return "waiting"
        if (symbol ~ /WriteDump|fwrite|_IO_file_write|__libc_write|ext4_|generic_perform_write|copy_from_iter/) return "writing"
        if (symbol ~ /copy_to_iter|copy_page_to_iter|filemap_|folio_|xas_|xa_load|page_cache|pread|vfs_read|touch_atime|rw_verify_area|fget|fput|syscall|SYSCALL|ksys_/) return "reading"
        return "other"
    }
    {
        period = $1; $1 = ""; sub(/^ +/, ""); sub(/^\[[k.]\] +/, ""); sub(/ +- +- *$/, "")
        seconds = period / 1e9; total += seconds; by[group($0)] += seconds
        if (++rank <= 15) top = top sprintf("  %6.3f s  %-10s %s\n", seconds, group($0), $0)
    }
    END {
        printf "CPU-seconds of the run (perf record -e cpu-clock), load average at the end: %s\n", load
        split("reading scanning waiting writing other", order, " ")
        for (i = 1; i <= 5; ++i) printf "  %-9s %6.3f s  %5.1f %%\n", order[i], by[order[i]], 100 * by[order[i]] / total
        printf "  %-9s %6.3f s\nTop symbols:\n%s", "total", total, top
    }'
