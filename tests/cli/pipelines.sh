#!/usr/bin/env bash
# ostr in pipelines, as a shell user types it: archives through zstd, cat and a second
# shell, chosen entries, cat, diff, checksums for sha256sum -c, and the default names.
#   tests/cli/pipelines.sh OSTR
set -uo pipefail
ostr=$(realpath "$1")
here=$(cd "$(dirname "$0")/../.." && pwd)
checks_name="ostr pipelines"
source "$here/tests/checks.sh"

work=$(mktemp -d)
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT
cd "$work"

# expect NAME WANTED GOT
expect() {
    if [ "$2" == "$3" ]; then pass "$1"; else fail "$1: wanted [$2], got [$3]"; fi
}

mkdir -p photos/2026/june photos/2026/junebug photos/odd
printf 'sunny' > photos/2026/june/beach.jpg
printf 'buzz' > photos/2026/junebug/bug.jpg
head -c 3000000 /dev/urandom > photos/big.raw
printf 'spaces' > 'photos/odd/with  spaces'
printf 'newline' > photos/odd/new$'\n'line
printf 'back' > 'photos/odd/back\slash'
printf 'cr' > photos/odd/car$'\r'return

# --- streams -------------------------------------------------------------------------
"$ostr" pack photos - | zstd -q -T0 > photos.ostr.zst
zstd -dc photos.ostr.zst | "$ostr" extract - restored
if diff -r photos restored > /dev/null; then pass "zstd round trip"; else fail "zstd round trip"; fi

sh -c "'$ostr' pack photos -" | cat | "$ostr" extract - via-cat
if diff -r photos via-cat > /dev/null; then pass "round trip through cat and a second shell"; else fail "round trip through cat"; fi

"$ostr" pack photos photos.ostr
if cmp -s photos.ostr <("$ostr" pack photos - | cat); then pass "pack to - writes the bytes a file gets"
else fail "pack to - differs from pack to a file"; fi
expect "list through a pipe" "$("$ostr" list photos.ostr)" "$(cat photos.ostr | "$ostr" list -)"
expect "verify through a pipe" "OK: 7 files, 3000028 bytes" "$(cat photos.ostr | "$ostr" verify -)"
expect "list from a redirected file" "$("$ostr" list photos.ostr)" "$("$ostr" list - < photos.ostr)"

# A file named "-" is still reachable as ./-.
cp photos.ostr ./-
expect "a file named -" "$("$ostr" list photos.ostr)" "$("$ostr" list ./-)"

# The checks hold on a stream: a cut archive fails as it does from a file.
head -c 3000100 photos.ostr > cut.ostr
file_err=$("$ostr" extract cut.ostr cut-out 2>&1); file_status=$?
pipe_err=$(cat cut.ostr | "$ostr" extract - cut-pipe 2>&1); pipe_status=$?
expect "cut archive through a pipe: status" "$file_status" "$pipe_status"
expect "cut archive through a pipe: text" "$file_err" "$pipe_err"

# pack refuses a terminal before it reads anything.
if command -v script > /dev/null; then
    shown=$(script -qec "'$ostr' pack photos -; echo status=\$?" /dev/null | tr -d '\r')
    case $shown in
        *"ostr: pack: standard output is a terminal"*"status=2"*) pass "pack refuses a terminal" ;;
        *) fail "pack refuses a terminal: $shown" ;;
    esac
fi

# --- chosen entries ------------------------------------------------------------------
# chosen PATHs | the files extracted, sorted | status
while IFS='|' read -r chosen wanted status; do
    rm -rf chosen
    # shellcheck disable=SC2086
    "$ostr" extract photos.ostr chosen $chosen 2> chosen.err
    got_status=$?
    got=$(cd chosen 2> /dev/null && find . -type f | sort | tr '\n' ' ')
    expect "extract $chosen" "$wanted|$status" "$got|$got_status"
done << 'EOF'
2026/june/beach.jpg|./2026/june/beach.jpg |0
2026/june|./2026/june/beach.jpg |0
./2026//june/|./2026/june/beach.jpg |0
2026/jun||1
big.raw 2026|./2026/june/beach.jpg ./2026/junebug/bug.jpg ./big.raw |0
nothing 2026/june|./2026/june/beach.jpg |1
EOF
"$ostr" extract photos.ostr chosen nothing 2026/june 2> chosen.err
expect "a path that matches nothing is named" "ostr: Not in the archive: nothing" "$(cat chosen.err)"

