#!/usr/bin/env bash
# Builds and runs the whole test suite through CTest; exits non-zero on any failure, and ends with
# the verdict over its stages: 'N passed, N failed' (', N skipped' where a stage, or Wispmark-mpi's
# tests, could not run).
#   scripts/test.sh           Release build with Wispmark-mpi (where Open MPI is installed), all
#                             tests (the slow ones too: a 4.75 GB file; mpirun's); a sanitizer
#                             build, fast tests; a ThreadSanitizer build, fast tests but the bench's;
#                             the fuzzers, 20 s each, side by side
#   scripts/test.sh --quick   Release build, fast-labelled tests only
#   -j N, --jobs N            N compile jobs and N tests at a time (default: the processor count)
# Each stage's tests run in one ctest -j, the longest first. The whole run took 30 minutes on 2
# cores and 8 on 13; its peak in TMPDIR is about 5.5 GB (see the README).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/prerequisites.sh"

usage() { echo "usage: scripts/test.sh [--quick] [-j N | --jobs N]" >&2; exit 2; }
quick=0
jobs=$(nproc)
while [[ $# -gt 0 ]]; do
  case $1 in
    --quick) quick=1 ;;
    -j | --jobs) [[ $# -ge 2 ]] || usage; jobs=$2; shift ;;
    -j[0-9]*) jobs=${1#-j} ;;
    --jobs=*) jobs=${1#--jobs=} ;;
    *) usage ;;
  esac
  shift
done
[[ $jobs =~ ^[1-9][0-9]*$ ]] || { echo "scripts/test.sh: the job count must be a positive number, not '$jobs'" >&2; exit 2; }

# The verdict over the stages, printed however the run ends: a stage that stops the run (set -e,
# or its own exit) is the one failed; every stage begun before it passed.
stages_passed=0
stages_failed=0
stages_skipped=0
stage=""
begin_stage() {  # title: the previous stage has passed
  [[ -z $stage ]] || stages_passed=$((stages_passed + 1))
  stage=$1
  echo "== $1"
}
skip_stage() { stage=""; stages_skipped=$((stages_skipped + 1)); }
print_verdict() {
  local status=$?
  if [[ -n $stage ]]; then
    if [[ $status == 0 ]]; then stages_passed=$((stages_passed + 1)); else stages_failed=$((stages_failed + 1)); fi
  elif [[ $status != 0 ]]; then
    stages_failed=$((stages_failed + 1))  # before the first stage: the set-up
  fi
  local verdict="$stages_passed passed, $stages_failed failed"
  [[ $stages_skipped == 0 ]] || verdict+=", $stages_skipped skipped"
  echo "$verdict"
}
trap print_verdict EXIT

# lintian and dpkg-dev: the install test checks the Debian package.
require_packages "${build_essentials[@]}" "/usr/include/gtest/gtest.h:libgtest-dev" "groff:groff" "man:man-db" \
  "/usr/bin/python3:python3" "lintian:lintian" "dpkg-shlibdeps:dpkg-dev"
generator=$(cmake_generator)

# As root the MPI packages are installed like the others; elsewhere Wispmark-mpi is built where they are.
with_mpi=0
if [[ $quick == 0 ]] && { [[ $(id -u) -eq 0 ]] || { command -v mpirun >/dev/null && [[ -e ${mpi_essentials[0]%%:*} ]]; }; }; then
  require_packages "${mpi_essentials[@]}"
  with_mpi=1
fi

run_suite() {  # folder, cmake arguments..., --, ctest arguments (the tests chosen; none: every test)...
  local folder=$1 cmake_arguments=()
  shift
  while [[ $1 != -- ]]; do cmake_arguments+=("$1"); shift; done
  shift
  cmake -S "$root" -B "$folder" -G "$generator" -DCMAKE_BUILD_TYPE=Release "${cmake_arguments[@]}" >/dev/null
  cmake --build "$folder" -j "$jobs"
  ctest --test-dir "$folder" --output-on-failure --no-tests=error -j "$jobs" "$@"
}

if [[ $quick == 1 ]]; then
  begin_stage "Release build and fast tests"
  run_suite "$root/build" -- -L fast
  exit 0
fi

# Wispmark-mpi is built in the Release tree, and its tests (mpirun on this machine, 1 to 4
# processes) run among the others, which fill the cores while mpirun waits.
if [[ $with_mpi == 1 ]]; then
  begin_stage "Release build and tests, Wispmark-mpi's too"
  run_suite "$root/build" -DWISPMARK_MPI=ON --
else
  begin_stage "Release build and tests"
  echo "Open MPI is not installed: Wispmark-mpi is not built (sudo apt-get install ${mpi_essentials[*]#*:})"
  stages_skipped=$((stages_skipped + 1))  # its tests, once a stage of their own
  run_suite "$root/build" -DWISPMARK_MPI=OFF --
fi

begin_stage "AddressSanitizer and UndefinedBehaviorSanitizer build and tests"
export ASAN_OPTIONS=abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_suite "$root/build-sanitize" -DWISPMARK_SANITIZE=ON -- -L fast

begin_stage "ThreadSanitizer build and tests (clang-14 with LLVM's OpenMP runtime and its Archer tool)"
# Archer tells ThreadSanitizer about the OpenMP runtime's own barriers and locks; without it they
# read as races. The Wispmark processes that the end-to-end tests start inherit both settings.
archer=/usr/lib/llvm-14/lib/libarcher.so
require_packages "clang++-14:clang-14" "$archer:libomp-14-dev"
reports="$root/build-tsan/tsan-reports"
rm -rf "$reports"
mkdir -p "$reports"
# A subshell keeps these settings out of the stages after it; errexit holds inside it only when
# its status is not tested by || or if.
set +e
(
  set -e
  export CC=clang-14 CXX=clang++-14 OMP_TOOL_LIBRARIES=$archer
  export TSAN_OPTIONS="ignore_noninstrumented_modules=1 halt_on_error=1 exitcode=66 second_deadlock_stack=1 log_path=$reports/report"
  # ThreadSanitizer maps terabytes of shadow memory, so a test's address-space limit kills it at start.
  export GTEST_FILTER=-BadInput.RefusedMasterBufferAllocation:RingPromises.MemoryIsTakenBeforeTheDumpIsOpened
  # Not the bench's tests: its ifunc resolvers (target_clones) run before ThreadSanitizer is set up.
  # The folders by their labels, in one ctest run: the long tests overlap the short ones.
  run_suite "$root/build-tsan" -DWISPMARK_THREAD_SANITIZE=ON -- -L fast -L '^(common|kernels|scan|ring|inflate|gzip|bzip2|decode|stream|driver|wispgrep)$'
)
tsan_status=$?
set -e
# A report fails the run even where a test expected the program to fail anyway.
if compgen -G "$reports/report*" >/dev/null; then
  cat "$reports"/report*
  tsan_status=1
fi
[[ $tsan_status == 0 ]] || { echo "ThreadSanitizer stage failed" >&2; exit 1; }

begin_stage "Fuzz targets, 20 seconds each"
"$root/scripts/fuzz.sh" 20
