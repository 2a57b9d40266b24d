#!/usr/bin/env bash
# Builds Wispmark and Slotmeter in Release and shows them at work on the two bundled samples, the
# word list and the dictionary prose: searches of each regime that find something, each with its
# counts and the first lines of its dump, then Slotmeter's first report.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/prerequisites.sh"
require_packages "${build_essentials[@]}"

build="$root/build-release"
cmake -S "$root" -B "$build" -G "$(cmake_generator)" -DCMAKE_BUILD_TYPE=Release -DWISPMARK_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target Wispmark Slotmeter >/dev/null
wispmark="$build/searcher/driver/Wispmark"
slotmeter="$build/bench/Slotmeter"

# The two bundled samples, unpacked once: a word list, and prose from a dictionary.
work="$build/demo"
mkdir -p "$work"
for sample in english-words gcide-excerpt; do
  [[ -f $work/$sample.txt ]] || gzip -dc "$root/samples/$sample.txt.gz" >"$work/$sample.txt"
done
cd "$work"

search() {
  local shown="" argument
  for argument in "$@"; do  # shown as typed: quoted when the shell would split or expand it
    if [[ $argument =~ [^A-Za-z0-9._-] ]]; then shown+=" \"$argument\""; else shown+=" $argument"; fi
  done
  echo
  echo "\$ Wispmark$shown"
  "$wispmark" "$@"
  echo "\$ head -n 6 Wispmark.txt"
  head -n 6 Wispmark.txt | tr -d '\r'
}

# Exact: case-sensitive substrings. 7168 and 1536 are even, so the dump lines carry the string
# and the file name; 7169 and 1537 are odd: bare lines.
search "hydraulic ram" gcide-excerpt.txt 7168
search ramjet english-words.txt 1536
search lighthouse gcide-excerpt.txt 7169
# Wildcards: the whole line matches, letters in any case.
search "out^^^^^^^^^^^^^ize*" english-words.txt 1537
search "*steam engine*" gcide-excerpt.txt 7169
search "Ca^^^^^ \\*" gcide-excerpt.txt 7169
# Fuzzy: whole lines within a Levenshtein distance, case-sensitive.
search 1 lighthouse english-words.txt 1536
search 3 psychedelicize english-words.txt 1536
search 1 "   [Obs.]" gcide-excerpt.txt 7169
# Compressed: the sample as it is kept, decoded on the way; the dump is that of the plain text.
cp "$root/samples/gcide-excerpt.txt.gz" .
search "hydraulic ram" gcide-excerpt.txt.gz 7168

echo
echo "\$ Slotmeter   (until its first report)"
"$slotmeter" | head -n 39 || true
