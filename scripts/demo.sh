#!/usr/bin/env bash
# Builds Wispmark and Slotmeter in Release and shows them at work on the bundled word list:
# a few exact searches, the usage text's wildcards and fuzzy examples, then Slotmeter's first report.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/prerequisites.sh"
require_packages "${build_essentials[@]}"

build="$root/build-release"
cmake -S "$root" -B "$build" -G "$(cmake_generator)" -DCMAKE_BUILD_TYPE=Release -DWISPMARK_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target Wispmark Slotmeter >/dev/null
wispmark="$build/searcher/driver/Wispmark"
slotmeter="$build/bench/Slotmeter"

words="$build/english-words.txt"
[[ -f $words ]] || gzip -dc "$root/samples/english-words.txt.gz" >"$words"
work="$build/demo"
mkdir -p "$work"
cd "$work"
cp "$words" Lexivault.wrd

search() {
  echo
  echo "\$ Wispmark $*"
  "$wispmark" "$@"
  echo "\$ head -n 8 Wispmark.txt"
  head -n 8 Wispmark.txt | tr -d '\r'
}

# Exact searches; 1536 is even, so the dump lines carry the string and the file name.
search ramjet Lexivault.wrd 1536
search "metal fatigue" Lexivault.wrd 1536
search ize Lexivault.wrd 1537
# The usage text's wildcards and fuzzy examples.
search "psyched^^^^^^ize^" Lexivault.wrd 1536
search "out^^^^^^^^^^^^^ize*" Lexivault.wrd 1536
search "out^^^^^^^^^^^^^ize*" Lexivault.wrd 1537
search 0 ramjet Lexivault.wrd 1536
search 3 psychedlicize Lexivault.wrd 1536

echo
echo "\$ Slotmeter   (until its first report)"
"$slotmeter" | head -n 39 || true
