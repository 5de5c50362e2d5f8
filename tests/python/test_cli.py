"""The command-line tool globreg: the real scan pair and the bunny case end to end, every file
format (files written by Open3D among them), bad files and bad usage, exit codes."""

import json
import os
import pathlib
import signal
import struct
import subprocess
import sys
import time

import numpy as np
import pytest

from conftest import matches, program, rotation


@pytest.fixture(scope="module")
def cli():
    return program("GLOBREG_CLI")


def run(cli, *args, timeout=300):
    return subprocess.run([cli, *map(str, args)], capture_output=True, text=True, timeout=timeout)


def parse_matrix(text):
    rows = [list(map(float, line.split())) for line in text.strip().splitlines()]
    assert len(rows) == 4 and all(len(r) == 4 for r in rows), text
    return np.array(rows)


def write_xyz(path, P, count_line=False):
    with open(path, "w") as f:
        if count_line:
            f.write(f"{len(P)}\n")
        for p in P:
            f.write("%.17g %.17g %.17g\n" % tuple(p))
    return path


def cli_sample(P, limit):
    """The points --max-points keeps: evenly spaced, the first included."""
    return P[[k * len(P) // limit for k in range(limit)]] if len(P) > limit else P


# ---- Real data and the bunny case ---------------------------------------------------------------


def test_real_scan_pair_rotation(cli, hippo):
    (src, dst), (P, Q) = hippo
    # The search alone, on the points as given: no voxel grid, no refinement.
    search_only = ("--voxel", "none", "--refine", "none")
    done = run(cli, "--rotation-only", "--th", 0.02, "--max-points", 80, "--json", *search_only,
               src, dst)
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout)
    assert out["status"] == "optimal" and out["quality"] == out["upper_bound"]
    assert out["source_points"] == 80 and out["target_points"] == len(Q)
    T = np.array(out["transform"])
    assert np.allclose(T[:3, :3] @ T[:3, :3].T, np.eye(3)) and np.allclose(T[:3, 3], 0)
    assert matches(cli_sample(P, 80) @ T[:3, :3].T, Q, 0.02 * (1 + 1e-9)) >= out["quality"] >= 20
    # The default output is the matrix alone, row-major, full precision.
    text = run(cli, "--rotation-only", "--th", 0.02, "--max-points", 80, "-q", *search_only, src,
               dst)
    assert text.returncode == 0 and text.stderr == ""
    assert np.array_equal(parse_matrix(text.stdout), T)


def test_real_scan_pair_pose_with_th_as_a_fraction(cli, hippo, tmp_path):
    (src, dst), (P, Q) = hippo
    diagonal = np.linalg.norm(Q.max(0) - Q.min(0))
    done = run(cli, "--th-frac", 0.025, "--box", "-0.06,-0.06,-0.06,0.06,0.06,0.06",
               "--max-points", 12, "--voxel", "none", "--refine", "none", "--json", "--output",
               tmp_path / "moved.ply", src, dst)
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout)
    assert out["th"] == pytest.approx(0.025 * diagonal, rel=1e-12)
    assert out["status"] == "optimal" and out["quality"] >= 6
    T = np.array(out["transform"])
    X = cli_sample(P, 12)
    moved = X @ T[:3, :3].T + T[:3, 3]
    assert matches(moved, Q, out["th"] * (1 + 1e-9)) >= out["quality"]
    # The whole source is written moved, in full precision, readable by the tool itself.
    again = run(cli, "--rotation-only", "--th", 1, "--voxel", "none", "--max-points", 0, "--json",
                tmp_path / "moved.ply", dst)
    assert json.loads(again.stdout)["source_points"] == len(P)
    header, _, body = (tmp_path / "moved.ply").read_text().partition("end_header\n")
    assert np.allclose(np.loadtxt(body.splitlines()), P @ T[:3, :3].T + T[:3, 3], rtol=0,
                       atol=1e-14)


