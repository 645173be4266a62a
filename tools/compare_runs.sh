#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs every example with two builds of the program and compares what they print and write,
# byte for byte: standard output, standard error, exit status and every result file. Meant for
# restructuring work that must leave every number as it is.
#   bash tools/compare_runs.sh OLD/pvstack NEW/pvstack [--with-sweep]
# Timing fields (run_seconds and the like in summary.json, sweep and fit timings) are removed
# before the comparison; nothing else is. Exit status 0 when everything is equal.
set -uo pipefail

if (($# < 2)); then
  echo "usage: bash tools/compare_runs.sh OLD_PVSTACK NEW_PVSTACK [--with-sweep]" >&2
  exit 2
fi
old="$(realpath "$1")"
new="$(realpath "$2")"
with_sweep=0
[[ "${3:-}" == "--with-sweep" ]] && with_sweep=1
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

mode1=(--set settings.solverMode=1)

# One side: a copy of examples/ and every run into it, each run's console in its own files.
run_side() {
  local bin="$1" side="$2"
  cp -r "$root/examples" "$side"
  local i=0
  run() { # run FOLDER NAME ARGS...
    local dir="$1" name="$2"
    shift 2
    (cd "$side/$dir" && "$bin" "$@" >"$side/console-$name.out" 2>"$side/console-$name.err"
      echo "exit $?" >>"$side/console-$name.out")
    (cd "$side/$dir" && "$bin" "$@" >"$side/console-$name.both" 2>&1)
  }
  for e in silicon cdte cigs asi; do
    run "$e" "$e-dark" -o out-dark dark.amb cell.dev
    run "$e" "$e-dark-iv" -o out-dark-iv dark-iv.amb cell.dev
    run "$e" "$e-dark-iv-m1" -o out-dark-iv-m1 "${mode1[@]}" dark-iv.amb cell.dev
    run "$e" "$e-light" -o out-light light.amb cell.dev
    run "$e" "$e-light-m1" -o out-light-m1 "${mode1[@]}" light.amb cell.dev
    run "$e" "$e-profiles" -o out-profiles --profiles 0,0.5,mpp,voc light.amb cell.dev
    run "$e" "$e-quiet" -q -o out-quiet light.amb cell.dev
  done
  run schottky schottky-cv -o out-cv --cv-freq 1e6 --cf 10:1e7:5 cv.amb diode.dev
  if ((with_sweep)); then
    run cdte cdte-sweep sweep thickness-doping.toml -j 5 -o out-sweep
  fi
  # Timing fields are the only parts that may differ between two runs of the same build.
  find "$side" -name '*.json' -print0 | while IFS= read -r -d '' f; do
    if command -v jq >/dev/null; then
      jq -S 'del(.. | .run_seconds?, .cpu_seconds?, .wall_seconds?, .seconds?)' "$f" >"$f.cmp" 2>/dev/null &&
        mv "$f.cmp" "$f" || rm -f "$f.cmp"
    else
      sed -i -E 's/"(run|cpu|wall)_seconds": [^,}]*/"\1_seconds": 0/g' "$f"
    fi
  done
}

# Both sides run in the same folder (paths appear in the summaries), one after the other.
run_side "$old" "$work/side" && mv "$work/side" "$work/old"
run_side "$new" "$work/side" && mv "$work/side" "$work/new"
if diff -r "$work/old" "$work/new" >"$work/diff.txt"; then
  echo "same: every console text, exit status and result file"
  exit 0
fi
head -c 20000 "$work/diff.txt"
echo "DIFFERENT (above)"
exit 1
