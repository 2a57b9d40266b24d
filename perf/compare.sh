#!/usr/bin/env bash
# Times Wispmark against grep, ripgrep, ugrep and tre-agrep on the files of perf/corpora.sh and
# prints one Markdown table. Nothing is asserted by time: the table shows figures and ratios.
#
#   perf/compare.sh [--peers-only] [--only REGEX] [--chart FILE] DIR [RUNS]
#
#   DIR           the folder made by perf/corpora.sh
#   RUNS          runs per program and workload (default 5); the programs of a row alternate
#                 run by run, and each cell is the median wall time
#   --peers-only  leave Wispmark out (no build, no Wispmark column figures)
#   --only REGEX  measure only the workloads whose name matches REGEX (extended regex); the
#                 bare-read rows of the files they use are always measured
#   --chart FILE  where the SVG bar chart of the ratios goes (default build-perf/compare.svg);
#                 the table itself is also kept as build-perf/compare-table.md
#   WISPMARK=PATH (environment) time that binary instead of building one
#   The compressed rows (perf/compressed.sh) follow in a table of their own ("--only compressed").
#
# Every row checks that all programs report the same lines (FAIL otherwise). The fuzzy rows
# compare each program with a plain Levenshtein count (perf/lib/levenshtein_count.c), since
# ugrep and tre-agrep are known to miss lines there; Wispmark must equal it, the peers are shown
# as 'misses N'. 'of bare read' is the rate of the row's program as a share of the faster
# parallel bare read (perf/bare_read.cpp) of the same file with the same block size, whole
# process against whole process: the pread mode, the pieces mode (256 KiB pieces into one
# buffer per thread) and the mapped mode (which scans a shared read-only mapping in place), each
# with the default and with the passive OpenMP wait policy.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/.." && pwd)
. "$here/lib/common.sh"

usage() { echo "usage: perf/compare.sh [--peers-only] [--only REGEX] [--chart FILE] DIR [RUNS]" >&2; exit 2; }
peers_only=0
only=""
chart=""
positional=()
while [ $# -gt 0 ]; do
    case $1 in
        --peers-only) peers_only=1 ;;
        --only) [ $# -ge 2 ] || usage; only=$2; shift ;;
        --chart) [ $# -ge 2 ] || usage; chart=$2; shift ;;
        -h|--help) sed -n '2,24p' "${BASH_SOURCE[0]}"; exit 0 ;;
        -*) usage ;;
        *) positional+=("$1") ;;
    esac
    shift