def bunny_case(bunny, n=40, seed=2026):
    """The demo's 6-DOF case: bunny points moved by p -> R (p + c), noise, 30% outliers."""
    rng = np.random.default_rng(seed)
    diagonal = np.linalg.norm(bunny.max(0) - bunny.min(0))
    th = 0.01 * diagonal
    X = bunny[rng.choice(len(bunny), n, replace=False)]
    R = rotation(rng.standard_normal(3), np.pi * rng.random())
    c = 0.05 * diagonal * (2 * rng.random(3) - 1)
    Y = (X + c) @ R.T + rng.normal(scale=th / 4, size=X.shape)
    out = rng.choice(n, round(0.3 * n), replace=False)
    Y[out] = rng.uniform(bunny.min(0), bunny.max(0), (len(out), 3))
    s = 2 * np.abs(c).max()
    return X, Y, th, [-s] * 3 + [s] * 3, R, R @ c


def test_bunny_case(cli, bunny, tmp_path):
    X, Y, th, box, R, t = bunny_case(bunny)
    fx = write_xyz(tmp_path / "X.xyz", X, count_line=True)
    fy = write_xyz(tmp_path / "Y.txt", Y)
    done = run(cli, "--th", repr(th), "--box", ",".join(map(repr, box)), "--voxel", "none",
               "--refine", "none", fx, fy)
    assert done.returncode == 0, done.stderr
    T = parse_matrix(done.stdout)
    assert "optimal" in done.stderr
    quality = matches(X @ T[:3, :3].T + T[:3, 3], Y, th * (1 + 1e-9))
    assert quality >= matches(X @ R.T + t, Y, th) >= 28
    assert np.abs(T[:3, :3] - R).max() < 0.1 and np.allclose(T[3], [0, 0, 0, 1])


def test_automatic_box_takes_both_clouds_about_their_centroids(cli, tmp_path):
    rng = np.random.default_rng(4)
    X = rng.standard_normal((8, 3)) + [5, -3, 2]  # far from the origin
    R, t = rotation([1, 2, 2], 2.5), np.array([-1.0, 4.0, 0.5])
    Y = X @ R.T + t
    Y[0] += 3  # one outlier
    done = run(cli, "--th", 0.05, "--json", write_xyz(tmp_path / "X.xyz", X),
               write_xyz(tmp_path / "Y.xyz", Y))
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout)
    T = np.array(out["transform"])
    assert out["quality"] == 7
    assert matches(X @ T[:3, :3].T + T[:3, 3], Y, 0.05 * (1 + 1e-9)) >= 7
    # Every offset that can match a point, about the centroids.
    half = sum(np.linalg.norm(P - P.mean(0), axis=1).max() for P in (X, Y)) + 0.05
    assert out["centred"] and np.allclose(out["box"], [-half] * 3 + [half] * 3)


# ---- File formats ------------------------------------------------------------------------------


def ply_binary(P, fmt, big_endian=False):
    """A binary PLY with a colour between the coordinates and a face element after them."""
    order = ">" if big_endian else "<"
    head = ("ply\nformat binary_%s_endian 1.0\nelement vertex %d\nproperty %s x\n"
            "property uchar red\nproperty %s y\nproperty %s z\nelement face 1\n"
            "property list uchar int vertex_indices\nend_header\n"
            % ("big" if big_endian else "little", len(P), fmt, fmt, fmt)).encode()
    code = {"float": "f", "double": "d", "short": "h", "int": "i"}[fmt]
    kind = float if fmt in ("float", "double") else int
    body = b"".join(struct.pack(order + code + "B" + code + code, kind(p[0]), 7, kind(p[1]),
                                kind(p[2])) for p in P)
    return head + body + struct.pack(order + "B3i", 3, 0, 1, 2)


@pytest.fixture(scope="module")
def grid_pair():
    rng = np.random.default_rng(6)
    X = rng.integers(-40, 41, size=(40, 3)).astype(float)  # exact in every format below
    Y = np.round(X @ rotation([1, -1, 2], 0.8).T)
    Y[:10] = rng.integers(-40, 41, size=(10, 3))
    return X, Y


