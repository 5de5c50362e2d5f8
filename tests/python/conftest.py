"""Fixtures of the Python, command-line and agreement tests: point sets, the real scan pair, and
the paths of the programs under test (set by CTest, see tests/python/CMakeLists.txt)."""

import os
import pathlib
import tarfile

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
CGAL_DATA = pathlib.Path(os.environ.get("REG_CGAL_DATA",
                                        "/usr/share/doc/libcgal-demo/data.tar.gz"))


def rotation(axis, angle):
    """Rotation matrix about `axis` by `angle` radians (Rodrigues)."""
    k = np.asarray(axis, dtype=float)
    k = k / np.linalg.norm(k)
    K = np.array([[0, -k[2], k[1]], [k[2], 0, -k[0]], [-k[1], k[0], 0]])
    return np.eye(3) + np.sin(angle) * K + (1 - np.cos(angle)) * K @ K


def random_rotation(rng):
    """Uniform on SO(3), from a uniform unit quaternion."""
    q = rng.standard_normal(4)
    w, x, y, z = q / np.linalg.norm(q)
    return np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)],
                     [2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)],
                     [2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)]])


def matches(P, Y, th):
    """Points of P within th of some point of Y (closed test), by brute force."""
    d2 = ((P[:, None, :] - Y[None, :, :]) ** 2).sum(axis=2)
    return int((d2.min(axis=1) <= th * th).sum())


@pytest.fixture(scope="session")
def bunny():
    """The Stanford bunny (1839 points, about 10 units across), centred."""
    B = np.loadtxt(os.environ.get("REG_BUNNY", ROOT / "data" / "bunny.txt"))
    return B - B.mean(axis=0)


@pytest.fixture(scope="session")
def long_pose(bunny):
    """X, Y, th and box of a 6-DOF search of many seconds even on all cores (60% outliers, a box
    much wider than needed), for Ctrl-C, the time limit and the GIL to be checked while it runs."""
    rng = np.random.default_rng(3)
    X = bunny[rng.choice(len(bunny), 100, replace=False)]
    Y = X + 0.3
    Y[:60] = rng.uniform(bunny.min(0), bunny.max(0), (60, 3))
    return X, Y, 0.1, [-2.0] * 3 + [2.0] * 3


def read_ply_vertices(data):
    """x, y, z of a binary little-endian PLY whose vertex properties are all doubles."""
    head, _, body = data.partition(b"end_header\n")
    lines = head.decode().splitlines()
    n = next(int(l.split()[2]) for l in lines if l.startswith("element vertex"))
    props = [l.split()[2] for l in lines if l.startswith("property")]
    assert "binary_little_endian" in head.decode() and all("double" in l for l in lines
                                                            if l.startswith("property"))
    v = np.frombuffer(body, dtype="<f8", count=n * len(props)).reshape(n, len(props))
    return v[:, [props.index(c) for c in "xyz"]]


@pytest.fixture(scope="session")
def hippo(tmp_path_factory):
    """The real scan pair hippo1/hippo2 of libcgal-demo, extracted at test time: the paths of the
    original PLY files and the points of both."""
    if not CGAL_DATA.exists():
        pytest.fail(f"{CGAL_DATA} is missing: install libcgal-demo (scripts/setup does)")
    out = tmp_path_factory.mktemp("hippo")
    paths = []
    with tarfile.open(CGAL_DATA) as tar:
        for name in ("hippo1.ply", "hippo2.ply"):
            member = tar.getmember(f"data/points_3/{name}")
            path = out / name
            path.write_bytes(tar.extractfile(member).read())
            paths.append(path)
    points = [read_ply_vertices(p.read_bytes()) for p in paths]
    return paths, points


def program(variable):
    path = os.environ.get(variable)
    if not path:
        pytest.skip(f"{variable} is not set (CTest sets it)")
    return path
