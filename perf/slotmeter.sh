#!/usr/bin/env bash
# Builds Slotmeter in Release and, RUNS times, alternating: perf/slotmeter_phases (the memory's
# copy rate on all cores; time-stamp counter cycles per key for hashing, partitioning and
# counting on one thread; keys per second on all cores and the memory traffic they imply), then
# the program itself through its first reports on one thread and on all cores. Prints keys per
# second and the projected time of a full run for each run, then the lowest, the median and the
# highest rate of each, and the load average before and after: the machine may be shared, and
# other programs' load lowers the all-core figure most. The program's rate is taken between the
# first and the last report seen, so that start-up (the tables' first touch) is left out. The
# program prints its reports two at a time, as each batch of two rounds ends, so the counts of
# reports are odd (an even one is taken one higher): report 1 and the last then each end a batch.
# Settings: REPORTS_ONE_THREAD, REPORTS_ALL_CORES, RUNS, BUILD_DIR.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
source "$repo/scripts/prerequisites.sh"
require_packages "${build_essentials[@]}"
build=${BUILD_DIR:-$repo/build-release}
reports_one=${REPORTS_ONE_THREAD:-5}
reports_all=${REPORTS_ALL_CORES:-25}
reports_one=$((reports_one | 1))
reports_all=$((reports_all | 1))
runs=${RUNS:-3}
jobs=$(nproc)
[ "$jobs" -gt 6 ] && jobs=6

cmake -S "$repo" -B "$build" -G "$(cmake_generator)" -DCMAKE_BUILD_TYPE=Release -DWISPMARK_TESTS=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target Slotmeter wm_bench >/dev/null
program=$build/bench/Slotmeter
# The phases' benchmark is built here, against the program's own library, with the build's flags.
phases=$build/slotmeter_phases
"${CXX:-g++}" -O3 -DNDEBUG -std=c++20 -fopenmp -I"$repo" "$repo/perf/slotmeter_phases.cpp" \
  "$build/bench/libwm_bench.a" "$build/common/libwm_common.a" -o "$phases"

# measure LABEL REPORTS [VAR=VALUE...]: runs the program until its REPORTS-th report; prints
# the run's line and appends its rate (million keys/s) to the file named by $rates.
measure() {
  local label=$1 reports=$2
  shift 2
  local seen=0 first='' last='' line
  exec 3< <(exec env "$@" "$program")
  local pid=$!
  while IFS= read -r line <&3; do
    case $line in
      "Keys vs Slots ratio:"*)
        seen=$((seen + 1))
        [ "$seen" -eq 1 ] && first=$EPOCHREALTIME
        if [ "$seen" -eq "$reports" ]; then
          last=$EPOCHREALTIME
          break
        fi
        ;;
    esac
  done
  kill "$pid" 2>/dev/null || true
  exec 3<&-
  wait "$pid" 2>/dev/null || true
  if [ -z "$last" ]; then
    echo "$label: the program ended before its report $reports" >&2
    return 1
  fi
  awk -v label="$label" -v reports="$reports" -v first="$first" -v last="$last" 'BEGIN {
    keys = (reports - 1) * 67108864; seconds = last - first; rate = keys / seconds
    full = 166020696830 / rate
    printf "%-22s %8.2f million keys/s over %d reports; a full run (2,473 reports) takes %.1f hours (%.0f minutes)\n",
           label, rate / 1e6, reports - 1, full / 3600, full / 60 }'
  awk -v keys=$(((reports - 1) * 67108864)) -v first="$first" -v last="$last" \
    'BEGIN { printf "%.2f\n", keys / (last - first) / 1e6 }' >>"$rates"
}

# summary LABEL FILE: the lowest, median and highest rate of the runs, and the full run at each.
summary() {
  sort -n "$2" | awk -v label="$1" '{ r[NR] = $1 } END {
    m = (NR % 2) ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2
    printf "%-22s lowest %.2f, median %.2f, highest %.2f million keys/s over %d runs; a full run takes %.0f to %.0f minutes (median %.0f)\n",
           label, r[1], m, r[NR], NR, 166020.69683 / r[NR] / 60, 166020.69683 / r[1] / 60, 166020.69683 / m / 60 }'
}

one=$(mktemp) all=$(mktemp)
trap 'rm -f "$one" "$all"' EXIT
echo "Slotmeter on $(nproc) cores; load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((run = 1; run <= runs; run++)); do
  echo "run $run, load average $(cut -d' ' -f1-3 /proc/loadavg):"
  "$phases" "$reports_one" "$reports_all" | sed 's/^/  /'
  rates=$one measure "1 thread:" "$reports_one" OMP_NUM_THREADS=1
  rates=$all measure "all cores ($(nproc)):" "$reports_all"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
summary "1 thread:" "$one"
summary "all cores ($(nproc)):" "$all"