def formats(tmp_path, P):
    """The same points in every format the tool reads, by our hands and by Open3D's."""
    files = {}
    files["xyz"] = write_xyz(tmp_path / "p.xyz", P)
    files["xyz with count line"] = write_xyz(tmp_path / "c.xyz", P, count_line=True)
    t = tmp_path / "extra.txt"
    t.write_text("# x y z nx ny nz\n" + "".join(f"{a:g}\t{b:g} {c:g} 0 0 1\n" for a, b, c in P))
    files["txt with normals"] = t
    for fmt, big in (("float", False), ("double", True), ("short", False), ("int", True)):
        f = tmp_path / f"{fmt}{'_be' if big else ''}.ply"
        f.write_bytes(ply_binary(P, fmt, big))
        files[f"ply binary {fmt}{' big-endian' if big else ''}"] = f
    a = tmp_path / "ascii.ply"
    a.write_text("ply\nformat ascii 1.0\nelement vertex %d\nproperty float nx\nproperty float x\n"
                 "property float y\nproperty float z\nelement face 0\n"
                 "property list uchar int vertex_indices\nend_header\n" % len(P)
                 + "".join(f"0.5 {a:g} {b:g} {c:g}\n" for a, b, c in P))
    files["ply ascii with normals"] = a
    import open3d as o3d

    cloud = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(P))
    cloud.normals = o3d.utility.Vector3dVector(np.tile([0.0, 0.0, 1.0], (len(P), 1)))
    for name, ascii_ in (("open3d binary", False), ("open3d ascii", True)):
        for ext in ("ply", "pcd"):
            f = tmp_path / f"{name.replace(' ', '_')}.{ext}"
            assert o3d.io.write_point_cloud(str(f), cloud, write_ascii=ascii_)
            files[f"{ext} {name}"] = f
    return files


def test_every_format_reads_to_the_same_answer(cli, grid_pair, tmp_path):
    X, Y = grid_pair
    target = write_xyz(tmp_path / "Y.xyz", Y)
    ref = run(cli, "--rotation-only", "--th", 1.5, "--json", write_xyz(tmp_path / "X.xyz", X),
              target)
    assert ref.returncode == 0, ref.stderr
    ref = json.loads(ref.stdout)
    assert ref["quality"] >= 30
    for name, path in formats(tmp_path, X).items():
        as_source = run(cli, "--rotation-only", "--th", 1.5, "--json", path, target)
        assert as_source.returncode == 0, (name, as_source.stderr)
        got = json.loads(as_source.stdout)
        assert (got["quality"], got["transform"], got["source_points"]) == (
            ref["quality"], ref["transform"], len(X)), name


# ---- Bad files and bad usage -------------------------------------------------------------------


