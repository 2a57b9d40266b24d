#!/usr/bin/env bash
# Times Wispmark on compressed copies of gcide-1g.txt against the decoders alone (to /dev/null),
# rg -z, ugrep -z and the pipelines of a parallel decoder into rg -F, and the same files through a
# pipe (`cat F | Wispmark ... /dev/stdin`, decoded as a stream), and prints one Markdown table
# with Wispmark's peak memory. Nothing is asserted by time: the table shows figures.
#
#   perf/compressed.sh DIR [RUNS]
#
#   DIR    the folder made by perf/corpora.sh; the compressed copies are made there once:
#          gcide-1g.txt.bz2 (lbzip2), .xz (xz -T0, in blocks), .gz (gzip: one member),
#          gcide-1g-pigz.txt.gz (pigz: one member), .zst (zstd -T0: one frame), and zeros-3g.xz
#          (3 GiB of zeros, a decompression bomb); for the rows gz1, gz9 and xz8 (not run unless
#          asked), gcide-1g-1.txt.gz and gcide-1g-9.txt.gz (gzip -1 and gzip -9: one member) and
#          gcide-1g-8m.txt.xz (xz -T0 --block-size=8MiB: 128 blocks instead of 43)
#   RUNS   runs per program (default 5); each cell is the median wall time
#   WISPMARK=PATH, COMPRESSED_DECODE=PATH (environment) time these binaries instead of building
#   ROWS="gz pigz" (environment) times these rows only (of bz2 xz gz pigz zst, and gz1 gz9 xz8)
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/.." && pwd)
. "$here/lib/common.sh"

