#!/usr/bin/env bash
# Peak resident memory of Wispmark on fills that carry long unfinished lines, against the bound
# 2 x MasterBufferSize KB + 64 MiB. Prints one line per program; nothing is asserted.
#
#   perf/carry_memory.sh [BUFFER_KB] [FILLS]   (default 131072 KB, 10 fills)
#   WISPMARK=PATH [BASELINE=PATH]               the binaries to measure (BASELINE: a second one, side by side)
#
# The file is made so that its fills end in carries of nearly a sixteenth of the buffer or of a
# few bytes, in an order that gives every slot of the ring both kinds: a slot that once held a
# long carry and then a long read holds the buffer plus that carry unless it gives pages back.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/lib/common.sh"
require_packages /usr/bin/time:time
require_packages /usr/bin/python3:python3
kb=${1:-131072}
fills=${2:-10}
[ -n "${WISPMARK:-}" ] || { echo "carry_memory: set WISPMARK=PATH" >&2; exit 2; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
/usr/bin/python3 - "$kb" "$fills" "$scratch/carries.txt" <<'PY'
import sys
kb, fills, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
B = kb * 1024
long_carry = B // 16 - 8192
rest = 4096  # of a long line, in the fill after the one it starts in
carries = [long_carry if k % 3 != 2 else 0 for k in range(fills)]
short = b"the quick brown fox jumps over the lazy dog, a line of the text\n"
with open(path, "wb") as out:
    previous = 0
    for carry in carries:
        head = (b"x" * rest + b"\n") if previous else b""
        body = B - previous - len(head) - carry
        lines = short * (body // len(short))
        pad = body - len(lines)
        if pad:
            lines = lines[:-1] + b"y" * pad + b"\n" if lines else b"y" * (pad - 1) + b"\n"
        out.write(head + lines + b"x" * carry)
        previous = carry
    out.write(b"x" * rest + b"\n")
PY
bound=$((2 * kb + 65536))
measure() { # NAME BINARY
    local rss
    rss=$(cd "$scratch" && /usr/bin/time -f '%M' "$2" fox carries.txt "$kb" 2>&1 >/dev/null | tail -n 1)
    printf '%-10s buffer %s KB, %s fills: peak RSS %s KB, bound 2 x B + 64 MiB = %s KB (%s)\n' "$1" "$kb" "$fills" \
        "$rss" "$bound" "$([ "$rss" -le "$bound" ] && echo within || echo OVER)"
}
measure Wispmark "$WISPMARK"
[ -z "${BASELINE:-}" ] || measure baseline "$BASELINE"
