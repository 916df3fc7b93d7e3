#!/bin/sh
# The commands the manual pages and the other pages give, run as they are
# written, so that the next wrong example fails a build rather than an
# operator.
# usage: commands_test.sh CASE PEER MEMQ SOURCE_DIR SANITIZED
# Exit 77 (skipped) where a case needs what this process cannot have.
set -u
case_name=$1 peer=$2 memq=$3 src=$4 sanitized=$5
. "$src/tests/common/root.sh"

# The leak checker of a sanitized build reads /proc when the process ends,
# and a confined backend has none: leak checking is for the other tests.
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
export ASAN_OPTIONS

# The argument of the page's one display line (.Dl) that starts with WORDS.
display_line() {
    sed -n "s/^\\.Dl \\($1.*\\)\$/\\1/p" "$src/man/memq.8"
}

# The soft data limit of a process started by COMMAND..., in bytes.
data_limit() {
    "$@" prlimit --data --output=SOFT --noheadings
}

# The page says that each form of the cap is this much.
two_gib=2147483648

# Ids and process ids change from run to run; everything else must not.
mask() {
    sed -E -e 's/0x[0-9a-f]{16}/EVPID/g' -e 's/0x[0-9a-f]{8}/MSGID/g' \
        -e 's/memq\[[0-9]+\]/memq[PID]/' "$@"
}

# The indented block of a Markdown page whose first line starts with
# FIRST, without its indent.
markdown_block() {
    awk -v first="    $2" 'index($0, first) == 1 { on = 1 }
         on && !/^    / { exit }
         on { sub(/^    /, ""); print }' "$src/$1"
}

# Every path under DIR, for telling what a command added.
listing() {
    (cd "$1" && find . | sort)
}

case $case_name in
memory_cap)
    # Each of the three forms of the data cap that memq(8) shows must give
    # the 2 GiB the page says, and a program must still start under it.
    prlimit_line=$(display_line 'prlimit ')
    ulimit_line=$(display_line 'ulimit -d ')
    limitdata=$(sed -n 's/^\.Cm LimitDATA=\([0-9A-Za-z]*\)$/\1/p' "$src/man/memq.8")
    [ -n "$prlimit_line" ] || fail "memq(8) shows no prlimit line"
    [ -n "$ulimit_line" ] || fail "memq(8) shows no ulimit -d line"
    [ -n "$limitdata" ] || fail "memq(8) gives no LimitDATA="
    case $prlimit_line in
    *" /usr/libexec/mavid/memq") ;;
    *) fail "the prlimit line does not start the installed backend: $prlimit_line" ;;
    esac
    prefix=${prlimit_line% /usr/libexec/mavid/memq}
    # shellcheck disable=SC2086
    got=$(data_limit $prefix)
    [ "$got" = "$two_gib" ] || fail "\"$prefix\" sets a data limit of $got bytes, not $two_gib"
    # shellcheck disable=SC2086
    $prefix /bin/true
    status=$?
    [ "$status" -eq 0 ] || fail "/bin/true under \"$prefix\" exited with $status"
    # As the script that starts the mail server would run it.
    got=$(sh -c "$ulimit_line && prlimit --data --output=SOFT --noheadings")
    [ "$got" = "$two_gib" ] || fail "\"$ulimit_line\" sets a data limit of $got bytes, not $two_gib"
    # systemd is not always there to ask, so its reading of the value is
    # done here as its manual describes it: K, M and G as powers of 1024.
    number=${limitdata%[KMG]}
    case $limitdata in
    *K) bytes=$((number * 1024)) ;;
    *M) bytes=$((number * 1024 * 1024)) ;;
    *G) bytes=$((number * 1024 * 1024 * 1024)) ;;
    *) bytes=$number ;;
    esac
    [ "$bytes" = "$two_gib" ] || fail "LimitDATA=$limitdata is $bytes bytes, not $two_gib"
    ;;
memory_cap_backend)
    # The backend serves the whole check under the page's prlimit line.
    [ "$sanitized" = 1 ] && { echo "the sanitizer's shadow memory does not fit under a memory limit"; exit 77; }
    needs_spool
    prefix=$(display_line 'prlimit ')
    prefix=${prefix% /usr/libexec/mavid/memq}
    printf '#!/bin/sh\nexec %s "%s"\n' "$prefix" "$memq" >"$work/capped"
    chmod 0755 "$work/capped"
    "$peer" check "$work/capped" >"$work/out" 2>&1 || {
        fail "memq-peer check of the backend under \"$prefix\" failed"
        cat "$work/out"
    }
    ;;
