#!/bin/sh
# Runs one example program and compares what it prints with an independent
# source: netpbm's ppmhist for the histogram, a slow Python reference of the
# k-means rules for the clustering.
#
# Usage: check.sh histogram|cluster PROGRAM IMAGE
set -u
kind=$1
program=$2
image=$3
here=$(dirname "$0")

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

work=$(mktemp -d "${TMPDIR:-/tmp}/vq-example.XXXXXX") || fail "mktemp"
trap 'rm -rf "$work"' EXIT INT TERM

case $kind in
histogram)
  command -v ppmhist >/dev/null 2>&1 || fail "ppmhist not found (install the netpbm package)"
  # A plain PPM, which the library refuses, comes first: the program must
  # report it and still count the good images after it: the image, its PNG
  # copy, a PBM of it, and 16-bit grey images (maximum values 65535 and 1000)
  # whose samples are counted at 8 bits. netpbm makes the copies and gives
  # the expected counts (pngtopnm, and pamdepth for the 8-bit samples).
  printf 'P3\n1 1\n255\n0 0 0\n' > "$work/plain.ppm"
  pnmtopng "$image" > "$work/image.png" 2>/dev/null || fail "pnmtopng failed"
  pngtopnm "$work/image.png" > "$work/image.png.ppm" || fail "pngtopnm failed"
  ppmtopgm "$image" | pgmtopbm -threshold > "$work/image.pbm" 2>/dev/null || fail "pgmtopbm failed"
  printf 'P5\n3 2\n65535\n\022\064\000\200\377\377\000\177\177\177\000\000' > "$work/deep.pgm"
  printf 'P5\n3 1\n1000\n\000\002\000\001\003\346' > "$work/odd.pgm"
  for f in image.pbm deep.pgm odd.pgm; do
    pamdepth 255 "$work/$f" > "$work/$f.ppm" 2>/dev/null || fail "pamdepth failed on $f"
  done
  "$program" "$work/plain.ppm" "$image" "$work/image.png" "$work/image.pbm" "$work/deep.pgm" \
    "$work/odd.pgm" > "$work/out" 2> "$work/err"
  status=$?
  [ "$status" -eq 1 ] || fail "histogram exited with $status, not 1"
  printf '%s\n' \
    "PPM-identification flag not supported. (P2, P4, P5 or P6 expected)." \
    "Image file: $work/plain.ppm" \
    "histogram: $work/plain.ppm skipped (status -1)" > "$work/err.expected"
  cmp -s "$work/err" "$work/err.expected" || {
    diff "$work/err.expected" "$work/err" >&2
    fail "histogram: unexpected standard error"
  }
  expect() {  # NAME FILE: the histogram of FILE as the program prints it for NAME
    ppmhist -noheader -sort=rgb "$2" | awk 'END { print n " colours" } { n++ }' |
      sed "s|^|$1: |"
    ppmhist -noheader -sort=rgb "$2" | awk '{ printf "%3d %3d %3d %d\n", $1, $2, $3, $5 }'
  }
  { expect "$image" "$image"
    for f in image.png image.pbm deep.pgm odd.pgm; do
      expect "$work/$f" "$work/$f.ppm"
    done
  } > "$work/out.expected"
  ;;
cluster)
  command -v python3 >/dev/null 2>&1 || fail "python3 not found"
  "$program" "$image" 3 4 > "$work/out" || fail "cluster exited with $?"
  python3 "$here/reference_cluster.py" "$image" 3 4 > "$work/out.expected" ||
    fail "the reference failed"
  ;;
*)
  fail "unknown example $kind"
  ;;
esac
cmp -s "$work/out" "$work/out.expected" || {
  diff "$work/out.expected" "$work/out" >&2
  fail "$kind: output differs from the independent source"
}
cat "$work/out"
echo "$kind: output agrees with the independent source"
