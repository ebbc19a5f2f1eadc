#!/usr/bin/env bash
# Fault-injection suite: runs the program under hostile conditions (signals,
# injected system-call failures, file-size and descriptor limits, a full file
# system, links, FIFOs and devices at output names, closed descriptors, an
# input changed during the run) and checks on a snapshot of the run's folder
# (name, type, mode, hash, link target) taken before and after:
#   exit 0            every output name holds its complete new content (planes
#                     made by netpbm's ppmcolormask, the -X copy = the input)
#                     and nothing else changed;
#   exit 255          a message on standard error and the folder as it was;
#   ended by a signal the folder as it was.
# Each case also names the outcomes it accepts (a refused run must not pass as
# a success). Root-only cases skip themselves with a message otherwise.
#
#   faults.sh PROGRAM FAULT_TOOL [OLD_PROGRAM]
# PROGRAM is vormak, or vqquant (its cases are in vqquant_cases.sh: the same
# contract for the image, --palette and --codebook outputs).
# With OLD_PROGRAM every case also runs on that binary, and the table of
# outcomes (old, new) is printed; only the first binary decides the status.
# FAULTS_ONLY=regex runs the matching cases only.
set -u
umask 022

if [ $# -lt 2 ] || [ $# -gt 3 ]; then
  echo "usage: faults.sh PROGRAM FAULT_TOOL [OLD_PROGRAM]" >&2
  exit 2
fi
VORMAK=$(realpath "$1")
KIND=vormak
case $(basename "$1") in vqquant*) KIND=vqquant ;; esac
HERE=$(cd "$(dirname "$0")" && pwd)
TOOL=$(realpath "$2")
OLD=${3:+$(realpath "$3")}
ONLY=${FAULTS_ONLY:-}

for tool in strace ppmhist ppmcolormask sha256sum timeout; do
  if ! command -v "$tool" >/dev/null; then
    echo "faults: $tool is missing (apt-get install strace netpbm coreutils)" >&2
    exit 1
  fi
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/vormak-faults.XXXXXX")
MOUNTS=()
cleanup() {
  for m in "${MOUNTS[@]}"; do umount "$m" 2>/dev/null; done
  rm -rf "$WORK"
}
trap cleanup EXIT

# A sanitized build's leak check cannot run under ptrace or without spare
# descriptors: the runs under strace and the descriptor-limit case go without it.
NOLEAK=(env "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0")

ROOT=0
[ "$(id -u)" -eq 0 ] && ROOT=1
# Cases run as another user must reach their folders.
[ $ROOT -eq 1 ] && chmod 711 "$WORK"

# ---------------------------------------------------------------- fixtures

# Images: name width height colours seed.
make_image() {
  "$TOOL" image "$2" "$3" "$4" "$5" > "$WORK/$1.ppm" || { echo "faults: cannot make $1" >&2; exit 1; }
  # The expected planes, from netpbm: one ppmcolormask per colour, colours
  # ascending by red, green, blue; the -X copy equals the input.
  mkdir -p "$WORK/ref-$1"
  local i=0 r g b rest
  while read -r r g b rest; do
    i=$((i + 1))
    ppmcolormask -color="$(printf 'rgb:%02x/%02x/%02x' "$r" "$g" "$b")" "$WORK/$1.ppm" \
      > "$WORK/ref-$1/R-$i.pbm" 2>/dev/null
  done < <(ppmhist -noheader -sort=rgb "$WORK/$1.ppm")
  cp "$WORK/$1.ppm" "$WORK/ref-$1/R-Q.ppm"
}
make_image img 400 300 5 1      # planes of 15 KB: several writes each
make_image prev 120 90 3 7      # an earlier, different complete set
make_image eight 400 300 8 3
make_image ten 60 40 10 4
make_image other 400 300 5 9    # same size as img, other colours
make_image wide 100000 4 5 2    # the -X copy's line buffer is allocated after the planes open
make_image big 1400 1000 5 11   # a raster of 4 MiB or more: read through a mapping
"$TOOL" image 1400 1000 5 12 > "$WORK/bigother.ppm"  # same size as big, other colours
"$TOOL" flip 400 300 < "$WORK/img.ppm" > "$WORK/flipped.ppm"  # img's colours, other places

