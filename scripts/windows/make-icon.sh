#!/usr/bin/env bash
# Renders Velmor's application icon from its vector source, client/app/velmor-icon.svg:
#   client/app/velmor.ico          16, 20, 24, 32, 40, 48, 64 and 256 px (the 256 px image stored
#                                  as PNG, the others as 32-bit bitmaps with alpha), for the
#                                  executable's resources and the installer;
#   client/app/icons/velmor-N.png  the same sizes, for the window icon (every platform).
# Both are committed; run this after changing the SVG. Needs rsvg-convert (librsvg2-bin) and
# icotool (icoutils). The output depends only on the SVG and those tools: rsvg-convert writes no
# time stamp into a PNG.
#
#   scripts/windows/make-icon.sh
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
for tool in rsvg-convert icotool; do
  command -v "$tool" >/dev/null || { echo "make-icon: $tool not found (librsvg2-bin, icoutils)" >&2; exit 1; }
done

source=client/app/velmor-icon.svg
sizes=(16 20 24 32 40 48 64 256)
mkdir -p client/app/icons
images=()
for size in "${sizes[@]}"; do
  png=client/app/icons/velmor-$size.png
  rsvg-convert --width "$size" --height "$size" --format png --output "$png" "$source"
  if [ "$size" -ge 256 ]; then images+=("--raw=$png"); else images+=("$png"); fi
done
icotool --create --output client/app/velmor.ico "${images[@]}"
icotool --list client/app/velmor.ico
