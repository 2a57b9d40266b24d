#!/usr/bin/env bash
# Times wispgrep against Wispmark (the same engine behind its own interface), ripgrep and grep on
# the hot 4.5 GB file, in alternating runs, and prints one Markdown table of medians and ratios.
# Nothing is asserted by time: the table shows figures.
#
#   perf/wispgrep.sh DIR [RUNS]
#
#   DIR    the folder made by perf/corpora.sh (gcide-4.5g.txt)
#   RUNS   runs per program and workload (default 5), taken in turn (A, B, A, B, ...)
#   WISPMARK=PATH, WISPGREP=PATH (environment) time these binaries instead of building
#
# Workloads: the rare string 'hydraulic ram' into /dev/null (Wispmark writes its few dump lines
# to Wispmark.txt), and the 27.9 M lines that hold 'th' written to a pipe ('| cat > /dev/null').
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/.." && pwd)
. "$here/lib/common.sh"

[ $# -ge 1 ] && [ $# -le 2 ] || { echo "usage: perf/wispgrep.sh DIR [RUNS]" >&2; exit 2; }
data=$(cd "$1" 2>/dev/null && pwd) || { echo "wispgrep: no folder $1" >&2; exit 1; }
runs=${2:-5}
export LC_ALL=C
text=$data/gcide-4.5g.txt
[ -f "$text" ] || { echo "wispgrep: $text is missing: run perf/corpora.sh $data" >&2; exit 1; }
require_packages rg:ripgrep
require_packages /usr/bin/time:time

# --- Build ------------------------------------------------------------------------------------
build=$repo/build-perf
wispmark=${WISPMARK:-}
wispgrep=${WISPGREP:-}
if [ -z "$wispmark" ] || [ -z "$wispgrep" ]; then
    require_packages cmake:cmake
    require_packages ninja:ninja-build
    mkdir -p "$build"
    { cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -G Ninja -DWISPMARK_TESTS=OFF &&
      cmake --build "$build" --target Wispmark wispgrep; } > "$build/wispgrep-build.log" 2>&1 ||
        { echo "wispgrep: the Release build failed; see $build/wispgrep-build.log" >&2; exit 1; }
    [ -n "$wispmark" ] || wispmark=$build/searcher/driver/Wispmark
    [ -n "$wispgrep" ] || wispgrep=$build/searcher/wispgrep/wispgrep
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" || exit 1

# --- Runs -------------------------------------------------------------------------------------
declare -A times lines
measure() { # measure KEY COMMAND: one run; its wall seconds noted under KEY
    local key=$1 command=$2
    /usr/bin/time -f '%e' -o timing.txt bash -c "$command" > /dev/null 2> err.txt
    local seconds
    seconds=$(tail -n 1 timing.txt)
    times[$key]+="$seconds "
    printf 'wispgrep: %-22s %8s s\n' "$key" "$seconds" >&2
}
median() { tr ' ' '\n' <<< "$1" | grep . | sort -n | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
q() { printf '%q' "$1"; }

cat "$text" > /dev/null
load_before=$(cut -d ' ' -f 1-3 /proc/loadavg)
for run in $(seq "$runs"); do
    measure "rare,Wispmark" "$(q "$wispmark") 'hydraulic ram' $(q "$text") 7169"
    measure "rare,wispgrep" "$(q "$wispgrep") 'hydraulic ram' $(q "$text") > /dev/null"
    measure "rare,rg" "rg -F -a 'hydraulic ram' $(q "$text") > /dev/null"
done
for run in $(seq "$runs"); do
    measure "th,wispgrep" "$(q "$wispgrep") th $(q "$text") | cat > /dev/null"
    measure "th,rg" "rg -F -a th $(q "$text") | cat > /dev/null"
    measure "th,Wispmark" "$(q "$wispmark") th $(q "$text") 7169"
done
load_after=$(cut -d ' ' -f 1-3 /proc/loadavg)
# The same lines, or the figures mean nothing.
lines[wispgrep]=$("$wispgrep" th "$text" | wc -l)
lines[rg]=$(rg -F -a th "$text" | wc -l)
lines[count]=$("$wispgrep" -c th "$text")

# --- Table ------------------------------------------------------------------------------------
echo
echo "gcide-4.5g.txt ($(stat -c %s "$text") bytes), page cache hot, $(nproc) cores, medians of $runs alternating runs (s);"
echo "load average $load_before before, $load_after after. Wispmark with MasterBufferSize 7169 (bare dump lines"
echo "into Wispmark.txt), wispgrep with its defaults."
echo
echo "| workload | wispgrep | Wispmark (its dump file) | rg -F | wispgrep vs Wispmark | rg vs wispgrep |"
echo "|---|---|---|---|---|---|"
for workload in rare th; do
    g=$(median "${times[$workload,wispgrep]}")
    m=$(median "${times[$workload,Wispmark]}")
    r=$(median "${times[$workload,rg]}")
    name="'hydraulic ram' > /dev/null"
    [ "$workload" = th ] && name="'th' \\| cat > /dev/null"
    printf '| %s | %s | %s | %s | %s x | %s x |\n' "$name" "$g" "$m" "$r" "$(ratio "$g" "$m")" "$(ratio "$r" "$g")"
done
echo
check="the same"
[ "${lines[wispgrep]}" = "${lines[rg]}" ] && [ "${lines[wispgrep]}" = "${lines[count]}" ] || check="NOT the same (FAIL)"
echo "'th': wispgrep wrote ${lines[wispgrep]} lines (-c says ${lines[count]}), rg ${lines[rg]}: $check."
