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
# The keyboard alone, as on a laptop without a Menu key: Tab reaches every action, each has
# its key, and Shift+F10 opens the context menu.
browse_check="$python3 tests/ui/browse_check.py"
window=$(wait_for_window '^tree\.ostr — Ostrel$' 20)
seen=""
$browse_check select a.txt >/dev/null  # Open is for a file: enabled once one is chosen
xdotool windowactivate --sync "$window"
for _ in $(seq 8); do
    xdotool key Tab
    sleep 0.2
    seen+="$($browse_check focused);"
done
missing=""
for want in "push button=Extract All…" "push button=Extract Selected…" "push button=Open" \
    "push button=Verify" "text=Filter" "tree=Archive contents"; do
    [[ $seen == *"$want;"* ]] || missing+=" [$want]"
done
if [ -z "$missing" ]; then
    pass "Tab reaches every action of the browsing window, the filter and the tree"
else
    fail "Tab never reaches$missing; it went: $seen"
fi
keys_ok=true
for key in ctrl+e ctrl+shift+e; do
    xdotool windowactivate --sync "$window"
    $browse_check select a.txt >/dev/null
    xdotool key "$key"
    if chooser=$(wait_for_window '^Extract into$' 10); then
        xdotool windowactivate --sync "$chooser" key Escape
        sleep 0.5
    else
        echo "  $key opened no folder chooser"
        keys_ok=false
    fi
done
xdotool windowactivate --sync "$window" key ctrl+t
$browse_check status 'All 2 files match their digests' >/dev/null || keys_ok=false
if $keys_ok; then
    pass "Ctrl+E and Ctrl+Shift+E ask where to extract, and Ctrl+T verifies"
else
    fail "a key of the browsing window's actions does nothing"
fi
# Qt's popup menus don't reach the accessibility bus here, so the menu is walked by its
# keys: its third entry, an extraction, asks where to extract.
xdotool windowactivate --sync "$window"
$browse_check select a.txt >/dev/null
for _ in $(seq 8); do
    [ "$($browse_check focused)" = "tree=Archive contents" ] && break
    xdotool key Tab
    sleep 0.2
done
xdotool key shift+F10
sleep 0.5
xdotool key Down Down Down Return
if chooser=$(wait_for_window '^Extract into$' 10); then
    xdotool windowactivate --sync "$chooser" key Escape
    pass "Shift+F10 opens the context menu, whose third entry asks where to extract"
else
    fail "Shift+F10 opened no context menu, or its third entry asked nothing"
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
