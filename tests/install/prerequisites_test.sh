#!/usr/bin/env bash
# scripts/prerequisites.sh, the one helper that checks the Debian packages a script needs: each
# form of a need, present and missing, alone and mixed. The checks run as a user who is not root,
# so a missing package is only named: on stderr, with nothing on stdout, and the script stops
# with status 1.
#   prerequisites_test.sh SOURCE_DIR
set -uo pipefail
source_dir=$1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# A copy that any user can read, wherever the tree is.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
chmod 755 "$scratch"
cp "$source_dir/scripts/prerequisites.sh" "$scratch/"
chmod 644 "$scratch/prerequisites.sh"
as_user=()
[[ $(id -u) -eq 0 ]] && as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)

# needs | the packages the helper must name, in order ("" when everything is present)
cases=(
  "bash:bash|"
  "/bin/sh:dash|"
  "coreutils|"
  "bash:bash /bin/sh:dash coreutils|"
  "no-such-command-for-this-test:package-one|package-one"
  "/no/such/file/for/this/test:package-two|package-two"
  "no-such-package-for-this-test|no-such-package-for-this-test"
  "bash:bash no-such-command-for-this-test:package-one coreutils /no/such/file:package-two|package-one package-two"
)
for case in "${cases[@]}"; do
  needs=${case%%|*}
  missing=${case#*|}
  # shellcheck disable=SC2086  # the needs are words
  (cd "$scratch" && "${as_user[@]}" bash -c 'source ./prerequisites.sh; require_packages "$@"; echo reached' _ $needs \
    >"$scratch/out" 2>"$scratch/err")
  status=$?
  if [[ -z $missing ]]; then
    [[ $status -eq 0 && $(cat "$scratch/out") == reached && ! -s $scratch/err ]] ||
      fail "$needs: status $status, stdout '$(cat "$scratch/out")', stderr '$(cat "$scratch/err")'"
  else
    [[ $status -eq 1 && ! -s $scratch/out ]] || fail "$needs: status $status, stdout '$(cat "$scratch/out")'"
    grep -qxF "Missing Debian packages: $missing (install them with: sudo apt-get install $missing)" "$scratch/err" ||
      fail "$needs: stderr '$(cat "$scratch/err")'"
  fi
done
[[ $failures -eq 0 ]] && echo "prerequisites: every case as expected"
exit $((failures != 0))
