# The fault suite's cases for vqquant, sourced by faults.sh with its
# fixtures and helpers (new_case, snap, judge, go, case_run, skip, counting).
# The same contract as for vormak, over every output of a run: the image
# (PPM or PNG), --palette and --codebook. Each output name ends up either
# with its complete new content (status 0) or exactly as it was (status 255
# with a message, or the signal's own end).
#
# The image has 5 colours and every run asks for 8, so a complete run keeps
# the pixels: the expected image is the input itself (the PNG decoded by
# netpbm's pngtopnm must give it), the expected palette its colours as
# netpbm's ppmhist lists them; the codebook comes from a sound run that
# reads back (through --map) to the same image.

# Output sets: NAME, then the arguments, "|", then the output names.
# (--planes, once vqquant writes planes, is one more set here: its
# arguments and every plane name.)
# Every set runs with -f, which the cases over earlier files need (without
# it an existing output is refused).
vq_set() {
  VQ_SET=$1
  case $1 in
    ppm) VQ_ARGS=(-f 8 in.ppm out.ppm); VQ_OUTS="out.ppm" ;;
    png) VQ_ARGS=(-f 8 in.ppm out.png); VQ_OUTS="out.png" ;;
    all-ppm) VQ_ARGS=(-f -p pal.ppm -c book.cb 8 in.ppm out.ppm); VQ_OUTS="out.ppm pal.ppm book.cb" ;;
    all-png) VQ_ARGS=(-f -p pal.ppm -c book.cb 8 in.ppm out.png); VQ_OUTS="out.png pal.ppm book.cb" ;;
    *) echo "faults: no output set $1" >&2; exit 1 ;;
  esac
}

# The expected palette: the image's colours ascending, one line of pixels.
{
  n=$(ppmhist -noheader "$WORK/img.ppm" | wc -l)
  printf 'P6\n%d 1\n255\n' "$n"
  ppmhist -noheader -sort=rgb "$WORK/img.ppm" | while read -r r g b rest; do
    printf "$(printf '\\%03o\\%03o\\%03o' "$r" "$g" "$b")"
  done
} > "$WORK/vq-palette.ppm"

# A sound run per set in its own folder, checked against the independent
# expectations above; the model of every case is made from it.
for set in ppm png all-ppm all-png; do
  vq_set "$set"
  ref=$WORK/vqref-$set
  mkdir -p "$ref"
  cp "$WORK/img.ppm" "$ref/in.ppm"
  (cd "$ref" && "$VORMAK" "${VQ_ARGS[@]}" >/dev/null 2>&1) || { echo "faults: vqquant's sound run ($set) failed" >&2; exit 1; }
  case $set in *ppm) cmp -s "$ref/out.ppm" "$WORK/img.ppm" ;; *png) pngtopnm "$ref/out.png" 2>/dev/null | cmp -s - "$WORK/img.ppm" ;; esac ||
    { echo "faults: vqquant's sound run ($set) changed the pixels" >&2; exit 1; }
  if [ -f "$ref/pal.ppm" ]; then
    cmp -s "$ref/pal.ppm" "$WORK/vq-palette.ppm" || { echo "faults: vqquant's palette ($set) is not the image's colours" >&2; exit 1; }
    (cd "$ref" && "$VORMAK" --map book.cb 8 in.ppm check.ppm >/dev/null 2>&1 && cmp -s check.ppm in.ppm) ||
      { echo "faults: vqquant's codebook ($set) does not map back to the image" >&2; exit 1; }
    rm -f "$ref/check.ppm"
  fi
done

# The folder a complete run leaves: D as it was before, each output name replaced by
# its expected content (a link at a name is replaced, not followed; a FIFO
# or a device is written in place and stays). A replaced file keeps its mode.
declare -A VQ_MODE=()
model() {
  rm -rf "$WORK/model"
  cp -a "$WORK/before" "$WORK/model"
  local name
  for name in $VQ_OUTS; do
    if [ -p "$D/$name" ] || [ -c "$D/$name" ]; then continue; fi
    rm -rf "$WORK/model/$name"
    cp "$WORK/vqref-$VQ_SET/$name" "$WORK/model/$name"
    chmod "${VQ_MODE[$name]:-644}" "$WORK/model/$name"
  done
  snap "$WORK/model"
}

