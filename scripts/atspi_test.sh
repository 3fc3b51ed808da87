#!/usr/bin/env bash
# What a screen reader finds in the three windows, over AT-SPI on a virtual X server with a
# session bus: every field, button and bar has a name that tells it from its neighbours, and
# a description; the task window's Cancel works when a screen reader presses it, and the
# outcome of its job is said.
#   scripts/atspi_test.sh [BUILD_DIR]     (default build, built with the window)
# Prints one PASS or FAIL line per check and a last summary line; exits non-zero on failure.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
source tests/ui/xvfb_session.sh
checks_name=atspi_test
source tests/checks.sh

begin_x_session
eval "$(dbus-launch --sh-syntax)"
track_pid "$DBUS_SESSION_BUS_PID"
# Qt speaks AT-SPI only when a screen reader is said to run, or when told to always.
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
check=tests/ui/atspi_check.py
# Debian's own Python, which has the bindings apt installed, whatever else is first on PATH.
python3=/usr/bin/python3

"$build/ui/ostrel" </dev/null >"$work/ostrel.out" 2>&1 &
track_pid $!
if $python3 "$check" ostrel \
    "text=Folder to pack" "push button=Browse for the folder to pack" \
    "push button=Pack the folder" \
    "text=Archive to extract" "push button=Browse for the archive to extract" \
    "push button=Extract the archive"; then
    pass "the main window's fields and buttons are named by their row, with descriptions"
else
    fail "the main window's fields and buttons can't be told apart over AT-SPI"
fi

# The browsing window on a small archive: its actions, filter and tree by name.
mkdir -p "$work/tree/sub" && printf 'a\n' >"$work/tree/a.txt" && printf 'b\n' >"$work/tree/sub/b.txt"
"$build/cli/ostr" pack "$work/tree" "$work/tree.ostr" </dev/null
rm -r "$work/tree"
"$build/browse/ostrel-browse" "$work/tree.ostr" </dev/null >"$work/browse.out" 2>&1 &
browse=$!
track_pid $browse
if $python3 "$check" ostrel-browse \
    "push button=Extract All…" "push button=Extract Selected…" "push button=Open" \
    "push button=Verify" "text=Filter" "tree=Archive contents" "push button=Clear Filter" \
    "progress bar=Progress" "push button=Cancel" "push button=Show in Folder"; then
    pass "the browsing window's actions, filter and tree are named, with descriptions"
else
    fail "the browsing window's controls can't be told apart over AT-SPI"
fi
kill $browse
wait $browse 2>/dev/null || true
rm -f "$work/tree.ostr" "$work/browse.out"

# How a job ended reaches a screen reader: the outcome takes the focus, and is read out by
# its name. The archive holds 2 GiB of zeros as a hole, so that the verification runs long
# enough for the window to be on the bus before it ends, as a real one would be.
$python3 - "$work/zeros.ostr" <<'EOF'
import hashlib, struct, sys
size = 2 << 30
digest, chunk = hashlib.sha256(), bytes(1 << 20)
for _ in range(size >> 20):
    digest.update(chunk)
with open(sys.argv[1], "wb") as archive:
    archive.write(b"OSTR" + struct.pack(">IQ", 1, 5) + b"zeros" + struct.pack(">Q", size))
    archive.seek(size, 1)
    archive.write(digest.digest() + b"OSTR_END")
EOF
if $python3 tests/ui/atspi_announced.py \
    "Verified 1 file, 2.0 GiB (2,147,483,648 bytes), in zeros.ostr: all intact" \
    "$build/task/ostrel-task" verify "$work/zeros.ostr"; then
    pass "the task window's outcome takes the focus, so a screen reader says it"
else
    fail "a screen reader is not told how the task window's job ended"
fi
rm -f "$work/zeros.ostr"

# A job long enough to be running while it is read: a large file that is all hole.
mkdir "$work/photos"
truncate -s 64G "$work/photos/zeros.bin"
"$build/task/ostrel-task" pack "$work/photos" </dev/null >"$work/task.out" 2>&1 &
task=$!
track_pid $task
if $python3 "$check" ostrel-task "progress bar=Progress" "push button=Cancel"; then
    pass "the task window's bar and Cancel are named, with descriptions"
else
    fail "the task window's bar or Cancel can't be found over AT-SPI"
fi
$python3 "$check" ostrel-task --press Cancel || true
for _ in $(seq 100); do
    kill -0 $task 2>/dev/null || break
    sleep 0.1
done
if ! kill -0 $task 2>/dev/null && [ "$(ls -A "$work")" = "$(printf 'ostrel.out\nphotos\ntask.out')" ]; then
    pass "Cancel pressed over AT-SPI ends the job and leaves no archive"
else
    fail "Cancel pressed over AT-SPI left $(ls -A "$work" | tr '\n' ' ')"
fi
finish
