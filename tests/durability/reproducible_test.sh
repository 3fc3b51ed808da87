#!/usr/bin/env bash
# The same tree gives the same archive, byte for byte, whatever order the file system lists
# it in: packed twice through disorderfs, which shuffles every listing, and once directly.
# --sort=none through it must differ, or the shuffling proved nothing. Also: the order by
# bytes of the names, whatever the locale, and the digest line of -v.
#   reproducible_test.sh OSTR          (needs disorderfs and /dev/fuse; fails without them)
set -uo pipefail
ostr=$1
checks_name=reproducible_test
source "$(dirname "$0")/../checks.sh"

work=$(mktemp -d)
cleanup() {
    mountpoint -q "$work/shuffled" && { fusermount -u "$work/shuffled" || umount "$work/shuffled"; }
    rm -rf "$work"
}
trap cleanup EXIT

# Names created in random order, so that the listing order is not the name order either.
tree=$work/tree
mkdir -p "$tree/sub/deeper" "$tree/Sub"
for name in $(printf '%s\n' n{00..79} B a _ a0 'é' Z10 z2 | shuf); do
    printf '%s' "$name" >"$tree/$name"
    printf '%s%s' "$name" "$name" >"$tree/sub/$name"
done
for name in $(printf '%s\n' q{0..30} | shuf); do printf '%s' "$name" >"$tree/sub/deeper/$name"; done
echo upper >"$tree/Sub/x"
# Folders enough that packing on many cores reads the files of the next ones ahead.
for d in $(printf '%s\n' w{00..29} | shuf); do
    mkdir -p "$tree/wide/$d"
    for f in $(printf '%s\n' f{00..19} | shuf); do printf '%s' "$d$f" >"$tree/wide/$d/$f"; done
done

mkdir "$work/shuffled"
if ! disorderfs -q --shuffle-dirents=yes "$tree" "$work/shuffled"; then
    fail "disorderfs could not mount (is it installed, and /dev/fuse there?)"
    finish
fi

LC_ALL=C "$ostr" -q pack "$work/shuffled" "$work/one.ostr" &&
    LC_ALL=C.UTF-8 LANG=C.UTF-8 "$ostr" -q pack "$work/shuffled" "$work/two.ostr" &&
    "$ostr" -q pack "$tree" "$work/direct.ostr" || fail "packing failed"
if cmp -s "$work/one.ostr" "$work/two.ostr" && cmp -s "$work/one.ostr" "$work/direct.ostr"; then
    pass "through disorderfs twice and directly: three identical archives"
else
    fail "the archives differ"
fi

# On any number of cores: the same bytes, whether one thread packs or every core's.
allowed=()
for part in $(grep Cpus_allowed_list /proc/self/status | cut -f2 | tr ',' ' '); do
    if [[ $part == *-* ]]; then allowed+=($(seq "${part%-*}" "${part#*-}")); else allowed+=("$part"); fi
done
for n in 1 2 4 ${#allowed[@]}; do
    [ "$n" -le ${#allowed[@]} ] || continue
    cpus=$(IFS=,; echo "${allowed[*]:0:$n}")
    if taskset -c "$cpus" "$ostr" -q pack "$work/shuffled" "$work/cores$n.ostr" &&
        cmp -s "$work/cores$n.ostr" "$work/direct.ostr"; then
        pass "on $n cores through disorderfs: the same archive"
    else
        fail "on $n cores through disorderfs: a different archive, or a failure"
    fi
    # Compressed, each frame on a helper of its own: the same file too.
    if taskset -c "$cpus" "$ostr" -q pack "$work/shuffled" "$work/cores$n.ostr.zst" &&
        { [ "$n" -eq 1 ] || cmp -s "$work/cores$n.ostr.zst" "$work/cores1.ostr.zst"; }; then
        pass "on $n cores through disorderfs: the same compressed archive"
    else
        fail "on $n cores through disorderfs: a different compressed archive, or a failure"
    fi
done

"$ostr" -q --sort=none pack "$work/shuffled" "$work/none1.ostr" &&
    "$ostr" -q --sort=none pack "$work/shuffled" "$work/none2.ostr" || fail "packing failed"
if cmp -s "$work/none1.ostr" "$work/none2.ostr"; then
    fail "--sort=none gave the same archive twice through disorderfs: nothing was shuffled"
else
    pass "--sort=none keeps the shuffled listing order"
fi

# Byte order: upper case before '_' before lower case, 'é' (0xC3 0xA9) last; a folder's
# files, then each subfolder's whole subtree, subfolders by name too.
expected=$(
    printf '%s\n' B Z10 _ a a0 n{00..79} z2 'é'
    echo Sub/x
    printf 'sub/%s\n' B Z10 _ a a0 n{00..79} z2 'é'
    printf 'sub/deeper/%s\n' q0 q1 q10 q11 q12 q13 q14 q15 q16 q17 q18 q19 q2 q20 q21 q22 \
        q23 q24 q25 q26 q27 q28 q29 q3 q30 q4 q5 q6 q7 q8 q9
    for d in w{00..29}; do printf "wide/$d/%s\n" f{00..19}; done
)
if [ "$("$ostr" list "$work/direct.ostr")" = "$expected" ]; then
    pass "entries in byte order of their names, a folder's files before its subfolders"
else
    fail "entries out of order:"
    diff <(echo "$expected") <("$ostr" list "$work/direct.ostr") | head -20
fi

# -v: the digest of the archive, as its last line, on stdout, or on stderr where the
# archive itself goes to stdout.
digest=$(sha256sum "$work/direct.ostr" | cut -d' ' -f1)
last=$("$ostr" -q -v pack "$tree" "$work/verbose.ostr" | tail -n 1)
[ "$last" = "SHA-256 of the archive: $digest" ] && pass "pack -v: the archive's digest" ||
    fail "pack -v printed '$last', not the digest $digest"
last=$("$ostr" -qv pack "$tree" - 2>&1 >"$work/streamed.ostr" | tail -n 1)
[ "$last" = "SHA-256 of the archive: $digest" ] && cmp -s "$work/streamed.ostr" "$work/direct.ostr" &&
    pass "pack -v to standard output: the digest on stderr" ||
    fail "pack -v to standard output printed '$last'"
finish
