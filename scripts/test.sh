#!/usr/bin/env bash
# Builds and runs the whole test suite through CTest; exits non-zero on any failure.
#   scripts/test.sh           Release build, all tests; a sanitizer build, all tests; fuzzers ~20 s each
#   scripts/test.sh --quick   Release build, fast-labelled tests only
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/prerequisites.sh"
require_packages "${build_essentials[@]}" "/usr/include/gtest/gtest.h:libgtest-dev"

quick=0
[[ ${1:-} == --quick ]] && quick=1
jobs=$(nproc)
generator=$(cmake_generator)

run_suite() {  # folder, extra cmake arguments...
  local folder=$1
  shift
  cmake -S "$root" -B "$folder" -G "$generator" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
  cmake --build "$folder" -j "$jobs"
  if [[ $quick == 1 ]]; then
    ctest --test-dir "$folder" --output-on-failure -j "$jobs" -L fast
  else
    ctest --test-dir "$folder" --output-on-failure -j "$jobs"
  fi
}

echo "== Release build and tests"
run_suite "$root/build"
[[ $quick == 1 ]] && exit 0

echo "== AddressSanitizer and UndefinedBehaviorSanitizer build and tests"
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_suite "$root/build-sanitize" -DWISPMARK_SANITIZE=ON

echo "== Fuzz targets, 20 seconds each"
"$root/scripts/fuzz.sh" 20
