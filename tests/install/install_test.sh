#!/bin/sh
# Installs VORMAK from its sources into a temporary prefix, as a new user
# would, and checks the result from outside any build tree: the programs, the
# headers and library, the manual pages (rendered without a single warning),
# and a consumer program, which reads a PNG file as well, built once through
# find_package and once through the README's pkg-config line. The default
# (static) library goes through cmake --install; a shared one (with its
# SONAME) through the Makefile's `make install`, with PREFIX and with DESTDIR.
#
# Usage: install_test.sh SOURCE_DIR [CMAKE [CXX [GENERATOR]]]
set -u

src=${1:?source directory}
cmake=${2:-cmake}
cxx=${3:-c++}
generator=${4:-}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

need() {
  command -v "$1" >/dev/null 2>&1 || fail "$1 not found (install the $2 package)"
}
need groff groff-base
need pkg-config pkgconf
need pnmtopng netpbm
need readelf binutils

work=$(mktemp -d "${TMPDIR:-/tmp}/vormak-install.XXXXXX") || fail "mktemp"
trap 'rm -rf "$work"' EXIT INT TERM
prefix=$work/prefix
jobs=$(nproc 2>/dev/null || echo 2)

set -- -S "$src" -B "$work/build" -DVQ_TESTS=OFF -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_COMPILER="$cxx"
[ -n "$generator" ] && set -- "$@" -G "$generator"
"$cmake" "$@" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; fail "configuring the sources"; }
"$cmake" --build "$work/build" -j "$jobs" >"$work/build.log" 2>&1 ||
  { cat "$work/build.log"; fail "building the sources"; }
"$cmake" --install "$work/build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; fail "installing"; }
# From here on nothing may refer to the build folder.
rm -rf "$work/build"

# The programs (vqquant further down).
[ -f "$prefix/bin/vormak" ] && [ -x "$prefix/bin/vormak" ] ||
  fail "bin/vormak missing or not executable"
# The installed program runs on its own: usage without names, and the sample
# image split into its five planes and the quantized copy.
"$prefix/bin/vormak" > "$work/usage.txt" 2>&1 && fail "vormak without names exited 0"
grep -q '^Usage: VORMAK inputfile outputfile' "$work/usage.txt" ||
  fail "vormak without names printed no usage text"
mkdir "$work/run"
(cd "$work/run" && "$prefix/bin/vormak" "$src/examples/sample.ppm" sample -X -Q0 > colours.txt) ||
  fail "installed vormak failed on the sample image"
[ "$(wc -l < "$work/run/colours.txt")" -eq 5 ] || fail "sample image: expected 5 colours"
for i in 1 2 3 4 5; do
  [ -s "$work/run/sample-$i.pbm" ] || fail "sample image: plane $i missing"
done
cmp -s "$src/examples/sample.ppm" "$work/run/sample-Q.ppm" ||
  fail "sample image: quantized copy differs from the input"

