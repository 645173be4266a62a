#!/bin/sh
# SPDX-License-Identifier: MIT
# Makes the measured-like data of the series- and shunt-resistance fit: runs the CdTe example
# cell as it is behind a series resistance of 1.5 ohm cm2 and a shunt of 800 ohm cm2, under
# AM1.5G (../cdte/light.amb, 0 to 0.96 V) and in the dark (rs-dark-iv.amb, -0.5 to 1 V), then
# adds Gaussian noise with a fixed seed: 0.05 mA/cm2 to the light J-V, 3 % (log-normal) to
# the dark J-V.
#   sh make-data-rs.sh [PVSTACK]      (default: ../../build/pvstack), from this folder
set -eu
pvstack="${1:-../../build/pvstack}"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
circuit="--set ambient.seriesResistance=1.5 --set ambient.shuntResistance=800"
"$pvstack" -q -o "$tmp/light" $circuit ../cdte/light.amb ../cdte/cell.dev
"$pvstack" -q -o "$tmp/dark" $circuit rs-dark-iv.amb ../cdte/cell.dev

# noisy SEED SIGMA MODE HEADER < rows "x,y" > rows with noise; MODE add (y + sigma z) or
# log (y 10^(sigma z)). awk's rand() with a fixed seed.
noisy() {
  awk -F, -v seed="$1" -v sigma="$2" -v mode="$3" -v header="$4" '
    BEGIN { srand(seed); print header; pi = atan2(0, -1) }
    NF == 2 && $1 + 0 == $1 {
      z = sqrt(-2 * log(1 - rand())) * cos(2 * pi * rand())
      if (mode == "add") y = $2 + sigma * z
      else y = $2 * 10 ^ (sigma * z)
      printf "%s,%.6g\n", $1, y
    }'
}
tail -n +6 "$tmp/light/IV.csv" | noisy 21 0.05 add "V (V), J (mA/cm2)" > rs-light-jv.csv
# The dark J-V is fitted on log10 |J|: the point at 0 V, where the current vanishes, is left out.
tail -n +6 "$tmp/dark/IV.csv" | awk -F, '$1 + 0 != 0' | noisy 22 0.0128 log \
  "V (V), J (mA/cm2)" > rs-dark-jv.csv