# Earlier files at every output name.
previous_vq() {
  local name
  for name in $VQ_OUTS; do echo "earlier $name" > "$D/$name"; done
}

# As pick in faults.sh, for a sound run of vqquant with VQ_ARGS (over
# earlier files when VQ_PREV is set).
VQ_PREV=""
pick_vq() {
  local calls=$1 cls=$2 phase=$3 where=$4 dir
  dir="$WORK/vqlog-$(sha256sum <<<"$BIN|${VQ_ARGS[*]}|$VQ_PREV|${VQQUANT_THREADS:-}" | cut -c1-12)"
  if [ ! -d "$dir" ]; then
    mkdir -p "$dir/run"
    cp "$WORK/img.ppm" "$dir/run/in.ppm"
    [ -n "$VQ_PREV" ] && (D="$dir/run" previous_vq)
    trace_sound_run "$dir" "$BIN" "${VQ_ARGS[@]}"
  fi
  pick_logged "$dir" "$calls" "$cls" "$phase" "$where"
}

# inject_vq SYSCALLS CLASS PHASE WHERE ACTION EXPECT: as inject in faults.sh.
inject_vq() {
  local calls=$1 cls=$2 phase=$3 where=$4 action=$5 expect=$6 found
  found=$(pick_vq "$calls" "$cls" "$phase" "$where")
  if [ -z "$found" ]; then
    OUTCOME="no such call"
    return 1
  fi
  set -- $found
  local s=$1 n=$2
  [ "$where" != first ] && [ "$cls" = in ] && n="$n+"
  local only=()
  [ "$cls" = in ] && only=(-P in.ppm)
  go "$expect" "${NOLEAK[@]}" strace -f -qq -o /dev/null "${only[@]}" -e trace="$s" \
    -e inject="$s:$action:when=$n" "$BIN" "${VQ_ARGS[@]}"
}
replacing_vq() {
  VQ_PREV=1
  previous_vq
  "$@"
  local r=$?
  VQ_PREV=""
  return $r
}

# ------------------------------------------------------------------ cases

v_control() { vq_set "$1"; go ok "$BIN" "${VQ_ARGS[@]}"; }
v_control_replace() { vq_set "$1"; previous_vq; go ok "$BIN" "${VQ_ARGS[@]}"; }
v_control_closed() { vq_set all-png; go ok bash -c 'exec "$0" "$@" <&- >&-' "$BIN" "${VQ_ARGS[@]}"; }
v_control_stderr() { vq_set all-ppm; go ok bash -c 'exec "$0" "$@" 2>&-' "$BIN" "${VQ_ARGS[@]}"; }
v_hardlink_other() {
  vq_set all-ppm
  echo keep > "$D/victim"
  ln "$D/victim" "$D/out.ppm"
  go ok "$BIN" "${VQ_ARGS[@]}"
}
v_directory() { vq_set all-ppm; mkdir "$D/pal.ppm"; go refused "$BIN" "${VQ_ARGS[@]}"; }
v_missing_folder() { vq_set all-ppm; VQ_ARGS=(-p sub/pal.ppm -c book.cb 8 in.ppm out.ppm); go refused "$BIN" "${VQ_ARGS[@]}"; }
v_stdout_full() { vq_set ppm; go refused bash -c 'exec "$0" 8 in.ppm - >/dev/full' "$BIN"; }
v_emfile_limit() { vq_set all-png; go "ok|refused" "${NOLEAK[@]}" bash -c 'ulimit -n 6; exec "$0" "$@"' "$BIN" "${VQ_ARGS[@]}"; }
v_fsize() {
  vq_set "$1"
  [ -n "${2:-}" ] && previous_vq
  go refused bash -c "ulimit -f 8; ${3:-} exec \"\$0\" \"\$@\"" "$BIN" "${VQ_ARGS[@]}"
}
v_fsize_ignored() { v_fsize all-ppm "" "trap '' XFSZ;"; }
v_tmpfs() {
  [ $ROOT -eq 1 ] || { skip "mount needs root"; return; }
  vq_set all-png
  mount -t tmpfs -o size=48k tmpfs "$D" || { skip "cannot mount tmpfs"; return; }
  MOUNTS+=("$D")
  VQ_ARGS=(-p pal.ppm -c book.cb 8 "$WORK/img.ppm" out.ppm)
  VQ_OUTS="out.ppm pal.ppm book.cb"
  VQ_SET=all-ppm
  local status=0
  go refused "$BIN" "${VQ_ARGS[@]}" || status=1
  if [ $status -eq 0 ]; then
    previous_vq
    go refused "$BIN" "${VQ_ARGS[@]}" || status=1
  fi
  umount "$D"
  return $status
}
v_sticky_link() {
  [ $ROOT -eq 1 ] || { skip "other users need root"; return; }
  vq_set all-ppm
  # Another user's link at an output name in a world-writable sticky
  # folder can be neither removed nor replaced by the run's user.
  chmod 1777 "$D"
  chown nobody "$D/in.ppm"
  echo victim > "$D/victim"
  chown nobody "$D/victim"
  ln -s victim "$D/pal.ppm"
  chown -h daemon "$D/pal.ppm"
  go refused setpriv --reuid=nobody --regid=nogroup --clear-groups "$BIN" "${VQ_ARGS[@]}"
}

