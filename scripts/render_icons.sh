#!/usr/bin/env bash
# Renders dist/ostrel.svg and dist/application-x-ostrel.svg into the PNG icons under dist/icons: scripts/render_icons.sh
# Run it after changing the SVG and commit the results. The PNGs are committed, not built,
# because the program and the desktop's icon theme then need no SVG support at run time,
# and the build needs no SVG renderer (this script needs rsvg-convert, from librsvg2-bin).
set -euo pipefail
cd "$(dirname "$0")/.."
for size in 16 24 32 48 64 128 256; do
    rsvg-convert --width "$size" --height "$size" --output "dist/icons/ostrel_$size.png" dist/ostrel.svg
    # The icon of a .ostr file, at the same sizes.
    rsvg-convert --width "$size" --height "$size" \
        --output "dist/icons/application-x-ostrel_$size.png" dist/application-x-ostrel.svg
done