def bad_files(tmp_path, bunny):
    good = ply_binary(bunny[:50], "double")
    cases = {
        "missing": (tmp_path / "missing.ply", None, "cannot open the file"),
        "truncated binary ply": (tmp_path / "cut.ply", good[:-40], "truncated"),
        "truncated ascii ply": (tmp_path / "cut_ascii.ply",
                                b"ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\n"
                                b"property float y\nproperty float z\nend_header\n1 2 3\n4 5",
                                "truncated"),
        "header cut short": (tmp_path / "head.ply", good[:60], "no end_header"),
        "wrong magic": (tmp_path / "magic.ply", b"plz\n" + good[4:], "not a PLY file"),
        "wrong format keyword": (tmp_path / "fmt.ply", good.replace(b"binary_little_endian",
                                                                    b"binary_middle_endian"),
                                 "unknown format"),
        "NaN in text": (tmp_path / "nan.xyz", b"1 2 3\n4 nan 6\n", "point 1 has a coordinate "
                                                                   "that is not finite"),
        "NaN in binary ply": (tmp_path / "nan.ply", ply_binary([[1, 2, 3], [np.nan, 0, 0]],
                                                               "float"),
                              "point 1 has a coordinate that is not finite"),
        "count line lies": (tmp_path / "count.xyz", b"3\n1 2 3\n", "announces 3 points"),
        "two columns": (tmp_path / "cols.xyz", b"1 2\n", "line 1: expected three coordinates"),
        "empty": (tmp_path / "empty.xyz", b"", "holds no points"),
        "compressed pcd": (tmp_path / "c.pcd", b"FIELDS x y z\nSIZE 4 4 4\nTYPE F F F\n"
                                               b"POINTS 1\nDATA binary_compressed\n\0\0",
                           "compressed PCD data is not supported"),
    }
    for path, data, _ in cases.values():
        if data is not None:
            path.write_bytes(data)
    # Files that are no regular files, or too large to read: refused before a byte is read (a FIFO
    # blocked the reader forever, /dev/zero and sparse files were read until memory ran out).
    fifo = tmp_path / "fifo.xyz"
    os.mkfifo(fifo)
    (tmp_path / "dir.ply").mkdir()
    sparse = tmp_path / "sparse.xyz"
    with open(sparse, "wb") as f:
        f.truncate(3 << 30)
    cases.update({
        "FIFO": (fifo, None, "a FIFO; only regular files are read"),
        "directory": (tmp_path / "dir.ply", None, "a directory; only regular files are read"),
        "/dev/zero": (type(tmp_path)("/dev/zero"), None, "a character device"),
        "/dev/urandom": (type(tmp_path)("/dev/urandom"), None, "a character device"),
        "sparse 3 GiB": (sparse, None, "the file holds 3221225472 bytes, more than the 1073741824 "
                                       "bytes (1 GiB) a point file may have"),
    })
    # Bytes quoted from the file are escaped: no terminal escape sequence reaches the terminal.
    escape = tmp_path / "escape.xyz"
    escape.write_bytes(b"1 2 3\n\x1b[2J\x1b]0;owned\x07 5 6\n")
    cases["terminal escapes"] = (escape, None, "line 2: '\\x1b[2J\\x1b]0;owned\\x07' is not a number")
    return cases


def test_bad_files_fail_with_a_clear_message(cli, bunny, tmp_path):
    good = write_xyz(tmp_path / "good.xyz", bunny[:20])
    for name, (path, _, message) in bad_files(tmp_path, bunny).items():
        for args in ((path, good), (good, path)):  # as source and as target
            done = run(cli, "--th", 0.1, "--rotation-only", *args, timeout=60)
            assert done.returncode == 2, (name, done.returncode, done.stderr)
            assert done.stdout == "", name
            assert done.stderr.startswith(f"globreg: {path}: ") and message in done.stderr, (
                name, done.stderr)
            assert all(c == "\n" or " " <= c < "\x7f" for c in done.stderr), (name, done.stderr)


USAGE = [
    ((), "expected two point files"),
    (("a.xyz",), "expected two point files"),
    (("--th", "0.1", "--th-frac", "0.01", "a", "b"), "exactly one of --th and --th-frac"),
    (("a", "b"), "exactly one of --th and --th-frac"),
    (("--th", "-1", "a", "b"), "--th must be a positive finite number, got '-1'"),
    (("--th", "nan", "a", "b"), "--th expects a finite number"),
    (("--th", "0.1", "--box", "1,2,3", "a", "b"), "--box expects 'auto' or six numbers"),
    (("--th", "0.1", "--box", "1,0,0,0,1,1", "a", "b"), "a lower bound exceeds its upper"),
    (("--th", "0.1", "--rotation-only", "--box", "0,0,0,1,1,1", "a", "b"), "does not apply"),
    (("--th", "0.1", "--threads", "x", "a", "b"), "--threads expects an integer"),
    (("--th", "0.1", "--time-limit", "-1", "a", "b"), "--time-limit must be a non-negative number"),
    (("--th", "0.1", "--frobnicate", "a", "b"), "unknown option '--frobnicate'"),
    (("--th",), "--th needs a value"),
]


@pytest.mark.parametrize("args,message", USAGE, ids=[" ".join(a) or "nothing" for a, _ in USAGE])
def test_bad_usage_says_what_is_wrong(cli, args, message):
    done = run(cli, *args)
    assert done.returncode == 2 and message in done.stderr, done.stderr


def test_help_lists_the_options(cli):
    done = run(cli, "--help")
    assert done.returncode == 0 and "--th-frac" in done.stdout and "Exit status" in done.stdout


