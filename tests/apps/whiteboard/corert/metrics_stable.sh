#!/usr/bin/env bash
# Runs the metric table generator into a scratch directory and compares each
# table with the committed one byte for byte. Skipped (77) when the fonts or
# python3-fonttools are not installed.
set -euo pipefail
root="$1" scratch="$2"
tables="$root/frontend/src/apps/whiteboard/core/text/metrics"
fonts=("$root/deps/node-fonts/node_modules/@fontsource/nunito/400.css"
       /usr/share/fonts-comic-neue/woff2/ComicNeue-Regular.woff2
       /usr/share/fonts/woff/fantasque-sans/FantasqueSansMono-Regular.woff)
/usr/bin/python3 -c "import fontTools, brotli" 2>/dev/null || { echo "python3-fonttools or python3-brotli missing"; exit 77; }
for f in "${fonts[@]}"; do [[ -f "$f" ]] || { echo "font file $f missing"; exit 77; }; done
rm -rf "$scratch"
mkdir -p "$scratch"
/usr/bin/python3 "$root/scripts/wb-font-metrics.py" tables --deps "$root/deps" "$scratch"
for t in hand normal code; do cmp "$tables/$t.js" "$scratch/$t.js"; done
