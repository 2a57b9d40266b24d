#!/usr/bin/env bash
# Makes the benchmark files of compare.sh in DIR; a file already present is kept as it is.
#
#   perf/corpora.sh DIR
#
#   gcide-4.5g.txt      COPIES (default 113) copies of the GNU Collaborative International
#                       Dictionary of English (Debian dict-gcide), each closed by a line feed:
#                       4,514,612,386 bytes, more than 4 GiB so that 64-bit offsets are used
#   gcide-1g.txt        its first 1 GiB, cut back to the last line end
#   words.txt           the bundled word list (samples/english-words.txt.gz)
#   words10-sorted.txt  the word list ten times over, sorted with LC_ALL=C
#   words-crlf.txt      the word list with CRLF line ends
#
# Every file is written under a temporary name and renamed when complete, so an interrupted
# run leaves no half file behind that a later run would take as present.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/.." && pwd)
. "$here/lib/common.sh"

if [ $# -ne 1 ]; then
    echo "usage: perf/corpora.sh DIR" >&2
    exit 2
fi
dir=$1
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
copies=${COPIES:-113}
export LC_ALL=C

words_gz=$repo/samples/english-words.txt.gz
[ -f "$words_gz" ] || { echo "corpora: the bundled word list $words_gz is missing" >&2; exit 1; }

gcide_dz=""
find_gcide() {
    require_packages dict-gcide
    gcide_dz=$(dpkg -L dict-gcide | grep 'gcide\.dict\.dz$' | head -n 1)
    [ -n "$gcide_dz" ] && [ -f "$gcide_dz" ] ||
        { echo "corpora: dict-gcide is installed but lists no gcide.dict.dz" >&2; exit 1; }
}

# Sizes, to check the free space before anything is written.
one_copy_bytes=0
if [ ! -f "$dir/gcide-4.5g.txt" ]; then
    find_gcide
    one_copy_bytes=$(( $(zcat "$gcide_dz" | wc -c) + 1 ))
fi
words_bytes=$(zcat "$words_gz" | wc -c)
words_lines=$(zcat "$words_gz" | wc -l)
one_gib=$((1 << 30))

needed=0
[ -f "$dir/gcide-4.5g.txt" ]     || needed=$((needed + copies * one_copy_bytes + one_copy_bytes))
[ -f "$dir/gcide-1g.txt" ]       || needed=$((needed + one_gib))
[ -f "$dir/words.txt" ]          || needed=$((needed + words_bytes))
[ -f "$dir/words10-sorted.txt" ] || needed=$((needed + 10 * words_bytes))
[ -f "$dir/words-crlf.txt" ]     || needed=$((needed + words_bytes + words_lines))
margin=$((256 << 20))
available=$(perf_available_bytes "$dir")
if [ "$needed" -gt 0 ] && [ $((needed + margin)) -gt "$available" ]; then
    echo "corpora: NOT ENOUGH DISK SPACE in $dir: the missing files need $(perf_gib "$needed")" \
         "(plus $(perf_gib "$margin") to spare), but only $(perf_gib "$available") are free." >&2
    echo "corpora: free some space or give a DIR on another file system." >&2
    exit 1
fi
echo "corpora: $dir: $(perf_gib "$needed") to write, $(perf_gib "$available") free"

say_done() {
    echo "corpora: $1 done, $(wc -c < "$dir/$1") bytes, $(wc -l < "$dir/$1") lines"
}

if [ -f "$dir/gcide-4.5g.txt" ]; then
    echo "corpora: gcide-4.5g.txt present, kept"
else
    echo "corpora: gcide-4.5g.txt: $copies copies of $gcide_dz ..."
    one="$dir/.gcide-one-copy.tmp"
    zcat "$gcide_dz" > "$one"
    # The dictionary text does not end with a line feed; one closes each copy so that no line
    # of the big file joins two copies and its last line is complete.
    [ "$(tail -c 1 "$one" | od -An -c | tr -d ' ')" = '\n' ] || printf '\n' >> "$one"
    out="$dir/.gcide-4.5g.txt.tmp"
    : > "$out"
    for _ in $(seq "$copies"); do cat "$one" >> "$out"; done
    rm -f "$one"
    mv "$out" "$dir/gcide-4.5g.txt"
    say_done gcide-4.5g.txt
fi

if [ -f "$dir/gcide-1g.txt" ]; then
    echo "corpora: gcide-1g.txt present, kept"
else
    out="$dir/.gcide-1g.txt.tmp"
    head -c "$one_gib" "$dir/gcide-4.5g.txt" > "$out"
    size=$(wc -c < "$out")
    if [ "$(tail -c 1 "$out" | od -An -c | tr -d ' ')" != '\n' ]; then
        # GNU sed prints an unterminated last line without adding a line feed, so this counts
        # exactly the bytes behind the last line feed (the lines are far shorter than 64 KiB).
        partial=$(tail -c 65536 "$out" | sed -n '$p' | wc -c)
        truncate -s $((size - partial)) "$out"
    fi
    mv "$out" "$dir/gcide-1g.txt"
    say_done gcide-1g.txt
fi

if [ -f "$dir/words.txt" ]; then
    echo "corpora: words.txt present, kept"
else
    zcat "$words_gz" > "$dir/.words.txt.tmp"
    mv "$dir/.words.txt.tmp" "$dir/words.txt"
    say_done words.txt
fi

if [ -f "$dir/words10-sorted.txt" ]; then
    echo "corpora: words10-sorted.txt present, kept"
else
    for _ in $(seq 10); do cat "$dir/words.txt"; done | sort > "$dir/.words10-sorted.txt.tmp"
    mv "$dir/.words10-sorted.txt.tmp" "$dir/words10-sorted.txt"
    say_done words10-sorted.txt
fi

if [ -f "$dir/words-crlf.txt" ]; then
    echo "corpora: words-crlf.txt present, kept"
else
    sed 's/\r$//; s/$/\r/' "$dir/words.txt" > "$dir/.words-crlf.txt.tmp"
    mv "$dir/.words-crlf.txt.tmp" "$dir/words-crlf.txt"
    say_done words-crlf.txt
fi
