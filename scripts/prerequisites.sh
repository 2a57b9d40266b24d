# Sourced by every script of scripts/ and perf/: the one place that makes sure the Debian packages
# a script needs are present. As root a missing package is installed with apt-get; otherwise the
# script names it and stops. Messages go to stderr, so that a script's figures on stdout stay clean.

prerequisites_apt_updated=0

# require_packages NEED ...: each NEED is "command:package" (the command on the PATH),
# "/path:package" (the file present) or a bare "package" (the Debian package installed).
require_packages() {
  local missing=() need command package
  for need in "$@"; do
    if [[ $need == *:* ]]; then
      command=${need%%:*}
      package=${need#*:}
      if [[ $command == /* ]]; then
        [[ -e $command ]] || missing+=("$package")
      else
        command -v "$command" >/dev/null 2>&1 || missing+=("$package")
      fi
    else
      dpkg -s "$need" >/dev/null 2>&1 || missing+=("$need")
    fi
  done
  [[ ${#missing[@]} -eq 0 ]] && return 0
  if [[ $(id -u) -eq 0 ]] && command -v apt-get >/dev/null 2>&1; then
    echo "Installing missing Debian packages: ${missing[*]}" >&2
    # The package lists are refreshed once per script, and only when an install needs them.
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}" >/dev/null 2>&1 ||
      { [[ $prerequisites_apt_updated == 0 ]] && prerequisites_apt_updated=1 && apt-get update -q >/dev/null &&
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}" >/dev/null; } ||
      { echo "Could not install: ${missing[*]}" >&2; exit 1; }
  else
    echo "Missing Debian packages: ${missing[*]} (install them with: sudo apt-get install ${missing[*]})" >&2
    exit 1
  fi
}

build_essentials=("cmake:cmake" "g++:g++" "gzip:gzip")
# Compressed textual files: the decoders' libraries, and the compressors that make the tests' fixtures.
build_essentials+=("pkg-config:pkg-config" "/usr/include/zlib.h:zlib1g-dev" "/usr/include/bzlib.h:libbz2-dev"
                   "/usr/include/lzma.h:liblzma-dev" "/usr/include/zstd.h:libzstd-dev"
                   "/usr/include/libdeflate.h:libdeflate-dev" "/usr/include/isa-l/igzip_lib.h:libisal-dev"
                   "igzip:isal" "xz:xz-utils" "zstd:zstd" "bzip2:bzip2" "lbzip2:lbzip2" "pbzip2:pbzip2" "pigz:pigz")
# Wispmark-mpi's build and tests: Open MPI's library and headers, and mpirun.
mpi_essentials=("/usr/lib/x86_64-linux-gnu/openmpi/include/mpi.h:libopenmpi-dev" "mpirun:openmpi-bin")

# The generator: Ninja when it is there, else Make.
cmake_generator() {
  if command -v ninja >/dev/null 2>&1; then echo "Ninja"; else echo "Unix Makefiles"; fi
}
