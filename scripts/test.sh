#!/usr/bin/env bash
# The one command: installs the packages the tests need, gives each fuzz target a
# short run, then builds and runs the whole test suite in the release build
# and in the ASan+UBSan build. Every phase runs even when an earlier one
# failed; the last line is the verdict over all of them, and the exit status
# is 1 when any failed.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh test

jobs=$(nproc)
logs=build/test-logs
mkdir -p "$logs"

elapsed() {
    printf '%dm%02ds' $((SECONDS / 60)) $((SECONDS % 60))
}

phase() {
    echo "== [$(elapsed)] $*"
}

# Ninja's line per compiled file would bury everything else: what is shown is
# a line per target linked, and whatever the compiler says, each as it
# comes. Ninja writes a line as each step ends; the filter must not hold
# them back (mawk, Debian's awk, reads its input a block at a time, so a
# build's lines came out together when it ended).
compact() {
    grep --line-buffered -v -E '^\[[0-9]+/[0-9]+\] Building '
}

verdicts=()
failed_any=0

# A short smoke of every fuzz target first (the long runs are in
# fuzz/README.md), so that the test runs' summaries close the output. The
# targets are built here, where the build can be seen; fuzz/run.sh then
# finds nothing left to build.
phase "fuzz smoke: configure and build the fuzz targets"
if cmake --preset fuzz >"$logs/fuzz-configure.txt" &&
    cmake --build --preset fuzz -j "${FUZZ_BUILD_JOBS:-2}" | compact; then
    phase "fuzz smoke: run each target for 10 s"
    if fuzz/run.sh 10 | tee "$logs/fuzz.txt"; then
        status=0
    else
        status=1
        failed_any=1
    fi
    ran=$(grep -c '^== fuzz .* for ' "$logs/fuzz.txt" || true)
    broke=$(awk '/^fuzz .* FAILED/ { printf "%s%s", (n++ ? ", " : ""), $2 }' "$logs/fuzz.txt")
    count=$(grep -c '^fuzz .* FAILED' "$logs/fuzz.txt" || true)
    text="$((ran - count)) passed"
    [ "$count" -eq 0 ] || text="$text, $count FAILED ($broke)"
    [ "$status" -eq 0 ] || [ "$count" -gt 0 ] || text="$text, FAILED (see $logs/fuzz.txt)"
    verdicts+=("fuzz smoke $text")
else
    cat "$logs/fuzz-configure.txt"
    failed_any=1
    verdicts+=("fuzz smoke: build FAILED")
fi

# Each build's results come from the report ctest writes, which
# ctest-tally.py reads once both builds have run. ctest cuts a skipped or
# failed test's output there beyond 300 kB; cut from the middle, it keeps
# both places a skip's reason can be: GoogleTest's near the start, our
# scripts' last line.
declare -A slot ctest_status
for preset in release asan; do
    phase "$preset: configure and build"
    if ! cmake --preset "$preset" >"$logs/$preset-configure.txt" ||
        ! cmake --build --preset "$preset" -j "$jobs" | compact; then
        cat "$logs/$preset-configure.txt"
        failed_any=1
        verdicts+=("$preset: build FAILED")
        continue
    fi
    phase "$preset: run the tests"
    rm -f "$logs/$preset-junit.xml"
    if ctest --preset "$preset" -j "$jobs" --output-junit "$PWD/$logs/$preset-junit.xml" \
        --test-output-truncation middle; then
        ctest_status[$preset]=0
    else
        ctest_status[$preset]=1
        failed_any=1
    fi
    slot[$preset]=${#verdicts[@]}
    verdicts+=("")
done

# With both reports, each build's part names the tests the other has not.
for preset in "${!slot[@]}"; do
    reports=("$logs/$preset-junit.xml")
    for other in "${!slot[@]}"; do
        if [ "$other" != "$preset" ] && [ -r "$logs/$other-junit.xml" ]; then
            reports+=("$logs/$other-junit.xml")
        fi
    done
    text=$(scripts/ctest-tally.py "${reports[@]}") || true
    if [ "${ctest_status[$preset]}" -ne 0 ] && [[ $text != *" FAILED ("* ]]; then
        text="$text, ctest FAILED"
    fi
    verdicts[${slot[$preset]}]="$preset $text"
done

summary=$(printf '%s; ' "${verdicts[@]}")
summary=${summary%; }
if [ "$failed_any" -eq 0 ]; then
    echo "== verdict: PASSED in $(elapsed): $summary"
else
    echo "== verdict: FAILED in $(elapsed): $summary"
fi
exit "$failed_any"