# ---- Budgets and Ctrl-C ------------------------------------------------------------------------


def long_case(long_pose, tmp_path):
    """The files, th and box of the long search, for the budgets and Ctrl-C to cut short."""
    X, Y, th, box = long_pose
    return (write_xyz(tmp_path / "X.xyz", X), write_xyz(tmp_path / "Y.xyz", Y), th,
            ",".join(map(repr, box)))


def test_time_limit_exits_with_3_and_the_best_so_far(cli, long_pose, tmp_path):
    fx, fy, th, box = long_case(long_pose, tmp_path)
    done = run(cli, "--th", th, "--box", box, "--time-limit", 0.3, "--json", fx, fy)
    out = json.loads(done.stdout)
    assert done.returncode == 3 and out["status"] == "time limit"
    assert out["quality"] <= out["upper_bound"]


def test_ctrl_c_exits_with_130_and_the_best_so_far(cli, long_pose, tmp_path):
    fx, fy, th, box = long_case(long_pose, tmp_path)
    proc = subprocess.Popen([cli, "--th", str(th), "--box", box, "--json", fx, fy],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    time.sleep(0.5)
    sent = time.monotonic()
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=300)
    latency = time.monotonic() - sent
    assert proc.returncode == 130, err
    assert json.loads(out)["status"] == "cancelled"
    assert latency < 1.0, f"exited {latency:.2f} s after Ctrl-C"


# ---- The workflow: defaults, warnings, JSON on every exit, the moved cloud ----------------------


@pytest.fixture(scope="module")
def moved_bunny(bunny, tmp_path_factory):
    """The bunny and a copy moved far from it, with noise and a tenth of outliers (in a box twice
    its size): the files and the motion p -> R p + t."""
    rng = np.random.default_rng(21)
    R, t = rotation([1, 2, -1], 0.9), np.array([30.0, -10.0, 20.0])
    Y = bunny @ R.T + t + rng.normal(scale=0.02, size=bunny.shape)
    out = rng.choice(len(Y), len(Y) // 10, replace=False)
    c = Y.mean(0)
    Y[out] = c + 2 * rng.uniform(Y.min(0) - c, Y.max(0) - c, (len(out), 3))
    folder = tmp_path_factory.mktemp("moved_bunny")
    return (write_xyz(folder / "X.xyz", bunny), write_xyz(folder / "Y.xyz", Y), bunny, Y, R, t)


def test_defaults_find_refine_and_measure_the_motion(cli, moved_bunny):
    fx, fy, X, Y, R, t = moved_bunny
    done = run(cli, "--th-frac", 0.04, "--json", fx, fy)
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout)
    T = np.array(out["transform"])
    angle = np.degrees(np.arccos(np.clip((np.trace(T[:3, :3].T @ R) - 1) / 2, -1, 1)))
    diagonal = np.linalg.norm(Y.max(0) - Y.min(0))
    assert angle < 1 and np.linalg.norm(T[:3, 3] - t) < 0.005 * diagonal
    # Voxel means were searched; the measures are those of the refined transform on every point.
    assert out["voxel"] == out["th"] and out["source_points"] < len(X) // 5
    assert out["source_file_points"] == len(X) and out["target_file_points"] == len(Y)
    moved = X @ T[:3, :3].T + T[:3, 3]
    d = np.sqrt(((moved[:, None, :] - Y[None, :, :]) ** 2).sum(2).min(1))
    inliers = d <= out["th"]
    assert out["correspondences"] == inliers.sum()
    assert out["fitness"] == pytest.approx(inliers.mean(), abs=1e-12) and out["fitness"] > 0.9
    assert out["inlier_rmse"] == pytest.approx(np.sqrt((d[inliers] ** 2).mean()), rel=1e-9)
    assert out["fitness"] >= out["search_fitness"] and out["refinement"] == "point"
    assert out["warnings"] == [] and out["version"] and out["peak_rss_bytes"] > 0
    assert out["source_file"] == str(fx) and out["target_file"] == str(fy)


