#!/usr/bin/env bash
# Runs the metric table generator into a scratch file and compares it with
# the committed table byte for byte. Skipped (77) when the fonts or
# python3-fonttools are not installed.
set -euo pipefail
root="$1" scratch="$2"
fonts="$root/deps/node-fonts/node_modules/@fontsource/nunito"
table="$root/frontend/src/apps/whiteboard/core/text/metrics/normal.js"
/usr/bin/python3 -c "import fontTools, brotli" 2>/dev/null && [[ -d "$fonts" ]] || { echo "fonts or fonttools missing"; exit 77; }
/usr/bin/python3 "$root/scripts/wb-font-metrics.py" "$fonts" "$scratch"
cmp "$table" "$scratch"
