# Sourced by the shell tests, first: a directory of their own in $work,
# removed when they exit, fail() to report a failure and count it in
# $failures, the transcripts of memq-peer run as any build gives them,
# whether they may use root's powers, as tests/common/root.h says for the
# C++ ones, and the spool a confined backend needs. Expects $src, the top
# of the sources.

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
    echo "FAILED: $*"
    failures=$((failures + 1))
}

# Output with the note that a sanitized backend leaves its system-call
# filter out, which says how it was built and comes in no transcript.
without_sanitizer_note() {
    grep -v '^  note: the backend serves without its system-call filter: "warn: queue-api: system-call filter left out: built with sanitizers"$' "$@"
}

# Root's powers, unless MEMQ_TEST_UNPRIVILEGED asks (as a package build does)
# to leave the host alone and skip what needs them.
have_root() {
    [ "$(id -u)" -eq 0 ] && [ -z "${MEMQ_TEST_UNPRIVILEGED:-}" ]
}

# Makes the account and the spool, or skips the test (exit 77) without root.
needs_spool() {
    if ! have_root; then
        echo "needs root: the backend confines itself"
        exit 77
    fi
    "$src/scripts/setup-spool.sh" >/dev/null || { echo "setup-spool failed"; exit 1; }
}
