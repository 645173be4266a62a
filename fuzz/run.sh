#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the fuzz targets of a build made with -DPVSTACK_BUILD_FUZZERS=ON, each for a bounded time,
# at most FUZZ_JOBS (default: the number of processors) at a time.
#   bash fuzz/run.sh BUILD_DIR SECONDS [KIND...]
# KIND: ambient, device, settings, spectrum, generation (default: all five).
# New inputs go to BUILD_DIR/fuzz/found/<kind>, crashing inputs to BUILD_DIR/fuzz/crashes/<kind>/,
# each run's output to BUILD_DIR/fuzz/logs/<kind>.log, the targets' scratch folders below
# BUILD_DIR/fuzz/scratch. Exits non-zero when a target failed.
set -euo pipefail
shopt -s extglob

if (($# < 2)); then
  echo "usage: bash fuzz/run.sh BUILD_DIR SECONDS [KIND...]" >&2
  exit 2
fi
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "$1" && pwd)/fuzz"
seconds="$2"
shift 2
kinds=("$@")
((${#kinds[@]})) || kinds=(ambient device settings spectrum generation)
jobs="${FUZZ_JOBS:-$(nproc)}"
mkdir -p "$build/logs"

fuzz_one() {
  local kind="$1"
  mkdir -p "$build/found/$kind" "$build/crashes/$kind" "$build/scratch"
  local status=0
  local dictionary="$here/dictionaries/${kind/#@(spectrum|generation)/table}.dict"
  # -timeout: an input that takes 10 s is a hang; -rss_limit_mb: 2 GB is a runaway allocation.
  # The target's scratch folder (left behind after a crash) goes below the build folder.
  TMPDIR="$build/scratch" "$build/pvstack_fuzz_$kind" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -dict="$dictionary" \
    -artifact_prefix="$build/crashes/$kind/" "$build/found/$kind" "$build/seeds/$kind" \
    >"$build/logs/$kind.log" 2>&1 || status=$?
  echo "$status" >"$build/logs/$kind.status"
}

for kind in "${kinds[@]}"; do
  while (($(jobs -rp | wc -l) >= jobs)); do sleep 1; done
  fuzz_one "$kind" &
done
wait

failed=0
for kind in "${kinds[@]}"; do
  status="$(cat "$build/logs/$kind.status")"
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/logs/$kind.log")"
  coverage="$(grep -o "cov: [0-9]*" "$build/logs/$kind.log" | tail -1 || true)"
  echo "fuzz $kind: exit $status, ${runs:-?} inputs, ${coverage:-cov: ?}"
  if [[ "$status" != 0 ]]; then
    failed=1
    tail -n 60 "$build/logs/$kind.log"
    ls -l "$build/crashes/$kind" || true
  fi
done
exit "$failed"
