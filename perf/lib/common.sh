# Helpers shared by the scripts of perf/; sourced, not run.

# Packages are checked and installed by the scripts' one helper, require_packages.
. "$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/scripts/prerequisites.sh"

# perf_available_bytes DIR: free bytes on the file system that holds DIR.
perf_available_bytes() {
    df -P -B1 "$1" | awk 'NR == 2 { print $4 }'
}

# perf_gib BYTES: the byte count as GiB with one decimal.
perf_gib() {
    awk -v b="$1" 'BEGIN { printf "%.1f GiB", b / 1073741824 }'
}