WRITES="write pwrite64 writev pwritev"
READS="read pread64 readv preadv"
for set in all-ppm all-png; do
  eval "v_enospc_first_$set() { vq_set $set; inject_vq \"\$WRITES\" out all first error=ENOSPC refused; }"
  eval "v_enospc_middle_$set() { vq_set $set; inject_vq \"\$WRITES\" out all middle error=ENOSPC refused; }"
  eval "v_enospc_last_$set() { vq_set $set; inject_vq \"\$WRITES\" out all last error=ENOSPC refused; }"
  eval "v_enospc_replace_$set() { vq_set $set; replacing_vq inject_vq \"\$WRITES\" out all middle error=ENOSPC refused; }"
  eval "v_eio_write_$set() { vq_set $set; inject_vq \"\$WRITES\" out all middle error=EIO refused; }"
  eval "v_eio_read1_$set() { vq_set $set; inject_vq \"\$READS\" in pass1 middle error=EIO refused; }"
  eval "v_eio_read2_$set() { vq_set $set; inject_vq \"\$READS\" in pass2 middle error=EIO refused; }"
  eval "v_emfile_first_$set() { vq_set $set; inject_vq 'openat open' out all first error=EMFILE refused; }"
  eval "v_emfile_last_$set() { vq_set $set; inject_vq 'openat open' out all last error=EMFILE refused; }"
  eval "v_eio_close_$set() { vq_set $set; inject_vq close out all first error=EIO refused; }"
  eval "v_eio_close_last_$set() { vq_set $set; replacing_vq inject_vq close out all last error=EIO refused; }"
  eval "v_eio_move_first_$set() { vq_set $set; inject_vq 'renameat2 rename renameat linkat' any all first error=EIO refused; }"
  eval "v_eio_move_last_$set() { vq_set $set; replacing_vq inject_vq 'renameat2 rename renameat' any all last error=EIO refused; }"
done

