#!/usr/bin/env bash
# ostr's tab completion, asked as bash asks it when Tab is pressed: COMP_WORDS and
# COMP_CWORD set, the function that `complete -p ostr` names called, COMPREPLY read back.
#   tests/cli/completion.sh dist/ostr.bash-completion build/cli/ostr
set -uo pipefail
completion=$(realpath "$1")
# The completion asks ostr for an archive's paths.
PATH=$(dirname "$(realpath "$2")"):$PATH
here=$(cd "$(dirname "$0")/../.." && pwd)
checks_name="ostr completion"
source "$here/tests/checks.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir photos music
touch photos.ostr old.ostr notes.txt
mkdir -p tree/docs/deep
touch tree/readme tree/docs/a.txt tree/docs/b.txt tree/docs/deep/c
ostr -q pack tree music/tree.ostr && ostr -q pack tree music/live.ostr.zst && rm -r tree

# What Tab offers after the words given, the last one being completed; sorted, one a line.
complete_line() {
    bash --norc --noprofile -i -c '
        source "$1"; shift
        COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
        function=$(complete -p ostr | sed -n "s/.*-F \([^ ]*\) .*/\1/p")
        "$function" ostr "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
        printf "%s\n" "${COMPREPLY[@]}" | sort' bash "$completion" "$@" 2> /dev/null
}

# words typed | what Tab must offer, space-separated
while IFS='|' read -r words wanted; do
    # shellcheck disable=SC2086
    got=$(complete_line $words "" | tr '\n' ' ' | sed 's/ $//')
    [ "${words: -1}" = " " ] || got=$(complete_line $words | tr '\n' ' ' | sed 's/ $//')
    if [ "$got" = "$wanted" ]; then pass "Tab after [$words]"; else fail "Tab after [$words]: wanted [$wanted], got [$got]"; fi
done << 'TABLE'
ostr |cat diff extract list mount pack salvage unmount verify
ostr e|extract
ostr -q v|verify
ostr extract |music old.ostr photos photos.ostr
ostr extract p|photos photos.ostr
ostr extract photos.ostr |music photos
ostr pack |music photos
ostr pack photos |music old.ostr photos photos.ostr
ostr list -l |music old.ostr photos photos.ostr
ostr diff photos.ostr p|photos
ostr extract -T |music notes.txt old.ostr photos photos.ostr
ostr list --s|--sha256
ostr extract --k|--keep-old-files
ostr verify --l|
ostr pack --so|--sort=
ostr pack --sort = |name none
ostr --sort = n|name none
ostr --sort = name pack |music photos
ostr pack -|--force --help --level --no-sync --output --quiet --sort= --verbose --version --zstd -V -h -o -q -v
ostr pack --z|--zstd
ostr pack --level 1|1 10 11 12 13 14 15 16 17 18 19
ostr pack --level 5 photos |music old.ostr photos photos.ostr
ostr list music/|music/live.ostr.zst music/tree.ostr
ostr pack -o music/l|music/live.ostr.zst
ostr cat music/live.ostr.zst d|docs/
ostr salvage --k|--keep-damaged
ostr salvage photos.ostr |music photos
ostr mount |music old.ostr photos photos.ostr
ostr mount photos.ostr |music photos
ostr mount --f|--foreground
ostr unmount |music photos
ostr cat music/tree.ostr |docs/ readme
ostr cat music/tree.ostr d|docs/
ostr cat music/tree.ostr docs/|docs/a.txt docs/b.txt docs/deep/
ostr extract music/tree.ostr out docs/d|docs/deep/
ostr extract music/tree.ostr out readme docs/deep/|docs/deep/c
ostr cat no-such.ostr |
TABLE

finish