tmpfs_fstab)
    # The fstab lines memq(8) gives for the working directories, mounted as
    # written in a mount namespace of this test's own, where no one else
    # sees them: the account must own both, and the backend must serve.
    needs_spool
    command -v unshare >/dev/null || { echo "needs unshare for a mount namespace of its own"; exit 77; }
    grep -E '^tmpfs +/var/spool/mavid/(tmp|temporary) ' "$src/man/memq.8" >"$work/fstab"
    [ "$(wc -l <"$work/fstab")" -eq 2 ] || fail "memq(8) gives no fstab line for each directory"
    cat >"$work/mounted.sh" <<END
set -e
mount --make-rprivate /
mount -T "$work/fstab" /var/spool/mavid/tmp
mount -T "$work/fstab" /var/spool/mavid/temporary
findmnt -n -o FSTYPE /var/spool/mavid/tmp
findmnt -n -o FSTYPE /var/spool/mavid/temporary
stat -c '%U:%G %a' /var/spool/mavid/tmp /var/spool/mavid/temporary
"$peer" check "$memq" >"$work/check" 2>&1
END
    unshare -m sh "$work/mounted.sh" >"$work/out" 2>&1
    status=$?
    printf 'tmpfs\ntmpfs\n_mavidq:_mavidq 700\n_mavidq:_mavidq 700\n' >"$work/want"
    [ "$status" -eq 0 ] || { fail "mounting or checking failed with $status"; cat "$work/out" "$work/check"; }
    diff -u "$work/want" "$work/out" || fail "the mounted directories are not the account's tmpfs"
    ;;
peer_example)
    # memq-peer(1)'s session, with the memq-peer of this build first in PATH,
    # from a directory of its own, where it leaves copy.txt.
    needs_spool
    [ -r /etc/motd ] || { echo "needs /etc/motd, which the example stores"; exit 77; }
    sed -n '/^\.Bd -literal/,/^\.Ed/p' "$src/man/memq-peer.1" | sed -e '1d' -e '$d' \
        -e 's/\\e/\\/g' -e '/^# memq-peer /s/^# //' >"$work/example.sh"
    grep -q "^memq-peer run <<'END'$" "$work/example.sh" || fail "no memq-peer run session in memq-peer(1)"
    cd "$work" || exit 1
    PATH=$(dirname "$peer"):$PATH sh ./example.sh >out 2>&1
    status=$?
    [ "$status" -eq 0 ] || { fail "the example exited with $status"; cat out; }
    cmp -s /etc/motd copy.txt || fail "copy.txt is not /etc/motd"
    grep -q '^< result 1 (stored)$' out || { fail "the example stored nothing"; cat out; }
    ;;
readme_example)
    # The hand-driven example of the README, run as it is written from the
    # top of the tree, must print what the README shows; the line after it
    # must find the copy the same as the mail and take it away again, so
    # that the tree is left as it was.
    needs_spool
    mkdir "$work/top" && cd "$work/top" || exit 1
    ln -s "$src/examples" examples
    awk '/^    build\/release\/tools\/memq-peer run <<.END.$/ { inside = 1; next }
         inside && /^    END$/ { exit }
         inside { sub(/^    /, ""); print }' "$src/README.md" >"$work/session"
    # What it prints is the next indented block after the session.
    awk '/^    build\/release\/tools\/memq-peer run <<.END.$/ { inside = 1; next }
         inside && /^    END$/ { after = 1; next }
         after && /^    / { shown = 1 }
         shown && !/^    / { exit }
         shown { sub(/^    /, ""); print }' "$src/README.md" >"$work/shown"
    markdown_block README.md 'cmp examples/mail.txt copy.txt' >"$work/cleanup"
    [ -s "$work/session" ] && [ -s "$work/shown" ] || fail "no example found in the README"
    [ -s "$work/cleanup" ] || fail "the README gives no command that compares and removes the copy"
    # As written: no BACKEND, so the memq of the same build tree.
    "$peer" run <"$work/session" >"$work/out" 2>&1
    status=$?
    [ "$status" -eq 0 ] || fail "the example exited with $status"
    mask "$work/shown" >"$work/want"
    without_sanitizer_note "$work/out" | mask >"$work/got"
    diff -u "$work/want" "$work/got" || fail "the README shows other output than the example prints"
    sh "$work/cleanup" || fail "the README's cmp and rm failed: the copy differs, or is not there"
    [ "$(ls -A)" = examples ] || fail "the example left $(ls -A | tr '\n' ' ')behind"
    ;;
