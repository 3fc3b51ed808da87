#!/usr/bin/env bash
# Runs ostrel-browse on a virtual X server with openbox and saves PNG screenshots of its
# window on a real tree (this repository's own files), filtered, during and after a Verify
# that finds one damaged file, and while a drag out first makes its checked copies and then
# while it is carried over the desktop:
#   scripts/browse_screenshots.sh [OUTPUT_FOLDER] [BUILD_DIR]
# The folder defaults to ./screenshots and the build tree to build (built with the window).
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-screenshots}")
build=$(realpath "${2:-build}")
browse=$build/browse/ostrel-browse
ostr=$build/cli/ostr
mkdir -p "$out"
[ -e "$out/.gitignore" ] || echo '*' >"$out/.gitignore"
source tests/ui/xvfb_session.sh
check="/usr/bin/python3 tests/ui/browse_check.py"

begin_x_session
eval "$(dbus-launch --sh-syntax)"
track_pid "$DBUS_SESSION_BUS_PID"
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1

# shoot NAME WINDOW_ID: lets the window draw, and saves it with its frame.
shoot() {
    sleep 1
    import -frame -window "$2" "$out/$1.png"
}

# A real tree: the repository's tracked files.
mkdir "$work/ostrel"
git ls-files -z | xargs -0 cp --parents -t "$work/ostrel"
"$ostr" -q pack "$work/ostrel" "$work/ostrel.ostr"
"$browse" "$work/ostrel.ostr" >/dev/null 2>&1 &
track_pid $!
window=$(wait_for_window '^ostrel\.ostr — Ostrel$' 30)
$check status '.* files, .*' >/dev/null
# click_row NAME: a click on the row, which takes the keyboard to the tree.
click_row() {
    local x y
    read -r x y < <($check where "$1")
    xdotool mousemove "$x" "$y" click 1
    sleep 0.3
}
xdotool windowactivate --sync "$window"
click_row tests
xdotool key Right Down
shoot browse_tree "$window"
xdotool key ctrl+f type --delay 40 test
shoot browse_filtered "$window"
xdotool key ctrl+w

# Verify, with one file's byte flipped and a large file of zeros that keeps it running.
mkdir -p "$work/Holiday photos/2026"
for i in $(seq 40); do printf 'picture %d\n' "$i" >"$work/Holiday photos/2026/IMG_$((4000 + i)).jpg"; done
truncate -s 3G "$work/Holiday photos/video.mkv"
"$ostr" -q pack "$work/Holiday photos" "$work/photos.ostr"
offset=$(grep -obaF 'picture 17' "$work/photos.ostr" | head -n1 | cut -d: -f1)
printf 'Q' | dd of="$work/photos.ostr" bs=1 seek="$offset" conv=notrunc 2>/dev/null
"$browse" "$work/photos.ostr" >/dev/null 2>&1 &
track_pid $!
window=$(wait_for_window '^photos\.ostr — Ostrel$' 30)
$check status '.* files, .*' >/dev/null
xdotool windowactivate --sync "$window"
click_row 2026
xdotool key Right
$check press Verify
shoot browse_verifying "$window"
$check status '1 of .* files is corrupt' 120 >/dev/null
xdotool windowactivate --sync "$window"
shoot browse_verified "$window"

# A drag of the large file: the copies are made first, with the bar, then carried.
click_row 2026
xdotool key Left
read -r x y < <($check where video.mkv)
xdotool mousemove "$x" "$y" click 1 sleep 0.3 mousedown 1
for step in $(seq 6); do xdotool mousemove_relative 8 4; sleep 0.05; done
shoot browse_drag_preparing "$window"
# The copy is whole once the bar has gone; the drag begins then.
for _ in $(seq 600); do
    compgen -G "${XDG_CACHE_HOME:-$HOME/.cache}/ostrel-browse-*/copy-*/video.mkv" >/dev/null && break
    sleep 0.1
done
sleep 1
for step in $(seq 10); do xdotool mousemove_relative 20 10; sleep 0.05; done
sleep 0.5
import -window root "$out/browse_drag.png"
xdotool mouseup 1
echo "screenshots in $out"
