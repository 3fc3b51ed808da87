#!/usr/bin/env bash
# Prints the input that ended a fuzzing run, as base64, beside the commands that run it
# again: a CI machine's artifact folder goes with the machine, its log stays.
# Usage: scripts/fuzz_input_to_log.sh FUZZER_LOG
set -euo pipefail
cd "$(dirname "$0")/.."
log=$1
# libFuzzer names the file it kept for a crash, a leak, a timeout or an exhausted memory
# limit in one line of its own.
input=$(sed -n 's/^.*Test unit written to \(.*\)$/\1/p' "$log" | tail -n 1)
if [ -z "$input" ] || [ ! -f "$input" ]; then
    echo "fuzz: the fuzzer kept no input; its log above is all there is"
    exit 0
fi
size=$(stat -c %s "$input")
commit=$(git rev-parse HEAD 2>/dev/null || echo "(not a git checkout)")
if [ "$size" -gt 65536 ]; then
    echo "fuzz: the failing input, $size bytes, is too big for the log: $input"
    exit 0
fi
cat <<END
fuzz: the failing input ($size bytes, sha1 $(sha1sum "$input" | cut -d' ' -f1)), at commit $commit.
To run it again, in a checkout of that commit:

base64 -d > fuzz-input <<'END_OF_INPUT'
$(base64 -w 76 "$input")
END_OF_INPUT
CC=clang-14 CXX=clang++-14 scripts/build.sh build-fuzz -DOSTREL_FUZZ=ON -DOSTREL_BUILD_UI=OFF
build-fuzz/fuzz/extract_fuzzer -timeout=10 -rss_limit_mb=2048 fuzz-input
END