done
[ ${#positional[@]} -ge 1 ] && [ ${#positional[@]} -le 2 ] || usage
data=$(cd "${positional[0]}" 2>/dev/null && pwd) || { echo "compare: no folder ${positional[0]}" >&2; exit 1; }
runs=${positional[1]:-5}
[[ $runs =~ ^[1-9][0-9]*$ ]] || usage
[ "$runs" -ge 5 ] || echo "compare: note: $runs runs per cell; the published table uses at least 5" >&2

export LC_ALL=C
buffer_kb=7169 # odd: Wispmark then writes bare dump lines, comparable with the peers' lines
fuzzy_string=psychedelicize

for file in gcide-4.5g.txt gcide-1g.txt words10-sorted.txt; do
    [ -f "$data/$file" ] || { echo "compare: $data/$file is missing: run perf/corpora.sh $data" >&2; exit 1; }
done
# The chart is drawn by Debian's own Python, where python3-matplotlib installs.
require_packages grep:grep rg:ripgrep ugrep:ugrep tre-agrep:tre-agrep g++:g++ gcc:gcc /usr/bin/python3:python3 \
    python3-matplotlib

# --- Build ------------------------------------------------------------------------------------
build=$repo/build-perf
mkdir -p "$build"
[ -n "$chart" ] || chart=$build/compare.svg
case $chart in /*) ;; *) chart=$PWD/$chart ;; esac
g++ -O2 -std=c++20 -fopenmp -I"$repo" "$here/bare_read.cpp" "$repo/searcher/ring/portion_split.cpp" \
    -o "$build/bare_read" ||
    { echo "compare: cannot build bare_read" >&2; exit 1; }
gcc -O2 -std=c11 "$here/lib/levenshtein_count.c" -o "$build/levenshtein_count" ||
    { echo "compare: cannot build levenshtein_count" >&2; exit 1; }
wispmark=""
if [ "$peers_only" -eq 0 ] && [ -n "${WISPMARK:-}" ]; then
    wispmark=$(cd "$(dirname "$WISPMARK")" && pwd)/$(basename "$WISPMARK")
    [ -x "$wispmark" ] || { echo "compare: WISPMARK=$WISPMARK is no executable" >&2; exit 1; }
elif [ "$peers_only" -eq 0 ]; then
    require_packages cmake:cmake ninja:ninja-build
    { cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -G Ninja -DWISPMARK_TESTS=OFF &&
      cmake --build "$build" --target Wispmark; } > "$build/compare-build.log" 2>&1 ||
        { echo "compare: the Release build of Wispmark failed; see $build/compare-build.log" >&2; exit 1; }
    wispmark=$(find "$build" -type f -name Wispmark -perm -u+x | head -n 1)
    [ -n "$wispmark" ] || { echo "compare: the build made no Wispmark binary" >&2; exit 1; }
fi

# --- Workloads --------------------------------------------------------------------------------
# A row is a workload on one file: kind (exact, wildcards, fuzzy, limit), its programs, and for
# each program a command in shell words (eval'd in the scratch folder).
rows=()
declare -A row_label row_file row_kind row_programs row_bound command
q() { printf '%q ' "$@"; }

add_row() { # add_row ID KIND FILE LABEL
    if [ "$2" != limit ] && [ -n "$only" ] && ! [[ $1 =~ $only ]]; then return 1; fi
    rows+=("$1"); row_kind[$1]=$2; row_file[$1]=$3; row_label[$1]=$4; row_programs[$1]=""
}
add_program() { # add_program ID PROGRAM WORDS...
    local id=$1 program=$2; shift 2
    row_programs[$id]+="$program "
    command[$id,$program]=$(q "$@")
}
with_wispmark() { [ "$peers_only" -eq 0 ] && add_program "$@"; return 0; }

big=$data/gcide-4.5g.txt
for exact in 'hydraulic ram' 'th' 'lighthouse'; do
    id="exact '$exact'"
    add_row "$id" exact "$big" "exact '$exact'" || continue
    with_wispmark "$id" Wispmark "$wispmark" "$exact" "$big" "$buffer_kb"
    add_program "$id" grep grep -F -a -e "$exact" "$big"
    add_program "$id" rg rg -F -a --mmap -e "$exact" "$big"
    add_program "$id" ugrep ugrep -F -a -e "$exact" "$big"
done

# The rare string on the 1 GiB text too: there a run's fixed costs weigh more.
id="exact 'hydraulic ram' 1g"
if add_row "$id" exact "$data/gcide-1g.txt" "exact 'hydraulic ram'"; then
    with_wispmark "$id" Wispmark "$wispmark" 'hydraulic ram' "$data/gcide-1g.txt" "$buffer_kb"
    add_program "$id" grep grep -F -a -e 'hydraulic ram' "$data/gcide-1g.txt"
    add_program "$id" rg rg -F -a --mmap -e 'hydraulic ram' "$data/gcide-1g.txt"
    add_program "$id" ugrep ugrep -F -a -e 'hydraulic ram' "$data/gcide-1g.txt"
fi

# Wildcards and their regular expressions. Wispmark folds ASCII letters only and its '*' takes
# any bytes; with LC_ALL=C, grep -i and [a-z] are ASCII too, and rg gets --no-unicode for the
# same reason. '^' is one optional ASCII letter, so thirteen of them are [a-z]{0,13} under -i.
# Wispmark drops a CR before the line feed; gcide has none, so the expressions need no \r?.
wildcards=('out^^^^^^^^^^^^^ize*' '*tion')
expressions=('out[a-z]{0,13}ize.*' '.*tion')
for i in "${!wildcards[@]}"; do
    id="wildcards '${wildcards[$i]}'"
    add_row "$id" wildcards "$big" "wildcards '${wildcards[$i]}'" || continue
    with_wispmark "$id" Wispmark "$wispmark" "${wildcards[$i]}" "$big" "$buffer_kb"
    add_program "$id" grep grep -a -x -i -E -e "${expressions[$i]}" "$big"
    add_program "$id" rg rg -a -x -i --no-unicode -e "${expressions[$i]}" "$big"
done

# tre-agrep has no -x: the anchors make it match whole lines.
for file in gcide-1g.txt words10-sorted.txt; do
    for bound in 1 2 3; do
        id="fuzzy $bound $file"
        add_row "$id" fuzzy "$data/$file" "fuzzy $bound '$fuzzy_string'" || continue
        row_bound[$id]=$bound
        with_wispmark "$id" Wispmark "$wispmark" "$bound" "$fuzzy_string" "$data/$file" "$buffer_kb"
        add_program "$id" ugrep ugrep -a -x -Z"$bound" -e "$fuzzy_string" "$data/$file"
        add_program "$id" tre-agrep tre-agrep -"$bound" -e "^$fuzzy_string\$" "$data/$file"
    done
done

# The reading limit of every file that a measured row reads.
declare -A used_files=()
for id in "${rows[@]}"; do used_files[${row_file[$id]}]=1; done
for file in "$big" "$data/gcide-1g.txt" "$data/words10-sorted.txt"; do
    [ -n "${used_files[$file]:-}" ] || continue
    for mode in fread split pread; do
        id="limit $mode $(basename "$file")"
        add_row "$id" limit "$file" "bare read: $mode"
        add_program "$id" bare_read "$build/bare_read" "$file" "$buffer_kb" "$mode"
    done
    # The default OpenMP wait spins; on a busy machine a team of one thread per core then
    # loses whole time slices at every block's barrier. Sleeping waits show what is left.
    id="limit pread-passive $(basename "$file")"
    add_row "$id" limit "$file" "bare read: pread, passive wait"
    add_program "$id" bare_read env OMP_WAIT_POLICY=passive "$build/bare_read" "$file" "$buffer_kb" pread
    # Every thread reads 256 KiB pieces into one buffer of its own, which stays in its core's
    # cache: the copy from the page cache then lands in warm lines, the rate a slice-sized fill reaches.
    id="limit pieces $(basename "$file")"
    add_row "$id" limit "$file" "bare read: pieces, own buffers"
    add_program "$id" bare_read "$build/bare_read" "$file" "$buffer_kb" pieces
    id="limit pieces-passive $(basename "$file")"
    add_row "$id" limit "$file" "bare read: pieces, passive wait"
    add_program "$id" bare_read env OMP_WAIT_POLICY=passive "$build/bare_read" "$file" "$buffer_kb" pieces
    # In place: no copy, but the mapping's page tables are set up and torn down in the run.
    id="limit mapped $(basename "$file")"
    add_row "$id" limit "$file" "bare read: mapped, in place"
    add_program "$id" bare_read "$build/bare_read" "$file" "$buffer_kb" mapped
    id="limit mapped-passive $(basename "$file")"
    add_row "$id" limit "$file" "bare read: mapped, passive wait"
    add_program "$id" bare_read env OMP_WAIT_POLICY=passive "$build/bare_read" "$file" "$buffer_kb" mapped
done
[ ${#rows[@]} -gt 0 ] || { echo "compare: no workload matches '$only'" >&2; exit 1; }

# --- Measuring --------------------------------------------------------------------------------
scratch=$(mktemp -d "$data/.compare-scratch.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" || exit 1

echo "compare: warming the page cache ..." >&2
for file in "${!used_files[@]}"; do cat "$file" > /dev/null; cat "$file" > /dev/null; done
[ -z "$wispmark" ] || cat "$wispmark" > /dev/null

declare -A times counts problems
note_problem() { problems[$1,$2]+="${problems[$1,$2]:+; }$3"; }

run_once() { # run_once ID PROGRAM: one timed run; records its time and checks its result
    local id=$1 program=$2 rc t0 t1 count log
    rm -f "$scratch/out.txt" "$scratch/Wispmark.txt"
    case $program in
        Wispmark|bare_read) log=$scratch/$program.log
              t0=$EPOCHREALTIME; eval "${command[$id,$program]}" > "$log" 2>&1; rc=$?; t1=$EPOCHREALTIME ;;
        *)    log=$scratch/peer.err
              t0=$EPOCHREALTIME; eval "${command[$id,$program]}" > "$scratch/out.txt" 2> "$log"; rc=$?; t1=$EPOCHREALTIME ;;
    esac
    times[$id,$program]+="$(( ${t1/./} - ${t0/./} )) "
    case $program in
        Wispmark)
            if [ "$rc" -ne 0 ] || ! grep -q '^Wispmark: Done\.' "$log"; then
                note_problem "$id" "$program" "exit $rc, $(tr '\r' '\n' < "$log" | grep -v '^$' | tail -n 1)"
                count=-1
            else
                count=$(wc -l < "$scratch/Wispmark.txt")
                local reported
                reported=$(sed -n 's/^Wispmark: .*Dumped xgrams: \([0-9,/]*\)$/\1/p' "$log" | sed 's/.*\///; s/,//g')
                [ "$reported" = "$count" ] || note_problem "$id" "$program" "report says $reported dumped, dump has $count lines"
            fi ;;
        bare_read)
            count=$(sed -n 's/^[a-z]*: \([0-9]*\) bytes.*/\1/p' "$log")
            [ "$rc" -eq 0 ] && [ "$count" = "$(wc -c < "${row_file[$id]}")" ] ||
                note_problem "$id" "$program" "exit $rc, read ${count:-nothing}: $(tail -n 1 "$log")" ;;
        *)
            count=$(wc -l < "$scratch/out.txt")
            [ "$rc" -le 1 ] || { note_problem "$id" "$program" "exit $rc: $(head -n 1 "$log")"; count=-1; } ;;
    esac
    if [ -z "${counts[$id,$program]:-}" ]; then
        counts[$id,$program]=$count
    elif [ "${counts[$id,$program]}" != "$count" ]; then
        note_problem "$id" "$program" "counts differ between runs (${counts[$id,$program]}, $count)"
    fi
    rm -f "$scratch/out.txt" "$scratch/Wispmark.txt"
    printf 'compare: %-34s %-10s %8.3f s  %s\n' "${row_label[$id]} ($(basename "${row_file[$id]}"))" \
        "$program" "$(awk -v u="$(( ${t1/./} - ${t0/./} ))" 'BEGIN { print u / 1e6 }')" "$count" >&2
}

