#!/bin/sh
# scripts/ctest-tally.py against reports that this machine's ctest writes
# for a set of tests made to end each way a test can: passed, failed,
# crashed, not started, skipped as GoogleTest and as our scripts skip, and
# disabled. A ctest that reports differently shows here rather than as a
# wrong verdict after a long run.
# usage: ctest_tally_test.sh CTEST SOURCE_DIR
set -u
ctest=$1 src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# The tests, in the order in which they run and are reported.
cat >"$work/CTestTestfile.cmake" <<'END'
add_test(shown /bin/sh -c [=[echo 'a <b> & "c"']=])
add_test(gtest_skip /bin/sh -c [=[
    echo '[ RUN      ] Suite.Case'
    echo '/src/tests/x_test.cc:12: Skipped'
    echo "the sanitizer's <shadow> & more"
    echo '[  SKIPPED ] Suite.Case (0 ms)'
]=])
set_tests_properties(gtest_skip PROPERTIES SKIP_REGULAR_EXPRESSION [=[\[  SKIPPED \]]=])
add_test(root_a /bin/sh -c [=[echo 'skipped: needs root to change the root directory'; exit 77]=])
add_test(root_b /bin/sh -c [=[echo 'setting up'; echo 'needs root: it confines itself'; echo; exit 77]=])
add_test(silent_skip /bin/sh -c [=[exit 77]=])
set_tests_properties(root_a root_b silent_skip PROPERTIES SKIP_RETURN_CODE 77)
add_test(fails_1 /bin/sh -c [=[echo broke; exit 1]=])
add_test(crashes /bin/sh -c [=[kill -SEGV $$]=])
add_test(not_started /nonexistent/program)
add_test(fails_2 /bin/sh -c [=[echo 'x_test.cc:3: Skipped'; echo 'not a skip'; exit 1]=])
add_test(disabled /bin/true)
set_tests_properties(disabled PROPERTIES DISABLED TRUE)
add_test(only_here /bin/true)
END

(cd "$work" && "$ctest" --output-junit "$work/all.xml" >"$work/all.txt" 2>&1)
(cd "$work" && "$ctest" -E 'fails_2|only_here' --output-junit "$work/some.xml" >"$work/some.txt" 2>&1)

check() {
    want=$1
    shift
    got=$("$src/scripts/ctest-tally.py" "$@" 2>&1)
    if [ "$got" != "$want" ]; then
        echo "FAILED: ctest-tally.py $*"
        echo "  expected: $want"
        echo "  got:      $got"
        failures=$((failures + 1))
    fi
}

skips="5 skipped (2 need root, 1 disabled, 1 no reason given, 1 the sanitizer's <shadow> & more)"
check "2 passed, 4 FAILED (fails_1, crashes, not_started, ...), $skips" "$work/all.xml"
check "2 passed, 4 FAILED (fails_1, crashes, not_started, ...), $skips, 2 only in this build (fails_2, only_here)" \
    "$work/all.xml" "$work/some.xml"
check "1 passed, 3 FAILED (fails_1, crashes, not_started), $skips" "$work/some.xml" "$work/all.xml"

if "$src/scripts/ctest-tally.py" "$work/none.xml" >/dev/null; then
    echo "FAILED: a missing report was read"
    failures=$((failures + 1))
fi

if [ "$failures" -ne 0 ]; then
    echo "the first report, as ctest wrote it:"
    cat "$work/all.xml"
fi
exit $((failures != 0))
