#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang and runs each for a bounded time.
#   scripts/fuzz.sh [SECONDS] [TARGET...]   (default 20 seconds; every target)
# Each target starts from its committed seed corpus; new inputs go to the build folder, and a
# crashing input is kept there as crash-* for a regression test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/prerequisites.sh"
require_packages "clang++-14:clang-14" "/usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.fuzzer-x86_64.a:libclang-rt-14-dev"

seconds=${1:-20}
shift || true
out="$root/build-fuzz"
mkdir -p "$out"

# target: the sources it needs beside its own file
declare -A sources=(
  [exact_kernel]="searcher/kernels/exact_kernel.cpp searcher/kernels/skip_tables.cpp"
  [wildcard_match]="searcher/kernels/wildcard_match.cpp"
  [fuzzy_check]="searcher/scan/fuzzy_check.cpp"
  [portion_split]="searcher/driver/portion_split.cpp"
)
targets=("$@")
[[ ${#targets[@]} -eq 0 ]] && targets=(exact_kernel wildcard_match fuzzy_check portion_split)

status=0
for target in "${targets[@]}"; do
  echo "== fuzzing $target for $seconds s"
  binary="$out/${target}_fuzz"
  files=("$root/tests/fuzz/${target}_fuzz.cpp")
  for source in ${sources[$target]}; do files+=("$root/$source"); done
  clang++-14 -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
    -I "$root" "${files[@]}" -o "$binary"
  corpus="$out/corpus-$target"
  mkdir -p "$corpus"
  (cd "$out" && "$binary" -max_total_time="$seconds" -print_final_stats=0 "$corpus" "$root/tests/fuzz/corpus/$target" \
    2>&1 | tail -n 3) || status=1
done
exit $status