def short_box(R, t):
    """A box of offsets about 0.8 c, c = R^T t the motion's: no offset in it is as long as c, so
    no rotation makes up for the difference, and the refinement leaves the box."""
    c = R.T @ t
    return ",".join(map(repr, [*(0.8 * c - 1), *(0.8 * c + 1)]))


WARNINGS = [
    # th meant as a percentage: the identity matches everything.
    (lambda R, t: ("--th-frac", 2), "th-too-large"),
    # A box that holds none of the motion's offsets.
    (lambda R, t: ("--th-frac", 0.05, "--box", short_box(R, t), "--max-points", 15,
                   "--max-target-points", 60), "box-boundary"),
    # A rotation about the origin cannot undo the shift of the scans.
    (lambda R, t: ("--th-frac", 0.05, "--rotation-only"), "rotation-only-shift"),
]


@pytest.mark.parametrize("setup,kind", WARNINGS, ids=[k for _, k in WARNINGS])
def test_silently_wrong_setups_warn(cli, moved_bunny, setup, kind):
    fx, fy = moved_bunny[:2]
    args = setup(*moved_bunny[4:])
    done = run(cli, *args, "--json", fx, fy)
    assert done.returncode == 0, done.stderr
    warnings = json.loads(done.stdout)["warnings"]
    assert [w["kind"] for w in warnings] == [kind]
    assert f"globreg: warning: {warnings[0]['message']}" in done.stderr
    # The centred rotation search leaves no shift to warn about.
    if kind == "rotation-only-shift":
        centred = json.loads(run(cli, *args, "--centre", "--json", fx, fy).stdout)
        assert centred["warnings"] == []


def exits(cli, long_pose, tmp_path, moved_bunny):
    """A run ending with every exit status the tool has, with --json."""
    fx, fy = moved_bunny[:2]
    lx, ly, th, box = long_case(long_pose, tmp_path)
    blocked = tmp_path / "not_a_folder"
    blocked.write_text("")
    return {
        "optimal": (0, ("--th-frac", 0.1, fx, fy)),
        "bad usage": (2, ("--th", "-1", fx, fy)),
        "unknown option": (2, ("--frobnicate",)),
        "missing file": (2, ("--th", 0.1, tmp_path / "missing.xyz", fy)),
        "input named as output": (2, ("--th", 0.1, "--output", fy, fx, fy)),
        "output of no known format": (2, ("--th", 0.1, "--output", tmp_path / "o.obj", fx, fy)),
        "time limit": (3, ("--th", th, "--box", box, "--time-limit", 0.3, lx, ly)),
        "memory refused up front": (3, ("--th-frac", 0.1, "--memory-limit", "4K", fx, fy)),
        "output cannot be written": (1, ("--th-frac", 0.1, "--output", blocked / "o.ply", fx,
                                         fy)),
    }


def test_every_exit_prints_one_json_object(cli, long_pose, tmp_path, moved_bunny):
    for name, (code, args) in exits(cli, long_pose, tmp_path, moved_bunny).items():
        done = run(cli, *args, "--json")
        assert done.returncode == code, (name, done.returncode, done.stderr)
        out = json.loads(done.stdout)  # one object, nothing else on stdout
        assert out["exit"] == code and out["version"], name
        if code == 0:
            assert out["status"] == "optimal", name
        elif code == 3:
            assert out["status"] in ("time limit", "memory limit"), name
        else:
            assert out["status"] == "error" and out["error"] in done.stderr, name
    # Ctrl-C (130) is test_ctrl_c_exits_with_130_and_the_best_so_far.


def test_an_input_named_as_output_is_left_untouched(cli, moved_bunny, tmp_path):
    fx, fy = moved_bunny[:2]
    before = pathlib.Path(fy).read_bytes()
    other_spelling = pathlib.Path(fy).parent / "." / pathlib.Path(fy).name
    for output in (fy, other_spelling):
        done = run(cli, "--th-frac", 0.1, "--output", output, fx, fy)
        assert done.returncode == 2 and "refusing to overwrite" in done.stderr
    assert pathlib.Path(fy).read_bytes() == before


