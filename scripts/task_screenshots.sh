#!/usr/bin/env bash
# Runs ostrel-task on a virtual X server with openbox and saves PNG screenshots of its window
# during a long job, after a success, after a failed extraction and after a verify that
# found corrupt files:
#   scripts/task_screenshots.sh [OUTPUT_FOLDER] [BUILD_DIR]
# The folder defaults to ./screenshots and the build tree to build (built with the window).
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-screenshots}")
build=$(realpath "${2:-build}")
task=$build/task/ostrel-task
ostr=$build/cli/ostr
mkdir -p "$out"
[ -e "$out/.gitignore" ] || echo '*' >"$out/.gitignore"
source tests/ui/xvfb_session.sh

begin_x_session

# shoot NAME TITLE_REGEX: waits for the window, lets it draw, and saves the screen.
shoot() {
    local id
    id=$(wait_for_window "$2" 30)
    xdotool windowactivate --sync "$id" >/dev/null 2>&1 || true
    sleep 1.5
    import -frame -window "$id" "$out/$1.png"
    echo "$id"
}

# During a job: a large file that is all hole takes long to read and hash.
mkdir -p "$work/Holiday photos"
truncate -s 16G "$work/Holiday photos/zeros.bin"
"$task" pack "$work/Holiday photos" >/dev/null 2>&1 &
track_pid $!
window=$(shoot task_running '^Pack')
xdotool windowactivate --sync "$window" key Escape

# A success: an archive of 1,204 small files, extracted beside itself, where "photos" is
# taken, so that it goes into "photos (2)".
mkdir -p "$work/src"
for i in $(seq 1204); do echo "$i" >"$work/src/file$i.txt"; done
"$ostr" -q pack "$work/src" "$work/photos.ostr"
mkdir "$work/photos"
"$task" extract "$work/photos.ostr" >/dev/null 2>&1 &
track_pid $!
window=$(shoot task_success '^Extract')
xdotool windowactivate --sync "$window" key Return

# A failure: the same archive cut short.
head -c 20000 "$work/photos.ostr" >"$work/damaged.ostr"
"$task" extract "$work/damaged.ostr" >/dev/null 2>&1 &
track_pid $!
window=$(shoot task_failure '^Extract')
xdotool windowactivate --sync "$window" key Return

# Verify names each corrupt file: two files' bytes changed in place.
cp "$work/photos.ostr" "$work/corrupt.ostr"
for name in file17.txt file940.txt; do
    offset=$(grep -obaF "$name" "$work/corrupt.ostr" | head -n1 | cut -d: -f1)
    # The content starts after the name and the 8-byte size.
    printf 'X' | dd of="$work/corrupt.ostr" bs=1 seek=$((offset + ${#name} + 8)) conv=notrunc 2>/dev/null
done
"$task" verify "$work/corrupt.ostr" >/dev/null 2>&1 &
track_pid $!
shoot task_verify '^Verify' >/dev/null

# Nemo's right-click menus on an archive and on a folder, where Nemo is installed (it is not
# among the project's own packages). The actions and the file type go into a data folder of
# this session's own, as the package would install them for the whole machine.
if command -v nemo >/dev/null && command -v dbus-launch >/dev/null; then
    eval "$(dbus-launch --sh-syntax)"
    track_pid "$DBUS_SESSION_BUS_PID"
    export XDG_DATA_HOME=$work/data PATH=$build/task:$PATH
    mkdir -p "$XDG_DATA_HOME/nemo/actions" "$XDG_DATA_HOME/mime/packages" "$work/demo"
    cp dist/file-managers/*.nemo_action "$XDG_DATA_HOME/nemo/actions/"
    cp dist/ostrel.xml "$XDG_DATA_HOME/mime/packages/"
    update-mime-database "$XDG_DATA_HOME/mime"
    mkdir "$work/demo/Holiday photos"
    cp "$work/photos.ostr" "$work/demo/"
    nemo --no-desktop "$work/demo" >/dev/null 2>&1 &
    track_pid $!
    window=$(wait_for_window '^demo$' 30)
    xdotool windowactivate --sync "$window" windowsize "$window" 900 600 windowmove "$window" 0 0
    sleep 3
    # The icons' centres in Nemo's grid: the folder first, then the archive.
    for shot in "nemo_folder_menu 248 180" "nemo_archive_menu 393 180"; do
        set -- $shot
        xdotool mousemove --window "$window" "$2" "$3" click 1 sleep 0.5 click 3
        sleep 1.5
        import -window root -crop 900x650+0+0 "$out/$1.png"
        xdotool key Escape
        sleep 0.5
    done
fi
echo "Screenshots in $out: $(cd "$out" && echo *.png)"
