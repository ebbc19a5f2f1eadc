#!/usr/bin/env bash
# The PNG files of the decode and encode benchmarks, one per case the library's reader
# handles, made with netpbm and ImageMagick from bench/quant's images (built first):
#   bench/png/images.sh [DIR] [VQQUANT]   (default build/bench-png, build/bin/vqquant)
# photo48-*.png are the 48-Mpx photo (RGB) and its 16- and 256-colour palette versions
# (quantized by VQQUANT, pnmquant takes many minutes at this size; written by pnmtopng, so
# that the files do not depend on the library's PNG writer); the others are
# the 2560 x 1600 ladybird in every colour type, depth, tRNS form and interlace, and one
# file with the ancillary chunks a PNG output carries (pHYs gAMA cHRM sRGB iCCP tEXt zTXt
# iTXt), written by a few lines of Python.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
dir=${1:-$root/build/bench-png}
vqquant=$(realpath "${2:-$root/build/bin/vqquant}")
mkdir -p "$dir"
"$root/bench/quant/images.sh" --large "$root/build/bench-quant/images" > /dev/null
L=$root/build/bench-quant/images/ladybird.ppm
P=$root/build/bench-quant/images/large/photo48.ppm
cd "$dir"
make() {  # name, command... (stdout to name, built once)
  [ -s "$1" ] || { "${@:2}" > "$1.tmp" 2> /dev/null && mv "$1.tmp" "$1"; }
}
make photo48-rgb8.png pnmtopng "$P"
make photo48-q16.ppm "$vqquant" 16 "$P"
make photo48-q256.ppm "$vqquant" 256 "$P"
make photo48-pal16.png pnmtopng photo48-q16.ppm
make photo48-pal256.png pnmtopng photo48-q256.ppm
make ramp.pgm pgmramp -lr 2560 1600
make grey.pgm ppmtopgm "$L"
make bw.pbm pgmtopbm -threshold grey.pgm
make q200.ppm pnmquant -nofloyd 200 "$L"
make rgb8.png pnmtopng "$L"
make rgba8.png pnmtopng -alpha=ramp.pgm "$L"
make rgb8-interlaced.png pnmtopng -interlace "$L"
make grey8.png pnmtopng grey.pgm
make greyalpha8.png pnmtopng -alpha=ramp.pgm grey.pgm
make grey1.png pnmtopng bw.pbm
make grey1-trns.png pnmtopng -transparent=white bw.pbm
make palette.png pnmtopng q200.ppm
c=$(ppmhist -noheader q200.ppm | head -1 | awk '{printf "rgb:%02x/%02x/%02x", $1, $2, $3}')
make palette-trns.png pnmtopng -transparent="$c" q200.ppm
make palette-trns-interlaced.png pnmtopng -interlace -transparent="$c" q200.ppm
make rgb8-trns.png pnmtopng -transparent="$c" "$L"
make rgb16.png convert "$L" -resize '2559x1599!' -depth 16 png48:-
make rgba16.png convert "$L" -resize '2559x1599!' -alpha set -channel A -fx 'i/w' +channel -depth 16 png64:-
make rgb16-interlaced.png convert rgb16.png -interlace PNG png48:-
[ -s meta.png ] || python3 - rgb8.png meta.png << 'EOF'
import struct, sys, zlib
data = open(sys.argv[1], 'rb').read()
def chunk(kind, body):
    return struct.pack('>I', len(body)) + kind + body + struct.pack('>I', zlib.crc32(kind + body))
icc = open('/usr/share/color/icc/ghostscript/a98.icc', 'rb').read() \
    if __import__('os').path.exists('/usr/share/color/icc/ghostscript/a98.icc') else b'\0' * 128
extra = (chunk(b'gAMA', struct.pack('>I', 45455)) +
         chunk(b'cHRM', struct.pack('>8I', 31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000)) +
         chunk(b'iCCP', b'a98\0\0' + zlib.compress(icc)) +
         chunk(b'pHYs', struct.pack('>IIB', 2835, 2835, 1)) +
         chunk(b'tEXt', b'Title\0A ladybird') +
         chunk(b'zTXt', b'Comment\0\0' + zlib.compress(b'enlarged and quantized')) +
         chunk(b'iTXt', b'Author\0\0\0en\0Autor\0bench'))
ihdr_end = 8 + 8 + 13 + 4
open(sys.argv[2], 'wb').write(data[:ihdr_end] + extra + data[ihdr_end:])
EOF
# sRGB and iCCP may not stand together: a second file has sRGB.
[ -s meta-srgb.png ] || python3 - rgb8.png meta-srgb.png << 'EOF'
import struct, sys, zlib
data = open(sys.argv[1], 'rb').read()
def chunk(kind, body):
    return struct.pack('>I', len(body)) + kind + body + struct.pack('>I', zlib.crc32(kind + body))
ihdr_end = 8 + 8 + 13 + 4
iend = data.rindex(b'IEND') - 4
out = data[:ihdr_end] + chunk(b'sRGB', b'\0') + chunk(b'gAMA', struct.pack('>I', 45455)) + data[ihdr_end:iend]
out += chunk(b'tEXt', b'Comment\0after the image data') + data[iend:]
open(sys.argv[2], 'wb').write(out)
EOF
ls "$dir"/*.png
