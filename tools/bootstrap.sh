#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Set-up, build and run for a Debian 12 machine.
#   bash tools/bootstrap.sh example   install what is missing, build the program only, run the
#                                     bundled example and draw its report (report.html)
#   bash tools/bootstrap.sh test      install what is missing, build, run every test
# Packages are installed with apt-get only when they are missing (run as root then).
set -euo pipefail

mode="${1:-example}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${PVSTACK_BUILD_DIR:-$root/build}"

packages=(g++ cmake ninja-build pkg-config libtinyxml2-dev nlohmann-json3-dev libtomlplusplus-dev
  gnuplot-nox libgtest-dev libbenchmark-dev libpng-dev libceres-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPVSTACK_BUILD_BENCHMARKS=ON

case "$mode" in
  example)
    # The example needs the program alone, not the tests and benchmarks.
    cmake --build "$build" --target pvstack
    cd "$root/examples/silicon"
    "$build/pvstack" --plot light.amb cell.dev
    echo "open $root/examples/silicon/output/light_cell/report.html in a browser"
    ;;
  test)
    cmake --build "$build"
    ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
    ;;
  *)
    echo "usage: bash tools/bootstrap.sh [example|test]" >&2
    exit 2
    ;;
esac