declare -A truth
for id in "${rows[@]}"; do
    if [ "${row_kind[$id]}" = fuzzy ]; then
        truth[$id]=$("$build/levenshtein_count" "${row_bound[$id]}" "$fuzzy_string" "${row_file[$id]}")
    fi
    for run in $(seq "$runs"); do
        for program in ${row_programs[$id]}; do run_once "$id" "$program"; done
    done
done

# --- Table ------------------------------------------------------------------------------------
median() { # median of microsecond figures, printed in seconds
    tr ' ' '\n' <<< "$1" | grep . | sort -n |
        awk '{ v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.3f", m / 1e6 }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
percent() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.0f %%", 100 * a / b }'; }
rate() { awk -v bytes="$1" -v s="$2" 'BEGIN { printf "%.2f", bytes / s / 1e9 }'; }

declare -A medians
for id in "${rows[@]}"; do
    for program in ${row_programs[$id]}; do medians[$id,$program]=$(median "${times[$id,$program]}"); done
done
limit_median() { # the fastest of the parallel bare reads of the file
    local name mode
    name=$(basename "$1")
    for mode in pread pread-passive pieces pieces-passive mapped mapped-passive; do printf '%s\n' "${medians[limit $mode $name,bare_read]:-}"; done |
        grep . | sort -n | head -n 1
}

columns=(Wispmark grep rg ugrep tre-agrep)
{
    printf 'workload\tfile\tlines\tWispmark s\tgrep s\trg s\tugrep s\ttre-agrep s\tGB/s\tof bare read\tcheck\n'
    for id in "${rows[@]}"; do
        kind=${row_kind[$id]}; file=${row_file[$id]}
        size=$(wc -c < "$file")
        programs=${row_programs[$id]}
        first=${programs%% *}
        subject="" # the program whose rate the last two columns show
        line="${row_label[$id]}\t$(basename "$file")"
        check=ok
        details=""
        for program in $programs; do
            [ -z "${problems[$id,$program]:-}" ] || { check=FAIL; details+="; $program: ${problems[$id,$program]}"; }
        done
        case $kind in
            limit)
                line+="\t-\t${medians[$id,bare_read]} (bare)\t-\t-\t-\t-"
                subject=bare_read ;;
            fuzzy)
                true_count=${truth[$id]}
                line+="\t$true_count true"
                for column in "${columns[@]}"; do
                    if [[ " $programs " != *" $column "* ]]; then line+="\t-"; continue; fi
                    cell=${medians[$id,$column]}
                    [ "$column" = Wispmark ] || [ -z "$wispmark" ] || cell+=" (x$(ratio "${medians[$id,$column]}" "${medians[$id,Wispmark]}"))"
                    found=${counts[$id,$column]}
                    if [ "$found" = "$true_count" ]; then :
                    elif [ "$column" = Wispmark ]; then check=FAIL; details+="; Wispmark found $found, true $true_count"
                    elif [ "$found" -lt 0 ]; then cell+=" failed"
                    elif [ "$found" -lt "$true_count" ]; then cell+=" misses $((true_count - found))"
                    else cell+=" extra $((found - true_count))"; fi
                    line+="\t$cell"
                done ;;
            *)
                line+="\t${counts[$id,$first]}"
                for column in "${columns[@]}"; do
                    if [[ " $programs " != *" $column "* ]]; then line+="\t-"; continue; fi
                    cell=${medians[$id,$column]}
                    [ "$column" = Wispmark ] || [ -z "$wispmark" ] || cell+=" (x$(ratio "${medians[$id,$column]}" "${medians[$id,Wispmark]}"))"
                    if [ "${counts[$id,$column]}" != "${counts[$id,$first]}" ]; then
                        check=FAIL; details+="; $column found ${counts[$id,$column]}"
                    fi
                    line+="\t$cell"
                done ;;
        esac
        if [ "$kind" != limit ]; then
            if [ -n "$wispmark" ]; then
                subject=Wispmark
            else # peers only: show the fastest peer
                for program in $programs; do
                    if [ -z "$subject" ] || awk -v a="${medians[$id,$program]}" -v b="${medians[$id,$subject]}" 'BEGIN { exit !(a < b) }'; then
                        subject=$program
                    fi
                done
            fi
        fi
        seconds=${medians[$id,$subject]}
        tag=""; [ "$kind" = limit ] || [ "$subject" = Wispmark ] || tag="$subject "
        limit=$(limit_median "$file")
        line+="\t$tag$(rate "$size" "$seconds")\t"
        [ -n "$limit" ] && line+="$tag$(percent "$limit" "$seconds")" || line+="-"
        [ "$check" = ok ] || check="FAIL: ${details#; }"
        line+="\t$check"
        printf '%b\n' "$line"
    done
} > "$scratch/table.tsv"

