#!/bin/sh
# The manual pages must name the program and the version that CMakeLists.txt
# gives in their .Os, pass mandoc's lint and render through man without a
# single complaint, under a header that is the program's own. Skips (77) the rendering when the tools are missing.
# usage: man_test.sh MAN_DIR VERSION
set -u
dir=$1 version=$2
status=0
for page in "$dir/memq.8" "$dir/memq-peer.1"; do
    os=$(sed -n 's/^\.Os *//p' "$page")
    if [ "$os" != "memq $version" ]; then
        echo "$page: .Os gives \"$os\", not \"memq $version\" as the project's version is"
        status=1
    fi
done
if ! command -v mandoc >/dev/null || ! command -v man >/dev/null; then
    echo "mandoc or man missing"
    [ "$status" -eq 0 ] && exit 77
    exit "$status"
fi
for page in "$dir/memq.8" "$dir/memq-peer.1"; do
    if ! mandoc -T lint -W warning "$page"; then
        status=1
    fi
    errors=$(MANWIDTH=80 man -l "$page" 2>&1 >/dev/null)
    if [ -n "$errors" ]; then
        echo "$page: $errors"
        status=1
    fi
    # The header is the program's page, not some BSD's: man-db renders
    # through groff, whose mdoc says "BSD" unless told otherwise.
    header=$(MANWIDTH=80 man -l "$page" 2>/dev/null | sed -n '1p')
    title=$(sed -n 's/^\.Dt \([^ ]*\) \([0-9]\).*/\1(\2)/p' "$page")
    case $header in
    *BSD*) echo "$page: the header under man says BSD: $header"; status=1 ;;
    "$title "*) ;;
    *) echo "$page: the header under man does not start with $title: $header"; status=1 ;;
    esac
done
exit $status
