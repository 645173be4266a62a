#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Mesh convergence of a cell's figures of merit.

Runs the light J-V of a device with every layer's meshMin and meshMax divided by 1, 2, 4 and 8,
reads Voc, Jsc, FF and Pmax, and prints a Markdown table with the Richardson-extrapolated mesh
limit (from the three finest meshes) and the observed order of convergence between mesh/2 and
mesh/8: p = log2((f2 - f4) / (f4 - f8)).

    python3 tools/mesh_convergence.py PVSTACK AMBIENT DEVICE [SETTINGS]

Run from the folder the ambient file expects (the example's own).
"""
import json
import math
import os
import re
import subprocess
import sys
import tempfile

FACTORS = (1, 2, 4, 8)


def scaled_device(text, factor):
    def scale(match):
        return "<%s>%.12g</%s>" % (match.group(1), float(match.group(2)) / factor, match.group(1))
    return re.sub(r"<(MeshMin|MeshMax)>\s*([^<\s]+)\s*</(?:MeshMin|MeshMax)>", scale, text)


def figures(pvstack, ambient, device_text, settings, workdir, factor):
    name = "mesh%d" % factor
    device = os.path.join(workdir, name + ".dev")
    with open(device, "w") as f:
        f.write(scaled_device(device_text, factor))
    out = os.path.join(workdir, "out-" + name)
    args = [pvstack, "-q", "-o", out, ambient, device] + ([settings] if settings else [])
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # summary.json carries the figures of merit to full precision.
    with open(os.path.join(out, "summary.json")) as f:
        fom = json.load(f)["figures_of_merit"]
    return {"Voc (V)": fom["Voc_V"], "Jsc (mA/cm2)": fom["Jsc_mA_per_cm2"],
            "FF (%)": fom["FF_percent"], "Pmax (mW/cm2)": fom["Pmax_mW_per_cm2"]}


def main():
    pvstack, ambient, device = sys.argv[1:4]
    settings = sys.argv[4] if len(sys.argv) > 4 else None
    with open(device) as f:
        text = f.read()
    with tempfile.TemporaryDirectory() as workdir:
        runs = [figures(pvstack, ambient, text, settings, workdir, k) for k in FACTORS]
    print("| quantity | mesh | mesh/2 | mesh/4 | mesh/8 | limit | mesh - limit | order |")
    print("|---|---|---|---|---|---|---|---|")
    for key in runs[0]:
        f1, f2, f4, f8 = (r[key] for r in runs)
        d1, d2 = f2 - f4, f4 - f8
        order = math.log2(d1 / d2) if d1 * d2 > 0 else float("nan")
        limit = f8 - d2 / (2 ** order - 1) if order == order and order > 0 else f8
        error = f1 - limit
        rel = error / abs(limit) if key != "Voc (V)" else error
        shown = ("%+.2e" % rel) if key != "Voc (V)" else ("%+.3f mV" % (1000 * error))
        print("| %s | %.8g | %.8g | %.8g | %.8g | %.8g | %s | %.2f |"
              % (key, f1, f2, f4, f8, limit, shown, order))


if __name__ == "__main__":
    main()