rm -rf chosen
printf '2026/june\0odd/new\nline\0' | "$ostr" extract -0 -T - photos.ostr chosen
expect "--files-from with NUL separators" "./2026/june/beach.jpg ./odd/new line " \
    "$(cd chosen && find . -type f | sort | tr '\n' ' ')"
rm -rf chosen
printf 'big.raw\n' > list.txt
cat photos.ostr | "$ostr" extract --files-from=list.txt - chosen
expect "--files-from with a piped archive" "./big.raw " "$(cd chosen && find . -type f | tr '\n' ' ')"

# --- cat -----------------------------------------------------------------------------
expect "cat" "sunny" "$("$ostr" cat photos.ostr 2026/june/beach.jpg)"
expect "cat from a pipe" "buzz" "$(cat photos.ostr | "$ostr" cat - 2026/junebug/bug.jpg)"
# The first entry's bytes, with megabytes still to come: whatever writes into the pipe is
# not cut off once the entry is out.
mkdir -p drain/z && printf first > drain/a && cp photos/big.raw drain/z/
expect "cat from a pipe reads it to the end" "first|0 0" \
    "$("$ostr" pack drain - | "$ostr" cat - a; echo "|${PIPESTATUS[*]}")"
err=$("$ostr" cat photos.ostr 2026 2>&1 > /dev/null); status=$?
expect "cat of a folder" "ostr: Not in the archive: 2026|1" "$err|$status"
# The corrupt entry's bytes are out before its digest fails.
# Archive bytes by hand: one sound entry, then one whose stored digest is all zeros.
be64() { printf '\0\0\0\0\0\0\0'"\\x$(printf %02x "$1")"; }
entry() { # PATH CONTENT [zero]: length, path, size, content, digest
    be64 ${#1}; printf %s "$1"; be64 ${#2}; printf %s "$2"
    if [ "${3:-}" = zero ]; then head -c 32 /dev/zero
    else printf "$(printf %s "$2" | sha256sum | cut -c1-64 | sed 's/../\\x&/g')"; fi
}
{ printf 'OSTR\0\0\0\1'; entry a fine; entry b rotten zero; printf OSTR_END; } > bad.ostr
out=$("$ostr" cat bad.ostr b 2> cat.err); status=$?
expect "cat of a corrupt entry" "rotten|1|ostr: Extraction failed: File corruption detected in b" \
    "$out|$status|$(cat cat.err)"

# --- diff ----------------------------------------------------------------------------
# name | what is done to a fresh copy of photos | the lines diff prints | status
while IFS='|' read -r name change lines status; do
    rm -rf tree && cp -a photos tree
    (cd tree && eval "$change")
    got=$("$ostr" diff photos.ostr tree | tr '\n' ';')
    got_status=${PIPESTATUS[0]}
    expect "diff: $name" "$lines|$status" "$got|$got_status"
done << 'EOF'
same|true||0
same size, other content|printf 'SUNNY' > 2026/june/beach.jpg|M 2026/june/beach.jpg;|1
other size|printf 'x' >> big.raw|M big.raw;|1
missing|rm 2026/junebug/bug.jpg|D 2026/junebug/bug.jpg;|1
added|printf n > 2026/new|A 2026/new;|1
folder for a file|rm big.raw && mkdir -p big.raw/in && touch big.raw/in/f|T big.raw;|1
file for a folder|rm -r 2026/june && printf f > 2026/june|T 2026/june;|1
not UTF-8|printf x > "$(printf 'caf\351')"|A caf\xE9;|1
pipes and links to folders pass|mkfifo fifo && ln -s 2026 link||0
the archive itself passes, by any name|ln ../photos.ostr again.ostr && ln -s again.ostr link.ostr||0
EOF
# diff's -q, -0, its stream and its trouble
rm -rf tree && cp -a photos tree && printf x > "tree/$(printf 'caf\351')"
expect "diff -q" "|1" "$("$ostr" diff -q photos.ostr tree)|$?"
expect "diff -0" "$(printf 'A caf\351')" "$("$ostr" diff -0 photos.ostr tree | tr -d '\0')"
expect "diff from a pipe" "A caf\\xE9|1" "$(cat photos.ostr | "$ostr" diff - tree)|$?"
"$ostr" diff photos.ostr no-such > /dev/null 2>&1
expect "diff of a missing folder" "2" "$?"
"$ostr" diff > /dev/null 2>&1
expect "diff usage error" "2" "$?"
# An unreadable file of the same size is trouble, not a difference.
rm -rf tree && cp -a photos tree && chmod 000 tree/2026/june/beach.jpg
as_user=()
[ "$(id -u)" -eq 0 ] && as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
chmod -R a+rX photos.ostr tree/2026/junebug tree/odd tree/big.raw
err=$("${as_user[@]}" "$ostr" diff photos.ostr tree 2>&1); status=$?
expect "diff of an unreadable file" \
    "ostr: Comparison failed: tree/2026/june/beach.jpg: Permission denied|2" "$err|$status"

# --- what a careless script or a hostile archive must not turn into a false success ------
mkdir -p inside && printf x > inside/x
{ printf 'OSTR\0\0\0\1'; entry z first; entry y other; entry z second; printf OSTR_END; } > twice.ostr
printf 'garbage' > garbage.ostr
printf '\n\n' > blank.txt
# name # a command line, eval'd # what it prints, stdout and stderr # its status
while IFS='#' read -r name command wanted status; do
    rm -rf out
    got=$(eval "$command" 2>&1); got_status=$?
    expect "$name" "$wanted|$status" "$got|$got_status"
done << 'EOF'
re-pack inside the folder, twice#"$ostr" pack inside inside/a.ostr && "$ostr" pack inside inside/a.ostr && "$ostr" list inside/a.ostr#x#0
re-pack inside the folder, then diff#"$ostr" diff inside/a.ostr inside && echo same#same#0
empty -T list, missing archive#"$ostr" extract -T /dev/null /nonexistent.ostr out; s=$?; [ -e out ] && echo made; exit $s#ostr: Extraction failed: /nonexistent.ostr: No such file or directory#1
blank -T list, garbage archive#"$ostr" extract -T blank.txt garbage.ostr out#ostr: Extraction failed: File is too short to be an archive: garbage.ostr#1
empty -T list, sound archive: nothing extracted#"$ostr" extract -T /dev/null photos.ostr out && ls -A out##0
cat of a path stored twice gives the last#"$ostr" cat twice.ostr z#second#0
cat of a path stored twice, from a pipe#cat twice.ostr | "$ostr" cat - z#second#0
extraction keeps the same one#"$ostr" extract twice.ostr out && cat out/z#second#0
a leading / never matches, cat#"$ostr" cat twice.ostr /z#ostr: Not in the archive: /z#1
a leading / never matches, extract#"$ostr" extract twice.ostr out /z; s=$?; ls out; exit $s#ostr: Not in the archive: /z#1
a leading / never matches, -T#printf '/z\n' | "$ostr" extract -T - twice.ostr out; s=$?; ls out; exit $s#ostr: Not in the archive: /z#1
EOF
# A terminal on standard input is refused as one on standard output is, before anything is
# read: an archive typed at the keyboard would only wait in silence.
for command in "extract - out" "list -" "verify -" "cat - z" "diff - inside"; do
    shown=$(script -qec "timeout 5 '$ostr' $command; echo status=\$?" /dev/null | tr -d '\r')
    case $shown in
        *"ostr: ${command%% *}: standard input is a terminal"*"status=2"*) pass "$command refuses a terminal" ;;
        *) fail "$command refuses a terminal: $shown" ;;
    esac
