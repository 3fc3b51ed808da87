#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the codec, ostr and window tests,
# the durability tests (power cuts on a loop device, failed syncs, disorderfs),
# the window checks that need a real X server, the AT-SPI check of both windows, the Debian package (built, checked, installed
# with apt, run and removed again), the codec and ostr tests again under AddressSanitizer
# and UndefinedBehaviorSanitizer, the codec tests under ThreadSanitizer, and a bounded
# fuzzing run of the extractor.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

# The mount tests also mount as a user who is not root, who opens /dev/fuse as udev's
# default rules leave it on a Debian system, readable and writable by all. A machine
# without udev has the kernel's 0600, which keeps every such user from FUSE.
if [ -c /dev/fuse ] && [ "$(id -u)" -eq 0 ] && [ "$(stat -c %a /dev/fuse)" != 666 ]; then
    chmod 0666 /dev/fuse
fi

echo "== build and test"
scripts/build.sh build -DOSTREL_BUILD_UI=ON
(cd build && ctest --output-on-failure -j "$(nproc)")

echo "== window checks on a real X server"
scripts/ui_xvfb_test.sh build/ui/ostrel

echo "== both windows as a screen reader finds them"
scripts/atspi_test.sh build

echo "== the Debian package"
scripts/package_test.sh build

echo "== codec and ostr tests under ASan and UBSan"
scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DOSTREL_SANITIZE=ON -DOSTREL_BUILD_UI=OFF
(cd build-asan && ctest --output-on-failure -j "$(nproc)" -L 'codec|cli')

echo "== codec tests under ThreadSanitizer"
# The codec hashes on a helper thread of its own; this run watches every hand-over.
scripts/build.sh build-tsan -DCMAKE_BUILD_TYPE=Debug -DOSTREL_TSAN=ON -DOSTREL_BUILD_UI=OFF
(cd build-tsan && ctest --output-on-failure -j "$(nproc)" -L codec)

echo "== fuzzing the extractor"
# In a subshell, so that its trap and temporary folder stay its own.
(
    CC=clang-14 CXX=clang++-14 scripts/build.sh build-fuzz -DOSTREL_FUZZ=ON -DOSTREL_BUILD_UI=OFF
    # The fuzzer adds what it finds to its corpus; a copy keeps the committed seeds as they are.
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    mkdir "$work/corpus" && cp fuzz/corpus/* "$work/corpus/"
    mkdir -p build-fuzz/artifacts
    # A crash, leak, timeout or failed check ends the fuzzer with a non-zero status, which
    # ends this script; the input that did it is left in build-fuzz/artifacts.
    build-fuzz/fuzz/extract_fuzzer -max_total_time=120 -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
        -dict=fuzz/ostr.dict -artifact_prefix=build-fuzz/artifacts/ "$work/corpus" 2>"$work/log" ||
        { tail -n 60 "$work/log"; scripts/fuzz_input_to_log.sh "$work/log"; exit 1; }
    runs=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$work/log")
    echo "fuzz: ${runs:-?} runs, no crash"
)
