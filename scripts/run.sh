#!/usr/bin/env bash
# Installs whatever is missing, builds, and starts Ostrel's window: scripts/run.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build -DOSTREL_BUILD_UI=ON
exec build/ui/ostrel
