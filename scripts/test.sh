#!/usr/bin/env bash
# Builds and runs the whole test suite through CTest; exits non-zero on any failure.
#   scripts/test.sh           Release build, all tests (the slow ones too: a 4.75 GB file); a sanitizer
#                             build, fast tests; the fuzzers, 20 s each
#   scripts/test.sh --quick   Release build, fast-labelled tests only
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/prerequisites.sh"
require_packages "${build_essentials[@]}" "/usr/include/gtest/gtest.h:libgtest-dev"

quick=0
[[ ${1:-} == --quick ]] && quick=1
jobs=$(nproc)
generator=$(cmake_generator)

run_suite() {  # folder, label ("" for every test), extra cmake arguments...
  local folder=$1 label=$2
  shift 2
  cmake -S "$root" -B "$folder" -G "$generator" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
  cmake --build "$folder" -j "$jobs"
  ctest --test-dir "$folder" --output-on-failure -j "$jobs" ${label:+-L "$label"}
}

if [[ $quick == 1 ]]; then
  run_suite "$root/build" fast
  exit 0
fi

echo "== Release build and tests"
run_suite "$root/build" ""

echo "== AddressSanitizer and UndefinedBehaviorSanitizer build and tests"
export ASAN_OPTIONS=abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_suite "$root/build-sanitize" fast -DWISPMARK_SANITIZE=ON

echo "== Fuzz targets, 20 seconds each"
"$root/scripts/fuzz.sh" 20
