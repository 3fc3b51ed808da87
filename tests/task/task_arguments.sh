#!/usr/bin/env bash
# ostrel-task as a file manager starts it: the paths after "--" are paths, whatever they
# look like, and Qt's own options before them still work.
#   tests/task/task_arguments.sh OSTREL_TASK OSTR
set -uo pipefail
task=$(realpath "$1")
ostr=$(realpath "$2")
here=$(cd "$(dirname "$0")/../.." && pwd)
checks_name="ostrel-task arguments"
source "$here/tests/checks.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
export QT_QPA_PLATFORM=offscreen
mkdir src && printf 'hello' > src/a
"$ostr" pack src ./-reverse < /dev/null
"$ostr" pack src ./-style < /dev/null
"$ostr" pack src ./plain.ostr < /dev/null
"$ostr" pack src ./small.ostr.zst < /dev/null
mkdir ./--zstd && printf 'x' > ./--zstd/b

# The window stays open once its items are done, so each run is ended once the folder it
# should make has its file, or after ten seconds.
# args... | the file that must appear ("" for none) | the exit status wanted, "" when ended
while IFS='|' read -r args made status; do
    rm -rf -- *" (extracted)" plain small src.ostr.zst ./--zstd.ostr
    # shellcheck disable=SC2086
    "$task" $args > out.txt 2>&1 &
    pid=$!
    for _ in $(seq 100); do
        [ -n "$made" ] && [ -f "$made" ] && break
        kill -0 "$pid" 2> /dev/null || break
        sleep 0.1
    done
    kill "$pid" 2> /dev/null
    wait "$pid"
    got=$?
    [ -n "$status" ] || got=""
    shown=""
    [ -z "$made" ] || [ -f "$made" ] || shown="no $made"
    [ -n "$made" ] || [ -z "$(ls -d -- *" (extracted)" plain 2> /dev/null)" ] || shown="something made"
    if [ -z "$shown" ] && [ "$got" == "$status" ]; then pass "ostrel-task $args"
    else fail "ostrel-task $args: ${shown:-status $got}: $(cat out.txt)"; fi
done << 'END'
extract -- -reverse|-reverse (extracted)/a|
extract -- -style|-style (extracted)/a|
-platform offscreen extract -- plain.ostr|plain/a|
extract plain.ostr|plain/a|
extract -- small.ostr.zst|small/a|
pack --zstd -- src|src.ostr.zst|
pack -- --zstd|--zstd.ostr|
extract --||2
extract||2
frobnicate -- plain.ostr||2
END
finish