case_run "vqquant control: PPM" "v_control ppm"
case_run "vqquant control: PNG" "v_control png"
case_run "vqquant control: PPM, --palette, --codebook" "v_control all-ppm"
case_run "vqquant control: PNG, --palette, --codebook" "v_control all-png"
case_run "vqquant control: every output over an earlier file (PPM)" "v_control_replace all-ppm"
case_run "vqquant control: every output over an earlier file (PNG)" "v_control_replace all-png"
case_run "vqquant control: stdin and stdout closed" v_control_closed
case_run "vqquant control: standard error closed" v_control_stderr
case_run "vqquant: hard link of another file at the image name" v_hardlink_other
case_run "vqquant: directory at the palette name" v_directory
case_run "vqquant: palette in a missing folder" v_missing_folder
case_run "vqquant: image to standard output on /dev/full" v_stdout_full
case_run "vqquant: few descriptors (ulimit -n 6)" v_emfile_limit
case_run "vqquant: ulimit -f, SIGXFSZ default (PPM)" "v_fsize all-ppm"
case_run "vqquant: ulimit -f, SIGXFSZ default (PNG)" "v_fsize all-png"
case_run "vqquant: ulimit -f, SIGXFSZ ignored" v_fsize_ignored
case_run "vqquant: ulimit -f, over earlier files" "v_fsize all-png 1"
case_run "vqquant: full tmpfs, fresh and over earlier files (root)" v_tmpfs
for set in all-ppm all-png; do
  what=PPM
  [ $set = all-png ] && what=PNG
  case_run "vqquant $what: ENOSPC on the first output write" "v_enospc_first_$set"
  case_run "vqquant $what: ENOSPC on a middle output write" "v_enospc_middle_$set"
  case_run "vqquant $what: ENOSPC on the last output write" "v_enospc_last_$set"
  case_run "vqquant $what: ENOSPC on a middle write, over earlier files" "v_enospc_replace_$set"
  case_run "vqquant $what: EIO on a middle output write" "v_eio_write_$set"
  case_run "vqquant $what: EIO on a read of the first pass" "v_eio_read1_$set"
  case_run "vqquant $what: EIO on a read of the second pass" "v_eio_read2_$set"
  case_run "vqquant $what: EMFILE on the first output open" "v_emfile_first_$set"
  case_run "vqquant $what: EMFILE on the last output open" "v_emfile_last_$set"
  case_run "vqquant $what: EIO on closing the first output" "v_eio_close_$set"
  case_run "vqquant $what: EIO on closing the last output, over earlier files" "v_eio_close_last_$set"
  case_run "vqquant $what: EIO on the first move" "v_eio_move_first_$set"
  case_run "vqquant $what: EIO on the last move, over earlier files" "v_eio_move_last_$set"
done

# Signals: at a read of the first pass, a read of the second, an output
# write, and the first and last move (fresh and over earlier files). At the
# last move the outputs may all be in place already: a run that finishes
# then ends with 0 and a complete set, which the contract allows.
for sig in INT TERM HUP; do
  for set in all-ppm all-png; do
    eval "vs_${sig}_p1_$set() { vq_set $set; inject_vq \"\$READS\" in pass1 middle signal=SIG$sig 'signal $sig'; }"
    eval "vs_${sig}_p2_$set() { vq_set $set; replacing_vq inject_vq \"\$READS\" in pass2 middle signal=SIG$sig 'signal $sig'; }"
    eval "vs_${sig}_w_$set() { vq_set $set; replacing_vq inject_vq \"\$WRITES\" out all middle signal=SIG$sig 'signal $sig'; }"
    eval "vs_${sig}_m1_$set() { vq_set $set; inject_vq 'renameat2 rename renameat linkat' any all first signal=SIG$sig 'signal $sig'; }"
    eval "vs_${sig}_m2_$set() { vq_set $set; replacing_vq inject_vq 'renameat2 rename renameat' any all last signal=SIG$sig 'signal $sig|ok'; }"
  done
done
for sig in INT TERM HUP; do
  for set in all-ppm all-png; do
    what=PPM
    [ $set = all-png ] && what=PNG
    case_run "vqquant $what: SIG$sig in the first pass" "vs_${sig}_p1_$set"
    case_run "vqquant $what: SIG$sig in the second pass, over earlier files" "vs_${sig}_p2_$set"
    case_run "vqquant $what: SIG$sig at an output write, over earlier files" "vs_${sig}_w_$set"
    case_run "vqquant $what: SIG$sig at the first move" "vs_${sig}_m1_$set"
    case_run "vqquant $what: SIG$sig at the last move, over earlier files" "vs_${sig}_m2_$set"
  done
done

# ------------------------------------------------ names and the commit
# One rule for both programs: the output name itself is replaced (a link,
# never its target); "-" and an existing FIFO or character device are
# written in place; the input, and two outputs that are one file, are
# refused before anything is written; a replaced file keeps its mode; a
# signal once every output is in place ends the run with 0.

