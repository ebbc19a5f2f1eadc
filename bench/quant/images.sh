#!/usr/bin/env bash
# Assembles the quantizer benchmark's images from files shipped in Debian
# packages (downloaded with apt-get download, unpacked, never installed) as
# raw PPMs without comments, alpha flattened over white.
#   bench/quant/images.sh [DIR]     (default build/bench-quant/images)
#   bench/quant/images.sh --large [DIR]   also the large and synthetic images, in DIR/large
# Needs apt-get, dpkg-deb and ImageMagick's convert (--large: also c++ and pnmtopng).
set -euo pipefail

large=0
if [ "${1:-}" = --large ]; then large=1; shift; fi
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
dir=${1:-$root/build/bench-quant/images}
pkgs=$dir/packages
mkdir -p "$dir" "$pkgs/unpacked"

# package: file inside it -> image name (kind)
sources=(
  "mate-backgrounds usr/share/backgrounds/mate/nature/LadyBird.jpg ladybird"         # photo, 2560 x 1600
  "mate-backgrounds usr/share/backgrounds/mate/nature/FreshFlower.jpg flower"       # photo
  "mate-backgrounds usr/share/backgrounds/mate/nature/Storm.jpg storm"              # photo
  "mate-backgrounds usr/share/backgrounds/mate/abstract/Elephants.jpg elephants"    # painted artwork
  "xplanet-images usr/share/xplanet/images/earth.jpg earth"                         # map of the earth
  "desktop-base usr/share/plymouth/themes/spacefun/logo.png debian-logo"          # anti-aliased logo
  "desktop-base usr/share/desktop-base/joy-theme/grub/grub-16x9.png joy"            # vector artwork
  "desktop-base usr/share/plymouth/themes/emerald/logo+emerald.png emerald"         # logo with glow
  "octave-doc usr/share/doc/octave/octave.html/mesh.png octave-mesh"                # chart
  "g3data usr/share/doc/g3data/examples/test2.png scanned-graph"                    # scanned chart
)
icons=(accessories-calculator accessories-text-editor help-browser internet-web-browser
       system-file-manager utilities-terminal office-calendar preferences-desktop-theme)

needed=$(printf '%s\n' "${sources[@]}" | awk '{print $1}' | sort -u)
needed="$needed tango-icon-theme"
cd "$pkgs"
for p in $needed; do
  if ! ls "$p"_*.deb > /dev/null 2>&1; then
    apt-get download "$p" > /dev/null 2>&1 || {
      echo "images.sh: apt-get download $p failed (run apt-get update first?)" >&2; exit 1; }
  fi
  stamp=unpacked/.$p
  [ -e "$stamp" ] || { dpkg-deb -x "$p"_*.deb unpacked && touch "$stamp"; }
done

to_ppm() {  # source, destination: 8-bit RGB, alpha over white, no header comment
  convert "$1" -background white -alpha remove -alpha off -strip -depth 8 -type TrueColor \
    "ppm:$2.tmp" && mv "$2.tmp" "$2"
}
for s in "${sources[@]}"; do
  read -r p file name <<< "$s"
  [ -s "$dir/$name.ppm" ] || to_ppm "unpacked/$file" "$dir/$name.ppm"
done
if [ ! -s "$dir/tango-icons.ppm" ]; then
  files=()
  for i in "${icons[@]}"; do files+=("unpacked/usr/share/icons/Tango/32x32/apps/$i.png"); done
  convert "${files[@]}" -background white -alpha remove -alpha off +append -strip -depth 8 \
    -type TrueColor "ppm:$dir/tango-icons.ppm"
fi

# --- Large and synthetic images (--large) -------------------------------------------------
# large/photo48.ppm and .png: LadyBird cropped to 4:3 at the centre, enlarged to 8000 x 6000
# (triangle filter), plus a fixed noise of -2..2 per sample from synth (a hash of the sample's
# position), about 1.67 million colours. Then the synthetic ones, 1024 x 1024 each: two
# colours with 1 % of the pixels random, a gradient of exactly 65,536 colours, and 2^20
# distinct random colours.
if [ "$large" = 1 ]; then
  big=$dir/large
  mkdir -p "$big"
  synth=$big/synth
  [ "$synth" -nt "$root/bench/quant/synth.cpp" ] ||
    c++ -O2 -std=c++20 "$root/bench/quant/synth.cpp" -o "$synth"
  if [ ! -s "$big/photo48.ppm" ]; then
    convert "unpacked/usr/share/backgrounds/mate/nature/LadyBird.jpg" -gravity center \
      -crop 2133x1600+0+0 +repage -filter Triangle -resize '8000x6000!' -strip -depth 8 \
      -type TrueColor ppm:- | "$synth" noise 2 1 > "$big/photo48.ppm.tmp"
    mv "$big/photo48.ppm.tmp" "$big/photo48.ppm"
  fi
  [ -s "$big/photo48.png" ] || { pnmtopng "$big/photo48.ppm" > "$big/photo48.png.tmp" 2> /dev/null &&
                                   mv "$big/photo48.png.tmp" "$big/photo48.png"; }
  [ -s "$big/twocolour.ppm" ] || "$synth" twocolour 1024 1024 > "$big/twocolour.ppm"
  [ -s "$big/gradient.ppm" ] || "$synth" gradient > "$big/gradient.ppm"
  [ -s "$big/random1m.ppm" ] || "$synth" random 1024 1024 > "$big/random1m.ppm"
  ls "$big"/*.ppm "$big"/*.png
fi
ls "$dir"/*.ppm
