#!/bin/sh
# SPDX-License-Identifier: MIT
# Makes the measured-like data of this example: runs the CdTe example cell as it is (CdTe
# acceptors 2e14 cm^-3, CdTe defect density 2e14 cm^-3, CdTe thickness 4 um), then adds
# Gaussian noise with a fixed seed: 0.05 mA/cm2 to the light J-V, 3 % (log-normal) to the
# dark J-V, 0.5 percentage points to the EQE.
#   sh make-data.sh [PVSTACK]      (default: ../../build/pvstack), from this folder
set -eu
pvstack="${1:-../../build/pvstack}"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
"$pvstack" -q -o "$tmp/light" light-qe.amb ../cdte/cell.dev
"$pvstack" -q -o "$tmp/dark" dark-iv.amb ../cdte/cell.dev

# noisy SEED SIGMA MODE HEADER < rows "x,y" > rows with noise; MODE add (y + sigma z),
# log (y 10^(sigma z)) or percent (100 (y + sigma z)). awk's rand() with a fixed seed.
noisy() {
  awk -F, -v seed="$1" -v sigma="$2" -v mode="$3" -v header="$4" '
    BEGIN { srand(seed); print header; pi = atan2(0, -1) }
    NF == 2 && $1 + 0 == $1 {
      z = sqrt(-2 * log(1 - rand())) * cos(2 * pi * rand())
      if (mode == "add") y = $2 + sigma * z
      else if (mode == "log") y = $2 * 10 ^ (sigma * z)
      else y = 100 * ($2 + sigma * z)
      printf "%s,%.6g\n", $1, y
    }'
}
tail -n +6 "$tmp/light/IV.csv" | noisy 11 0.05 add "V (V), J (mA/cm2)" > light-jv.csv
# The dark run writes the solver's sign (forward current negative); |J| is what is fitted.
tail -n +7 "$tmp/dark/IV.csv" | noisy 12 0.0128 log "V (V), J (mA/cm2)" > dark-jv.csv
tail -n +2 "$tmp/light/QE.csv" | awk -F, '$1 <= 860' | noisy 13 0.005 percent \
  "wavelength (nm), EQE (%)" > eqe.csv