# The folder's state: one line per entry.
snap() {
  (
    cd "$1" || exit 1
    find . -mindepth 1 -printf '%P\t%y\t%m\t%l\n' | LC_ALL=C sort |
      while IFS=$'\t' read -r name type mode link; do
        hash=-
        [ "$type" = f ] && hash=$(sha256sum < "$name" | cut -c1-16)
        printf '%s %s %s %s %s\n' "$name" "$type" "$mode" "$hash" "$link"
      done
  )
}

# Per case: D is the folder the run works in, IMG its image, BASE the output
# base name, X "-X" or "", INPUT the input's path as given to the program.
new_case() {
  CASE_NO=$((CASE_NO + 1))
  D="$WORK/case-$CASE_NO"
  rm -rf "$D"
  mkdir -p "$D"
  IMG=img
  BASE=out
  X=""
  INPUT=in.ppm
  cp "$WORK/img.ppm" "$D/in.ppm"
}

# Copies a complete earlier set (of another image) under BASE into D.
previous_set() {
  local f
  for f in "$WORK"/ref-prev/R-*; do
    cp "$f" "$D/$BASE-${f##*/R-}"
  done
}

# The folder a complete run would leave: D as it was before the run, each output name
# replaced by its expected content (a link at a name is replaced, not followed).
model() {
  rm -rf "$WORK/model"
  cp -a "$WORK/before" "$WORK/model"
  local f name
  for f in "$WORK/ref-$IMG"/R-*; do
    name=${f##*/R-}
    [ "$name" = Q.ppm ] && [ -z "$X" ] && continue
    rm -rf "$WORK/model/$BASE-$name"
    cp "$f" "$WORK/model/$BASE-$name"
    chmod 644 "$WORK/model/$BASE-$name"
  done
  snap "$WORK/model"
}

# ----------------------------------------------------------------- running

CASE_NO=0
FAILS=0
RESULTS=()

# Syscall logs of a sound run, per binary, image and options, for picking the
# N-th call to fail: "pick BIN SYSCALLS CLASS PHASE WHERE" prints
# "SYSCALL N" for the first of the syscalls that has such a call. Calls on
# the input are counted among those on it alone: their injection is limited
# to the input's path (strace -P), so that the loader's reads of the
# libraries never count.
pick() {
  local bin=$1 calls=$2 cls=$3 phase=$4 where=$5
  # Named after what it ran (the thread count too), since picks run in command substitutions
  # whose variables do not survive.
  local dir
  dir="$WORK/log-$(sha256sum <<<"$bin|$IMG|$X|$OVERWRITE_PICK|$QUIET_PICK|${VORMAK_THREADS:-}" | cut -c1-12)"
  if [ ! -d "$dir" ]; then
    mkdir -p "$dir/run"
    cp "$WORK/$IMG.ppm" "$dir/run/in.ppm"
    [ -n "$OVERWRITE_PICK" ] && (D="$dir/run" BASE=out previous_set)
    trace_sound_run "$dir" "$bin" in.ppm out $X $OVERWRITE_PICK $QUIET_PICK
  fi
  pick_logged "$dir" "$calls" "$cls" "$phase" "$where"
}

# The syscall log of a sound run: the command run in DIR/run under strace,
# one log per thread under DIR/log.
trace_sound_run() {
  local dir=$1
  shift
  (cd "$dir/run" && "${NOLEAK[@]}" strace -f -ff -ttt -qq -o "$dir/log" \
    -e trace=read,pread64,readv,preadv,write,pwrite64,writev,pwritev,openat,open,close,renameat2,rename,renameat,linkat,newfstatat,pipe,pipe2 \
    "$@" >/dev/null 2>&1)
}

# "SYSCALL N" for the first of the syscalls that has such a call in DIR's log.
pick_logged() {
  local dir=$1 calls=$2 cls=$3 phase=$4 where=$5 s n
  for s in $calls; do
    n=$("$TOOL" pick "$dir/log" in.ppm "$s" "$cls" "$phase" "$where" "$(counting "$cls")")
    if [ -n "$n" ]; then
      echo "$s $n"
      return
    fi
  done
}
OVERWRITE_PICK=""
QUIET_PICK=-Q0
counting() { if [ "$1" = in ]; then echo class; else echo all; fi; }

# What a run changed in its folder, on standard error, so that a failed
# case shows what it left.
show_change() { diff <(echo "$1") <(echo "$2") | head -20 >&2; }

# Judges a finished run: prints the outcome.
CHANGED_INPUT=""
judge() {
  local status=$1 before=$2 after
  after=$(snap "$D")
  # A case that changes the input on purpose expects it changed so.
  if [ -n "$CHANGED_INPUT" ]; then
    local hash
    hash=$(sha256sum < "$CHANGED_INPUT" | cut -c1-16)
    before=$(sed "s/^in\.ppm f \([0-7]*\) [0-9a-f]* /in.ppm f \1 $hash /" <<<"$before")
  fi
  if [ "$status" -eq 0 ]; then
    if [ "$after" = "$(model)" ]; then echo ok; else echo "exit 0, outputs wrong"; fi
  elif [ "$status" -eq 255 ]; then
    if [ "$after" != "$before" ]; then
      echo "exit 255, folder changed"
      show_change "$before" "$after"
    elif ! grep -v -q '^strace: ' "$WORK/err"; then
      echo "exit 255 without message"
    else
      echo refused
    fi
  elif [ "$status" -eq 137 ]; then
    echo "hang"
  elif [ "$status" -gt 128 ]; then
    local sig
    sig=$(kill -l $((status - 128)) 2>/dev/null || echo $((status - 128)))
    if [ "$after" = "$before" ]; then
      echo "signal $sig"
    else
      echo "signal $sig, folder changed"
      show_change "$before" "$after"
    fi
  else
    echo "exit $status"
  fi
}

# go EXPECT command...: runs the command (BIN stands for the program) in D
# with stdout and stderr in WORK, judges it and records the outcome. A run
# still going after HANG_SECONDS is a hang: a guard far above any sound
# run, however loaded the machine, never a window a case waits for.
HANG_SECONDS=${FAULTS_HANG_SECONDS:-120}
OUTCOME=""
go() {
  local expect=$1
  shift
  local before status
  before=$(snap "$D")
  # The model of a complete run starts from the folder as it was, so that a
  # run that also changed some other file never passes for a complete one.
  rm -rf "$WORK/before"
  cp -a "$D" "$WORK/before"
  # The shell's own note on a child ended by a signal is not the program's.
  (cd "$D" && timeout -s KILL "$HANG_SECONDS" "$@" >"$WORK/out" 2>"$WORK/err") 2>/dev/null
  status=$?
  OUTCOME=$(judge "$status" "$before")
  if [[ "|$expect|" != *"|$OUTCOME|"* ]]; then
    OUTCOME="$OUTCOME (wanted ${expect//|/ or })"
    return 1
  fi
  return 0
}

# case_run TITLE "FUNCTION [ARG...]": runs the case function for the program
# (and the old binary); each function sets up D and ends with go.
case_run() {
  local title=$1 fn=$2
  [ -n "$ONLY" ] && ! [[ "$title" =~ $ONLY ]] && return
  local oldOutcome="" newOutcome pass
  if [ -n "$OLD" ]; then
    BIN=$OLD
    new_case
    $fn >/dev/null 2>&1
    oldOutcome=$OUTCOME
    [ "$OUTCOME" = skip ] && oldOutcome="skipped"
  fi
  BIN=$VORMAK
  new_case
  if $fn; then pass=PASS; else pass=FAIL; fi
  newOutcome=$OUTCOME
  if [ "$OUTCOME" = skip ]; then
    pass=SKIP
  elif [ "$pass" = FAIL ]; then
    FAILS=$((FAILS + 1))
    echo "FAIL: $title: $newOutcome" >&2
    sed 's/^/  stderr: /' "$WORK/err" | head -5 >&2
  fi
  RESULTS+=("$title|$oldOutcome|$newOutcome|$pass")
}

skip() {
  echo "faults: skipped ($1)" >&2
  OUTCOME=skip
  return 0
}

# An injected fault: inject SYSCALLS CLASS PHASE WHERE ACTION EXPECT [options]
# picks the call from a sound run's log and runs the program with strace
# making that call fail (ACTION error=E) or raise a signal (signal=S).
inject() {
  local calls=$1 cls=$2 phase=$3 where=$4 action=$5 expect=$6
  shift 6
  local found
  found=$(pick "$BIN" "$calls" "$cls" "$phase" "$where")
  if [ -z "$found" ]; then
    OUTCOME="no such call"
    return 1
  fi
  set -- $found "$@"
  local s=$1 n=$2
  shift 2
  # Threads count their calls apart: past the first read of the input,
  # every thread that gets as far fails from there on. Other calls fail
  # once: standard error must still take the message, and moves back must
  # still work.
  [ "$where" != first ] && [ "$cls" = in ] && n="$n+"
  # Injections on the input are limited to the calls counted: those on it.
  local only=()
  [ "$cls" = in ] && only=(-P "$INPUT")
  go "$expect" "${NOLEAK[@]}" strace -f -qq -o /dev/null "${only[@]}" -e trace="$s" \
    -e inject="$s:$action:when=$n" "$BIN" "$INPUT" "$BASE" $X "$@"
}

# ------------------------------------------------------------------- cases

c_control() { go ok "$BIN" in.ppm out -Q0; }
c_control_q2x() { X=-X; go ok "$BIN" in.ppm out -Q2 -X; }
c_control_replace() { X=-X; previous_set; go ok "$BIN" in.ppm out -X -O -Q3; }
c_control_twice() {
  go ok "$BIN" in.ppm out -Q0 || return 1
  go refused "$BIN" in.ppm out -Q0
}
c_control_stdin() { go ok bash -c 'exec "$0" in.ppm out -Q0 <&-' "$BIN"; }
c_control_stderr() { go ok bash -c 'exec "$0" in.ppm out -Q0 2>&-' "$BIN"; }

c_exists_third() { echo keep > "$D/out-3.pbm"; go refused "$BIN" in.ppm out -Q0; }
c_exists_q() { X=-X; echo keep > "$D/out-Q.ppm"; go refused "$BIN" in.ppm out -X -Q0; }
c_input_is_output() {
  mv "$D/in.ppm" "$D/x-1.pbm"
  BASE=x
  go refused "$BIN" x-1.pbm x -O -Q0
}
c_input_symlink() { ln -s in.ppm "$D/out-2.pbm"; go refused "$BIN" in.ppm out -O -Q0; }
c_input_hardlink() { ln "$D/in.ppm" "$D/out-2.pbm"; go refused "$BIN" in.ppm out -O -Q0; }
c_input_via_link() {
  # The input named through a link that is also a plane name.
  mv "$D/in.ppm" "$D/real.ppm"
  ln -s real.ppm "$D/x-1.pbm"
  BASE=x
  go refused "$BIN" x-1.pbm x -O -Q0
}
c_symlink_victim() {
  echo victim > "$D/victim"
  ln -s victim "$D/out-1.pbm"
  go ok "$BIN" in.ppm out -O -Q0
}
c_symlink_noreplace() { echo victim > "$D/victim"; ln -s victim "$D/out-1.pbm"; go refused "$BIN" in.ppm out -Q0; }
c_dangling() { ln -s nowhere "$D/out-2.pbm"; go refused "$BIN" in.ppm out -Q0; }
c_fifo() { mkfifo "$D/out-2.pbm"; go refused "$BIN" in.ppm out -Q0; }
c_fifo_o() { mkfifo "$D/out-2.pbm"; go refused "$BIN" in.ppm out -O -Q0; }
c_directory_o() { mkdir "$D/out-2.pbm"; go refused "$BIN" in.ppm out -O -Q0; }
c_device_o() {
  [ $ROOT -eq 1 ] || { skip "mknod needs root"; return; }
  mknod "$D/out-2.pbm" c 1 3
  go refused "$BIN" in.ppm out -O -Q0
}
c_sticky_link() {
  [ $ROOT -eq 1 ] || { skip "other users need root"; return; }
  # A world-writable sticky folder: a link planted by another user at an
  # output name can be neither removed nor replaced by the run's user.
  chmod 1777 "$D"
  chown nobody "$D/in.ppm"
  echo victim > "$D/victim"
  chown nobody "$D/victim"
  ln -s victim "$D/out-1.pbm"
  chown -h daemon "$D/out-1.pbm"
  go refused setpriv --reuid=nobody --regid=nogroup --clear-groups "$BIN" in.ppm out -O -Q0
}
c_name_too_long() {
  IMG=ten
  cp "$WORK/ten.ppm" "$D/in.ppm"
  # base-1.pbm .. base-9.pbm fit in 255 bytes, base-10.pbm does not.
  BASE=$(printf 'b%.0s' $(seq 249))
  go refused "$BIN" in.ppm "$BASE" -Q0
}
c_emfile_limit() {
  IMG=eight
  cp "$WORK/eight.ppm" "$D/in.ppm"
  go refused "${NOLEAK[@]}" bash -c 'ulimit -n 10; exec "$0" in.ppm out -Q0' "$BIN"
}
c_out_of_memory() {
  if grep -q __asan_init "$BIN"; then
    skip "a sanitized build reserves its shadow memory beyond any data limit"
    return
  fi
  IMG=wide
  X=-X
  cp "$WORK/wide.ppm" "$D/in.ppm"
  # Data limits from too small to enough: some runs fail before the outputs
  # exist, some after, the rest complete. The first limit that suffices is
  # found by doubling, then the half below it is swept.
  local kb=512 refused=0 ok=0 step top
  oom_run() {
    rm -f "$D"/out-*
    go "ok|refused" bash -c "ulimit -d $1; exec \"\$0\" in.ppm out -X -Q0" "$BIN" || return 1
    [ "$OUTCOME" = ok ] && ok=$((ok + 1))
    [ "$OUTCOME" = refused ] && refused=$((refused + 1))
    return 0
  }
  while [ $kb -lt 4194304 ]; do
    kb=$((kb * 2))
    oom_run $kb || return 1
    [ "$OUTCOME" = ok ] && break
  done
  top=$kb
  step=$((top / 48))
  for ((kb = top / 2; kb < top; kb += step)); do
    oom_run $kb || return 1
  done
  OUTCOME="refused $refused, ok $ok"
  [ $refused -gt 0 ] && [ $ok -gt 0 ]
}
c_closed_fds() { go "ok|refused" bash -c 'exec "$0" in.ppm out -Q2 <&- >&-' "$BIN"; }
c_dev_full() { go refused bash -c 'exec "$0" in.ppm out -Q0 >/dev/full' "$BIN"; }
c_dev_full_replace() { previous_set; go refused bash -c 'exec "$0" in.ppm out -O -Q2 >/dev/full' "$BIN"; }
c_fsize_default() { go refused bash -c 'ulimit -f 8; exec "$0" in.ppm out -Q0' "$BIN"; }
c_fsize_ignored() { go refused bash -c "ulimit -f 8; trap '' XFSZ; exec \"\$0\" in.ppm out -Q0" "$BIN"; }
c_fsize_replace() { previous_set; go refused bash -c 'ulimit -f 8; exec "$0" in.ppm out -O -Q0' "$BIN"; }
c_tmpfs() {
  [ $ROOT -eq 1 ] || { skip "mount needs root"; return; }
  mount -t tmpfs -o size=48k tmpfs "$D" || { skip "cannot mount tmpfs"; return; }
  MOUNTS+=("$D")
  INPUT="$WORK/img.ppm"
  local status=0
  go refused "$BIN" "$WORK/img.ppm" out -Q0 || status=1
  if [ $status -eq 0 ]; then
    previous_set
    go refused "$BIN" "$WORK/img.ppm" out -O -X -Q0 || status=1
  fi
  umount "$D"
  return $status
}

WRITES="write pwrite64 writev pwritev"
READS="read pread64 readv preadv"
c_enospc_first() { inject "$WRITES" out all first error=ENOSPC refused -Q0; }
c_enospc_middle() { inject "$WRITES" out all middle error=ENOSPC refused -Q0; }
c_enospc_last() { X=-X; inject "$WRITES" out all last error=ENOSPC refused -Q0; }
# Over an earlier set: the sound run picked from replaces one as well.
replacing() {
  OVERWRITE_PICK=-O
  previous_set
  "$@"
  local r=$?
  OVERWRITE_PICK=""
QUIET_PICK=-Q0
counting() { if [ "$1" = in ]; then echo class; else echo all; fi; }
  return $r
}
c_enospc_replace() { replacing inject "$WRITES" out all middle error=ENOSPC refused -O -Q0; }
c_enospc_stdout() { inject "$WRITES" stdout all first error=ENOSPC refused -Q0; }
c_eio_write() { inject "$WRITES" out all middle error=EIO refused -Q0; }
c_eio_read2() { inject "$READS" in pass2 middle error=EIO refused -Q0; }
c_eio_read1() { inject "$READS" in pass1 middle error=EIO refused -Q0; }
c_emfile_first() { inject "openat open" out all first error=EMFILE refused -Q0; }
c_emfile_last() { X=-X; inject "openat open" out all last error=EMFILE refused -Q0; }
c_eio_close() { inject close out all first error=EIO refused -Q0; }
c_eio_close_last() { replacing inject close out all last error=EIO refused -O -Q0; }
c_eio_rename_first() { inject "renameat2 rename renameat linkat" any all first error=EIO refused -Q0; }
c_eio_rename_last() { replacing inject "renameat2 rename renameat" any all last error=EIO refused -O -Q0; }

# Signals: at a read of the first pass, a read and a write of the second,
# and at the first and last move; fresh and over an earlier complete set.
signal_case() {
  local sig=$1 calls=$2 cls=$3 phase=$4 where=$5 replace=$6
  if [ -n "$replace" ]; then
    replacing inject "$calls" "$cls" "$phase" "$where" "signal=SIG$sig" "signal $sig" -O -Q0
  else
    inject "$calls" "$cls" "$phase" "$where" "signal=SIG$sig" "signal $sig" -Q0
  fi
}

# A reader of standard output that went away while the progress lines of the
# second pass are written.
c_sigpipe() {
  QUIET_PICK=-Q2
  replacing inject "$WRITES" stdout pass2 middle signal=SIGPIPE "signal PIPE" -O -Q2
  local r=$?
  QUIET_PICK=-Q0
  return $r
}

# The input changed between the passes: the first read of the second pass is
# held at its entry by the tracer while the file is truncated or rewritten in
# place, and goes on once the change is done.
changed_case() {
  local how=$1 found
  # One thread: the held-back read must be the same call in the sound run
  # that numbers it and in the run that is changed under it; with several
  # threads the calls of each thread are counted apart and bands move
  # between them from run to run.
  local -x VORMAK_THREADS=1
  found=$(pick "$BIN" "$READS" in pass2 first)
  [ -n "$found" ] || { OUTCOME="no such call"; return 1; }
  change_at "$how" $found
}

# change_at HOW SYSCALL N: the run with the input changed while the N-th
# SYSCALL on a file of the run (the input, or for pwrite64 a plane) waits.
change_at() {
  local how=$1 call=$2 n=$3 change glob=in.ppm other=$WORK/other.ppm
  [ "$IMG" = big ] && other=$WORK/bigother.ppm
  [ "$call" = pwrite64 ] && glob='*'  # every positioned write goes to a plane
  case $how in
    truncate) change="truncate -s 100000 in.ppm" ;;
    rewrite) change="dd if='$other' of=in.ppm conv=notrunc status=none" ;;
    same) change="dd if='$WORK/flipped.ppm' of=in.ppm conv=notrunc status=none" ;;
  esac
  cp "$D/in.ppm" "$WORK/changed.ppm"
  case $how in
    truncate) truncate -s 100000 "$WORK/changed.ppm" ;;
    rewrite) cp "$other" "$WORK/changed.ppm" ;;
    same) cp "$WORK/flipped.ppm" "$WORK/changed.ppm" ;;
  esac
  CHANGED_INPUT="$WORK/changed.ppm"
  go refused "${NOLEAK[@]}" "$TOOL" at "$call" "$n" "$glob" "run:$change" -- "$BIN" in.ppm out -Q0
  local r=$?
  CHANGED_INPUT=""
  return $r
}

