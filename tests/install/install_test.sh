#!/usr/bin/env bash
# Installs the build into a temporary prefix and runs what a user gets there: the usage text, one
# search on the bundled word list (checked against grep), the plot script, the manual pages
# through man's own warnings. An install into a prefix that cannot be made must fail with CMake's
# own message. The Debian package must pass lintian without errors or warnings.
#
#   install_test.sh BUILD_FOLDER SOURCE_FOLDER
set -uo pipefail
build=$1
source=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

prefix=$scratch/prefix
if ! cmake --install "$build" --prefix "$prefix" > "$scratch/install.log" 2>&1; then
    cat "$scratch/install.log"
    echo "FAIL: cmake --install into $prefix"
    exit 1
fi

for file in bin/Wispmark bin/wispgrep bin/Slotmeter bin/slotmeter-plot; do
    [ -f "$prefix/$file" ] && [ -x "$prefix/$file" ] || fail "$file is not installed as an executable"
done
for file in share/man/man1/Wispmark.1.gz share/man/man1/wispgrep.1.gz share/man/man1/Slotmeter.1.gz share/man/man1/slotmeter-plot.1.gz \
            share/doc/wispmark/changelog.gz share/doc/wispmark/README.md share/doc/wispmark/LICENSE share/doc/wispmark/copyright \
            share/doc/wispmark/english-words.COPYRIGHT share/doc/wispmark/gcide-excerpt.COPYRIGHT; do
    [ -s "$prefix/$file" ] || fail "$file is not installed"
done

# The usage text (it also measures the clock for two seconds) and its exit status 0.
work=$scratch/work
mkdir -p "$work"
cd "$work" || exit 1
"$prefix/bin/Wispmark" > usage.txt 2>&1
status=$?
[ "$status" -eq 0 ] || fail "the usage text ends with exit status $status, not 0"
expected_head="Wispmark, a superfast exact & wildcards & Levenshtein Distance (Wagner-Fischer) searcher, r. 1-++fix+nowait_critical_nix.
Usage: Wispmark [AtMostLevenshteinDistance] string textualfile MasterBufferSize"
[ "$(head -n 2 usage.txt)" = "$expected_head" ] || { fail "the usage text starts otherwise:"; head -n 3 usage.txt; }
grep -q '^Info2: This CPU seems to be working at [0-9,]* MHz\.$' usage.txt || fail "the usage text has no clock probe"

# A wildcards search of the bundled word list: the usage text's example finds 14 words, and
# grep finds the same with the equivalent expression ('^' is one optional ASCII letter).
gzip -dc "$source/samples/english-words.txt.gz" > words.txt || exit 1
"$prefix/bin/Wispmark" "out^^^^^^^^^^^^^ize*" words.txt 1537 > search.txt 2>&1
status=$?
[ "$status" -eq 0 ] || { fail "the search ends with exit status $status"; cat search.txt; }
grep -q '^Wispmark: Total/Checked/Dumped xgrams: 663,473/663,473/14$' search.txt ||
    { fail "the search reports otherwise:"; tr '\r' '\n' < search.txt | grep '^Wispmark:'; }
LC_ALL=C grep -a -x -i -E 'out[a-z]{0,13}ize.*' words.txt | sed 's/$/\r/' > expected.txt
cmp -s expected.txt Wispmark.txt || { fail "the dump differs from grep's lines:"; diff expected.txt Wispmark.txt | head; }
[ "$(wc -l < Wispmark.txt)" -eq 14 ] || fail "the dump holds $(wc -l < Wispmark.txt) lines, not 14"

# The installed wispgrep on the same list, against grep: its lines on standard output, its count,
# and grep's exit status 1 for a string that no line holds.
"$prefix/bin/wispgrep" "ize" words.txt > wispgrep.txt 2> wispgrep.err
status=$?
[ "$status" -eq 0 ] || { fail "wispgrep ends with exit status $status"; cat wispgrep.err; }
LC_ALL=C grep -a -F "ize" words.txt > grep.txt
cmp -s grep.txt wispgrep.txt || { fail "wispgrep's lines differ from grep's:"; diff grep.txt wispgrep.txt | head; }
[ "$("$prefix/bin/wispgrep" -c "ize" words.txt)" = "$(LC_ALL=C grep -c -F "ize" words.txt)" ] ||
    fail "wispgrep -c counts otherwise than grep -c"
"$prefix/bin/wispgrep" -q "no such word" words.txt
status=$?
[ "$status" -eq 1 ] || fail "wispgrep -q finding nothing ends with exit status $status, not 1"

# The installed plot script, on the three reports of the bundled log: its CSV has a header and a
# row per report and hash.
"$prefix/bin/slotmeter-plot" -o "$work/" "$source/tests/install/slotmeter-three-reports.log" > plot.log 2>&1
status=$?
[ "$status" -eq 0 ] || { fail "the installed slotmeter-plot ends with exit status $status"; cat plot.log; }
[ "$(wc -l < "$work/slotmeter.csv" 2>/dev/null)" = 13 ] || fail "the installed slotmeter-plot wrote no CSV of 3 x 4 rows"

# The manual pages: man runs groff with its warnings on; any output on stderr is a warning.
for page in Wispmark wispgrep Slotmeter slotmeter-plot; do
    MANWIDTH=80 man --warnings -l "$prefix/share/man/man1/$page.1.gz" > "$page.txt" 2> "$page.warnings"
    status=$?
    [ "$status" -eq 0 ] || fail "man $page.1 ends with exit status $status"
    [ ! -s "$page.warnings" ] || { fail "man --warnings on $page.1:"; cat "$page.warnings"; }
    grep -q "^NAME" "$page.txt" || fail "$page.1 shows no NAME section"
done

# A prefix below a regular file cannot be made, not even by root; CMake must say so itself.
: > "$scratch/not-a-folder"
if cmake --install "$build" --prefix "$scratch/not-a-folder/prefix" > refused.log 2>&1; then
    fail "cmake --install into a prefix below a regular file succeeded"
elif ! grep -q 'CMake Error' refused.log; then
    fail "cmake --install into an impossible prefix failed without CMake's message:"; cat refused.log
fi

# The Debian package, made aside from the build folder, checked by lintian: no errors, no warnings.
if command -v lintian > /dev/null && command -v dpkg-shlibdeps > /dev/null; then
    if cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/package" > cpack.log 2>&1; then
        deb=$(ls "$scratch"/package/wispmark_*.deb)
        lintian --fail-on error,warning "$deb" > lintian.log 2>&1 ||
            { fail "lintian on the package:"; grep -v '^running with root' lintian.log; }
    else
        fail "cpack -G DEB:"; tail -n 20 cpack.log
    fi
else
    echo "lintian or dpkg-shlibdeps is not installed: the package is not checked (scripts/test.sh installs them)"
fi

[ "$failures" -eq 0 ] || { echo "$failures failures"; exit 1; }
echo "install: all checks passed in $prefix"
