"""Every front end gives the same quality on the same inputs: the Python module, the command-line
tool, the Octave plug-ins and the C++ API (through the example program register_points), on the
real scan pair (rotation and 6-DOF) and on the bunny case."""

import json
import os
import subprocess

import numpy as np
import pytest

import globreg
from conftest import program
from test_cli import bunny_case, cli_sample, write_xyz


def cases(hippo, bunny):
    (_, _), (P, Q) = hippo
    # Subsampled so that the four runs of each case stay short.
    X_rot, Y = cli_sample(P, 80), Q[::4]
    X_pose = cli_sample(P, 12)
    box = [-0.06] * 3 + [0.06] * 3
    Xb, Yb, thb, boxb, _, _ = bunny_case(bunny, n=30, seed=5)
    return {
        "hippo rotation": (X_rot, Y, 0.02, None),
        "hippo pose": (X_pose, Y, 0.03, box),
        "bunny pose": (Xb, Yb, thb, boxb),
    }


def python_quality(X, Y, th, box):
    if box is None:
        return globreg.fit_rotation(X, Y, th).quality
    return globreg.fit_pose(X, Y, th, box).quality


def cli_quality(cli, fx, fy, th, box):
    mode = ["--rotation-only"] if box is None else ["--box", ",".join(map(repr, box))]
    # The search alone, on the points as given, as the other front ends run it.
    done = subprocess.run([cli, "--json", "-q", "--th", repr(th), *mode, "--voxel", "none",
                           "--refine", "none", fx, fy],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)["quality"]


def cpp_quality(tool, fx, fy, th, box):
    # register_points rotation X Y th [lwbnd gap ml] / pose X Y th box... [lwbnd gap ml local]
    args = ["rotation", fx, fy, repr(th), "0", "0", "1"] if box is None else \
        ["pose", fx, fy, repr(th), *map(repr, box), "0", "0", "1", "0"]
    done = subprocess.run([tool, *map(str, args)], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    line = next(l for l in done.stdout.splitlines() if l.startswith("quality "))
    return int(line.split()[1])


def octave_qualities(octave, mex_dir, runs):
    """One Octave session for every case: spinfit or posefit on the same files."""
    lines = [f"addpath('{mex_dir}');"]
    for fx, fy, th, box in runs:
        load = f"X = load('{fx}')'; Y = load('{fy}')';"
        if box is None:
            call = f"[q, R] = spinfit(X, Y, {th!r}, 0, 0, 1);"
        else:
            call = f"[q, T] = posefit(X, Y, {th!r}, [{' '.join(map(repr, box))}], 0, 0, 1, 0);"
        lines.append(f"{load} {call} printf('quality %d\\n', q);")
    done = subprocess.run([octave, "--no-gui", "--norc", "--quiet", "--no-window-system",
                           "--eval", " ".join(lines)], capture_output=True, text=True,
                          timeout=900, env={**os.environ, "OCTAVE_HISTFILE": "/dev/null"})
    assert done.returncode == 0, done.stderr
    return [int(l.split()[1]) for l in done.stdout.splitlines() if l.startswith("quality ")]


def test_python_cli_plugins_and_cpp_agree(hippo, bunny, tmp_path):
    cli = program("GLOBREG_CLI")
    cpp = program("REG_REGISTER_POINTS")
    octave, mex_dir = program("REG_OCTAVE_CLI"), program("REG_OCTAVE_MEX_DIR")
    runs, qualities = [], {}
    for i, (name, (X, Y, th, box)) in enumerate(cases(hippo, bunny).items()):
        # Every front end reads the same text files, written in full precision.
        fx = write_xyz(tmp_path / f"X{i}.txt", X)
        fy = write_xyz(tmp_path / f"Y{i}.txt", Y)
        runs.append((fx, fy, th, box))
        qualities[name] = {
            "python": python_quality(np.loadtxt(fx), np.loadtxt(fy), th, box),
            "cli": cli_quality(cli, fx, fy, th, box),
            "c++": cpp_quality(cpp, fx, fy, th, box),
        }
    for name, q in zip(qualities, octave_qualities(octave, mex_dir, runs)):
        qualities[name]["octave"] = q
    for name, q in qualities.items():
        assert len(set(q.values())) == 1 and q["python"] > 0, (name, q)