# The same on an input large enough to be read through a mapping (a raster
# of 4 MiB or more), changed while the second pass waits at its first look
# at the input's size (before the pass maps it) or at its first write of a
# band's planes (the mapping in use: the bands after it read pages past the
# file's new end, or other colours). One thread, as above.
mapped_case() {
  local how=$1 at=$2 found
  local -x VORMAK_THREADS=1
  IMG=big
  cp "$WORK/big.ppm" "$D/in.ppm"
  case $at in
    size) found=$(pick "$BIN" newfstatat in pass2 first) ;;
    # After the planes' headers, one write each.
    band) found="pwrite64 $(($(ppmhist -noheader "$WORK/big.ppm" | wc -l) + 1))" ;;
  esac
  [ -n "$found" ] || { OUTCOME="no such call"; return 1; }
  change_at "$how" $found
}
c_changed_truncated() {
  # The folder is judged against the input as rewritten by the case.
  changed_case truncate
}
c_changed_rewritten() { changed_case rewrite; }
c_changed_same_colours() { changed_case same; }
c_mapped_size_truncated() { mapped_case truncate size; }
c_mapped_band_truncated() { mapped_case truncate band; }
c_mapped_band_rewritten() { mapped_case rewrite band; }

if [ "$KIND" = vqquant ]; then
  . "$HERE/vqquant_cases.sh"