@pytest.mark.parametrize("ext", ["ply", "pcd", "xyz"])
def test_output_writes_every_source_point_moved(cli, moved_bunny, tmp_path, ext):
    import open3d as o3d

    fx, fy, X = moved_bunny[:3]
    path = tmp_path / f"moved.{ext}"
    done = run(cli, "--th-frac", 0.1, "--json", "--output", path, fx, fy)
    assert done.returncode == 0, done.stderr
    T = np.array(json.loads(done.stdout)["transform"])
    # Read back by another library, in the format the extension names.
    cloud = o3d.io.read_point_cloud(str(path), format=ext)
    assert np.allclose(np.asarray(cloud.points), X @ T[:3, :3].T + T[:3, 3], rtol=0, atol=1e-12)
    first = path.read_text().splitlines()[0]
    assert {"ply": first == "ply", "pcd": first.startswith("VERSION"),
            "xyz": len(first.split()) == 3}[ext], first


def test_no_search_refines_a_rough_placement(cli, bunny, tmp_path):
    R, t = rotation([0, 1, 1], np.radians(3)), np.array([0.2, -0.1, 0.15])
    fx = write_xyz(tmp_path / "X.xyz", bunny)
    fy = write_xyz(tmp_path / "Y.xyz", bunny @ R.T + t)
    done = run(cli, "--no-search", "--th", 0.5, "--json", fx, fy)
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout)
    T = np.array(out["transform"])
    assert not out["searched"] and out["search_transform"] == np.eye(4).tolist()
    assert np.abs(T[:3, :3] - R).max() < 1e-6 and np.abs(T[:3, 3] - t).max() < 1e-6
    assert out["fitness"] == 1 and out["inlier_rmse"] < 1e-6


def test_under_ulimit_v_a_search_keeps_its_best(cli, tmp_path):
    """Under a 3 GB address-space limit a 6-DOF search of 400 random points (which ran until an
    allocation failed and exited 1) ends with exit 3, its best transform and an open bound: at its
    time limit, its memory bounded, or at the memory limit when an allocation fails."""
    rng = np.random.default_rng(3)
    X, Y = rng.uniform(-1, 1, (400, 3)), rng.uniform(-1, 1, (400, 3))
    fx, fy = write_xyz(tmp_path / "X.xyz", X), write_xyz(tmp_path / "Y.xyz", Y)
    done = subprocess.run(["sh", "-c", 'ulimit -v 3000000 && exec "$@"', "sh", cli, "--th", "0.2",
                           "--box", "-1,-1,-1,1,1,1", "--threads", "4", "--time-limit", "10",
                           "--voxel", "none", "--refine", "none",
                           "--json", str(fx), str(fy)], capture_output=True, text=True, timeout=600)
    assert done.returncode == 3, done.stderr
    out = json.loads(done.stdout)
    assert out["status"] in ("memory limit", "time limit")
    assert out["upper_bound"] > out["quality"] > 0
    T = np.array(out["transform"])
    moved = X @ T[:3, :3].T + T[:3, 3]
    d2 = ((moved[:, None, :] - Y[None, :, :]) ** 2).sum(axis=2).min(axis=1)
    assert int((d2 < 0.2**2).sum()) == out["quality"]


def test_a_search_beyond_the_memory_says_how_much_it_needs(cli, tmp_path):
    """Under ulimit -v the default memory limit is half the room left: an index of more than 1 GB is
    refused before it is built, with its estimate (exit 3, a budget stop), not run into an
    allocation failure."""
    rng = np.random.default_rng(4)
    P = rng.standard_normal((6000, 3))
    fx = write_xyz(tmp_path / "X.xyz", P)
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")  # the BLAS's own threads reserve 2 GB
    done = subprocess.run(["sh", "-c", 'ulimit -v 600000 && exec "$@"', "sh", cli, "--th", "0.5",
                           "--rotation-only", "--voxel", "none", "--max-points", "0",
                           "--threads", "1", str(fx),
                           str(fx)],
                          capture_output=True, text=True, timeout=120, env=env)
    assert done.returncode == 3, done.stderr
    assert "The rotation index would need about" in done.stderr and "memory limit" in done.stderr
