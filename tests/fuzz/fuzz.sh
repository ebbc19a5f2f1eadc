#!/usr/bin/env bash
# Builds the program and the fuzz drivers with AFL++ instrumentation (a plain
# and a sanitized flavour) and fuzzes every target in parallel for a bounded
# time. Fails when any crash or hang is found; the inputs are left under
# WORK/<target>/default/{crashes,hangs} for replay and the corpus.
# All targets share the machine, so one run's time says little about its
# input: a run over EXEC_MS (default 2000) is run again by AFL++ for up to
# HANG_MS (default 30000) before it is kept as a hang, and each kept hang
# is replayed alone once every fuzzer has stopped. Only a hang that
# overruns the replay's limit there too (REPLAY_TIMEOUT, 30 s as in
# FuzzReplay) fails the run, as does one that ends other than with 0 or
# 255 there; the others are reported as slow under load only.
# The drivers run in AFL++'s persistent mode (many inputs per process, from
# shared memory); vormak is the program itself, one process per input.
# Run by hand (CI unset, FUZZ_GROW not 0), the plain runs' new paths are
# kept: afl-cmin over the corpus and the queue, and every file it keeps
# that the corpus lacks is copied into corpus/<target>/ of the work tree.
# Usage: fuzz.sh SECONDS [WORK [TARGET...]]   targets: each folder NAME of
#   corpus/ (vormak, codebook, cmdline, partition, deflate, png, pngread, map,
#   options) as NAME and NAME-asan
# FUZZ_BUILD names the instrumented build folder (default build-afl; the
# sanitized one gets "-asan" appended).
set -euo pipefail
seconds=${1:?seconds per target}
root=$(cd "$(dirname "$0")/../.." && pwd)
work=${2:-$root/build-fuzz}
shift $(( $# >= 2 ? 2 : 1 ))
corpus=$root/tests/fuzz/corpus
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for d in "$corpus"/*/; do
    name=$(basename "$d")
    targets+=("$name" "$name-asan")
  done
fi

# The program itself, or the driver of a library reader.
binary() { if [ "$1" = vormak ]; then echo vormak; else echo "fuzz_$1"; fi; }
# vormak's options after its input and output names, wherever it runs.
vormak_options=(-O -Q0 -X)

build() {  # folder, targets, extra cmake options...
  local dir=$1 list
  read -r -a list <<<"$2"
  shift 2
  [ ${#list[@]} -gt 0 ] || return 0
  CXX=afl-clang-fast++ cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  AFL_QUIET=1 cmake --build "$dir" -j "$(nproc)" --target "${list[@]}" >/dev/null
}
# Only the flavours and binaries the chosen targets need are built.
plain=() sanitized=()
for t in "${targets[@]}"; do
  if [ "$t" = "${t%-asan}" ]; then plain+=("$(binary "$t")"); else sanitized+=("$(binary "${t%-asan}")"); fi
done
builds=${FUZZ_BUILD:-$root/build-afl}
build "$builds" "${plain[*]}"
build "$builds-asan" "${sanitized[*]}" -DVORMAK_SANITIZE=ON

export AFL_SKIP_CPUFREQ=1 AFL_NO_UI=1 AFL_NO_AFFINITY=1
export AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_SKIP_CRASHES=1
export AFL_HANG_TMOUT=${HANG_MS:-30000}
mkdir -p "$work"
pids=()
for t in "${targets[@]}"; do
  name=${t%-asan}
  if [ "$t" = "$name" ]; then bin=$builds/bin; limit=(-m 4096); else bin=$builds-asan/bin; limit=(-m none); fi
  dir=$work/$t
  rm -rf "$dir" && mkdir -p "$dir/scratch"
  case $name in
    vormak) file=(-f "$dir/scratch/in.ppm"); cmd=("$bin/vormak" "$dir/scratch/in.ppm" "$dir/scratch/out" "${vormak_options[@]}") ;;
    # Persistent: the input comes through shared memory, no file argument.
    *) file=(); cmd=("$bin/$(binary "$name")") ;;
  esac
  dict=()
  [ -f "$root/tests/fuzz/$name.dict" ] && dict=(-x "$root/tests/fuzz/$name.dict")
  (cd "$dir/scratch" && exec afl-fuzz -i "$corpus/$name" -o "$dir" -V "$seconds" -t "${EXEC_MS:-2000}" "${limit[@]}" "${dict[@]}" \
     "${file[@]}" -- "${cmd[@]}" >"$dir/afl.log" 2>&1) &
  pids+=($!)
done
status=0
for p in "${pids[@]}"; do wait "$p" || status=1; done

found=0
for t in "${targets[@]}"; do
  name=${t%-asan}
  if [ "$t" = "$name" ]; then bin=$builds/bin; else bin=$builds-asan/bin; fi
  stats=$work/$t/default/fuzzer_stats
  if [ ! -f "$stats" ]; then
    echo "fuzz: $t did not run:"; tail -n 15 "$work/$t/afl.log"; status=1; continue
  fi
  execs=$(awk -F' *: *' '$1=="execs_done"{print $2}' "$stats")
  rate=$(awk -F' *: *' '$1=="execs_per_sec"{print $2}' "$stats")
  crashes=$(find "$work/$t/default/crashes" -type f ! -name 'README*' | wc -l)
  # The kept hangs replayed alone, as FuzzReplay runs its inputs: those
  # that end in time there were only slowed by the other fuzzers.
  hangs=$work/$t/default/hangs overruns=0
  kept=$(find "$hangs" -type f ! -name 'README*' | wc -l)
  if [ "$kept" -gt 0 ]; then
    if [ "$name" = vormak ]; then cmd=("$bin/vormak" @@ out "${vormak_options[@]}"); else cmd=("$bin/$(binary "$name")" @@); fi
    if report=$("$root/tests/fuzz/replay.sh" "$hangs" "${cmd[@]}"); then
      echo "fuzz: $t: slow under load only: $kept kept hangs end in time alone (${report##*$'\n'})"
    else
      printf '%s\n' "$report"
      overruns=$(grep -c '^FAIL' <<<"$report" || true)
    fi
  fi
  n=$((crashes + overruns))
  echo "fuzz: $t: $execs executions ($rate per second), $n crashes or hangs"
  if [ "$n" -gt 0 ]; then
    find "$work/$t/default/crashes" -type f ! -name 'README*'
    found=1
  fi
done
# The corpus grows by what the plain runs found (by hand only: CI's
# clean clone never depends on it).
if [ -z "${CI:-}" ] && [ "${FUZZ_GROW:-1}" != 0 ] && [ $found -eq 0 ]; then
  for t in "${targets[@]}"; do
    [ "$t" = "${t%-asan}" ] || continue
    queue=$work/$t/default/queue
    [ -d "$queue" ] || continue
    all=$work/$t/cmin-in min=$work/$t/cmin-out
    rm -rf "$all" "$min" && mkdir -p "$all"
    cp "$corpus/$t"/* "$queue"/id:* "$all"/ 2>/dev/null
    case $t in
      vormak) cmd=("$builds/bin/vormak" @@ "$work/$t/scratch/out" "${vormak_options[@]}") ;;
      # The drivers take each input through shared memory, as when fuzzed.
      *) cmd=("$builds/bin/$(binary "$t")") ;;
    esac
    (cd "$work/$t/scratch" && AFL_QUIET=1 afl-cmin -i "$all" -o "$min" -t 2000 -m 4096 -- "${cmd[@]}" \
       >"$work/$t/cmin.log" 2>&1) || { echo "fuzz: $t: afl-cmin failed (see $work/$t/cmin.log)"; continue; }
    added=0
    for f in "$min"/*; do
      [ -f "$f" ] || continue
      sum=$(sha1sum < "$f" | cut -c1-12)
      known=0
      for c in "$corpus/$t"/*; do cmp -s "$f" "$c" && { known=1; break; }; done
      [ $known -eq 1 ] && continue
      cp "$f" "$corpus/$t/found-$sum"
      added=$((added + 1))
    done
    echo "fuzz: $t: $added new corpus files"
  done
fi
[ $found -eq 0 ] && [ $status -eq 0 ]
