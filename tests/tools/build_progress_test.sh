#!/bin/sh
# The test command's filter of the build's output (compact in
# scripts/test.sh) passes each line on as it comes, and holds back the
# line per compiled file: a line that a slow build has written must be on
# the screen before the build ends.
# usage: build_progress_test.sh SOURCE_DIR
set -u
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

definition=$(sed -n '/^compact() {$/,/^}$/p' "$src/scripts/test.sh")
[ -n "$definition" ] || { echo "FAILED: scripts/test.sh defines no compact()"; exit 1; }
eval "$definition"

# A build that links one target, then takes 3 seconds over the next.
{
    echo '[1/4] Building CXX object tools/a.cc.o'
    echo '[2/4] Linking CXX executable tools/a'
    sleep 3
    echo '[3/4] Building CXX object tools/b.cc.o'
    echo '[4/4] Linking CXX executable tools/b'
} | compact >"$work/out" &
build=$!
seen=""
i=0
while [ -z "$seen" ] && [ "$i" -lt 25 ]; do
    grep -qx '\[2/4\] Linking CXX executable tools/a' "$work/out" && seen=yes
    sleep 0.1
    i=$((i + 1))
done
wait "$build"
status=0
if [ -z "$seen" ]; then
    echo "FAILED: the first link was not shown within 2.5 s, while the build went on"
    status=1
fi
printf '[2/4] Linking CXX executable tools/a\n[4/4] Linking CXX executable tools/b\n' >"$work/want"
if ! cmp -s "$work/want" "$work/out"; then
    echo "FAILED: the filter shows other lines than each link"
    diff "$work/want" "$work/out"
    status=1
fi
exit "$status"
