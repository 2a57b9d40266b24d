# Helpers shared by the scripts of perf/; sourced, not run.

perf_apt_updated=0

# perf_install PACKAGE WHY: installs a Debian package as root; otherwise stops and says which
# package is missing.
perf_install() {
    local package=$1 why=$2
    if [ "$(id -u)" -ne 0 ]; then
        echo "perf: $why is missing: install the Debian package '$package' (apt-get install $package)" >&2
        exit 1
    fi
    echo "perf: installing the Debian package '$package' for $why ..." >&2
    if [ "$perf_apt_updated" -eq 0 ]; then
        apt-get update -qq >&2 || true
        perf_apt_updated=1
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$package" >&2 ||
        { echo "perf: could not install '$package'" >&2; exit 1; }
}

# perf_need COMMAND PACKAGE: makes sure COMMAND is on the PATH.
perf_need() {
    command -v "$1" >/dev/null 2>&1 && return 0
    perf_install "$2" "'$1'"
    command -v "$1" >/dev/null 2>&1 ||
        { echo "perf: '$2' is installed but '$1' is still missing" >&2; exit 1; }
}

# perf_need_package PACKAGE: makes sure the Debian package is installed.
perf_need_package() {
    dpkg -s "$1" >/dev/null 2>&1 && return 0
    perf_install "$1" "the package '$1'"
}

# perf_available_bytes DIR: free bytes on the file system that holds DIR.
perf_available_bytes() {
    df -P -B1 "$1" | awk 'NR == 2 { print $4 }'
}

# perf_gib BYTES: the byte count as GiB with one decimal.
perf_gib() {
    awk -v b="$1" 'BEGIN { printf "%.1f GiB", b / 1073741824 }'
}
