#!/usr/bin/env bash
# Assembles the quantizer benchmark's images from files shipped in Debian
# packages (downloaded with apt-get download, unpacked, never installed) as
# raw PPMs without comments, alpha flattened over white.
#   bench/quant/images.sh [DIR]     (default build/bench-quant/images)
# Needs apt-get, dpkg-deb and ImageMagick's convert.
set -euo pipefail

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
ls "$dir"/*.ppm
