#!/usr/bin/env bash
# The menus of Caja and Thunar, read by the file managers themselves from the files the
# package installs: Caja's actions (and PCManFM-Qt's, from the same files) through
# caja-actions, which lists and runs them; Thunar's Send To entries in Thunar itself, its
# context menu opened from the keyboard on a virtual X server and read over AT-SPI. Each
# entry is run once, with a stand-in ostrel-task that records what it was given.
# Then ostrel-task's own Extract To…: the folder chooser answered from the keyboard.
#   tests/task/file_managers_test.sh OSTREL_TASK OSTR
set -uo pipefail
real_task=$(realpath "$1")
ostr=$(realpath "$2")
here=$(cd "$(dirname "$0")/../.." && pwd)
checks_name=file_managers_test
source "$here/tests/checks.sh"
source "$here/tests/ui/xvfb_session.sh"
for tool in caja-actions-print caja-actions-run thunar xdotool dbus-launch update-mime-database; do
    command -v "$tool" >/dev/null || { fail "$tool is missing: run scripts/setup.sh"; finish; }
done

begin_x_session
eval "$(dbus-launch --sh-syntax)"
track_pid "$DBUS_SESSION_BUS_PID"
# The package's files where the file managers look, with the file type built as the
# package's trigger builds it, and nothing of the user's.
data=$work/share
mkdir -p "$data/mime/packages" "$data/file-manager/actions" "$data/Thunar/sendto" "$work/bin"
cp "$here/dist/ostrel.xml" "$data/mime/packages/"
update-mime-database "$data/mime" >/dev/null 2>&1
cp "$here"/dist/file-managers/actions/*.desktop "$data/file-manager/actions/"
cp "$here"/dist/file-managers/thunar/*.desktop "$data/Thunar/sendto/"
export XDG_DATA_DIRS=$data:/usr/share XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config
export XDG_CACHE_HOME=$work/cache
printf '#!/bin/sh\nprintf "%%s\\n" "$@" >"%s/ran"\n' "$work" >"$work/bin/ostrel-task"
chmod +x "$work/bin/ostrel-task"
export PATH=$work/bin:$PATH
mkdir "$work/files"
printf 'OSTR\0\0\0\001OSTR_END' >"$work/files/my photos.ostr"
printf 'notes\n' >"$work/files/notes.txt"
mkdir "$work/files/trip"
ran() { for _ in $(seq 50); do [ -f "$work/ran" ] && break; sleep 0.1; done; [ -f "$work/ran" ] && tr '\n' ' ' <"$work/ran"; rm -f "$work/ran"; }
uri() { python3 -c 'import pathlib, sys; print(pathlib.Path(sys.argv[1]).as_uri())' "$1"; }

# Caja: each action as caja-actions reads it, then run where it applies and refused where not.
for id in ostrel-extract-here ostrel-extract-to ostrel-verify ostrel-pack ostrel-pack-compressed; do
    if caja-actions-print -i "$id" 2>&1 | grep -q '^Exec=ostrel-task .* -- %F$'; then
        pass "caja-actions reads the action $id"
    else
        fail "caja-actions does not read $id: $(caja-actions-print -i "$id" 2>&1 | head -3)"
    fi
done
# action | targets | what ostrel-task is given ("" for not run)
while IFS='|' read -r id targets expected; do
    args=()
    for t in $targets; do args+=(-t "$(uri "$work/files/${t//+/ }")"); done
    caja-actions-run -i "$id" "${args[@]}" >/dev/null 2>&1
    got=$(ran)
    if [ "$got" = "${expected//@/$work/files/}" ]; then
        pass "Caja's $id on $targets: ${got:-not offered}"
    else
        fail "Caja's $id on $targets gave: ${got:-nothing}, not ${expected//@/$work/files/}"
    fi
done <<'CASES'
ostrel-extract-here|my+photos.ostr|extract -- @my photos.ostr 
ostrel-extract-here|notes.txt|
ostrel-extract-to|my+photos.ostr|extract-to -- @my photos.ostr 
ostrel-verify|my+photos.ostr|verify -- @my photos.ostr 
ostrel-pack|notes.txt trip|pack -- @notes.txt @trip 
ostrel-pack-compressed|notes.txt trip|pack --zstd -- @notes.txt @trip 
ostrel-pack-compressed|my+photos.ostr|pack --zstd -- @my photos.ostr 
CASES

# Thunar: the context menu of one file, opened with Shift+F10, then one Send To entry run.
# Each file lies alone in its folder, so that Home and End can only select it.
export GTK_MODULES=gail:atk-bridge
mkdir "$work/alone-archive" "$work/alone-notes"
cp "$work/files/my photos.ostr" "$work/alone-archive/"
cp "$work/files/notes.txt" "$work/alone-notes/"
menu_of() {
    local window
    thunar "$work/alone-$1" >>"$work/thunar.out" 2>&1 &
    track_pid $!
    window=$(wait_for_window "^alone-$1" 20) || { echo "  no Thunar window on alone-$1"; return 1; }
    sleep 1
    xdotool windowactivate --sync "$window" key Home
    sleep 0.3
    xdotool key End
    sleep 0.3
    xdotool key shift+F10
    sleep 0.5
}
check_menu() {
    local folder=$1 name=$2 expected=$3 got
    menu_of "$folder"
    got=$(/usr/bin/python3 "$here/tests/task/thunar_menu.py" list | grep Ostrel | tr '\n' ';')
    xdotool key Escape
    if [ "$got" = "$expected" ]; then
        pass "Thunar's Send To for $name: $got"
    else
        fail "Thunar's Send To for $name: $got, not $expected"
    fi
}
check_menu archive "my photos.ostr" \
    "Compressed Ostrel Archive;Extract Here (Ostrel);Extract To… (Ostrel);Ostrel Archive;Verify Archive (Ostrel);"
check_menu notes notes.txt "Compressed Ostrel Archive;Ostrel Archive;"
menu_of archive
/usr/bin/python3 "$here/tests/task/thunar_menu.py" activate "Extract Here (Ostrel)"
got=$(ran)
if [ "$got" = "extract -- $work/alone-archive/my photos.ostr " ]; then
    pass "Thunar's Extract Here (Ostrel) runs ostrel-task extract on the archive"
else
    fail "Thunar's Extract Here (Ostrel) ran: ${got:-nothing}"
fi
menu_of notes
/usr/bin/python3 "$here/tests/task/thunar_menu.py" activate "Compressed Ostrel Archive"
got=$(ran)
if [ "$got" = "pack --zstd -- $work/alone-notes/notes.txt " ]; then
    pass "Thunar's Compressed Ostrel Archive runs ostrel-task pack --zstd on the file"
else
    fail "Thunar's Compressed Ostrel Archive ran: ${got:-nothing}"
fi

# The real ostrel-task's Extract To…: it asks for a folder first, then extracts there.
mkdir -p "$work/pack/trip" "$work/chosen"
printf 'day one\n' >"$work/pack/trip/day1.txt"
printf 'more\n' >"$work/pack/notes.txt"
"$ostr" pack "$work/pack" "$work/trip.ostr" </dev/null
"$real_task" extract-to -- "$work/trip.ostr" >"$work/task.out" 2>&1 &
track_pid $!
if chooser=$(wait_for_window '^Extract into$' 20); then
    xdotool windowactivate --sync "$chooser" type --delay 10 "$work/chosen"
    xdotool key Return
    for _ in $(seq 100); do [ -f "$work/chosen/trip/trip/day1.txt" ] && break; sleep 0.1; done
fi
if [ -f "$work/chosen/trip/trip/day1.txt" ] && [ -f "$work/chosen/trip/notes.txt" ] &&
    [ ! -e "$work/trip" ]; then
    pass "ostrel-task extract-to asks for a folder and extracts into a new folder there"
else
    fail "ostrel-task extract-to left: $(cd "$work" && find chosen trip 2>/dev/null | tr '\n' ' ')"
fi

# Pack As…: the chooser suggests a name beside the source, and takes the one typed.
"$real_task" pack-as -- "$work/pack/trip" >"$work/task.out" 2>&1 &
track_pid $!
if chooser=$(wait_for_window '^Pack into$' 20); then
    xdotool windowactivate --sync "$chooser" key ctrl+a
    xdotool type --delay 10 "$work/chosen/holiday"
    xdotool key Return
    for _ in $(seq 100); do [ -f "$work/chosen/holiday.ostr" ] && break; sleep 0.1; done
    sleep 0.5
fi
if [ -f "$work/chosen/holiday.ostr" ] && [ "$("$ostr" list "$work/chosen/holiday.ostr" </dev/null)" = day1.txt ]; then
    pass "ostrel-task pack-as packs into the archive named in its chooser"
else
    fail "ostrel-task pack-as left: $(ls "$work/chosen" | tr '\n' ' ')"
fi
finish
