#!/usr/bin/python3
"""The command-line tool's whole workflow (reduction, certified search, refinement, measures) on
the real-scan cases of bench_pose_scale, one key=value line per case: time, status, the errors of
the refined transform against the known motion, fitness and inlier RMSE on the full clouds.

    bench_pose_scale --write-cases DIR --case scan-
    /usr/bin/python3 bench/workflow_suite.py DIR --globreg build/tools/globreg [--case REGEX]
                                             [--timeout S] [--mem-gb G] [-- EXTRA CLI ARGS]

Each case runs `globreg --th-frac 0.01 --json source_full target` (the full clouds, as a user
has them; th is 1% of the target's diagonal, as the search cases take it) with the tool's
defaults and the extra arguments, under an address-space limit (default 8 GB) and a wall-clock
timeout (default 300 s), after which the run counts as unfinished.
"""

import argparse
import json
import math
import pathlib
import re
import subprocess
import sys
import time

import numpy as np


def read_case(folder):
    info = {}
    for line in (folder / "case.txt").read_text().splitlines():
        key, _, value = line.partition("=")
        info[key] = value
    truth = None
    if info.get("truth") not in (None, "", "none"):
        truth = np.array([float(v) for v in info["truth"].split(",")]).reshape(3, 4)
    return float(info["diag"]), truth


def errors(T, truth, diag):
    R, t = T[:3, :3], T[:3, 3]
    R0, t0 = truth[:, :3], truth[:, 3]
    c = (np.trace(R0.T @ R) - 1.0) / 2.0
    angle = math.degrees(math.acos(max(-1.0, min(1.0, c))))
    return angle, 100.0 * np.linalg.norm(t - t0) / diag


def main():
    argv = sys.argv[1:]
    extra = []
    if "--" in argv:
        extra = argv[argv.index("--") + 1:]
        argv = argv[:argv.index("--")]
    p = argparse.ArgumentParser()
    p.add_argument("cases")
    p.add_argument("--globreg", required=True)
    p.add_argument("--case", default=".")
    p.add_argument("--timeout", type=float, default=300.0)
    p.add_argument("--mem-gb", type=float, default=8.0)
    a = p.parse_args(argv)
    root = pathlib.Path(a.cases)
    names = [n for n in (root / "index.txt").read_text().split() if re.search(a.case, n)]
    for name in names:
        folder = root / name
        diag, truth = read_case(folder)
        command = [str(pathlib.Path(a.globreg).resolve()), "--th-frac", "0.01", "--json", *extra,
                   "source_full.xyz", "target.xyz"]
        limit = int(a.mem_gb * 1e6)
        start = time.monotonic()
        try:
            done = subprocess.run(["sh", "-c", f'ulimit -v {limit} && exec "$@"', "sh", *command],
                                  cwd=folder, capture_output=True, text=True, timeout=a.timeout)
        except subprocess.TimeoutExpired:
            print(f"case={name} status=unfinished time_s>{a.timeout:g}", flush=True)
            continue
        wall = time.monotonic() - start
        try:
            out = json.loads(done.stdout)
        except ValueError:
            print(f"case={name} status=error exit={done.returncode} "
                  f"stderr={done.stderr.strip()[-200:]!r}", flush=True)
            continue
        line = (f"case={name} time_s={wall:.2f} exit={done.returncode} "
                f"status={out.get('status', '?').replace(' ', '_')} "
                f"quality={out.get('quality')} upper_bound={out.get('upper_bound')} "
                f"searched={out.get('source_points')}")
        if "transform" in out:
            T = np.array(out["transform"])
            if truth is not None:
                angle, shift = errors(T, truth, diag)
                line += f" rot_err_deg={angle:.3f} trans_err_pct={shift:.3f}"
                S = np.array(out["search_transform"])
                angle, shift = errors(S, truth, diag)
                line += f" search_rot_err_deg={angle:.3f} search_trans_err_pct={shift:.3f}"
            line += (f" fitness={out['fitness']:.4f} inlier_rmse={out['inlier_rmse']:.6g}"
                     f" peak_mib={out.get('peak_rss_bytes', 0) / 2**20:.1f}")
        print(line, flush=True)


if __name__ == "__main__":
    main()
