#!/usr/bin/env bash
# Room is looked for before anything is written: on a file system of 1 MiB, mounted in a
# mount namespace of the test's own, an archive of 2 MiB is refused with both figures and
# leaves nothing, by ostr and by the task window; one that fits is extracted.
#   tests/cli/free_space.sh OSTR [OSTREL_TASK]
set -uo pipefail
ostr=$(realpath "$1")
task=${2:+$(realpath "$2")}
here=$(cd "$(dirname "$0")/../.." && pwd)
checks_name=free_space
source "$here/tests/checks.sh"
work=$(mktemp -d)
trap 'umount "$work/small" 2>/dev/null; rm -rf "$work"' EXIT
mkdir "$work/small" "$work/src"
head -c $((2 << 20)) /dev/urandom >"$work/src/big.bin"
"$ostr" pack "$work/src" "$work/big.ostr" </dev/null
rm "$work/src/big.bin" && printf 'small\n' >"$work/src/a.txt"
"$ostr" pack "$work/src" "$work/small.ostr" </dev/null
# Inside a new mount namespace the tmpfs is seen by this script alone, and goes with it.
[ "${IN_NAMESPACE:-}" = 1 ] || exec env IN_NAMESPACE=1 unshare -rm "$0" "$@"
mount -t tmpfs -o size=1m none "$work/small" || { fail "no tmpfs could be mounted"; finish; }

err=$("$ostr" extract "$work/big.ostr" "$work/small/out" </dev/null 2>&1)
status=$?
expected="ostr: Extraction failed: $work/big.ostr holds 2.0 MiB; "
if [ $status -eq 1 ] && [[ $err == "$expected"*" free in $work/small/out" ]] && [ ! -e "$work/small/out" ]; then
    pass "ostr extract refuses 2 MiB for 1 MiB with both figures, writing nothing: $err"
else
    fail "ostr extract into 1 MiB gave status $status, '$err', and left: $(ls "$work/small")"
fi
if "$ostr" extract "$work/small.ostr" "$work/small/fits" </dev/null && [ -f "$work/small/fits/a.txt" ]; then
    pass "ostr extract writes what fits"
else
    fail "ostr extract of a small archive failed"
fi
if [ -n "$task" ]; then
    # The window stays open with its outcome; what matters is that no folder is made. It
    # extracts beside the archive as named, here a link in the small file system.
    ln -sf "$work/big.ostr" "$work/small/linked.ostr"
    QT_QPA_PLATFORM=offscreen "$task" extract -- "$work/small/linked.ostr" >/dev/null 2>&1 &
    pid=$!
    sleep 3
    kill $pid 2>/dev/null
    wait $pid 2>/dev/null
    # And, so that the window is known to run at all, one that fits.
    ln -sf "$work/small.ostr" "$work/small/fitting.ostr"
    QT_QPA_PLATFORM=offscreen "$task" extract -- "$work/small/fitting.ostr" >/dev/null 2>&1 &
    pid=$!
    for _ in $(seq 100); do [ -f "$work/small/fitting/a.txt" ] && break; sleep 0.1; done
    kill $pid 2>/dev/null
    wait $pid 2>/dev/null
    if [ ! -e "$work/small/linked" ] && [ -f "$work/small/fitting/a.txt" ]; then
        pass "the task window makes no folder where the archive won't fit, and extracts one that fits"
    else
        fail "the task window left: $(ls "$work/small")"
    fi
fi
finish
