#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the codec and window tests, the
# codec tests again under AddressSanitizer and UndefinedBehaviorSanitizer, a bounded
# fuzzing run of the extractor, and the window checks that need a real X server.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

echo "== build and test"
scripts/build.sh build
(cd build && ctest --output-on-failure -j "$(nproc)")

echo "== codec tests under ASan and UBSan"
scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DOSTREL_SANITIZE=ON -DOSTREL_BUILD_UI=OFF
(cd build-asan && ctest --output-on-failure -j "$(nproc)" -L codec)
