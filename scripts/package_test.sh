#!/usr/bin/env bash
# The Debian package from end to end, on a machine where Ostrel's package is not installed
# (apt runs through sudo when not root): builds it in a build tree, validates the desktop
# entry and the AppStream metadata it holds, runs lintian, installs it with apt, runs the
# installed programs, checks that the desktop knows .ostr files by name and by content, that
# the file managers' entries are in place, that a double-click opens the browsing window,
# which is then driven over AT-SPI, and removes the package again.
#   scripts/package_test.sh [BUILD_DIR]     (default build, configured and built already)
# Prints one PASS or FAIL line per check and a last summary line; exits non-zero on failure.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
package=ostrel

checks_name=package_test
source tests/checks.sh
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
apt_get() {
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 -y -q "$@"
}
installed() { [ "$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null)" = "install ok installed" ]; }
# content_type FILE: what the desktop's file type database says FILE is.
content_type() { gio info -a standard::content-type "$1" | sed -n 's/^ *standard::content-type: //p'; }

# Removing the package at the end would remove someone's own installation with it.
if installed; then
    echo "package_test: $package is installed on this machine already; remove it first" \
        "(apt-get remove $package)" >&2
    exit 2
fi

work=$(mktemp -d)
we_installed=false
cleanup() {
    if $we_installed && installed; then apt_get remove --purge "$package" >/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP PIPE

# 1. The package, built from every install() rule of the build tree.
rm -f "$build"/${package}_*.deb
(cd "$build" && cpack -G DEB >"$work/cpack.log" 2>&1) || {
    cat "$work/cpack.log"
    fail "cpack -G DEB failed"
    finish
}
debs=("$build"/${package}_*.deb)
deb=${debs[0]}
version=$(dpkg-deb -f "$deb" Version)
arch=$(dpkg-deb -f "$deb" Architecture)
if [ ${#debs[@]} -eq 1 ] && [ "$(basename "$deb")" = "${package}_${version}_${arch}.deb" ]; then
    pass "cpack made $(basename "$deb")"
else
    fail "cpack made ${debs[*]}, not one ${package}_${version}_${arch}.deb"
fi
for field in Depends Section Maintainer Description; do
    if [ -n "$(dpkg-deb -f "$deb" "$field")" ]; then
        pass "the package has a $field field"
    else
        fail "the package has no $field field"
    fi
done
# Depends comes from dpkg-shlibdeps, which names the libraries the programs link.
if [[ "$(dpkg-deb -f "$deb" Depends)" == *libqt6widgets6* ]]; then
    pass "Depends names the Qt libraries the programs link"
else
    fail "Depends lacks the Qt libraries: $(dpkg-deb -f "$deb" Depends)"
fi
# A user who is not root mounts and unmounts through fuse3's fusermount3.
if [[ ", $(dpkg-deb -f "$deb" Depends)," == *", fuse3,"* ]]; then
    pass "Depends names fuse3, for ostr mount"
else
    fail "Depends lacks fuse3: $(dpkg-deb -f "$deb" Depends)"
fi

# 2. The files that desktops and software centres read, as the package holds them.
dpkg-deb -x "$deb" "$work/root"
if desktop-file-validate "$work/root/usr/share/applications/ostrel.desktop"; then
    pass "desktop-file-validate accepts the desktop entry"
else
    fail "desktop-file-validate rejects the desktop entry"
fi
metainfo=("$work"/root/usr/share/metainfo/*.metainfo.xml)
if [ -f "${metainfo[0]}" ] && appstreamcli validate --no-net "${metainfo[@]}"; then
    pass "appstreamcli validate --no-net accepts $(basename "${metainfo[0]}")"
else
    fail "appstreamcli validate --no-net rejects the AppStream metadata"
fi
if grep -q '<launchable type="desktop-id">ostrel.desktop</launchable>' "${metainfo[0]}"; then
    pass "the AppStream metadata launches the desktop entry"
else
    fail "the AppStream metadata has no launchable for ostrel.desktop"
fi
if grep -q '^MimeType=' "$work/root/usr/share/applications/ostrel.desktop"; then
    fail "the desktop entry claims file types, but the window opens no file it is given"
else
    pass "the desktop entry claims no file types"
fi
# The version is written by hand in the changelog, the AppStream metadata and the manual
# page; the package's own comes from CMake's project().
changelog_version=$(zcat "$work/root/usr/share/doc/$package/changelog.gz" |
    dpkg-parsechangelog -l - -S Version)
release_version=$(sed -n 's/.*<release version="\([^"]*\)".*/\1/p' "${metainfo[0]}" | head -n1)
manual_version=$(zcat "$work/root/usr/share/man/man1/ostrel.1.gz" |
    sed -n 's/^\.TH .*"Ostrel \([^"]*\)".*/\1/p')
if [ "$changelog_version" = "$version" ] && [ "$release_version" = "$version" ] &&
    [ "$manual_version" = "$version" ]; then
    pass "the changelog, the AppStream metadata and the manual page describe version $version"
else
    fail "version $version, but the changelog says $changelog_version," \
        "the AppStream metadata $release_version and the manual page $manual_version"
fi

# 3. Debian's own checks: errors fail; warnings and notes are shown too.
if lintian --fail-on error --display-info "$deb" >"$work/lintian.log" 2>&1; then
    pass "lintian reports no errors"
else
    fail "lintian reports errors"
fi
grep -v 'running with root privileges' "$work/lintian.log" | sed 's/^/    lintian: /' || true

# 4. Install with apt, as a user would. apt reads the file as its own unprivileged user.
cp "$deb" "$work/"
chmod 755 "$work"
we_installed=true
if apt_get install "$work/$(basename "$deb")" >"$work/install.log" 2>&1 && installed; then
    pass "apt-get install ./$(basename "$deb") installs $package $version"
else
    cat "$work/install.log"
    fail "apt-get could not install the package"
    finish
fi
mapfile -t files < <(dpkg-query -L "$package")
missing=0
for f in "${files[@]}"; do [ -e "$f" ] || missing=$((missing + 1)); done
if [ $missing -eq 0 ]; then
    pass "all ${#files[@]} paths of the package are in place"
else
    fail "$missing paths of the package are missing after installing it"
fi

# 5. The programs, from /usr/bin.
if out=$(/usr/bin/ostr --version </dev/null 2>&1) && [ "$out" = "ostr $version" ]; then
    pass "ostr --version: $out"
else
    fail "ostr --version did not give 'ostr $version': $out"
fi
completion=/usr/share/bash-completion/completions/ostr
if [ -f "$completion" ] && tests/cli/completion.sh "$completion" /usr/bin/ostr >/dev/null; then
    pass "ostr's tab completion is installed and completes"
else
    fail "ostr's tab completion is missing from $completion or does not complete"
fi
# In a subshell: the X session's traps and scratch folder stay its own.
if (
    source tests/ui/xvfb_session.sh
    begin_x_session
    /usr/bin/ostrel </dev/null >"$work/ostrel.out" 2>&1 &
    pid=$!
    track_pid $pid
    main=$(wait_for_window '^Ostrel$') || {
        echo "  the window did not appear"
        cat "$work/ostrel.out"
        exit 1
    }
    sleep 1
    # The window manager shows the icon the program gave its window: its first size is
    # enough to know there is one.
    [[ "$(xprop -len 8 -id "$main" _NET_WM_ICON)" == "_NET_WM_ICON(CARDINAL) = "* ]] || {
        echo "  the window has no icon"
        exit 1
    }
    close_request "$main"
    for _ in $(seq 100); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    status=0
    wait "$pid" || status=$?
    [ "$status" -eq 0 ] || {
        echo "  closing the window ended the program with status $status"
        cat "$work/ostrel.out"
        exit 1
    }
); then
    pass "/usr/bin/ostrel opens its window with an icon and ends with status 0 when it closes"
else
    fail "/usr/bin/ostrel did not run as it should"
fi

# 6. The file type, by name and by content. 16 bytes are a whole archive: the header
# ("OSTR", version 1) and the end marker, as packing an empty folder writes them.
mkdir "$work/files"
printf 'OSTR\0\0\0\001OSTR_END' >"$work/files/packed.ostr"
cp "$work/files/packed.ostr" "$work/files/packed"
printf 'OSTR\0\0\0\002OSTR_END' >"$work/files/version2"
printf 'some notes\n' >"$work/files/notes"
zstd -q -c "$work/files/packed.ostr" >"$work/files/packed.ostr.zst"
check_type() {
    local file=$1 expected=$2 type
    type=$(content_type "$work/files/$file")
    if [ "$type" = "$expected" ]; then
        pass "$file: $type"
    else
        fail "$file: $type, not $expected"
    fi
}
check_not_type() {
    local file=$1 type
    type=$(content_type "$work/files/$file")
    if [ "$type" != application/x-ostrel ]; then
        pass "$file: $type, not an Ostrel archive"
    else
        fail "$file is taken for an Ostrel archive"
    fi
}
check_type packed.ostr application/x-ostrel
check_type packed application/x-ostrel
check_type packed.ostr.zst application/x-ostrel+zstd
# The compressed type is a zstd file to whoever knows no more, and shows the archive's icon.
if gio info -a standard::content-type "$work/files/packed.ostr.zst" >/dev/null &&
    grep -q 'application/x-ostrel+zstd application/zstd' /usr/share/mime/subclasses &&
    [[ $(gio info -a standard::icon "$work/files/packed.ostr.zst" | sed -n 's/^ *standard::icon: //p') == application-x-ostrel,* ]]; then
    pass "a .ostr.zst file is a subclass of application/zstd, with the icon application-x-ostrel"
else
    fail "a .ostr.zst file is no subclass of application/zstd, or lacks the archive's icon"
fi
check_not_type version2
check_not_type notes
# update-mime-database writes each type's description where file managers look it up.
if grep -q '<comment>Ostrel archive</comment>' /usr/share/mime/application/x-ostrel.xml; then
    pass "the file type is described as \"Ostrel archive\""
else
    fail "the file type is not described as \"Ostrel archive\""
fi

# The icon a file manager shows for a .ostr file: the type names it, and the theme has it at
# every size the app's icon has.
missing=""
for size in 16 24 32 48 64 128 256; do
    [ -f "/usr/share/icons/hicolor/${size}x${size}/mimetypes/application-x-ostrel.png" ] ||
        missing+=" ${size}x${size}"
done
[ -f /usr/share/icons/hicolor/scalable/mimetypes/application-x-ostrel.svg ] || missing+=" scalable"
icons=$(gio info -a standard::icon "$work/files/packed.ostr" | sed -n 's/^ *standard::icon: //p')
if [ -z "$missing" ] && [[ $icons == application-x-ostrel,* ]]; then
    pass "a .ostr file shows the icon application-x-ostrel, installed at every size"
else
    fail "the .ostr icon: missing at [$missing], the type's icons are [$icons]"
fi
# GTK asks each theme for every name of the list before it asks the next theme: a name that
# GNOME's theme has, such as its generic archive, would be shown before hicolor's, ours, is
# looked up, as in Nautilus and Nemo.
themed=""
IFS=', ' read -r -a names <<<"$icons"
for name in "${names[@]}"; do
    [ -z "$(find /usr/share/icons/Adwaita -name "$name.*" -print -quit 2>/dev/null)" ] ||
        themed+=" $name"
done
if [ -d /usr/share/icons/Adwaita ] && [ -z "$themed" ]; then
    pass "no icon name of a .ostr file is one that GNOME's theme answers before ours"
else
    fail "GNOME's theme answers [$themed] for a .ostr file before hicolor's own icon"
fi

# 7. The file managers' ways to ostrel-task. A double-click and "Open With" read the cache
# that Debian's trigger rebuilds from the desktop entries on install.
root=$work/root/usr/share
if desktop-file-validate "$root/applications/ostrel-task.desktop"; then
    pass "desktop-file-validate accepts ostrel-task.desktop"
else
    fail "desktop-file-validate rejects ostrel-task.desktop"
fi
if desktop-file-validate "$root/applications/ostrel-browse.desktop"; then
    pass "desktop-file-validate accepts ostrel-browse.desktop"
else
    fail "desktop-file-validate rejects ostrel-browse.desktop"
fi
# The name the menus show after "Open With", now that the browsing window takes the type.
if grep -qx 'Name=Ostrel' "$root/applications/ostrel-browse.desktop"; then
    pass "the file managers' menus read \"Open With Ostrel\""
else
    fail "ostrel-browse.desktop is not named Ostrel"
fi
# One entry claims the type: with two, which one a double-click starts would hang on the
# order of GIO's cache.
for type in application/x-ostrel application/x-ostrel+zstd; do
    claimed=$(grep -F "$type=" /usr/share/applications/mimeinfo.cache | sed 's/^[^=]*=//')
    if [ "$claimed" = "ostrel-browse.desktop;" ]; then
        pass "the desktop database opens $type with ostrel-browse.desktop alone"
    else
        fail "the desktop database opens $type with: ${claimed:-nothing}"
    fi
done
# The keys each file manager reads, group by group. desktop-file-validate is no judge of
# KDE's Type=Service form, so the service menus are checked here instead.
if python3 - "$root"/kio/servicemenus/ostrel-*.desktop "$root"/nemo/actions/ostrel-*.nemo_action \
    <<'PY'; then
import configparser, sys
faults = []
def need(group, keys, where):
    for key in keys:
        if not group.get(key, "").strip():
            faults.append(f"{where}: no {key}")
for path in sys.argv[1:]:
    ini = configparser.ConfigParser(interpolation=None, strict=True)
    ini.optionxform = str
    ini.read(path)
    # Labels say what happens to the user's files, not how the program names its rows.
    for section in ini.sections():
        name = ini[section].get("Name", "")
        if "binary" in name.lower() or "convert" in name.lower():
            faults.append(f"{path} [{section}]: Name={name}")
    if path.endswith(".nemo_action"):
        action = ini["Nemo Action"] if ini.has_section("Nemo Action") else {}
        need(action, ["Name", "Exec", "Selection"], path)
        if not (action.get("Mimetypes") or action.get("Extensions")):
            faults.append(f"{path}: neither Mimetypes nor Extensions")
        execs = [action.get("Exec", "")]
    else:
        entry = ini["Desktop Entry"] if ini.has_section("Desktop Entry") else {}
        need(entry, ["Type", "MimeType", "Actions"], path)
        if entry.get("Type") != "Service":
            faults.append(f"{path}: Type is not Service")
        execs = []
        for name in filter(None, entry.get("Actions", "").split(";")):
            group = f"Desktop Action {name}"
            if not ini.has_section(group):
                faults.append(f"{path}: no [{group}]")
                continue
            need(ini[group], ["Name", "Exec"], f"{path} [{group}]")
            execs.append(ini[group].get("Exec", ""))
    for command in execs:
        if not command.startswith("ostrel-task ") or not command.endswith(" %F"):
            faults.append(f"{path}: Exec={command}")
for fault in faults:
    print("  " + fault)
sys.exit(1 if faults or len(sys.argv) < 6 else 0)
PY
    pass "the Dolphin service menus and Nemo actions have the keys their file managers read"
else
    fail "a Dolphin service menu or Nemo action lacks a key its file manager reads"
fi
# Caja and PCManFM-Qt read DES-EMA actions, Thunar its Send To entries.
if python3 - "$root"/file-manager/actions/ostrel-*.desktop <<'PY'; then
import configparser, sys
faults = []
packs = set()
for path in sys.argv[1:]:
    ini = configparser.ConfigParser(interpolation=None, strict=True)
    ini.optionxform = str
    ini.read(path)
    entry = ini["Desktop Entry"] if ini.has_section("Desktop Entry") else {}
    if entry.get("Type") != "Action" or not entry.get("Name"):
        faults.append(f"{path}: not a named action")
    for profile in filter(None, entry.get("Profiles", "").split(";")):
        group = f"X-Action-Profile {profile}"
        if not ini.has_section(group) or not ini[group].get("Exec", "").startswith("ostrel-task "):
            faults.append(f"{path}: [{group}] runs no ostrel-task")
        elif ini[group]["Exec"].startswith("ostrel-task pack "):
            packs.add(ini[group]["Exec"])
# Both forms of Pack, as every other file manager offers them.
for form in ("ostrel-task pack -- %F", "ostrel-task pack --zstd -- %F"):
    if form not in packs:
        faults.append(f"no action runs {form}")
for fault in faults:
    print("  " + fault)
sys.exit(1 if faults or len(sys.argv) < 4 else 0)
PY
    pass "the DES-EMA actions for Caja and PCManFM-Qt each run ostrel-task, Pack in both forms"
else
    fail "a DES-EMA action for Caja and PCManFM-Qt is malformed"
fi
sendto_ok=true
for f in "$root"/Thunar/sendto/ostrel-*.desktop; do desktop-file-validate "$f" || sendto_ok=false; done
for form in 'ostrel-task pack -- %F' 'ostrel-task pack --zstd -- %F'; do
    grep -qxF "Exec=$form" "$root"/Thunar/sendto/ostrel-*.desktop || { echo "  no Send To entry runs $form"; sendto_ok=false; }
done
if $sendto_ok && [ -f "$root/Thunar/sendto/ostrel-extract-here.desktop" ]; then
    pass "desktop-file-validate accepts Thunar's Send To entries, Pack in both forms among them"
else
    fail "Thunar's Send To entries are missing or invalid"
fi
# The package recommends both: a second set() in the build would keep only the last.
if [[ "$(dpkg-deb -f "$deb" Recommends)" == *bash-completion* ]] &&
    [[ "$(dpkg-deb -f "$deb" Recommends)" == *xdg-utils* ]]; then
    pass "Recommends names bash-completion and xdg-utils"
else
    fail "Recommends: $(dpkg-deb -f "$deb" Recommends)"
fi
# Without the Python extension package the extension must load and do nothing.
if python3 "$root/nautilus-python/extensions/ostrel_task.py" </dev/null; then
    pass "the Nautilus extension loads harmlessly without Nautilus"
else
    fail "the Nautilus extension fails without Nautilus"
fi
# gio open, as a double-click does, on a desktop with a session bus: the browsing window
# opens and writes nothing. Then, over AT-SPI: its rows, the filter, "Extract Selected…"
# into a folder (exactly the rows chosen), "Open" and Return on a row through the desktop's
# default program for the file's type (a recording program here), and "Verify" on a copy with one flipped byte.
opened=$work/open  # begin_x_session below has a $work of its own
mkdir -p "$work/open/src/sub" && printf 'alpha\n' >"$work/open/src/a.txt"
printf 'bravo\n' >"$work/open/src/b.txt"
printf 'charlie\n' >"$work/open/src/sub/c.txt"
printf 'delta' >"$work/open/src/sub/d.bin"
/usr/bin/ostr pack "$work/open/src" "$work/open/x.ostr" </dev/null
rm -r "$work/open/src"
python3 - "$work/open/x.ostr" "$work/y.ostr" <<'PY'
import sys
data = bytearray(open(sys.argv[1], "rb").read())
data[data.index(b"bravo")] ^= 0x20
open(sys.argv[2], "wb").write(data)
PY
flipped=$work/y.ostr
(
    source tests/ui/xvfb_session.sh
    begin_x_session
    eval "$(dbus-launch --sh-syntax)"
    track_pid "$DBUS_SESSION_BUS_PID"
    export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
    # The recording program is the default for text, as a user's editor would be.
    export XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache
    mkdir -p "$XDG_DATA_HOME/applications" "$XDG_CONFIG_HOME"
    printf '#!/bin/sh\necho "$1" >"%s/opened"\ncat "$1" >"%s/opened-bytes"\n' "$work" "$work" \
        >"$work/record.sh"
    chmod +x "$work/record.sh"
    printf '[Desktop Entry]\nType=Application\nName=Recorder\nExec=%s %%f\nMimeType=text/plain;\n' \
        "$work/record.sh" >"$XDG_DATA_HOME/applications/recorder.desktop"
    printf '[Default Applications]\ntext/plain=recorder.desktop\n' >"$XDG_CONFIG_HOME/mimeapps.list"
    check="/usr/bin/python3 tests/ui/browse_check.py"
    rows() { $check rows | cut -d'|' -f1 | tr '\n' ' '; }

    gio open "$opened/x.ostr" || exit 1
    window=$(wait_for_window '^x\.ostr — Ostrel$' 20) || { echo "  no window \"x.ostr — Ostrel\""; exit 1; }
    $check status '4 files, 25 bytes in 1 folder' >/dev/null || exit 1
    sleep 0.5
    [ "$(LC_ALL=C ls -A "$opened")" = "x.ostr" ] || { echo "  $opened holds: $(ls -A "$opened")"; exit 1; }
    echo "PASS: gio open x.ostr opens \"x.ostr — Ostrel\", which reads 4 files and extracts nothing"

    [ "$(rows)" = "sub a.txt b.txt " ] || { echo "  rows: $(rows)"; exit 1; }
    xdotool windowactivate --sync "$window" key ctrl+f type --delay 20 t
    for _ in $(seq 50); do [ "$(rows)" = "sub c.txt a.txt b.txt " ] && break; sleep 0.1; done
    [ "$(rows)" = "sub c.txt a.txt b.txt " ] || { echo "  filtered rows: $(rows)"; exit 1; }
    echo "PASS: the tree shows the top level's 3 rows, and the filter \"t\" the 4 whose paths hold a t"

    mkdir "$work/dest"
    # Under the filter the button takes what is shown, and says how much.
    $check select a.txt c.txt && $check press 'Extract 2 Shown…' || exit 1
    chooser=$(wait_for_window '^Extract into$') || { echo "  no folder chooser"; exit 1; }
    xdotool windowactivate --sync "$chooser" type --delay 10 "$work/dest"
    xdotool key Return
    for _ in $(seq 100); do [ -f "$work/dest/sub/c.txt" ] && break; sleep 0.1; done
    sleep 0.5
    [ "$(cd "$work/dest" && find . | LC_ALL=C sort | tr '\n' ' ')" = ". ./a.txt ./sub ./sub/c.txt " ] &&
        [ "$(cat "$work/dest/a.txt")" = alpha ] && [ "$(cat "$work/dest/sub/c.txt")" = charlie ] || {
        echo "  the destination holds: $(cd "$work/dest" && find .)"
        exit 1
    }
    echo "PASS: \"Extract 2 Shown…\" writes a.txt and sub/c.txt, and nothing else"

    opened_a() {
        for _ in $(seq 100); do [ -s "$work/opened-bytes" ] && break; sleep 0.1; done
        [ "$(cat "$work/opened-bytes" 2>/dev/null)" = alpha ] &&
            [[ "$(cat "$work/opened")" == "$XDG_CACHE_HOME"/ostrel-browse-*/a.txt ]] || {
            echo "  the default program was given: $(cat "$work/opened" 2>/dev/null)"
            return 1
        }
        rm -f "$work/opened" "$work/opened-bytes"
    }
    # The filter cleared, which clears the selection: Qt can't unselect sub/c.txt over AT-SPI.
    $check press 'Clear Filter' && sleep 0.5 && $check select a.txt && $check press Open || exit 1
    opened_a || exit 1
    echo "PASS: \"Open\" starts the default program on a private copy of a.txt with its bytes"
    # By keyboard: the filter down to a.txt, Return into the tree, Down to the row, Return.
    xdotool windowactivate --sync "$window" key ctrl+f ctrl+a type --delay 20 a.txt
    sleep 0.5
    xdotool key Return Down Return
    opened_a || exit 1
    echo "PASS: Open (Return) does the same"
    close_request "$window"
    for _ in $(seq 100); do is_viewable "$window" || break; sleep 0.1; done
    sleep 0.5
    if ls -d "$XDG_CACHE_HOME"/ostrel-browse-* 2>/dev/null; then
        echo "  the private folder is left after the window closed"
        exit 1
    fi
    echo "PASS: closing the window removes its private folder"

    /usr/bin/ostrel-browse "$flipped" </dev/null >/dev/null 2>&1 &
    track_pid $!
    $check status '4 files, 25 bytes in 1 folder' >/dev/null && $check press Verify || exit 1
    $check status '1 of 4 files is corrupt' >/dev/null || exit 1
    damaged=$($check rows | grep '|corrupt$' | tr '\n' ' ')
    [ "$damaged" = "b.txt|corrupt " ] || { echo "  marked corrupt: $damaged"; exit 1; }
    echo "PASS: \"Verify\" on an archive with one flipped byte marks b.txt, and only b.txt"
) >"$work/browse.log" 2>&1 && browse_status=0 || browse_status=$?
grep '^PASS: ' "$work/browse.log" | sed 's/^PASS: //' | while read -r line; do pass "$line"; done
if [ "$browse_status" -ne 0 ]; then
    grep -v '^PASS: ' "$work/browse.log" || true
    fail "the browsing window, opened by gio open, did not do what it should"
fi

# 8. Removal leaves nothing of the package behind.
if apt_get remove --purge "$package" >"$work/remove.log" 2>&1 && ! installed; then
    pass "apt-get remove --purge removes $package"
else
    cat "$work/remove.log"
    fail "apt-get could not remove the package"
fi
left=()
for f in "${files[@]}"; do
    [ -d "$f" ] || [ ! -e "$f" ] || left+=("$f")
done
if [ ${#left[@]} -eq 0 ]; then
    pass "no file of the package is left"
else
    fail "files left after removal: ${left[*]}"
fi
check_not_type packed
if grep -q 'ostrel-browse\.desktop' /usr/share/applications/mimeinfo.cache 2>/dev/null; then
    fail "the desktop database still names ostrel-browse.desktop after removal"
else
    pass "the desktop database forgets ostrel-browse.desktop on removal"
fi
finish