graph)
    # The graph command of docs/architecture.md, run as written from the
    # top of a tree whose build/release is configured: the graph lands in a
    # directory of its own, the tree gains nothing, and the page's rm takes
    # the directory away.
    mkdir -p "$work/top" "$work/tmp" && cd "$work/top" || exit 1
    cmake -S "$src" -B build/release -G Ninja >"$work/configure" 2>&1 ||
        { fail "configuring failed"; cat "$work/configure"; }
    markdown_block docs/architecture.md 'graph=$(mktemp -d)' >"$work/graph.sh"
    grep -q 'cmake --graphviz=' "$work/graph.sh" || fail "docs/architecture.md gives no graph command"
    removal=$(sed -n 's/.*`\(rm -r "$graph"\)`.*/\1/p' "$src/docs/architecture.md")
    [ -n "$removal" ] || fail "docs/architecture.md does not say how to remove the graph"
    if ! command -v dot >/dev/null; then
        echo "no Graphviz here: the dot line is not run"
        grep -v '^dot ' "$work/graph.sh" >"$work/graph.no-dot.sh"
        mv "$work/graph.no-dot.sh" "$work/graph.sh"
    fi
    listing . >"$work/before"
    printf '%s\nprintf %%s "$graph" >"%s"\n' "$(cat "$work/graph.sh")" "$work/where" >"$work/run.sh"
    TMPDIR=$work/tmp sh -e "$work/run.sh" >"$work/out" 2>&1 || { fail "the graph command failed"; cat "$work/out"; }
    graph=$(cat "$work/where")
    case $graph in
    "$work/tmp/"*) ;;
    *) fail "the graph went to \"$graph\", not a directory of its own under TMPDIR" ;;
    esac
    grep -q '// memq_store -> memq_ids$' "$graph/deps.dot" ||
        fail "the graph has no edge from memq_store to memq_ids"
    grep -q 'label = "memq-peer"' "$graph/deps.dot" || fail "the graph leaves out the tools"
    if command -v dot >/dev/null; then
        grep -q '<svg' "$graph/deps.svg" || fail "dot drew no picture"
    fi
    listing . >"$work/after"
    added=$(comm -13 "$work/before" "$work/after")
    [ -z "$added" ] || fail "the graph command added to the tree: $added"
    graph=$graph sh -c "$removal" || fail "\"$removal\" failed"
    [ -z "$(ls -A "$work/tmp")" ] || fail "the page's rm left $(ls -A "$work/tmp")"
    ;;
callgrind)
    # The profile of bench/README.md, run as written from the top of the
    # tree: the parts it names are where it says, and the rm it gives takes
    # every file away again.
    [ "$sanitized" = 1 ] && { echo "valgrind cannot run a sanitized build"; exit 77; }
    command -v valgrind >/dev/null || { echo "needs valgrind"; exit 77; }
    needs_spool
    spool_tmp=/var/spool/mavid/tmp
    mkdir -p "$work/top/build" && cd "$work/top" || exit 1
    ln -s "$(cd "$(dirname "$peer")/.." && pwd)" build/release
    awk '/^    build\/release\/bench\/memq-bench .*\\$/ { held = $0; next }
         held != "" && /valgrind --tool=callgrind/ { print held; print; exit }
         { held = "" }' "$src/bench/README.md" | sed 's/^    //' >"$work/profile.sh"
    markdown_block bench/README.md 'rm /tmp/cg.out' >"$work/remove.sh"
    [ -s "$work/profile.sh" ] && [ -s "$work/remove.sh" ] ||
        fail "bench/README.md gives no callgrind command, or no rm for its files"
    sh "$work/profile.sh" >"$work/out" 2>&1 || { fail "the callgrind command failed"; cat "$work/out"; }
    for part in cg.out.1 cg.out.2 cg.out; do
        grep -q '^summary: ' "$spool_tmp/$part" || fail "no profile in $spool_tmp/$part"
    done
    [ -f /tmp/cg.out ] || fail "valgrind made no /tmp/cg.out, which the page says it leaves"
    sh "$work/remove.sh" || fail "the page's rm failed"
    [ -e /tmp/cg.out ] && fail "/tmp/cg.out is left"
    ls "$spool_tmp" | grep -q '^cg\.out' && fail "cg.out files are left in $spool_tmp"
    [ "$(ls -A)" = build ] || fail "the profile left $(ls -A | tr '\n' ' ')in the tree"
    ;;
