"""The workflow from Python: register() on a moved scan (arrays and Open3D point clouds), its
warnings, verbose lines without logging set up, the batch call here and on a local Dask cluster,
results that pickle, and the command-line tool run as `python -m globreg`."""

import json
import os
import pickle
import subprocess
import sys

import numpy as np
import pytest

import globreg
from conftest import rotation


@pytest.fixture(scope="module")
def pair(bunny):
    """The bunny and a copy moved far from it, with noise and a tenth of outliers."""
    rng = np.random.default_rng(21)
    R, t = rotation([1, 2, -1], 0.9), np.array([30.0, -10.0, 20.0])
    Y = bunny @ R.T + t + rng.normal(scale=0.02, size=bunny.shape)
    out = rng.choice(len(Y), len(Y) // 10, replace=False)
    c = Y.mean(0)
    Y[out] = c + 2 * rng.uniform(Y.min(0) - c, Y.max(0) - c, (len(out), 3))
    return bunny, Y, R, t


def nearest(P, Y):
    return np.sqrt(((P[:, None, :] - Y[None, :, :]) ** 2).sum(2).min(1))


def test_register_finds_refines_and_measures_the_motion(pair):
    X, Y, R, t = pair
    r = globreg.register(X, Y, th_frac=0.04)
    angle = np.degrees(np.arccos(np.clip((np.trace(r.rotation.T @ R) - 1) / 2, -1, 1)))
    assert angle < 1 and np.linalg.norm(r.translation - t) < 0.005 * np.linalg.norm(
        Y.max(0) - Y.min(0))
    assert r.optimal and r.refined and r.warnings == ()
    assert r.searched_source_points < len(X) // 5 and r.source_points == len(X)
    d = nearest(r.apply(X), Y)
    inliers = d <= r.th
    assert r.correspondences == inliers.sum() and r.fitness == pytest.approx(inliers.mean())
    assert r.inlier_rmse == pytest.approx(np.sqrt((d[inliers] ** 2).mean()), rel=1e-9)
    assert r.fitness >= r.search_fitness > 0.5
    # Point to plane reaches the same motion.
    p = globreg.register(X, Y, th_frac=0.04, refine="plane")
    assert np.abs(p.transform - r.transform).max() < 0.01


def test_an_open3d_point_cloud_is_accepted_wherever_points_are(pair):
    import open3d as o3d

    X, Y = pair[:2]
    clouds = [o3d.geometry.PointCloud(o3d.utility.Vector3dVector(P)) for P in (X, Y)]
    by_array = globreg.register(X, Y, th_frac=0.04)
    by_cloud = globreg.register(*clouds, th_frac=0.04)
    assert np.array_equal(by_cloud.transform, by_array.transform)
    assert by_cloud.fitness == by_array.fitness
    # The searches alone too, and the result applies to a cloud.
    small = [o3d.geometry.PointCloud(o3d.utility.Vector3dVector(P[:30])) for P in (X, X)]
    assert globreg.fit_rotation(*small, th=0.1).quality == 30
    assert np.allclose(by_cloud.apply(clouds[0]), by_array.apply(X))


def short_box(R, t):
    c = R.T @ t
    return [*(0.8 * c - 1), *(0.8 * c + 1)]


WARNINGS = [
    (lambda R, t: dict(th_frac=2), "th-too-large"),
    (lambda R, t: dict(th_frac=0.05, box=short_box(R, t), max_points=15, max_target_points=60),
     "box-boundary"),
    (lambda R, t: dict(th_frac=0.05, rotation_only=True), "rotation-only-shift"),
]


@pytest.mark.parametrize("setup,kind", WARNINGS, ids=[k for _, k in WARNINGS])
def test_silently_wrong_setups_warn(pair, setup, kind):
    X, Y, R, t = pair
    with pytest.warns(globreg.SetupWarning) as caught:
        r = globreg.register(X, Y, **setup(R, t))
    assert [k for k, _ in r.warnings] == [kind]
    assert [str(w.message) for w in caught] == [r.warnings[0][1]]


def test_verbose_shows_its_lines_without_logging_set_up(pair, tmp_path):
    X, Y = pair[:2]
    np.save(tmp_path / "X.npy", X)
    np.save(tmp_path / "Y.npy", Y)
    code = ("import numpy as np, globreg, warnings; warnings.simplefilter('ignore');"
            f"globreg.register(np.load({str(tmp_path / 'X.npy')!r}), "
            f"np.load({str(tmp_path / 'Y.npy')!r}), th_frac=2, verbose=True)")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=300, env=os.environ)
    assert done.returncode == 0, done.stderr
    assert "globreg: warning: th = " in done.stderr
    assert "globreg: refinement: " in done.stderr


def batch(pair):
    """Four pairs: the moved bunny, and crops of it."""
    X, Y = pair[:2]
    return [(X, Y), (X[::2], Y), (X[:1200], Y), (X[600:], Y[::2])]


@pytest.fixture(scope="module")
def local_results(pair):
    return globreg.register_many(batch(pair), th_frac=0.04)


def same(a, b):
    return (np.array_equal(a.transform, b.transform) and a.quality == b.quality
            and a.upper_bound == b.upper_bound and a.fitness == b.fitness
            and a.inlier_rmse == b.inlier_rmse and a.warnings == b.warnings)


def test_batch_gives_each_pair_its_own_answer(pair, local_results):
    for (s, t), r in zip(batch(pair), local_results):
        assert same(r, globreg.register(s, t, th_frac=0.04, threads=1))
    copy = pickle.loads(pickle.dumps(local_results))
    assert all(same(a, b) for a, b in zip(copy, local_results))


def test_batch_on_a_dask_cluster_gives_the_same_results(pair, local_results):
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        on_dask = globreg.register_many(batch(pair), th_frac=0.04, client=client)
        # The tasks ran in the worker processes, not here.
        pids = client.run(os.getpid)
        assert len(pids) == 2 and os.getpid() not in pids.values()
    assert len(on_dask) == len(local_results)
    assert all(same(a, b) for a, b in zip(on_dask, local_results))


def test_the_command_line_tool_runs_as_a_module(pair, tmp_path):
    X, Y = pair[:2]
    np.savetxt(tmp_path / "X.xyz", X)
    np.savetxt(tmp_path / "Y.xyz", Y)
    done = subprocess.run([sys.executable, "-m", "globreg", "--th-frac", "0.04", "--json",
                           tmp_path / "X.xyz", tmp_path / "Y.xyz"], capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout)
    r = globreg.register(np.loadtxt(tmp_path / "X.xyz"), np.loadtxt(tmp_path / "Y.xyz"),
                         th_frac=0.04)
    assert np.allclose(out["transform"], r.transform, rtol=0, atol=1e-9)
    assert out["fitness"] == pytest.approx(r.fitness)
