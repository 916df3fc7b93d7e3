#!/usr/bin/env python3
"""One build's part of scripts/test.sh's verdict, read from the report that
ctest itself writes (ctest --output-junit REPORT):

  N passed[, N FAILED (A, B, C, ...)][, N skipped (reasons)][, N only in this build (X, ...)]

Skip reasons are grouped and counted, most first ("7 need root, 1 needs
..."). The last part names the tests that REPORT has and OTHER, the other
build's report, has not.

usage: scripts/ctest-tally.py REPORT [OTHER]
Exits 1, saying so, when a report cannot be read.
"""
import re
import sys
import xml.etree.ElementTree as ElementTree


def skip_reason(output):
    """Why a skipped test skipped, from its output. GoogleTest writes the
    reason on the line after "FILE:LINE: Skipped"; our scripts write it as
    their last line before they exit 77. Reasons that start "needs root"
    differ only in what the root is for, and count as one."""
    lines = output.split("\n")
    if output.endswith("\n"):
        lines.pop()
    gtest = None
    last = ""
    after_skipped = False
    for line in lines:
        if after_skipped:
            gtest = line
            after_skipped = False
        elif line.endswith(": Skipped"):
            after_skipped = True
        elif re.search(r"[^ \t]", line):
            last = line
    reason = gtest if gtest is not None else last
    if reason.startswith("skipped: "):
        reason = reason[len("skipped: "):]
    if reason.startswith("needs root"):
        reason = "needs root"
    return reason or "no reason given"


def outcomes(path):
    """Each test of a report, in its order, as (outcome, name, reason).

    ctest writes a <testcase> per test with its outcome in the status
    attribute ("run", "fail", "notrun", "disabled") and the test's output
    as the text of its <system-out>. "notrun" is also how ctest reports a
    test it could not start (a missing executable or required file, a
    failed fixture), which its own summary counts as failed: only the two
    skip conditions, named in the <skipped> message, make a skip. A
    disabled test, which ctest counts neither way, is a skip for the reason
    "disabled"."""
    tests = []
    for case in ElementTree.parse(path).getroot().iter("testcase"):
        name = case.get("name", "")
        status = case.get("status", "")
        skipped = case.find("skipped")
        message = skipped.get("message", "") if skipped is not None else ""
        if status == "run":
            tests.append(("passed", name, None))
        elif status == "disabled":
            tests.append(("skipped", name, "disabled"))
        elif status == "notrun" and message.startswith("SKIP_"):
            tests.append(("skipped", name, skip_reason(case.findtext("system-out") or "")))
        else:
            tests.append(("failed", name, None))
    return tests


def first_three(names):
    return ", ".join(names[:3]) + (", ..." if len(names) > 3 else "")


def tally(this, other):
    passed = sum(1 for outcome, _, _ in this if outcome == "passed")
    failed = [name for outcome, name, _ in this if outcome == "failed"]
    reasons = [reason for outcome, _, reason in this if outcome == "skipped"]
    text = f"{passed} passed"
    if failed:
        text += f", {len(failed)} FAILED ({first_three(failed)})"
    if reasons:
        counted = {}
        for reason in reasons:
            counted[reason] = counted.get(reason, 0) + 1
        # Reasons with the same count sort by their bytes, the same on
        # every machine.
        ordered = sorted(counted.items(), key=lambda item: (-item[1], item[0].encode()))
        parts = []
        for reason, count in ordered:
            if count > 1 and reason.startswith("needs "):
                reason = "need " + reason[len("needs "):]
            parts.append(f"{count} {reason}")
        text += f", {len(reasons)} skipped ({', '.join(parts)})"
    # The builds differ in a few tests (valgrind runs only where the
    # sanitizers do not): naming them keeps a difference in the counts from
    # being taken for a lost test.
    if other is not None:
        others = {name for _, name, _ in other}
        only = sorted({name for _, name, _ in this} - others, key=str.encode)
        if only:
            text += f", {len(only)} only in this build ({first_three(only)})"
    return text


def main(argv):
    if not 2 <= len(argv) <= 3:
        print(f"usage: {argv[0]} REPORT [OTHER]", file=sys.stderr)
        return 2
    reports = []
    for path in argv[1:]:
        try:
            reports.append(outcomes(path))
        except OSError:
            print(f"no report from ctest ({path})")
            return 1
        except ElementTree.ParseError as e:
            print(f"the report from ctest cannot be read ({path}: {e})")
            return 1
    print(tally(reports[0], reports[1] if len(reports) == 2 else None))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
