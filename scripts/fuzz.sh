#!/usr/bin/env bash
# Builds the fuzz targets and runs each for a bounded time, as many side by side as it has compile
# jobs (the processor count, at most 6): each target is one process on one core.
#   scripts/fuzz.sh [SECONDS] [TARGET...]   (default 20 seconds; every kernel target)
# Kernel targets (libFuzzer, the newest clang++ present whose libFuzzer links): exact_kernel,
# exact_kernel_scalar, wildcard_match, fuzzy_check, portion_split, bzip2_units, bzip2_block, inflate_markers. They
# are declared in tests/fuzz/CMakeLists.txt and built by CMake against the product's own libraries, with
# AddressSanitizer and UndefinedBehaviorSanitizer. Each starts from its committed seed corpus
# (exact_kernel_scalar shares exact_kernel's); new inputs go to the build folder, and a crashing
# input is kept there as crash-* for a regression test.
# whole_program: the whole-program fuzzer (tests/driver/whole_program_fuzz) against an
# AddressSanitizer and UndefinedBehaviorSanitizer build of Wispmark, from a random first seed; a
# failing case prints its seed and keeps its files. Named only on request: scripts/test.sh runs
# it through CTest already.
# WISPMARK_FUZZ_FOLDER chooses the build folder (default build-fuzz).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/prerequisites.sh"
require_packages "${build_essentials[@]}" libomp-dev

seconds=${1:-20}
shift || true
out=${WISPMARK_FUZZ_FOLDER:-$root/build-fuzz}
mkdir -p "$out"
jobs=$(( $(nproc) < 6 ? $(nproc) : 6 ))

# fuzzing_compiler: the newest clang++ on the PATH (clang++-N by N, then plain clang++) that links
# a libFuzzer target, asked of the compiler itself rather than of a runtime path.
fuzzing_compiler() {
  local candidate probe="$out/probe-fuzzer"
  for candidate in $(compgen -c | grep -E '^clang\+\+(-[0-9]+)?$' | sort -u | sort -t- -k2,2nr); do
    if printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' |
      "$candidate" -x c++ -fsanitize=fuzzer - -o "$probe" >/dev/null 2>&1; then
      rm -f "$probe"
      echo "$candidate"
      return 0
    fi
  done
  return 1
}

run_whole_program() {
  local build="$out/whole-program"
  cmake -S "$root" -B "$build" -G "$(cmake_generator)" -DCMAKE_BUILD_TYPE=Release -DWISPMARK_SANITIZE=ON >/dev/null
  cmake --build "$build" -j "$jobs" --target whole_program_fuzz Wispmark >/dev/null
  local binary
  binary=$(find "$build/tests" -name whole_program_fuzz -type f -perm -u+x | head -n 1)
  ASAN_OPTIONS=abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$binary" "$seconds" --first-seed=$(( (RANDOM << 30) + (RANDOM << 15) + RANDOM )) 2>&1 | grep -v '^\[ ' | tail -n 40
  return "${PIPESTATUS[0]}"
}

targets=("$@")
[[ ${#targets[@]} -eq 0 ]] && targets=(exact_kernel exact_kernel_scalar wildcard_match fuzzy_check portion_split bzip2_units bzip2_block inflate_markers)
kernel_targets=()
for target in "${targets[@]}"; do
  [[ $target == whole_program ]] || kernel_targets+=("${target}_fuzz")
done

# The kernel targets: one clang build of the tree with the fuzz targets on.
build="$out/kernels"
if [[ ${#kernel_targets[@]} -gt 0 ]]; then
  cxx=$(fuzzing_compiler) || {
    require_packages clang++:clang libclang-rt-dev
    cxx=$(fuzzing_compiler)
  } || { echo "fuzz: no clang++ on the PATH links a libFuzzer target" >&2; exit 1; }
  echo "== building the fuzz targets with $cxx"
  cmake -S "$root" -B "$build" -G "$(cmake_generator)" -DCMAKE_C_COMPILER="${cxx/clang++/clang}" \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
    -DWISPMARK_SANITIZE=ON -DWISPMARK_TESTS=OFF -DWISPMARK_PERF=OFF -DWISPMARK_FUZZ=ON >/dev/null
  cmake --build "$build" -j "$jobs" --target "${kernel_targets[@]}" >/dev/null
fi

# fuzz_kernel_target target: one libFuzzer run from the seeds, its last lines into fuzz-TARGET.log.
fuzz_kernel_target() {
  local target=$1 binary corpus seeds
  binary=$(find "$build/tests/fuzz" -name "${target}_fuzz" -type f -perm -u+x | head -n 1)
  corpus="$out/corpus-$target"
  mkdir -p "$corpus"
  seeds="$root/tests/fuzz/corpus/${target%_scalar}"
  (cd "$out" && "$binary" -max_total_time="$seconds" -print_final_stats=0 "$corpus" "$seeds" 2>&1 | tail -n 3) \
    >"$out/fuzz-$target.log"
}

# Each target is one process on one core: as many run side by side as there are compile jobs, each
# for its whole time, and their lines are printed in the targets' order.
status=0
running=0
for target in "${targets[@]}"; do
  [[ $target == whole_program ]] && continue
  if [[ $running -ge $jobs ]]; then
    wait -n || status=1
    running=$((running - 1))
  fi
  fuzz_kernel_target "$target" &
  running=$((running + 1))
done
while [[ $running -gt 0 ]]; do
  wait -n || status=1
  running=$((running - 1))
done
for target in "${targets[@]}"; do
  echo "== fuzzing $target for $seconds s"
  if [[ $target == whole_program ]]; then
    run_whole_program || status=1
    continue
  fi
  cat "$out/fuzz-$target.log"
done
exit $status