v_symlink_at() {
  vq_set all-ppm
  echo victim > "$D/victim"
  ln -s victim "$D/$1"
  go ok "$BIN" "${VQ_ARGS[@]}"
}
v_dangling() { vq_set all-png; ln -s nowhere "$D/book.cb"; go ok "$BIN" "${VQ_ARGS[@]}"; }
v_fifo_image() {
  # A small image, so that the whole of it fits in the pipe, which the
  # shell holds open for reading and empties once the run has ended.
  vq_set ppm
  "$TOOL" image 40 30 5 1 > "$D/in.ppm"
  mkfifo "$D/out.ppm"
  local size
  size=$(stat -c %s "$D/in.ppm")
  go ok bash -c 'exec 3<>out.ppm; "$0" 8 in.ppm out.ppm || exit; head -c '"$size"' <&3 > ../fifo-got' "$BIN" || return 1
  cmp -s "$WORK/fifo-got" "$D/in.ppm" || { OUTCOME="the FIFO did not get the image"; return 1; }
}
v_device_palette() {
  [ $ROOT -eq 1 ] || { skip "mknod needs root"; return; }
  vq_set all-ppm
  mknod "$D/pal.ppm" c 1 3
  go ok "$BIN" "${VQ_ARGS[@]}"
}
v_input_as() {
  # $1 the option, $2 the name given for the input.
  vq_set ppm
  go refused "$BIN" "$1" "$2" 8 in.ppm out.ppm
}
v_same_as_image() { vq_set ppm; go refused "$BIN" "$1" "$2" 8 in.ppm out.ppm; }
v_hardlink_input() { vq_set ppm; ln "$D/in.ppm" "$D/pal.ppm"; go refused "$BIN" -p pal.ppm 8 in.ppm out.ppm; }
v_mode_kept() {
  vq_set all-ppm
  previous_vq
  chmod 600 "$D/out.ppm"
  chmod 640 "$D/pal.ppm"
  VQ_MODE=([out.ppm]=600 [pal.ppm]=640)
  go ok "$BIN" "${VQ_ARGS[@]}"
  local r=$?
  VQ_MODE=()
  return $r
}
v_codebook_stdout() {
  # The codebook to standard output, which the image does not take: written
  # there or refused, never as a file named "-".
  vq_set ppm
  go "ok|refused" "$BIN" -c - 8 in.ppm out.ppm
}
v_fsize_pipe() {
  vq_set ppm
  go refused bash -c 'ulimit -f 8; exec "$0" 8 - out.ppm < in.ppm' "$BIN"
}
v_signal_after_commit() {
  # The signal comes as the run closes its hold on the folder, after every
  # move; the run must still end with 0 and the complete set.
  vq_set all-png
  replacing_vq go ok "$TOOL" at close 1 "$(basename "$D")" "signal:$1" -- "$BIN" "${VQ_ARGS[@]}"
}

case_run "vqquant: symlink to another file at the image name" "v_symlink_at out.ppm"
case_run "vqquant: symlink to another file at the palette name" "v_symlink_at pal.ppm"
case_run "vqquant: dangling symlink at the codebook name" v_dangling
case_run "vqquant: FIFO at the image name (written in place)" v_fifo_image
case_run "vqquant: device at the palette name (written in place, root)" v_device_palette
case_run "vqquant: other user's link at the palette name in a sticky folder (root)" v_sticky_link
case_run "vqquant: the input as --palette" "v_input_as -p in.ppm"
case_run "vqquant: the input as --codebook" "v_input_as -c in.ppm"
case_run "vqquant: the input as --palette, named ./in.ppm" "v_input_as --palette ./in.ppm"
case_run "vqquant: --palette is the image" "v_same_as_image -p out.ppm"
case_run "vqquant: --codebook is the image, named ./out.ppm" "v_same_as_image -c ./out.ppm"
case_run "vqquant: hard link of the input at the palette name" v_hardlink_input
case_run "vqquant: replaced files keep their modes" v_mode_kept
case_run "vqquant: --codebook - beside an image file" v_codebook_stdout
case_run "vqquant: ulimit -f, the input from a pipe" v_fsize_pipe
for sig in INT TERM HUP; do
  case_run "vqquant PNG: SIG$sig after every move, over earlier files" "v_signal_after_commit $sig"
done
