#!/usr/bin/env bash
# Builds Slotmeter in Release and runs it through its first reports, once on one thread and
# once on all cores; prints keys per second and the projected time of a full run for each.
# The rate is taken between the first and the last report seen, so that start-up (1 GiB of
# tables cleared) is left out. Settings: REPORTS_ONE_THREAD, REPORTS_ALL_CORES, BUILD_DIR.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
source "$repo/scripts/prerequisites.sh"
require_packages "${build_essentials[@]}"
build=${BUILD_DIR:-$repo/build-release}
reports_one=${REPORTS_ONE_THREAD:-4}
reports_all=${REPORTS_ALL_CORES:-25}

cmake -S "$repo" -B "$build" -G "$(cmake_generator)" -DCMAKE_BUILD_TYPE=Release -DWISPMARK_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target Slotmeter >/dev/null
program=$build/bench/Slotmeter

# measure LABEL REPORTS [VAR=VALUE...]: runs the program until its REPORTS-th report.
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
}

echo "Slotmeter on $(nproc) cores; load average now: $(cut -d' ' -f1-3 /proc/loadavg)"
measure "1 thread:" "$reports_one" OMP_NUM_THREADS=1
measure "all cores ($(nproc)):" "$reports_all"
