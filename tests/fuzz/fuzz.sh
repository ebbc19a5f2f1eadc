#!/usr/bin/env bash
# Builds the program and the fuzz drivers with AFL++ instrumentation (a plain
# and a sanitized flavour) and fuzzes every target in parallel for a bounded
# time. Fails when any crash or hang is found; the inputs are left under
# WORK/<target>/default/{crashes,hangs} for replay and the corpus.
# Usage: fuzz.sh SECONDS [WORK [TARGET...]]   targets: vormak vormak-asan
#   codebook codebook-asan cmdline cmdline-asan partition partition-asan
# FUZZ_BUILD names the instrumented build folder (default build-afl; the
# sanitized one gets "-asan" appended).
set -euo pipefail
seconds=${1:?seconds per target}
root=$(cd "$(dirname "$0")/../.." && pwd)
work=${2:-$root/build-fuzz}
shift $(( $# >= 2 ? 2 : 1 ))
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(vormak vormak-asan codebook codebook-asan cmdline cmdline-asan)
  [ -f "$root/modules/cb_partition.cpp" ] && targets+=(partition partition-asan)
fi
corpus=$root/tests/fuzz/corpus

build() {  # folder, extra cmake options...
  local dir=$1
  shift
  CXX=afl-clang-fast++ cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  local list=(vormak fuzz_codebook fuzz_cmdline)
  [ -f "$root/modules/cb_partition.cpp" ] && list+=(fuzz_partition)
  AFL_QUIET=1 cmake --build "$dir" -j "$(nproc)" --target "${list[@]}" >/dev/null
}
builds=${FUZZ_BUILD:-$root/build-afl}
build "$builds"
build "$builds-asan" -DVORMAK_SANITIZE=ON

export AFL_SKIP_CPUFREQ=1 AFL_NO_UI=1 AFL_NO_AFFINITY=1
export AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_SKIP_CRASHES=1
mkdir -p "$work"
pids=()
for t in "${targets[@]}"; do
  name=${t%-asan}
  if [ "$t" = "$name" ]; then bin=$builds/bin; limit=(-m 4096); else bin=$builds-asan/bin; limit=(-m none); fi
  dir=$work/$t
  rm -rf "$dir" && mkdir -p "$dir/scratch"
  case $name in
    vormak) input=$dir/scratch/in.ppm; cmd=("$bin/vormak" "$input" "$dir/scratch/out" -O -Q0 -X) ;;
    *) input=$dir/scratch/in.dat; cmd=("$bin/fuzz_$name" "$input") ;;
  esac
  dict=()
  [ -f "$root/tests/fuzz/$name.dict" ] && dict=(-x "$root/tests/fuzz/$name.dict")
  (cd "$dir/scratch" && exec afl-fuzz -i "$corpus/$name" -o "$dir" -V "$seconds" -t 2000 "${limit[@]}" "${dict[@]}" \
     -f "$input" -- "${cmd[@]}" >"$dir/afl.log" 2>&1) &
  pids+=($!)
done
status=0
for p in "${pids[@]}"; do wait "$p" || status=1; done

found=0
for t in "${targets[@]}"; do
  stats=$work/$t/default/fuzzer_stats
  if [ ! -f "$stats" ]; then
    echo "fuzz: $t did not run:"; tail -n 15 "$work/$t/afl.log"; status=1; continue
  fi
  execs=$(awk -F' *: *' '$1=="execs_done"{print $2}' "$stats")
  n=$(find "$work/$t/default/crashes" "$work/$t/default/hangs" -type f ! -name 'README*' | wc -l)
  echo "fuzz: $t: $execs executions, $n crashes or hangs"
  if [ "$n" -gt 0 ]; then
    find "$work/$t/default/crashes" "$work/$t/default/hangs" -type f ! -name 'README*'
    found=1
  fi
done
[ $found -eq 0 ] && [ $status -eq 0 ]
