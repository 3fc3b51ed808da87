#!/usr/bin/env bash
# The window checks that need a real X server and window manager: runs the real program on
# Xvfb with openbox and drives it with xdotool as a user would.
#   scripts/ui_xvfb_test.sh [OSTREL_BINARY]     (default build/ui/ostrel)
# Around a short packing job it checks that
#   1. when the window manager minimises the busy window, and openbox minimises the main
#      window along with it, the main window comes back under the result box;
#   2. once the box is dismissed, the keyboard is on the "Convert" that started the job.
# During a long packing job it checks that
#   3. the busy window asks the window manager for neither minimise nor maximise,
#   4. the window manager's close request to the busy window does nothing,
#   5. clicks on the main window's buttons do nothing,
#   6. the main window's close request ends the program at once with status 0, leaving
#      the abandoned job's output on disk.
# Prints one PASS or FAIL line per check and a last summary line; exits non-zero on failure.
set -euo pipefail
cd "$(dirname "$0")/.."
binary=$(realpath "${1:-build/ui/ostrel}")
source tests/ui/xvfb_session.sh


checks_name=ui_xvfb_test
source tests/checks.sh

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

# A short job, still running when the busy window is minimised: a few seconds of digesting.
mkdir "$work/short"
truncate -s 2G "$work/short/zeros.bin"
click "${folder_field[@]}"
xdotool type --delay 2 "$work/short"
xdotool key Tab Tab space
if chooser=$(wait_for_window '^Save As$'); then
    xdotool windowactivate --sync "$chooser" >/dev/null 2>&1 || true
    xdotool type --delay 2 "$work/short.ostr"
    xdotool key Return
fi
if busy=$(wait_for_window '^Please wait\.\.\.$'); then
    xdotool windowminimize --sync "$busy" >/dev/null 2>&1 || true
    if box=$(wait_for_window '^Success$' 60); then
        sleep 0.5
        # 1.
        if is_viewable "$main"; then
            pass "the main window is back under the result box after being minimised"
        else
            fail "the result box stands alone: the main window stays minimised"
        fi
        # 2. Space presses the focused button: the upper "Convert" opens the save chooser.
        xdotool windowactivate --sync "$box" key Return
        sleep 0.5
        xdotool key space
        if chooser=$(wait_for_window '^Save As$' 5); then
            pass "after the result box, the keyboard is on the Convert that started the job"
            xdotool windowactivate --sync "$chooser" key Escape
            sleep 0.5
        else
            fail "after the result box, Space did not press the Convert that started the job"
        fi
    else
        fail "the short job's result box did not appear"
    fi
else
    fail "the short job's busy window did not open"
fi
rm -rf "$work/short" "$work/short.ostr"
xdotool windowactivate --sync "$main" >/dev/null 2>&1 || true

# Start packing: type the folder, move to "Convert" and press it, name the archive.
click "${folder_field[@]}"
xdotool key ctrl+a BackSpace
xdotool type --delay 2 "$work/big"
xdotool key Tab Tab space
chooser=$(wait_for_window '^Save As$') || { fail "the save chooser did not open"; finish; }
xdotool windowactivate --sync "$chooser" >/dev/null 2>&1 || true
xdotool type --delay 2 "$archive"
xdotool key Return
busy=$(wait_for_window '^Please wait\.\.\.$' 30) || { fail "the busy window did not open"; finish; }

# 3. The busy window's hints to the window manager (Motif's, which every X11 window manager
# reads for its buttons): flags, functions, decorations. They must name close and leave out
# minimise and maximise. openbox then draws neither button and offers no maximise, though
# it keeps "Iconify" in its window menu whatever a program asks.
hints=$(xprop -id "$busy" _MOTIF_WM_HINTS 2>/dev/null | sed -n 's/.* = //p' | tr -d ' ')
IFS=, read -r mwm_flags mwm_functions mwm_decorations _ <<<"$hints"
allowed=$(xprop -id "$busy" _NET_WM_ALLOWED_ACTIONS 2>/dev/null || true)
if [ -z "$hints" ] || [ $((mwm_flags & 3)) -ne 3 ]; then
    fail "the busy window gives the window manager no button hints: '$hints'"
elif [ $((mwm_functions & 1)) -ne 0 ] || [ $((mwm_functions & 32)) -eq 0 ] ||
    [ $((mwm_functions & (8 | 16))) -ne 0 ] || [ $((mwm_decorations & (1 | 32 | 64))) -ne 0 ]; then
    fail "the busy window asks for minimise or maximise, or not for close: '$hints'"
elif grep -q "_NET_WM_ACTION_MAXIMIZE" <<<"$allowed"; then
    fail "the window manager offers to maximise the busy window: $allowed"
else
    pass "the busy window asks the window manager for neither minimise nor maximise"
fi

# 4. The close request reaches the busy window (openbox sends WM_DELETE_WINDOW) and is refused.
close_request "$busy"
sleep 1
if is_viewable "$busy"; then
    pass "the busy window ignores the window manager's close request"
else
    fail "the busy window went away on a close request"
fi

# 5. A click on the lower "Browse" during the job opens nothing.
click "${lower_browse[@]}"
sleep 1
if wait_for_window '^Open$' 1 >/dev/null; then
    fail "a click in the main window opened a chooser during a job"
else
    pass "clicks in the main window have no effect during a job"
fi

# 6. Closing the main window during the job ends the program with status 0.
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