# Every library header, the archive (and no shared library: static is the
# default), the CMake package and the pkg-config file.
for h in "$src"/modules/*.h; do
  name=$(basename "$h")
  cmp -s "$h" "$prefix/include/vq/$name" || fail "include/vq/$name missing or differs"
done
lib=$(find "$prefix" -name libvq.a | head -n 1)
[ -n "$lib" ] || fail "libvq.a not installed"
[ -z "$(find "$prefix" -name 'libvq.so*')" ] || fail "a default build installed a shared libvq"
libdir=$(dirname "$lib")
case $libdir in
  "$prefix"/lib|"$prefix"/lib64|"$prefix"/lib/*) ;;
  *) fail "libvq.a installed outside a library directory: $libdir" ;;
esac
[ -f "$libdir/cmake/vq/vqConfig.cmake" ] || fail "vqConfig.cmake missing"
[ -f "$libdir/cmake/vq/vqConfigVersion.cmake" ] || fail "vqConfigVersion.cmake missing"
[ -f "$libdir/pkgconfig/vq.pc" ] || fail "vq.pc missing"

# A manual page under the prefix: renders cleanly with every section given
# and is found by name, as "man NAME" would find it.
check_page() {
  local name=$1 page=$prefix/share/man/man1/$1.1 section found
  shift
  [ -f "$page" ] || fail "share/man/man1/$name.1 missing"
  # -P-cbou: plain text without escape sequences or overstriking.
  groff -man -Tutf8 -ww -P-cbou "$page" >"$work/$name.txt" 2>"$work/$name.err" ||
    fail "groff failed on the $name manual page"
  if [ -s "$work/$name.err" ]; then
    cat "$work/$name.err" >&2
    fail "groff warns about the $name manual page"
  fi
  for section in "$@"; do
    grep -q "^$section\$" "$work/$name.txt" ||
      fail "$name manual page has no $section section"
  done
  if command -v man >/dev/null 2>&1; then
    found=$(man -M "$prefix/share/man" -w "$name" 2>/dev/null) ||
      fail "man -M PREFIX/share/man does not find $name"
    [ "$found" = "$page" ] || fail "man found $found, not $page"
  fi
}

check_page vormak NAME SYNOPSIS DESCRIPTION OPTIONS FILES "QUIET LEVELS" "EXIT STATUS" EXAMPLES

# The colour quantizer and its manual page, installed beside vormak: the
# installed program runs on its own, and the sample image, of five colours,
# comes out of it unchanged.
[ -f "$prefix/bin/vqquant" ] && [ -x "$prefix/bin/vqquant" ] ||
  fail "bin/vqquant missing or not executable"
[ "$("$prefix/bin/vqquant" --version)" = "vqquant 0.01" ] ||
  fail "installed vqquant --version does not print vqquant 0.01"
"$prefix/bin/vqquant" 5 "$src/examples/sample.ppm" "$work/run/vqquant.ppm" ||
  fail "installed vqquant failed on the sample image"
cmp -s "$src/examples/sample.ppm" "$work/run/vqquant.ppm" ||
  fail "installed vqquant changed the sample image of five colours"
check_page vqquant NAME SYNOPSIS DESCRIPTION OPTIONS

# The consumer's expected output: a name without extension gets ".ppm" and
# is read whole, a PNG copy (netpbm's) of another image is read by the PNG
# reader, a plain PPM is refused through the throwing handler and the
# consumer goes on, a missing image and a missing codebook are reported.
cd "$work" || fail "cd $work"
printf 'P6\n# CREATOR: GIMP PNM Filter Version 1.1\n2 1\n255\n\001\002\003\004\005\006' >"$work/sample.ppm"
printf 'P6\n1 2\n255\n\011\012\013\375\376\377' | pnmtopng >"$work/tall.png" 2>/dev/null ||
  fail "pnmtopng failed"
printf 'P3\n1 1\n255\n0 0 0\n' >"$work/plain.ppm"
expected="sample.ppm 2x1, last pixel 4 5 6
tall.png 1x2, last pixel 253 254 255
plain.ppm refused (-1): PPM-identification flag not supported. (P2, P4, P5 or P6 expected).
absent.pgm missing
absent.cb refused (-1): ERROR: Cannot find the file: absent.cb"
check_run() {
  out=$("$1" sample tall.png plain.ppm absent.pgm 2>"$work/consumer.err") ||
    fail "$2: consumer exited with $?"
  [ "$out" = "$expected" ] || fail "$2: consumer printed:
$out"
}

# Consumer 1: find_package(vq) in a separate build folder (PREFIX FOLDER).
cmake_consumer() {
  tree=$1 folder=$2
  set -- -S "$src/tests/install/consumer" -B "$folder" -DCMAKE_PREFIX_PATH="$tree" \
    -DCMAKE_CXX_COMPILER="$cxx"
  [ -n "$generator" ] && set -- "$@" -G "$generator"
  "$cmake" "$@" >"$work/consumer.log" 2>&1 &&
    "$cmake" --build "$folder" >>"$work/consumer.log" 2>&1 ||
    { cat "$work/consumer.log"; fail "find_package consumer does not build against $tree"; }
}
cmake_consumer "$prefix" "$work/consumer-cmake"
check_run "$work/consumer-cmake/vq_consumer" find_package

# Consumer 2: the README's line, a plain compiler call with the flags
# `pkg-config --cflags vq` and `pkg-config --libs vq` give (no --static),
# against the pkg-config file of the tree given (TREE PROGRAM).
pc_consumer() {
  pc=$(find "$1" -name vq.pc | head -n 1)
  [ -n "$pc" ] || fail "no vq.pc under $1"
  PKG_CONFIG_PATH=$(dirname "$pc")
  export PKG_CONFIG_PATH
  [ "$(pkg-config --modversion vq)" = "0.01" ] || fail "pkg-config does not know vq 0.01 in $1"
  cflags=$(pkg-config --cflags vq) && libs=$(pkg-config --libs vq) ||
    fail "pkg-config --cflags/--libs vq under $1"
  # shellcheck disable=SC2086 # the flags are meant to split into words
  "$cxx" -std=c++20 $cflags "$src/tests/install/consumer/main.cpp" \
    -o "$2" $libs >"$work/consumer-pc.log" 2>&1 ||
    { cat "$work/consumer-pc.log"; fail "pkg-config consumer does not build against $1"; }
}
pc_consumer "$prefix" "$work/consumer-pc"
check_run "$work/consumer-pc" pkg-config
# The static library is in the program itself.
readelf -d "$work/consumer-pc" | grep -q 'NEEDED.*libvq' &&
  fail "the pkg-config consumer of the static library needs a shared libvq"

# The same through the Makefile, with a shared library: `make install
# PREFIX=...`, then a staged `make install DESTDIR=...` whose files land under
# DESTDIR/PREFIX only. The shared library is named by its SONAME, and the
# installed programs find it from their own folder, wherever the tree lies.
make=${MAKE:-make}
soname=libvq.so.0.01
check_shared() {
  so=$(find "$1" -name libvq.so | head -n 1)
  [ -n "$so" ] || fail "$1: libvq.so not installed"
  sodir=$(dirname "$so")
  [ -f "$sodir/$soname" ] || fail "$1: $soname missing beside libvq.so"
  [ "$(readelf -d "$so" | sed -n 's/.*Library soname: \[\(.*\)\].*/\1/p')" = "$soname" ] ||
    fail "$1: libvq.so has no SONAME $soname: $(readelf -d "$so" | grep -i soname)"
  [ -z "$(find "$1" -name libvq.a)" ] || fail "$1: a shared build installed libvq.a too"
  for program in vormak vqquant; do
    readelf -d "$1/bin/$program" | grep -q "NEEDED.*\[$soname\]" ||
      fail "$1: bin/$program does not link $soname"
  done
  # No LD_LIBRARY_PATH: the run path has to do.
  rm -f "$work/run/shared-Q.ppm"
  (cd "$work/run" && env -u LD_LIBRARY_PATH "$1/bin/vormak" "$src/examples/sample.ppm" shared \
    -X -Q0 -O >/dev/null) ||
    fail "$1: installed vormak does not run with the shared library"
  cmp -s "$src/examples/sample.ppm" "$work/run/shared-Q.ppm" ||
    fail "$1: quantized copy of the shared vormak differs from the input"
  pc_consumer "$1" "$work/consumer-mk"
  readelf -d "$work/consumer-mk" | grep -q "NEEDED.*\[$soname\]" ||
    fail "$1: the pkg-config consumer does not link $soname"
  # The README's line records no run path: the loader is told where to look.
  (LD_LIBRARY_PATH=$sodir && export LD_LIBRARY_PATH &&
    check_run "$work/consumer-mk" "pkg-config, shared library in $1") || exit 1
}
if command -v "$make" >/dev/null 2>&1; then
  mk() {
    env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL "$make" -C "$src" --no-print-directory install BUILD="$work/make-build" VQ_TESTS=OFF \
      CMAKE="$cmake" CMAKE_ARGS="-DCMAKE_CXX_COMPILER=$cxx -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON" "$@" \
      >>"$work/make.log" 2>&1 || { cat "$work/make.log"; fail "make install $*"; }
  }
  mk PREFIX="$work/make-prefix"
  [ -x "$work/make-prefix/bin/vormak" ] || fail "make install PREFIX: bin/vormak missing"
  [ -x "$work/make-prefix/bin/vqquant" ] || fail "make install PREFIX: bin/vqquant missing"
  staged=/vormak-destdir-test-$$
  mk PREFIX="$staged" DESTDIR="$work/stage"
  [ -e "$staged" ] && fail "make install DESTDIR wrote outside DESTDIR: $staged"
  [ -x "$work/stage$staged/bin/vormak" ] || fail "make install DESTDIR: bin/vormak missing"
  [ -x "$work/stage$staged/bin/vqquant" ] || fail "make install DESTDIR: bin/vqquant missing"
  for tree in "$work/make-prefix" "$work/stage$staged"; do
    check_shared "$tree"
  done
  # The CMake package of the shared library: the consumer's build records
  # where libvq.so lies, so it runs as it is.
  cmake_consumer "$work/make-prefix" "$work/consumer-cmake-shared"
  readelf -d "$work/consumer-cmake-shared/vq_consumer" | grep -q "NEEDED.*\[$soname\]" ||
    fail "the find_package consumer does not link $soname"
  check_run "$work/consumer-cmake-shared/vq_consumer" "find_package, shared library"
else
  fail "$make not found: the Makefile's install cannot be tested"
fi

echo "installed copies (static, and shared under make install with PREFIX and DESTDIR), manual pages and the consumers are fine"
