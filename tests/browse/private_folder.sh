#!/usr/bin/env bash
# The browsing window's private folder, as the real program leaves it: it goes when the
# session ends the window (SIGTERM, SIGHUP), and what a killed window left (SIGKILL) goes
# when the next window starts, while a live window's folder stays, whatever its name.
#   tests/browse/private_folder.sh OSTREL_BROWSE OSTR
set -uo pipefail
browse=$(realpath "$1")
ostr=$(realpath "$2")
here=$(cd "$(dirname "$0")/../.." && pwd)
checks_name="private folder"
source "$here/tests/checks.sh"

work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done; rm -rf "$work"' EXIT
export QT_QPA_PLATFORM=offscreen XDG_CACHE_HOME=$work/run
mkdir -m 700 "$XDG_CACHE_HOME"
mkdir "$work/src" && printf 'hello' > "$work/src/a"
"$ostr" pack "$work/src" "$work/x.ostr" < /dev/null

folders() { (cd "$XDG_CACHE_HOME" && ls -A | grep '^ostrel-browse-' | sort); }

# Starts a window and prints its pid once its private folder is there, which it makes as
# it starts: one more folder than before.
start() {
    local before after
    before=$(folders | wc -l)
    "$browse" "$work/x.ostr" > /dev/null 2>&1 &
    local pid=$!
    for _ in $(seq 100); do
        after=$(folders | wc -l)
        [ "$after" -gt "$before" ] && break
        sleep 0.1
    done
    echo "$pid"
}

# Waits for a process that was sent a signal, for ten seconds at most.
ended() {
    for _ in $(seq 100); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done
    return 1
}

for signal in TERM HUP; do
    pid=$(start); pids+=("$pid")
    [ -n "$(folders)" ] || fail "no private folder was made"
    kill -"$signal" "$pid"
    if ended "$pid" && [ -z "$(folders)" ]; then
        pass "SIG$signal closes the window and its private folder goes"
    else
        fail "after SIG$signal: $(folders)"
    fi
done

killed=$(start); pids+=("$killed")
dead=$(folders)
kill -KILL "$killed"; ended "$killed"
[ "$(folders)" = "$dead" ] || fail "the killed window's folder is not there to clean: $(folders)"
live=$(start); pids+=("$live")
alive=$(comm -13 <(echo "$dead") <(folders))
next=$(start); pids+=("$next")
now=$(folders)
if ! grep -qx "$dead" <<< "$now" && grep -qx "$alive" <<< "$now" && [ "$(wc -l <<< "$now")" -eq 2 ]; then
    pass "a window that starts removes what a killed one left, and a live window's folder stays"
else
    fail "killed $dead, live $alive; there now: $now"
fi
kill -TERM "$live" "$next"; ended "$live"; ended "$next"
[ -z "$(folders)" ] && pass "both go as they close" || fail "left: $(folders)"

finish
