#!/usr/bin/env bash
# Runs Ostrel on a virtual X server with openbox and saves PNG screenshots of the main
# window, the busy window during a long job, the "Success" box and the "Error" box:
#   scripts/screenshots.sh [OUTPUT_FOLDER] [OSTREL_BINARY]
# The folder defaults to ./screenshots and the program to build/ui/ostrel (built if missing).
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-screenshots}
binary=${2:-build/ui/ostrel}
if [ ! -x "$binary" ]; then
    scripts/setup.sh
    scripts/build.sh build >/dev/null
fi
mkdir -p "$out"
# Keeps the pictures out of git without touching the repository's own ignore list.
[ -e "$out/.gitignore" ] || echo '*' >"$out/.gitignore"
source tests/ui/xvfb_session.sh

begin_x_session

# A sparse file reads as zeros at memory speed, but its digest and copy still take seconds.
mkdir "$work/big"
truncate -s 3G "$work/big/zeros.bin"

"$binary" >/dev/null 2>&1 &
track_pid $!
main=$(wait_for_window '^Ostrel$')
xdotool windowactivate --sync "$main"
sleep 0.5
import -window root "$out/main.png"

# The fields' left ends, relative to the window's inner top-left corner.
folder_field=(40 38)
click() { xdotool mousemove --window "$main" "$1" "$2" click 1; }

# An empty field: the "Error" box.
click "${folder_field[@]}"
xdotool key Tab Tab space   # from the folder field to "Convert"
box=$(wait_for_window '^Error$')
sleep 0.5
import -window root "$out/error.png"
xdotool windowactivate --sync "$box" key Return
sleep 0.5

# A long job: the save chooser, the busy window, then the "Success" box.
click "${folder_field[@]}"
xdotool type --delay 2 "$work/big"
xdotool key Tab Tab space
chooser=$(wait_for_window '^Save As$')
xdotool windowactivate --sync "$chooser"
xdotool type --delay 2 "$work/packed"   # the chooser adds ".ostr"
sleep 0.5
import -window root "$out/save_chooser.png"
xdotool key Return
wait_for_window '^Please wait\.\.\.$' >/dev/null
sleep 0.3
import -window root "$out/busy.png"
sleep 0.25
import -window root "$out/busy_later.png"
wait_for_window '^Success$' 60 >/dev/null
sleep 0.5
import -window root "$out/success.png"
echo "Screenshots in $out: $(cd "$out" && echo *.png)"