else
case_run "control: fresh set" c_control
case_run "control: -X, -Q2" c_control_q2x
case_run "control: -O -X over an earlier set" c_control_replace
case_run "control: second run without -O is refused" c_control_twice
case_run "control: standard input closed" c_control_stdin
case_run "control: standard error closed" c_control_stderr
case_run "existing out-3.pbm without -O" c_exists_third
case_run "existing out-Q.ppm without -O" c_exists_q
case_run "input is plane 1 (-O)" c_input_is_output
case_run "input named through a link that is plane 1 (-O)" c_input_via_link
case_run "symlink to the input at a plane name (-O)" c_input_symlink
case_run "hard link of the input at a plane name (-O)" c_input_hardlink
case_run "symlink to another file at a plane name (-O)" c_symlink_victim
case_run "symlink at a plane name without -O" c_symlink_noreplace
case_run "dangling symlink at a plane name" c_dangling
case_run "FIFO at a plane name" c_fifo
case_run "FIFO at a plane name (-O)" c_fifo_o
case_run "directory at a plane name (-O)" c_directory_o
case_run "device at a plane name (-O, root)" c_device_o
case_run "other user's link in a sticky folder (-O, root)" c_sticky_link
case_run "plane name too long (10th plane)" c_name_too_long
case_run "too many open files (ulimit -n 10, 8 planes)" c_emfile_limit
case_run "out of memory (ulimit -d sweep, -X)" c_out_of_memory
case_run "stdin and stdout closed" c_closed_fds
case_run "stdout to /dev/full" c_dev_full
case_run "stdout to /dev/full, -O over an earlier set" c_dev_full_replace
case_run "ulimit -f, SIGXFSZ default" c_fsize_default
case_run "ulimit -f, SIGXFSZ ignored" c_fsize_ignored
case_run "ulimit -f, -O over an earlier set" c_fsize_replace
case_run "full tmpfs, fresh and -O (root)" c_tmpfs
case_run "ENOSPC on the first output write" c_enospc_first
case_run "ENOSPC on a middle output write" c_enospc_middle
case_run "ENOSPC on the last output write (-X)" c_enospc_last
case_run "ENOSPC on a middle write, -O over an earlier set" c_enospc_replace
case_run "ENOSPC on the first stdout write" c_enospc_stdout
case_run "EIO on a middle output write" c_eio_write
case_run "EIO on a read of the second pass" c_eio_read2
case_run "EIO on a read of the first pass" c_eio_read1
case_run "EMFILE on the first output open" c_emfile_first
case_run "EMFILE on the last output open (-X)" c_emfile_last
case_run "EIO on closing the first output" c_eio_close
case_run "EIO on closing the last output, -O" c_eio_close_last
case_run "EIO on the first move" c_eio_rename_first
case_run "EIO on the last move, -O over an earlier set" c_eio_rename_last
for sig in INT TERM HUP; do
  eval "s_${sig}_p1() { signal_case $sig \"\$READS\" in pass1 middle ''; }"
  eval "s_${sig}_p1o() { signal_case $sig \"\$READS\" in pass1 middle -O; }"
  eval "s_${sig}_p2() { signal_case $sig \"\$READS\" in pass2 middle ''; }"
  eval "s_${sig}_p2o() { signal_case $sig \"\$READS\" in pass2 last -O; }"
  eval "s_${sig}_w() { signal_case $sig \"\$WRITES\" out all middle -O; }"
  eval "s_${sig}_m1() { signal_case $sig 'renameat2 rename renameat linkat' any all first ''; }"
  eval "s_${sig}_m2() { signal_case $sig 'renameat2 rename renameat' any all last -O; }"
  case_run "SIG$sig in the first pass" "s_${sig}_p1"
  case_run "SIG$sig in the first pass, -O over an earlier set" "s_${sig}_p1o"
  case_run "SIG$sig in the second pass (read)" "s_${sig}_p2"
  case_run "SIG$sig at the last read, -O over an earlier set" "s_${sig}_p2o"
  case_run "SIG$sig at an output write, -O over an earlier set" "s_${sig}_w"
  case_run "SIG$sig at the first move" "s_${sig}_m1"
  case_run "SIG$sig at the last move, -O over an earlier set" "s_${sig}_m2"
done
case_run "SIGPIPE at a progress line, -O over an earlier set" c_sigpipe
case_run "input truncated between the passes" c_changed_truncated
case_run "input rewritten between the passes" c_changed_rewritten
case_run "input rewritten with its own colours between the passes" c_changed_same_colours
case_run "mapped input truncated at the second pass's size check" c_mapped_size_truncated
case_run "mapped input truncated at the second pass's first band write" c_mapped_band_truncated
case_run "mapped input rewritten at the second pass's first band write" c_mapped_band_rewritten
fi

# ------------------------------------------------------------------ report

printf '| case | before | after | |\n|---|---|---|---|\n'
for r in "${RESULTS[@]}"; do
  IFS='|' read -r title old new pass <<<"$r"
  printf '| %s | %s | %s | %s |\n' "$title" "${old:--}" "$new" "$pass"
done
echo "faults: ${#RESULTS[@]} cases, $FAILS failed"
[ $FAILS -eq 0 ]
