# Sourced by the other scripts: makes sure the Debian packages a script needs are present.
# As root a missing package is installed with apt-get; otherwise the script names it and stops.

# require_packages "command:package" ...
require_packages() {
  local missing=() pair command package
  for pair in "$@"; do
    command=${pair%%:*}
    package=${pair#*:}
    if [[ $command == /* ]]; then
      [[ -e $command ]] || missing+=("$package")
    else
      command -v "$command" >/dev/null 2>&1 || missing+=("$package")
    fi
  done
  [[ ${#missing[@]} -eq 0 ]] && return 0
  if [[ $(id -u) -eq 0 ]] && command -v apt-get >/dev/null 2>&1; then
    echo "Installing missing Debian packages: ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}" >/dev/null ||
      { apt-get update -q >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}" >/dev/null; } ||
      { echo "Could not install: ${missing[*]}" >&2; exit 1; }
  else
    echo "Missing Debian packages: ${missing[*]} (install them with: sudo apt-get install ${missing[*]})" >&2
    exit 1
  fi
}

build_essentials=("cmake:cmake" "g++:g++" "gzip:gzip")
# Wispmark-mpi's build and tests: Open MPI's library and headers, and mpirun.
mpi_essentials=("/usr/lib/x86_64-linux-gnu/openmpi/include/mpi.h:libopenmpi-dev" "mpirun:openmpi-bin")

# The generator: Ninja when it is there, else Make.
cmake_generator() {
  if command -v ninja >/dev/null 2>&1; then echo "Ninja"; else echo "Unix Makefiles"; fi
}
