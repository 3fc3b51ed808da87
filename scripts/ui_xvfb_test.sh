#!/usr/bin/env bash
# The window checks that need a real X server and window manager: runs the real program on
# Xvfb with openbox and drives it with xdotool as a user would.
#   scripts/ui_xvfb_test.sh [OSTREL_BINARY]     (default build/ui/ostrel)
# During a long packing job it checks that
#   1. the window manager's close request to the busy window does nothing,
#   2. clicks on the main window's buttons do nothing,
#   3. the main window's close request ends the program at once with status 0, leaving
#      the abandoned job's output on disk.
# Prints one PASS or FAIL line per check and a last summary line; exits non-zero on failure.
set -euo pipefail
cd "$(dirname "$0")/.."
binary=$(realpath "${1:-build/ui/ostrel}")
source tests/ui/xvfb_session.sh


failures=0
pass() { echo "PASS: $*"; }
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
finish() {
    if [ $failures -eq 0 ]; then
        echo "ui_xvfb_test: PASS"
        exit 0
    fi
    echo "ui_xvfb_test: FAIL ($failures failed)"
    exit 1
}

begin_x_session

# A large sparse file reads as zeros without touching the disk, yet digesting and copying it
# still takes many seconds: a job that is certainly still running when we close the window.
mkdir "$work/big"
truncate -s 16G "$work/big/zeros.bin"
archive=$work/big.ostr

"$binary" </dev/null >"$work/stdout" 2>"$work/stderr" &
pid=$!
track_pid $pid
main=$(wait_for_window '^Ostrel$') || { fail "the main window did not appear"; finish; }
xdotool windowactivate --sync "$main" >/dev/null 2>&1 || true

# Where the widgets are, relative to the window's inner top-left corner: the fields' left
# ends and the lower "Browse". The rows have fixed sizes and sit at the top left.
folder_field=(40 38)
lower_browse=(375 98)
click() { xdotool mousemove --window "$main" "$1" "$2" click 1; }

# The coordinates hit the lower "Browse" while no job runs: its chooser opens.
click "${lower_browse[@]}"
if chooser=$(wait_for_window '^Open$' 5); then
    xdotool windowactivate --sync "$chooser" key Escape
    sleep 0.5
else
    fail "clicking the lower Browse opened no chooser, so the click check below means nothing"
fi

# Start packing: type the folder, move to "Convert" and press it, name the archive.
click "${folder_field[@]}"
xdotool type --delay 2 "$work/big"
xdotool key Tab Tab space
chooser=$(wait_for_window '^Save As$') || { fail "the save chooser did not open"; finish; }
xdotool windowactivate --sync "$chooser" >/dev/null 2>&1 || true
xdotool type --delay 2 "$archive"
xdotool key Return
busy=$(wait_for_window '^Please wait\.\.\.$') || { fail "the busy window did not open"; finish; }

# 1. The close request reaches the busy window (openbox sends WM_DELETE_WINDOW) and is refused.
close_request "$busy"
sleep 1
if is_viewable "$busy"; then
    pass "the busy window ignores the window manager's close request"
else
    fail "the busy window went away on a close request"
fi

# 2. A click on the lower "Browse" during the job opens nothing.
click "${lower_browse[@]}"
sleep 1
if wait_for_window '^Open$' 1 >/dev/null; then
    fail "a click in the main window opened a chooser during a job"
else
    pass "clicks in the main window have no effect during a job"
fi

# 3. Closing the main window during the job ends the program with status 0.
if ! kill -0 "$pid" 2>/dev/null; then
    fail "the program ended before the main window was closed"
    finish
fi
size_before=$(stat -c %s "$archive" 2>/dev/null || echo 0)
close_request "$main"
for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then
    fail "the program still runs 10 s after its window was closed"
    kill "$pid" 2>/dev/null || true
    finish
fi
status=0
wait "$pid" || status=$?
size_after=$(stat -c %s "$archive" 2>/dev/null || echo 0)
full_size=$((16 * 1024 * 1024 * 1024))
if [ "$status" -ne 0 ]; then
    fail "closing the main window during a job ended the program with status $status"
    sed 's/^/    stderr: /' "$work/stderr"
elif [ "$size_after" -le 0 ] || [ "$size_after" -lt "$size_before" ]; then
    fail "the abandoned job's output is gone ($size_after bytes, $size_before before closing)"
elif [ "$size_after" -ge "$full_size" ]; then
    fail "the job had finished before the window closed, so the check proves nothing"
else
    pass "closing the main window during a job ends the program with status 0 ($size_after bytes of output kept)"
fi
finish