install_by_hand)
    # The README's install by hand and its removal, into a root of the
    # test's own (DESTDIR), from the build tree that made these programs:
    # the install puts the programs, the pages and setup-spool in place,
    # and the removal as written takes every one of them, and the
    # directory it made, away again.
    build=$(cd "$(dirname "$peer")/.." && pwd)
    markdown_block README.md 'cmake -S . -B build/dist ' >"$work/install"
    grep -q '^cmake --install build/dist --prefix /usr/local ' "$work/install" ||
        fail "the README installs by hand elsewhere than /usr/local"
    markdown_block README.md 'xargs -d ' >"$work/remove"
    [ "$(wc -l <"$work/remove")" -ge 2 ] || fail "the README gives no removal of an install by hand"
    root=$work/root
    DESTDIR=$root cmake --install "$build" --prefix /usr/local >"$work/out" 2>&1 ||
        { fail "cmake --install failed"; cat "$work/out"; }
    for f in libexec/mavid/memq libexec/mavid/setup-spool bin/memq-peer share/man/man8/memq.8 \
        share/man/man1/memq-peer.1; do
        [ -f "$root/usr/local/$f" ] || fail "the install put no /usr/local/$f in place"
    done
    # The manifest names the files as installed, without DESTDIR: the
    # removal reads a copy that puts them under the test's root, and the
    # directory it names is moved there too, so that nothing outside the
    # root is touched.
    sed "s|^|$root|" "$build/install_manifest.txt" >"$work/manifest"
    grep -qv "^$root/usr/local/" "$work/manifest" && { fail "the manifest names $(cat "$work/manifest")"; exit 1; }
    sed -e "s|build/dist/install_manifest.txt|$work/manifest|g" \
        -e "s| /usr/local/| $root/usr/local/|g" "$work/remove" >"$work/remove.sh"
    grep -q "$work/manifest" "$work/remove.sh" ||
        { fail "the README's removal does not read build/dist/install_manifest.txt"; exit 1; }
    sh -e "$work/remove.sh" >"$work/out" 2>&1 || { fail "the README's removal failed"; cat "$work/out"; }
    left=$(find "$root" -type f)
    [ -z "$left" ] || fail "the removal left $left"
    [ -e "$root/usr/local/libexec/mavid" ] && fail "the removal left /usr/local/libexec/mavid"
    ;;
fuzz_usage)
    # fuzz/run.sh without its SECONDS, or with a wrong one, says how to
    # call it in one line, in the form fuzz/README.md gives, and goes no
    # further.
    synopsis=$(markdown_block fuzz/README.md 'fuzz/run.sh SECONDS')
    [ -n "$synopsis" ] || fail "fuzz/README.md gives no synopsis of fuzz/run.sh"
    for args in "" "ten" "5 bogus" "5 store bogus"; do
        # shellcheck disable=SC2086
        "$src/fuzz/run.sh" $args >"$work/out" 2>&1
        status=$?
        [ "$status" -eq 2 ] || fail "fuzz/run.sh $args exited with $status, not 2"
        [ "$(wc -l <"$work/out")" -eq 1 ] && grep -Fq "usage: $synopsis: " "$work/out" ||
            { fail "fuzz/run.sh $args does not give its usage in one line"; cat "$work/out"; }
    done
    # An unknown target is named with the list of those there are, before
    # anything is built or made for it.
    targets=$(cd "$src/fuzz" && ls ./*_fuzz.cc | sed 's|^\./||; s|_fuzz\.cc$||' | tr '\n' ' ')
    grep -Fq "no fuzz target \"bogus\"; the targets are ${targets% }" "$work/out" ||
        { fail "fuzz/run.sh does not name the unknown target with the list"; cat "$work/out"; }
    [ -e "$src/fuzz/artifacts/bogus" ] && fail "fuzz/run.sh made fuzz/artifacts/bogus"
    ;;
*)
    echo "unknown case $case_name"
    exit 2
    ;;
esac

[ "$failures" -eq 0 ]