[ $# -ge 1 ] && [ $# -le 2 ] || { echo "usage: perf/compressed.sh DIR [RUNS]" >&2; exit 2; }
data=$(cd "$1" 2>/dev/null && pwd) || { echo "compressed: no folder $1" >&2; exit 1; }
runs=${2:-5}
export LC_ALL=C
string='hydraulic ram'
buffer_kb=7169 # odd: bare dump lines, comparable with the peers' lines
text=$data/gcide-1g.txt
[ -f "$text" ] || { echo "compressed: $text is missing: run perf/corpora.sh $data" >&2; exit 1; }
for need in lbzip2:lbzip2 xz:xz-utils gzip:gzip pigz:pigz igzip:isal zstd:zstd rg:ripgrep ugrep:ugrep; do require_packages "$need"; done
require_packages /usr/bin/time:time

# --- Files ------------------------------------------------------------------------------------
make_file() { # make_file NAME COMMAND...: the command's standard output, kept once complete
    [ -f "$data/$1" ] && return 0
    echo "compressed: making $1 ..." >&2
    local name=$1; shift
    "$@" > "$data/$name.partial" && mv "$data/$name.partial" "$data/$name"
}
rows=(${ROWS:-bz2 xz gz pigz zst})
declare -A maker=([bz2]="lbzip2 -c" [xz]="xz -c -T0" [gz]="gzip -c" [pigz]="pigz -c" [zst]="zstd -q -c -T0"
                  [gz1]="gzip -1 -c" [gz9]="gzip -9 -c" [xz8]="xz -c -T0 --block-size=8MiB")
declare -A path=([bz2]=gcide-1g.txt.bz2 [xz]=gcide-1g.txt.xz [gz]=gcide-1g.txt.gz [pigz]=gcide-1g-pigz.txt.gz
                 [zst]=gcide-1g.txt.zst [gz1]=gcide-1g-1.txt.gz [gz9]=gcide-1g-9.txt.gz [xz8]=gcide-1g-8m.txt.xz)
for row in "${rows[@]}"; do make_file "${path[$row]}" ${maker[$row]} "$text"; done
# The bomb is an xz file: made and timed with the xz row.
bomb=0
[[ " ${rows[*]} " == *" xz "* ]] && bomb=1
[ $bomb = 0 ] || make_file zeros-3g.xz sh -c 'head -c 3221225472 /dev/zero | xz -c -T0'

# --- Build ------------------------------------------------------------------------------------
build=$repo/build-perf
mkdir -p "$build"
wispmark=${WISPMARK:-}
decode=${COMPRESSED_DECODE:-}
if [ -z "$wispmark" ] || [ -z "$decode" ]; then
    require_packages cmake:cmake
    require_packages ninja:ninja-build
    { cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -G Ninja -DWISPMARK_TESTS=OFF &&
      cmake --build "$build" --target Wispmark compressed_decode; } > "$build/compressed-build.log" 2>&1 ||
        { echo "compressed: the Release build failed; see $build/compressed-build.log" >&2; exit 1; }
    [ -n "$wispmark" ] || wispmark=$build/searcher/driver/Wispmark
    [ -n "$decode" ] || decode=$build/perf/compressed_decode
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" || exit 1

# --- Runs -------------------------------------------------------------------------------------
declare -A times memory counts
measure() { # measure KEY COMMAND: one run; wall seconds and peak RSS (KB) noted under KEY
    local key=$1 command=$2
    rm -f Wispmark.txt out.txt
    /usr/bin/time -f '%e %M' -o timing.txt bash -c "$command" > out.txt 2> err.txt
    local rc=$?
    read -r seconds kilobytes < <(tail -n 1 timing.txt)
    times[$key]+="$seconds "
    memory[$key]=$kilobytes
    if [[ $key == *,Wispmark || $key == *,stream ]]; then
        counts[$key]=$(sed -n 's/^Wispmark: Dumped xgrams: \([0-9,]*\)$/\1/p' out.txt | tr -d ,)
        [ -n "${counts[$key]}" ] || counts[$key]="exit $rc: $(tr '\r' '\n' < out.txt | grep . | tail -n 1)"
    elif [[ $key == *,rg-z || $key == *,ugrep-z || $key == *,pipeline ]]; then
        counts[$key]=$(wc -l < out.txt)
    fi
    printf 'compressed: %-32s %8s s %8s KB\n' "$key" "$seconds" "$kilobytes" >&2
}
median() { tr ' ' '\n' <<< "$1" | grep . | sort -n | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

q() { printf '%q' "$1"; }
declare -A tool=([bz2]="lbzip2 -dc" [xz]="xz -dc -T0" [gz]="gzip -dc" [pigz]="gzip -dc" [zst]="zstd -dc -q"
                 [gz1]="gzip -dc" [gz9]="gzip -dc" [xz8]="xz -dc -T0")
# A gzip member's fastest decoder alone, and the pipeline of it into rg -F.
declare -A fast=([gz]="igzip -dc" [pigz]="igzip -dc" [gz1]="igzip -dc" [gz9]="igzip -dc")
for row in "${rows[@]}"; do
    file=$data/${path[$row]}
    cat "$file" > /dev/null
    for run in $(seq "$runs"); do
        measure "$row,Wispmark" "$(q "$wispmark") $(q "$string") $(q "$file") $buffer_kb"
        measure "$row,stream" "cat $(q "$file") | $(q "$wispmark") $(q "$string") /dev/stdin $buffer_kb"
        measure "$row,source" "$(q "$decode") $(q "$file")"
        measure "$row,decoder" "${tool[$row]} $(q "$file") > /dev/null"
        measure "$row,rg-z" "rg -z -F -a -e $(q "$string") $(q "$file")"
        measure "$row,ugrep-z" "ugrep -z -F -a -e $(q "$string") $(q "$file")"
        case $row in bz2|xz|xz8|zst) measure "$row,pipeline" "${tool[$row]} $(q "$file") | rg -F -a -e $(q "$string")" ;; esac
        if [ -n "${fast[$row]:-}" ]; then
            measure "$row,fast" "${fast[$row]} $(q "$file") > /dev/null"
            measure "$row,pipeline" "${fast[$row]} $(q "$file") | rg -F -a -e $(q "$string")"
        fi
    done
done
for run in $(seq $(( bomb * runs ))); do
    measure "bomb,Wispmark" "$(q "$wispmark") $(q "$string") $(q "$data/zeros-3g.xz") $buffer_kb"
done

# --- Table ------------------------------------------------------------------------------------
echo
echo "Wispmark on gcide-1g.txt compressed, '$string', MasterBufferSize $buffer_kb, $(nproc) cores, page cache hot, medians of $runs runs (s)."
echo "'source alone': Wispmark's decoding without the search (perf/compressed_decode); 'pipeline': the decoder alone piped into rg -F."
echo "'cat |': the same file through a pipe to Wispmark's standard input, decoded as a stream; 'cat | vs by name' is its time over the file's."
echo
echo "| file | Wispmark | its peak RSS | cat \\| Wispmark | its peak RSS | cat \\| vs by name | source alone | decoder alone | igzip -dc alone | rg -z | ugrep -z | pipeline | Wispmark vs decoder | vs igzip | vs faster -z | vs pipeline |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
for row in "${rows[@]}"; do
    w=$(median "${times[$row,Wispmark]}")
    c=$(median "${times[$row,stream]}")
    d=$(median "${times[$row,decoder]}")
    r=$(median "${times[$row,rg-z]}")
    u=$(median "${times[$row,ugrep-z]}")
    p=- f=- vf=- vp=-
    [ -n "${times[$row,pipeline]:-}" ] && p=$(median "${times[$row,pipeline]}") && vp="$(ratio "$p" "$w") x"
    [ -n "${times[$row,fast]:-}" ] && f=$(median "${times[$row,fast]}") && vf="$(ratio "$f" "$w") x"
    best=$(awk -v a="$r" -v b="$u" 'BEGIN { print a < b ? a : b }')
    check=""
    [ "${counts[$row,Wispmark]}" = "${counts[$row,rg-z]}" ] ||
        check=" (FAIL: Wispmark ${counts[$row,Wispmark]} lines, rg -z ${counts[$row,rg-z]})"
    stream_check=""
    [ "${counts[$row,stream]}" = "${counts[$row,rg-z]}" ] ||
        stream_check=" (FAIL: ${counts[$row,stream]} lines, rg -z ${counts[$row,rg-z]})"
    maker=${tool[$row]%% *}
    [ "$row" = pigz ] && maker=pigz
    [ "$row" = gz1 ] && maker="gzip -1"
    [ "$row" = gz9 ] && maker="gzip -9"
    [ "$row" = xz8 ] && maker="xz --block-size=8MiB"
    printf '| %s (%s MB) by %s | %s%s | %s MiB | %s%s | %s MiB | %s x | %s | %s: %s | %s | %s | %s | %s | %s x | %s | %s x | %s |\n' \
        "${path[$row]##*.}" "$(( $(stat -c %s "$data/${path[$row]}") / 1000000 ))" "$maker" "$w" "$check" \
        "$(( memory[$row,Wispmark] / 1024 ))" "$c" "$stream_check" "$(( memory[$row,stream] / 1024 ))" "$(ratio "$c" "$w")" "$(median "${times[$row,source]}")" "${tool[$row]}" "$d" "$f" "$r" "$u" \
        "$p" "$(ratio "$d" "$w")" "$vf" "$(ratio "$best" "$w")" "$vp"
done
echo
[ $bomb = 0 ] || echo "3 GiB of zeros in $(( $(stat -c %s "$data/zeros-3g.xz") / 1024 )) KiB of xz: Wispmark stops in $(median "${times[bomb,Wispmark]}") s with" \
    "'$(tr '\r' '\n' < out.txt | grep . | tail -n 1)', peak RSS $(( memory[bomb,Wispmark] / 1024 )) MiB."
