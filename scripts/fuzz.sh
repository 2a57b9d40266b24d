#!/usr/bin/env bash
# Builds the fuzz targets and runs each for a bounded time.
#   scripts/fuzz.sh [SECONDS] [TARGET...]   (default 20 seconds; every kernel target)
# Kernel targets (libFuzzer, clang): exact_kernel, wildcard_match, fuzzy_check, portion_split, bzip2_units.
# Each starts from its committed seed corpus; new inputs go to the build folder, and a crashing
# input is kept there as crash-* for a regression test.
# whole_program: the whole-program fuzzer (tests/driver/whole_program_fuzz) against an
# AddressSanitizer and UndefinedBehaviorSanitizer build of Wispmark, from a random first seed; a
# failing case prints its seed and keeps its files. Named only on request: scripts/test.sh runs
# it through CTest already.
# WISPMARK_FUZZ_FOLDER chooses the build folder (default build-fuzz).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/prerequisites.sh"
require_packages "clang++-14:clang-14" "/usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.fuzzer-x86_64.a:libclang-rt-14-dev"

seconds=${1:-20}
shift || true
out=${WISPMARK_FUZZ_FOLDER:-$root/build-fuzz}
mkdir -p "$out"

# target: the product sources it needs beside its own file, then the shared reference's
declare -A sources=(
  [exact_kernel]="searcher/kernels/exact_kernel.cpp searcher/kernels/skip_tables.cpp"
  [wildcard_match]="searcher/kernels/wildcard_match.cpp"
  [fuzzy_check]="searcher/scan/fuzzy_check.cpp"
  [portion_split]="searcher/driver/portion_split.cpp"
  [bzip2_units]="searcher/driver/bzip2_units.cpp"
)
declare -A references=(
  [exact_kernel]=""
  [wildcard_match]="tests/reference/wildcard_reference.cpp"
  [fuzzy_check]="tests/reference/levenshtein_reference.cpp"
  [portion_split]="tests/reference/fill_reference.cpp"
  [bzip2_units]=""
)
# libraries a target links beside its sources
declare -A libraries=(
  [bzip2_units]="-lbz2"
)
targets=("$@")
[[ ${#targets[@]} -eq 0 ]] && targets=(exact_kernel wildcard_match fuzzy_check portion_split bzip2_units)

sanitizers=(-fsanitize=address,undefined -fno-sanitize-recover=all)

run_whole_program() {
  local build="$out/whole-program"
  cmake -S "$root" -B "$build" -G "$(cmake_generator)" -DCMAKE_BUILD_TYPE=Release -DWISPMARK_SANITIZE=ON >/dev/null
  cmake --build "$build" -j "$(( $(nproc) < 6 ? $(nproc) : 6 ))" --target whole_program_fuzz Wispmark >/dev/null
  local binary
  binary=$(find "$build/tests" -name whole_program_fuzz -type f -perm -u+x | head -n 1)
  ASAN_OPTIONS=abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$binary" "$seconds" --first-seed=$(( (RANDOM << 30) + (RANDOM << 15) + RANDOM )) 2>&1 | grep -v '^\[ ' | tail -n 40
  return "${PIPESTATUS[0]}"
}

status=0
for target in "${targets[@]}"; do
  echo "== fuzzing $target for $seconds s"
  if [[ $target == whole_program ]]; then
    run_whole_program || status=1
    continue
  fi
  binary="$out/${target}_fuzz"
  files=("$root/tests/fuzz/${target}_fuzz.cpp")
  for source in ${sources[$target]}; do files+=("$root/$source"); done
  # The reference twins are built without coverage: their compares say nothing about the target
  # and would take most of each run.
  for source in ${references[$target]}; do
    object="$out/$(basename "$source" .cpp).o"
    clang++-14 -std=c++20 -g -O1 "${sanitizers[@]}" -I "$root" -c "$root/$source" -o "$object"
    files+=("$object")
  done
  clang++-14 -std=c++20 -g -O1 -fsanitize=fuzzer "${sanitizers[@]}" -I "$root" "${files[@]}" ${libraries[$target]:-} -o "$binary"
  corpus="$out/corpus-$target"
  mkdir -p "$corpus"
  (cd "$out" && "$binary" -max_total_time="$seconds" -print_final_stats=0 "$corpus" "$root/tests/fuzz/corpus/$target" \
    2>&1 | tail -n 3) || status=1
done
exit $status
