#!/usr/bin/env bash
# ostrel-task asked to end by the session (SIGTERM) while it extracts: it goes as Cancel
# makes it go, removing what it made, and ends instead of waiting on screen. (A shell that
# is not interactive starts it with SIGINT ignored, which it keeps: no SIGINT here.)
#   tests/task/task_signal.sh OSTREL_TASK
set -uo pipefail
task=$(realpath "$1")
here=$(cd "$(dirname "$0")/../.." && pwd)
checks_name="ostrel-task signal"
source "$here/tests/checks.sh"

work=$(mktemp -d)
trap 'kill -9 "${pid:-}" 2>/dev/null; rm -rf "$work"' EXIT
export QT_QPA_PLATFORM=offscreen
# One entry, "big", of 512 MiB of zeros that are a hole in the file, with a wrong digest:
# the signal comes while it is written, or after it failed; either way nothing stays.
printf 'OSTR\0\0\0\001\0\0\0\0\0\0\0\003big\0\0\0\0\040\0\0\0' > "$work/big.ostr"
truncate -s $((8 + 8 + 3 + 8 + (512 << 20) + 32)) "$work/big.ostr"

for signal in TERM HUP; do
    "$task" extract -- "$work/big.ostr" > "$work/out.txt" 2>&1 &
    pid=$!
    for _ in $(seq 100); do [ -d "$work/big" ] && break; sleep 0.1; done
    [ -d "$work/big" ] || fail "no folder was made"
    sleep 0.1
    kill -"$signal" "$pid"
    status=
    for _ in $(seq 600); do kill -0 "$pid" 2>/dev/null || { wait "$pid"; status=$?; break; }; sleep 0.1; done
    left=$(cd "$work" && ls -A | grep -v '^big.ostr$\|^out.txt$')
    if [ "$status" = 1 ] && [ -z "$left" ]; then
        pass "SIG$signal cancels, removes what was made, and ends with status 1"
    else
        fail "after SIG$signal: status ${status:-still running}, left: $left"
        kill -9 "$pid" 2>/dev/null
        rm -rf "$work/big"
    fi
done

finish