load=$(cut -d' ' -f1-3 /proc/loadavg)
echo
echo "Wispmark vs peers, $runs runs per cell (median wall time in seconds, peer / Wispmark in brackets),"
echo "LC_ALL=C, page cache hot, MasterBufferSize $buffer_kb KB, $(nproc) cores, load average before the table: $load."
if [ -n "${WISPMARK:-}" ] && [ -n "$wispmark" ]; then
    echo "Wispmark: the binary $WISPMARK."
elif [ -n "$wispmark" ]; then
    echo "Wispmark: Release build of commit $(git -C "$repo" describe --always --dirty 2>/dev/null || echo unknown)."
fi
echo "Peers: $(grep --version | head -n 1), $(rg --version | head -n 1), $(ugrep --version | head -n 1 | cut -d' ' -f1-2), $(tre-agrep --version 2>&1 | head -n 1)."
awk -v l="${load%% *}" -v n="$(nproc)" 'BEGIN { exit !(l > 1) }' &&
    echo "NOTE: the machine was busy (load above 1): rows that need every core, above all the parallel bare reads, suffer most."
echo "Bare-read rows show bare_read's own time in the Wispmark column; 'of bare read' is a rate as a share of the fastest parallel bare read (pread, pieces or mapped) of the same file."
[ -z "$wispmark" ] && echo "Peers only: 'GB/s' and 'of bare read' show the fastest peer of the row."
echo
awk -F '\t' '
    { for (i = 1; i <= NF; i++) { cell[NR, i] = $i; if (length($i) > width[i]) width[i] = length($i) } }
    NF > columns { columns = NF }
    END {
        for (r = 1; r <= NR; r++) {
            line = "|"
            for (i = 1; i <= columns; i++) line = line sprintf(" %-*s |", width[i], cell[r, i])
            print line
            if (r == 1) {
                line = "|"
                for (i = 1; i <= columns; i++) { bar = sprintf("%*s", width[i], ""); gsub(/ /, "-", bar); line = line " " bar " |" }
                print line
            }
        }
    }' "$scratch/table.tsv" | tee "$build/compare-table.md"

# The ratios as a bar chart, one bar per peer and workload (none in a peers-only run).
if [ -n "$wispmark" ]; then
    if "$here/lib/ratio_chart.py" "$build/compare-table.md" "$chart" \
        "Wispmark against its peers: $(nproc) cores, page cache hot, medians of $runs runs"; then
        echo "compare: chart of the ratios: $chart" >&2
    else
        echo "compare: the chart could not be drawn; the table is in $build/compare-table.md" >&2
    fi
fi

# --- Compressed files -------------------------------------------------------------------------
# Their own table (perf/compressed.sh): gcide-1g.txt by lbzip2, xz -T0, gzip and zstd, beside the
# decoders alone, rg -z, ugrep -z and the pipelines.
if [ -n "$wispmark" ] && { [ -z "$only" ] || [[ compressed =~ $only ]]; }; then
    WISPMARK=$wispmark "$here/compressed.sh" "$data" "$runs"
fi
