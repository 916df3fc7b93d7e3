#!/usr/bin/env bash
# Builds the fuzz targets (preset `fuzz`: clang, libFuzzer, ASan, UBSan) and
# runs each for SECONDS, one after another. The checked-in seeds stay as
# they are: each target grows a working corpus under build/fuzz/corpus.
# A failing input is left in fuzz/artifacts/TARGET/ and fails the run; keep
# it in fuzz/regressions/TARGET/ once the fault is fixed.
#
#   fuzz/run.sh SECONDS [TARGET...]     (default: every target)
set -euo pipefail
cd "$(dirname "$0")/.."

usage="usage: fuzz/run.sh SECONDS [TARGET...]"
if [ $# -lt 1 ]; then
  echo "$usage: runs each fuzz target (every one by default) for SECONDS" >&2
  exit 2
fi
seconds=$1
shift
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "$usage: SECONDS is a whole number above 0, not \"$seconds\"" >&2
  exit 2
fi
# The targets are the sources fuzz/CMakeLists.txt builds one from; a name
# that is none of them is refused here, before anything is built or made.
known=()
for source in fuzz/*_fuzz.cc; do
  name=${source#fuzz/}
  known+=("${name%_fuzz.cc}")
done
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${known[@]}")
for t in "${targets[@]}"; do
  found=0
  for k in "${known[@]}"; do
    [ "$t" = "$k" ] && found=1
  done
  if [ "$found" -eq 0 ]; then
    echo "$usage: no fuzz target \"$t\"; the targets are ${known[*]}" >&2
    exit 2
  fi
done

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "${FUZZ_BUILD_JOBS:-2}" >/dev/null

status=0
for t in "${targets[@]}"; do
  work=build/fuzz/corpus/$t
  artifacts=fuzz/artifacts/$t
  mkdir -p "$work" "$artifacts"
  echo "== fuzz $t for ${seconds}s"
  if ! build/fuzz/fuzz/fuzz_$t "$work" fuzz/corpus/$t fuzz/regressions/$t \
      -max_total_time="$seconds" -timeout=60 -print_final_stats=1 \
      -artifact_prefix="$artifacts/" 2>build/fuzz/$t.log; then
    status=1
    echo "fuzz $t FAILED: see build/fuzz/$t.log and $artifacts/"
  fi
  grep -E '^#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units' build/fuzz/$t.log || true
done
exit $status