done

# --- checksums for sha256sum -c -------------------------------------------------------
"$ostr" list --sha256 photos.ostr > SUMS
if (cd restored && sha256sum --quiet -c ../SUMS); then pass "sha256sum -c accepts list --sha256"
else fail "sha256sum -c refused list --sha256: $(cat SUMS)"; fi
expect "--sha256 lines are sha256sum's" \
    "$(cd photos && find . -type f -printf '%P\0' | xargs -0 sha256sum | sort)" "$(sort SUMS)"
expect "--sha256 -0 lines are sha256sum -z's" \
    "$(cd photos && find . -type f -printf '%P\0' | xargs -0 sha256sum -z | sort -z | tr '\0' '#')" \
    "$("$ostr" list --sha256 -0 photos.ostr | sort -z | tr '\0' '#')"

# --- default names and -k --------------------------------------------------------------
mkdir defaults && cd defaults
"$ostr" pack ../photos/ && [ -f photos.ostr ] && pass "pack names the archive" ||
    fail "pack names the archive"
"$ostr" extract photos.ostr && diff -r ../photos photos > /dev/null && pass "extract names the folder" ||
    fail "extract names the folder"
printf 'mine' > photos/2026/june/beach.jpg
err=$("$ostr" extract -k photos.ostr 2>&1); status=$?
expect "-k refuses an existing file" \
    "ostr: Extraction failed: photos/big.raw: File exists|1|mine" \
    "$err|$status|$(cat photos/2026/june/beach.jpg)"
cd ..

finish
