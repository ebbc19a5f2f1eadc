#!/bin/sh
# Replays every file of the given folders through a program and fails when
# any run ends other than with status 0 or 255 (a crash, a sanitizer report,
# a hang).
# Usage: replay.sh FOLDERS PROGRAM ARG...   FOLDERS is a ':'-separated list;
# the argument @@ stands for a copy of the input named in.ppm. A run longer
# than REPLAY_TIMEOUT seconds (default 30, far above any sound replay on a
# loaded machine) counts as a hang.
set -u
folders=$1
shift
# The command with @@ replaced, kept as separate words.
for a; do
  shift
  [ "$a" = "@@" ] && a=in.ppm
  set -- "$@" "$a"
done
work=$(mktemp -d "${TMPDIR:-/tmp}/vormak-replay.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
count=0
failed=0
old_ifs=$IFS
IFS=:
for folder in $folders; do
  IFS=$old_ifs
  [ -d "$folder" ] || continue
  for file in "$folder"/*; do
    [ -f "$file" ] || continue
    case $(basename "$file") in README*) continue ;; esac
    rm -rf "$work/run" && mkdir "$work/run"
    cp "$file" "$work/run/in.ppm"
    (cd "$work/run" && timeout "${REPLAY_TIMEOUT:-30}" "$@" >"$work/out" 2>&1 </dev/null)
    status=$?
    count=$((count + 1))
    if [ $status -ne 0 ] && [ $status -ne 255 ]; then
      failed=$((failed + 1))
      echo "FAIL ($status): $file"
      tail -n 20 "$work/out"
    fi
  done
done
IFS=$old_ifs
echo "replayed $count inputs, $failed failed"
[ $count -gt 0 ] && [ $failed -eq 0 ]
