# Sourced by the scripts that run Ostrel on a virtual X server with a real window manager.
# start_x_session starts Xvfb on a free display and openbox on it, and exports DISPLAY;
# stop_x_session ends both and everything else this shell started (call it from a trap).
# Needs no display, no standard input and no user session, so it runs under CI as root.

x_session_pids=()
x_session_dir=""

stop_x_session() {
    local pid
    for pid in "${x_session_pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${x_session_pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    x_session_pids=()
    [ -n "$x_session_dir" ] && rm -rf "$x_session_dir"
    x_session_dir=""
}

# Remembers a background process of the session so that stop_x_session ends it.
track_pid() { x_session_pids=("$1" "${x_session_pids[@]}"); }

start_x_session() {
    x_session_dir=$(mktemp -d)
    # Qt wants a private runtime folder; a root shell under CI has none.
    export XDG_RUNTIME_DIR=$x_session_dir/runtime
    mkdir -m 700 "$XDG_RUNTIME_DIR"

    # -displayfd picks a free display and writes its number once the server accepts clients.
    Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$x_session_dir/display" \
        >/dev/null 2>&1 &
    track_pid $!
    local tries=0
    until grep -q . "$x_session_dir/display" 2>/dev/null; do
        tries=$((tries + 1))
        [ $tries -le 100 ] || { echo "Xvfb did not start" >&2; return 1; }
        sleep 0.1
    done
    export DISPLAY=:$(head -n1 "$x_session_dir/display")

    openbox >/dev/null 2>&1 &
    track_pid $!
    tries=0
    until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; do
        tries=$((tries + 1))
        [ $tries -le 100 ] || { echo "openbox did not start" >&2; return 1; }
        sleep 0.1
    done
}

# begin_x_session: start_x_session, with traps that end the session on exit and on
# interrupt, and a scratch folder $work that goes with it.
begin_x_session() {
    trap stop_x_session EXIT
    trap 'exit 130' INT TERM HUP PIPE  # so that the EXIT trap runs on these too
    start_x_session
    work=$x_session_dir/work
    mkdir "$work"
}

# wait_for_window TITLE_REGEX [SECONDS]: prints the id of a visible window with that title.
wait_for_window() {
    local pattern=$1 seconds=${2:-10} id tries=0
    while [ $tries -lt $((seconds * 10)) ]; do
        id=$(xdotool search --onlyvisible --name "$pattern" 2>/dev/null | head -n1 || true)
        if [ -n "$id" ]; then
            echo "$id"
            return 0
        fi
        tries=$((tries + 1))
        sleep 0.1
    done
    return 1
}

# is_viewable WINDOW_ID: whether the window is still mapped on screen.
is_viewable() { xwininfo -id "$1" 2>/dev/null | grep -q "Map State: IsViewable"; }

# close_request WINDOW_ID: the window manager's Close action, the one its close button runs:
# openbox sends the client WM_DELETE_WINDOW. (xdotool's windowclose and windowkill destroy
# the window or kill the client from outside, which is not what a user does.)
close_request() {
    xdotool windowactivate --sync "$1" >/dev/null 2>&1 || true
    xdotool key --clearmodifiers alt+F4
}
