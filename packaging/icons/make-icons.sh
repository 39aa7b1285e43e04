#!/usr/bin/env bash
# Draws the application icon (a white "C" round a lilac dot on a purple tile)
# at every bundle and hicolor size, and writes the same drawing as the
# scalable icon.svg. Needs ImageMagick; icon.icns is assembled here from the
# PNGs because ImageMagick cannot write that container.
set -euo pipefail
cd "$(dirname "$0")"
im=/usr/bin/convert
[ -x "$im" ] || im=convert

draw() { # size output
  local s=$1 out=$2
  "$im" -size 256x256 xc:none \
    -fill '#593196' -draw 'roundrectangle 8,8 247,247 52,52' \
    -fill none -stroke white -strokewidth 28 \
    -draw "stroke-linecap round path 'M 174,90 A 62,62 0 1 0 174,166'" \
    -stroke none -fill '#a991d4' -draw 'circle 128,128 128,150' \
    -resize "${s}x${s}" -strip PNG32:"$out"
}

for s in 16 24 32 48 64; do
  draw "$s" "${s}x${s}.png"
done
draw 128 128x128.png
draw 256 128x128@2x.png
cat >icon.svg <<'SVG'
<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" viewBox="0 0 256 256">
  <rect x="8" y="8" width="239" height="239" rx="52" ry="52" fill="#593196"/>
  <path d="M 174,90 A 62,62 0 1 0 174,166" fill="none" stroke="#ffffff" stroke-width="28"
        stroke-linecap="round"/>
  <circle cx="128" cy="128" r="22" fill="#a991d4"/>
</svg>
SVG

"$im" 128x128@2x.png -define icon:auto-resize=256,128,64,48,32,16 -strip icon.ico

python3 - <<'PY'
import struct
# ICNS: "icns", total length, then (type, length incl. header, PNG data) entries.
entries = [(b"icp5", "32x32.png"), (b"ic07", "128x128.png"), (b"ic08", "128x128@2x.png")]
body = b""
for kind, name in entries:
    data = open(name, "rb").read()
    body += kind + struct.pack(">I", len(data) + 8) + data
open("icon.icns", "wb").write(b"icns" + struct.pack(">I", len(body) + 8) + body)
PY
