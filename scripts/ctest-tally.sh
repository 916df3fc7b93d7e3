#!/usr/bin/env bash
# One build's part of scripts/test.sh's verdict, read from the report that
# ctest itself writes (ctest --output-junit REPORT):
#
#   N passed[, N FAILED (A, B, C, ...)][, N skipped (reasons)][, N only in this build (X, ...)]
#
# Skip reasons are grouped and counted, most first ("7 need root, 1 needs
# ..."). The last part names the tests that REPORT has and OTHER, the other
# build's report, has not.
#
# usage: scripts/ctest-tally.sh REPORT [OTHER]
# Exits 1, saying so, when a report cannot be read.
set -euo pipefail
# Reasons with the same count, and names, sort the same on every machine.
export LC_ALL=C

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    echo "usage: $0 REPORT [OTHER]" >&2
    exit 2
fi
for report in "$@"; do
    if [ ! -r "$report" ]; then
        echo "no report from ctest ($report)"
        exit 1
    fi
done

# Each test of a report, one line each: "passed NAME", "failed NAME" or
# "skipped NAME REASON", tab-separated. ctest 3.25 writes a <testcase> per
# test with its outcome in the status attribute ("run", "fail", "notrun",
# "disabled"); the test's output, escaped, is the text of its <system-out>.
# Escaping leaves no "<" inside a text, so every "<" starts markup.
#
# "notrun" is also how ctest reports a test it could not start (a missing
# executable or required file, a failed fixture), which its own summary
# counts as failed: only the two skip conditions, named in the <skipped>
# message, make a skip. A disabled test, which ctest counts neither way, is
# a skip for the reason "disabled". GoogleTest writes a skip's reason on the line after
# "FILE:LINE: Skipped"; our scripts write it as their last line before they
# exit 77. Reasons that start "needs root" differ only in what the root is
# for, and count as one.
outcomes() {
    awk '
        function unescape(s) {
            gsub(/&lt;/, "<", s)
            gsub(/&gt;/, ">", s)
            gsub(/&quot;/, "\"", s)
            gsub(/&apos;/, "'\''", s)
            gsub(/&amp;/, "\\&", s)
            return s
        }
        function attribute(tag, key) {
            if (!match(tag, " " key "=\"[^\"]*\"")) return ""
            return unescape(substr(tag, RSTART + length(key) + 3, RLENGTH - length(key) - 4))
        }
        function output_line(text) {
            text = unescape(text)
            if (after_skipped) {
                gtest_reason = text
                gtest = 1
                after_skipped = 0
            } else if (text ~ /: Skipped$/) {
                after_skipped = 1
            } else if (text ~ /[^ \t]/) {
                last = text
            }
        }
        /<testcase / {
            name = attribute($0, "name")
            status = attribute($0, "status")
            skip = last = gtest_reason = ""
            gtest = after_skipped = in_output = 0
        }
        /<skipped / { skip = attribute($0, "message") }
        !in_output && /<system-out>/ {
            in_output = 1
            sub(/.*<system-out>/, "")
        }
        in_output {
            if (index($0, "</system-out>")) {
                sub(/<\/system-out>.*/, "")
                in_output = 0
                if ($0 == "") next
            }
            output_line($0)
        }
        /<\/testcase>/ {
            if (status == "run") {
                print "passed\t" name
                next
            }
            if (status == "disabled") {
                reason = "disabled"
            } else if (status == "notrun" && skip ~ /^SKIP_/) {
                reason = gtest ? gtest_reason : last
            } else {
                print "failed\t" name
                next
            }
            sub(/^skipped: /, "", reason)
            if (reason ~ /^needs root/) reason = "needs root"
            if (reason == "") reason = "no reason given"
            print "skipped\t" name "\t" reason
        }' "$1"
}

this=$(outcomes "$1")

text=$(awk -F '\t' '
    $1 == "passed" { passed++ }
    $1 == "failed" && ++failed <= 3 { names = names (failed > 1 ? ", " : "") $2 }
    END {
        printf "%d passed", passed
        if (failed) printf ", %d FAILED (%s%s)", failed, names, (failed > 3 ? ", ..." : "")
    }' <<<"$this")

skipped=$(awk -F '\t' '$1 == "skipped" { print $3 }' <<<"$this")
if [ -n "$skipped" ]; then
    reasons=$(sort <<<"$skipped" | uniq -c |
        sed 's/^ *\([0-9]*\) /\1\t/' |
        sort -t "$(printf '\t')" -k1,1nr -k2 |
        awk -F '\t' '{
            text = $2
            if ($1 > 1) sub(/^needs /, "need ", text)
            out = out (NR > 1 ? ", " : "") $1 " " text
        } END { print out }')
    text="$text, $(wc -l <<<"$skipped") skipped ($reasons)"
fi

# The builds differ in a few tests (valgrind runs only where the sanitizers
# do not): naming them keeps a difference in the counts from being taken
# for a lost test.
if [ $# -eq 2 ]; then
    names() { awk -F '\t' 'NF { print $2 }' | sort -u; }
    only=$(comm -23 <(names <<<"$this") <(outcomes "$2" | names) |
        awk '++n <= 3 { out = out (n > 1 ? ", " : "") $0 }
            END { if (n > 3) out = out ", ..."; if (n) printf "%d only in this build (%s)", n, out }')
    [ -z "$only" ] || text="$text, $only"
fi
echo "$text"
