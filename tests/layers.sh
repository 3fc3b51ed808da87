#!/usr/bin/env bash
# Three floors: the codec; front/ and qtkit/; the programs. Each folder includes only its
# own headers and those of the floors below it, and no program includes another program's
# folder. A grep of every quoted include, so that an arrow between programs fails here,
# not in the next owner's head.
#   tests/layers.sh SOURCE_DIR
set -u
root=$1
checks_name=layers
source "$(dirname "$0")/checks.sh"

# What each folder may include besides itself.
declare -A below=(
    [codec]=""
    [front]="codec"
    [qtkit]="front codec"
    [cli]="front codec"
    [ui]="qtkit front codec"
    [task]="qtkit front codec"
    [browse]="qtkit front codec"
)

# Prints "file: folder/header" for every include that crosses where it may not.
crossings() {
    local tree=$1 folder allowed file header
    for folder in "${!below[@]}"; do
        [ -d "$tree/$folder" ] || continue
        allowed=" $folder ${below[$folder]} "
        while IFS=: read -r file header; do
            case "$allowed" in *" ${header%%/*} "*) ;; *) echo "$file: $header" ;; esac
        done < <(cd "$tree" && grep -rHoP '^\s*#\s*include\s*"\K[^"]+/[^"]+' "$folder" \
                                   --include='*.h' --include='*.cpp' || true)
    done
    # The main window's entry point stands beside its folder.
    if [ -f "$tree/main.cpp" ]; then
        grep -HoP '^\s*#\s*include\s*"\K[^"]+' "$tree/main.cpp" |
            grep -v ':ui/' | sed "s|^$tree/||" || true
    fi
}

found=$(crossings "$root")
if [ -z "$found" ]; then
    pass "every include stays on its own floor or one below"
else
    fail "includes that cross between programs, or upwards:"
    echo "$found"
fi

# The check itself catches what it is for: the arrows of before, browse on task and task
# on cli, and a library that reaches up into a program.
fixture=$(mktemp -d)
trap 'rm -rf "$fixture"' EXIT
mkdir -p "$fixture"/{browse,task,front,codec}
printf '#include "task/beside.h"\n#include "front/beside.h"\n' > "$fixture/browse/browse_job.cpp"
printf '#include <vector>\n  #  include "cli/progress_line.h"\n' > "$fixture/task/task_window.cpp"
printf '#include "browse/tree_model.h"\n#include "codec/archive.h"\n' > "$fixture/front/texts.h"
printf '#include "codec/archive.h"\n' > "$fixture/codec/reader.h"
expected=$'browse/browse_job.cpp: task/beside.h\nfront/texts.h: browse/tree_model.h\ntask/task_window.cpp: cli/progress_line.h'
got=$(crossings "$fixture" | sort)
if [ "$got" = "$expected" ]; then
    pass "a planted crossing is found, and nothing else"
else
    fail "the planted crossings were not found as expected:"
    echo "$got"
fi

finish
