"""The Python module: planted motions, optimality against sampling, input conversion and errors,
the GIL, Ctrl-C, budgets and progress output."""

import json
import logging
import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import globreg
from globreg import _core
from conftest import matches, random_rotation, rotation


def grid_points(rng, n, scale=4):
    """Coordinates on a 1/8 grid within +-scale: exact in every float dtype down to float16, so
    that every conversion hands the library the same doubles."""
    return rng.integers(-8 * scale, 8 * scale + 1, size=(n, 3)) / 8.0


# ---- Planted motions ------------------------------------------------------------------------


def test_planted_rotation_with_outliers(bunny):
    rng = np.random.default_rng(7)
    X = bunny[::6]
    R = rotation([1, 2, 3], 1.1)
    Y = X @ R.T + rng.normal(scale=0.005, size=X.shape)
    outliers = rng.random(len(X)) < 0.3
    Y[outliers] = rng.uniform(bunny.min(0), bunny.max(0), (outliers.sum(), 3))
    r = globreg.fit_rotation(X, Y, 0.05)
    assert r.optimal and r.upper_bound == r.quality
    # Optimal, so at least as good as the truth, which matches every inlier.
    assert r.quality >= matches(X @ R.T, Y, 0.05) >= (~outliers).sum()
    assert np.abs(r.rotation - R).max() < 0.05
    assert np.allclose(r.rotation @ r.rotation.T, np.eye(3))
    assert np.allclose(r.transform[:3, :3], r.rotation) and np.allclose(r.apply(X), X @ r.rotation.T)


def test_planted_pose(bunny):
    rng = np.random.default_rng(11)
    X = bunny[rng.choice(len(bunny), 40, replace=False)]
    # The offset c is applied before the rotation: p -> R (p + c), translation R c.
    R, c = rotation([0, 1, 1], 2.2), np.array([0.8, -0.6, 0.3])
    t = R @ c
    Y = X @ R.T + t
    Y[:10] = rng.uniform(bunny.min(0), bunny.max(0), (10, 3))
    r = globreg.fit_pose(X, Y, 0.1, [[0.5, -0.9, 0.0], [1.1, -0.3, 0.6]])
    assert r.optimal and r.upper_bound == r.quality
    assert r.quality >= matches(X @ R.T + t, Y, 0.1) >= 30
    # Every match the result claims is there, up to rounding at the closed threshold.
    assert matches(r.apply(X), Y, 0.1 * (1 + 1e-9)) >= r.quality
    assert np.abs(r.rotation - R).max() < 0.1 and np.abs(r.translation - t).max() < 0.1
    assert np.allclose(r.offset, r.rotation.T @ r.translation)
    assert np.allclose(r.transform[3], [0, 0, 0, 1])


def test_automatic_box_finds_a_motion_far_from_the_origin():
    rng = np.random.default_rng(4)
    X = rng.standard_normal((8, 3)) + [5, -3, 2]
    R, t = rotation([1, 2, 2], 2.5), np.array([-1.0, 4.0, 0.5])
    Y = X @ R.T + t
    Y[0] += 3  # one outlier
    r = globreg.fit_pose(X, Y, 0.05)  # box="auto"
    assert r.optimal and r.quality == 7
    # The transform is that of the sets as given, not of the centred ones.
    assert matches(r.apply(X), Y, 0.05 * (1 + 1e-9)) >= 7
    assert np.abs(r.transform[:3, :3] - R).max() < 0.05


# ---- Optimality against sampling --------------------------------------------------------------


@pytest.mark.parametrize("seed", [1, 2, 3])
@pytest.mark.parametrize("match_lists", [True, False], ids=["ml", "plain"])
def test_rotation_beats_every_sampled_rotation(seed, match_lists):
    rng = np.random.default_rng(seed)
    X, Y = rng.standard_normal((8, 3)), rng.standard_normal((8, 3))
    th = 0.4
    r = globreg.fit_rotation(X, Y, th, match_lists=match_lists)
    best_sampled = max(matches(X @ random_rotation(rng).T, Y, th) for _ in range(3000))
    assert r.upper_bound == r.quality >= best_sampled
    assert matches(r.apply(X), Y, th * (1 + 1e-9)) >= r.quality


@pytest.mark.parametrize("seed", [4, 5])
def test_pose_beats_every_sampled_pose(seed):
    rng = np.random.default_rng(seed)
    X, Y = rng.standard_normal((6, 3)), rng.standard_normal((6, 3))
    th, box = 0.4, np.array([[-0.3] * 3, [0.3] * 3])
    r = globreg.fit_pose(X, Y, th, box)
    best_sampled = max(
        matches((X + rng.uniform(box[0], box[1])) @ random_rotation(rng).T, Y, th)
        for _ in range(3000))
    assert r.upper_bound == r.quality >= best_sampled
    assert matches(r.apply(X), Y, th * (1 + 1e-9)) >= r.quality
    assert (box[0] - 1e-12 <= r.offset).all() and (r.offset <= box[1] + 1e-12).all()


# ---- Input conversion -------------------------------------------------------------------------

LAYOUTS = {
    "float64": lambda a: a,
    "float32": lambda a: a.astype(np.float32),
    "float16": lambda a: a.astype(np.float16),
    "longdouble": lambda a: a.astype(np.longdouble),
    "int64 grid*8": None,  # integers are taken as they are: see below
    "fortran order": lambda a: np.asfortranarray(a),
    "every other row": lambda a: np.repeat(a, 2, axis=0)[::2],
    "transposed (3, n)": lambda a: np.ascontiguousarray(a.T).T,
    "read-only": lambda a: np.lib.stride_tricks.as_strided(a, writeable=False),
    "list of lists": lambda a: a.tolist(),
}


@pytest.mark.parametrize("layout", LAYOUTS)
def test_every_real_dtype_and_layout_gives_the_same_answer(layout):
    rng = np.random.default_rng(5)
    X = grid_points(rng, 30)
    Y = np.round(8 * X @ rotation([1, 0, 1], 0.5).T) / 8  # back on the grid
    Y[:8] = grid_points(rng, 8)
    ref = globreg.fit_rotation(X, Y, 0.15)
    assert ref.quality >= 22
    if layout == "int64 grid*8":
        # Scaling the problem by 8 keeps its answer.
        got = globreg.fit_rotation((8 * X).astype(np.int64), (8 * Y).astype(np.int64), 1.2)
    else:
        convert = LAYOUTS[layout]
        got = globreg.fit_rotation(convert(X), convert(Y), 0.15)
    assert got.quality == ref.quality
    assert np.allclose(got.rotation, ref.rotation, atol=1e-12)


@pytest.mark.parametrize("nx,ny", [(0, 5), (5, 0), (0, 0)])
def test_empty_point_sets_match_nothing(nx, ny):
    X, Y = np.ones((nx, 3)), np.ones((ny, 3))
    assert globreg.fit_rotation(X, Y, 0.1).quality == 0
    assert globreg.fit_pose(X, Y, 0.1, [0] * 6).quality == 0


# ---- Errors -----------------------------------------------------------------------------------

P = np.zeros((4, 3))
BOX = [-1, -1, -1, 1, 1, 1]
with_nan = P.copy()
with_nan[2, 1] = np.nan
with_inf = P.copy()
with_inf[3, 0] = -np.inf

ERRORS = [
    # (name, call, exception, message pattern)
    ("X (n, 2)", lambda: globreg.fit_rotation(np.zeros((4, 2)), P, 0.1), ValueError, r"X must have shape \(n, 3\).*\(4, 2\)"),
    ("X (3, n)", lambda: globreg.fit_rotation(np.zeros((3, 4)), P, 0.1), ValueError, r"shape \(n, 3\).*\(3, 4\): pass X\.T"),
    ("Y 1-D", lambda: globreg.fit_rotation(P, np.zeros(3), 0.1), ValueError, r"Y must have shape"),
    ("X 3-D", lambda: globreg.fit_pose(np.zeros((2, 4, 3)), P, 0.1, BOX), ValueError, r"X must have shape"),
    ("X ragged", lambda: globreg.fit_rotation([[0, 0, 0], [1, 2]], P, 0.1), TypeError, r"X must be an array"),
    ("X complex", lambda: globreg.fit_rotation(P + 1j, P, 0.1), TypeError, r"real numbers.*complex"),
    ("X bool", lambda: globreg.fit_rotation(P > 0, P, 0.1), TypeError, r"real numbers.*bool"),
    ("X strings", lambda: globreg.fit_rotation([["a", "b", "c"]], P, 0.1), TypeError, r"real numbers"),
    ("X None", lambda: globreg.fit_rotation(None, P, 0.1), TypeError, r"real numbers"),
    ("X NaN", lambda: globreg.fit_rotation(with_nan, P, 0.1), ValueError, r"X has a coordinate that is not finite.*row 2"),
    ("Y inf", lambda: globreg.fit_pose(P, with_inf, 0.1, BOX), ValueError, r"Y has .*not finite.*row 3"),
    ("th 0", lambda: globreg.fit_rotation(P, P, 0), ValueError, r"th must be a positive finite"),
    ("th negative", lambda: globreg.fit_pose(P, P, -0.1, BOX), ValueError, r"th must be a positive"),
    ("th NaN", lambda: globreg.fit_rotation(P, P, float("nan")), ValueError, r"th must be"),
    ("th inf", lambda: globreg.fit_rotation(P, P, float("inf")), ValueError, r"th must be"),
    ("th string", lambda: globreg.fit_rotation(P, P, "0.1"), TypeError, r"th must be a real number"),
    ("th bool", lambda: globreg.fit_rotation(P, P, True), TypeError, r"th must be a real number"),
    ("lwbnd float", lambda: globreg.fit_rotation(P, P, 0.1, lwbnd=1.5), TypeError, r"lwbnd must be an integer"),
    ("gap negative", lambda: globreg.fit_rotation(P, P, 0.1, gap=-1), ValueError, r"gap must be an integer in \[0"),
    ("threads negative", lambda: globreg.fit_rotation(P, P, 0.1, threads=-2), ValueError, r"threads"),
    ("time_limit negative", lambda: globreg.fit_rotation(P, P, 0.1, time_limit=-1), ValueError, r"time_limit must be a non-negative"),
    ("time_limit NaN", lambda: globreg.fit_rotation(P, P, 0.1, time_limit=float("nan")), ValueError, r"time_limit must be a non-negative"),
    ("threads above the maximum", lambda: globreg.fit_rotation(P, P, 0.1, threads=257), ValueError, r"threads must be an integer in \[0, 256\], got 257"),
    ("threads 10**6", lambda: globreg.fit_rotation(P, P, 0.1, threads=10**6), ValueError, r"threads must be an integer in \[0, 256\]"),
    ("core threads above the maximum", lambda: _core.fit_rotation(P, P, 0.1, 0, 0, True, 257, 0.0, 0, False, None), ValueError, r"threads = 257 is above the maximum of 256 threads"),
    ("memory_limit huge", lambda: globreg.fit_rotation(P, P, 0.1, memory_limit=2**40 * 2**30), ValueError, r"memory_limit"),
    ("progress not callable", lambda: globreg.fit_rotation(P, P, 0.1, progress="yes"), TypeError, r"progress must be a callable"),
    ("box 5 numbers", lambda: globreg.fit_pose(P, P, 0.1, [0] * 5), ValueError, r"box must be six numbers"),
    ("box strings", lambda: globreg.fit_pose(P, P, 0.1, ["a"] * 6), TypeError, r"box must be 'auto' or six numbers"),
    ("box word", lambda: globreg.fit_pose(P, P, 0.1, "big"), ValueError, r"box must be 'auto' or six numbers, not 'big'"),
    ("box NaN", lambda: globreg.fit_pose(P, P, 0.1, [0, 0, 0, 1, np.nan, 1]), ValueError, r"box must be finite"),
    ("box inverted", lambda: globreg.fit_pose(P, P, 0.1, [0, 0, 1, 1, 1, 0]), ValueError, r"lower corner"),
    # The compiled half checks again, with the library's own messages.
    ("core th NaN", lambda: _core.fit_rotation(P, P, float("nan"), 0, 0, True, 0, 0.0, 0, False, None), ValueError, r"th must be a positive finite"),
    ("core X (n, 2)", lambda: _core.fit_rotation(np.zeros((4, 2)), P, 0.1, 0, 0, True, 0, 0.0, 0, False, None), ValueError, r"X must have shape"),
    ("core box inf", lambda: _core.fit_pose(P, P, 0.1, [0, 0, 0], [1, 1, np.inf], 0, 0, True, False, 0, 0.0, 0, False, None), ValueError, r"box must be finite"),
]


@pytest.mark.parametrize("name,call,exception,pattern", ERRORS, ids=[e[0] for e in ERRORS])
def test_bad_arguments_raise_clear_errors(name, call, exception, pattern):
    with pytest.raises(exception, match=pattern):
        call()


# ---- Results ----------------------------------------------------------------------------------


def test_results_read_well_and_serialise():
    X = np.eye(3)
    r = globreg.fit_rotation(X, X, 0.1)
    p = globreg.fit_pose(X, X + 0.25, 0.1, BOX)
    assert repr(r).startswith("RotationResult(quality=3, upper_bound=3, status='optimal', angle=")
    assert repr(p).startswith("PoseResult(quality=3, upper_bound=3, status='optimal', translation=[")
    for result in (r, p):
        assert "expanded=" in repr(result) and "time=" in repr(result)
        back = json.loads(json.dumps(result.to_dict()))
        assert back["quality"] == 3 and back["status"] == "optimal"
        assert isinstance(result.expanded, int) and result.time >= 0
    assert np.allclose(p.transform @ np.r_[0, 0, 0, 1.0], np.r_[p.translation, 1])


def test_answer_does_not_depend_on_the_thread_count(bunny):
    rng = np.random.default_rng(2)
    X = bunny[::9]
    Y = X @ rotation([2, -1, 1], 2.0).T
    Y[:60] = rng.uniform(bunny.min(0), bunny.max(0), (60, 3))
    results = [globreg.fit_rotation(X, Y, 0.05, threads=t) for t in (1, 2, 4, None)]
    assert len({(r.quality, r.upper_bound, r.status) for r in results}) == 1


# ---- Progress output --------------------------------------------------------------------------


def small_pose():
    rng = np.random.default_rng(9)
    X = rng.standard_normal((12, 3))
    return X, X @ rotation([1, 1, 0], 0.4).T + 0.2, 0.05, BOX


def test_quiet_unless_asked(capfd):
    globreg.fit_pose(*small_pose())
    assert capfd.readouterr() == ("", "")


def test_progress_lines_reach_the_callback_and_the_logger(caplog):
    lines = []
    r = globreg.fit_pose(*small_pose(), progress=lines.append)
    assert lines and all(isinstance(l, str) and "\n" not in l for l in lines)
    with caplog.at_level(logging.INFO, logger="globreg"):
        assert globreg.fit_pose(*small_pose(), verbose=True).quality == r.quality
    assert [rec.getMessage() for rec in caplog.records if rec.name == "globreg"] == lines


def test_an_error_in_the_callback_propagates():
    def callback(line):
        raise RuntimeError("from the callback")

    with pytest.raises(RuntimeError, match="from the callback"):
        globreg.fit_pose(*small_pose(), progress=callback)


# ---- GIL, Ctrl-C, budgets ---------------------------------------------------------------------


def test_other_threads_run_during_a_search(long_pose):
    X, Y, th, box = long_pose
    stop = threading.Event()
    ticks = []

    def worker():
        while not stop.is_set():
            ticks.append(time.monotonic())
            sum(range(2000))  # pure Python work: needs the GIL

    thread = threading.Thread(target=worker)
    thread.start()
    try:
        time.sleep(0.05)
        start = time.monotonic()
        r = globreg.fit_pose(X, Y, th, box, time_limit=1.0)
        end = time.monotonic()
    finally:
        stop.set()
        thread.join()
    assert r.status == "time limit" and end - start > 0.3, "the search is too short to show anything"
    # Holding the GIL, the search would stop the worker from a switch interval (5 ms) after the
    # call began until it returned; with the GIL free it ticks every few dozen microseconds.
    during = [t for t in ticks if start + 0.05 < t < end - 0.05]
    assert len(during) > 100, f"{len(during)} ticks of the other thread in {end - start:.2f} s"


def test_ctrl_c_raises_keyboard_interrupt_promptly(long_pose):
    X, Y, th, box = long_pose
    sent = []

    def interrupt():
        sent.append(time.monotonic())
        signal.raise_signal(signal.SIGINT)

    timer = threading.Timer(0.3, interrupt)
    start = time.monotonic()
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        try:
            globreg.fit_pose(X, Y, th, box)
        finally:
            timer.cancel()  # a search too short for the test must not leave a signal behind
            timer.join()
    latency = time.monotonic() - sent[0]
    assert latency < 0.5, f"KeyboardInterrupt {latency:.2f} s after Ctrl-C"
    assert time.monotonic() - start < 2


def test_time_limit_stops_with_the_best_so_far(long_pose):
    X, Y, th, box = long_pose
    r = globreg.fit_pose(X, Y, th, box, time_limit=0.3)
    assert r.status == "time limit"
    # Alone it ends within 2 ms of the limit; beside a full test run on every core, the search
    # threads' last steps were seen to take up to 45 ms more.
    assert 0 <= r.quality <= r.upper_bound and 0.27 <= r.time < 0.4


# ---- Hostile calls: scales, threads, memory -----------------------------------------------------


def recount(X, Y, th, T, closed):
    """Points of X that T (4x4) brings within th of Y, counted at unit scale (exact powers of two)
    so that the squares neither overflow nor underflow; with the counts at th (1 -+ 1e-9), since a
    pair at th within rounding may go either way."""
    if len(X) == 0 or len(Y) == 0:
        return 0, 0
    P = X @ T[:3, :3].T + T[:3, 3]
    k = np.frexp(max(np.abs(P).max(), np.abs(Y).max(), th))[1]
    P, Yu, t = np.ldexp(P, -k), np.ldexp(Y, -k), np.ldexp(th, -k)
    d2 = ((P[:, None, :] - Yu[None, :, :]) ** 2).sum(axis=2).min(axis=1)
    lo = int((d2 <= (t * (1 - 1e-9)) ** 2).sum())
    hi = int((d2 <= (t * (1 + 1e-9)) ** 2).sum())
    return lo, hi


STATUSES = {"optimal", "within gap", "time limit", "memory limit", "cancelled"}


def check_answer(r, X, Y, th, pose, lwbnd, gap):
    """A result is sound: its quality recounted at its transform (or lwbnd with the identity when
    nothing beat it), no transform above its bound, a known status."""
    assert r.status in STATUSES
    assert r.upper_bound >= r.quality
    if r.status == "optimal":
        assert r.upper_bound == r.quality
    if r.status == "within gap":
        assert r.upper_bound <= r.quality + gap
    lo, hi = recount(X, Y, th, r.transform, closed=not pose)
    assert lo <= r.upper_bound
    if r.quality > lwbnd:
        assert lo <= r.quality <= hi
    else:
        assert r.quality == lwbnd and np.array_equal(r.transform, np.eye(4))
        if r.status in ("optimal", "within gap"):
            assert lo <= lwbnd + gap  # nothing beat it by more than gap


def test_hostile_sweep():
    """Thousands of random calls, scaled, tiny, huge and with every kind of thread count and limit:
    each returns an answer that recounts, or raises a clear ValueError, TypeError or
    MemoryLimitError."""
    rng = np.random.default_rng(2026)
    # (valid values, values to refuse): one argument in twenty is a bad one.
    choices = dict(threads=([None, 0, 1, 2, 3, 7, 16, globreg.MAX_THREADS],
                            [globreg.MAX_THREADS + 1, -1, 10**6, 2**31 - 1]),
                   time_limit=([None, 0, float("inf"), 10.0], [-1.0, float("nan")]),
                   memory_limit=([None, 0, 10**9, 4000], [-1]),
                   lwbnd=([0, 0, 0, 3], [-1]), gap=([0, 0, 1], [-1]))

    def pick(name):
        good, bad = choices[name]
        values = bad if rng.random() < 0.05 else good
        return values[int(rng.integers(len(values)))]

    answers = errors = 0
    for call in range(2500):
        pose = rng.random() < 0.2
        n = int(rng.integers(0, 12 if pose else 26))
        X = rng.standard_normal((n, 3))
        R = rotation(rng.standard_normal(3), np.pi * rng.random())
        c = 0.1 * rng.standard_normal(3) if pose else np.zeros(3)
        Y = (X + c) @ R.T + 0.01 * rng.standard_normal((n, 3))
        outliers = rng.random(n) < 0.3
        Y[outliers] = rng.standard_normal((int(outliers.sum()), 3))
        kind = rng.random()
        if kind < 0.4:
            e = int(rng.integers(-150, 151))
        elif kind < 0.45:
            e = int(rng.choice([-300, -200, 200, 300]))  # tiny and huge: rotations only
        else:
            e = 0
        s = 10.0 ** e
        th = float(rng.choice([0.05, 0.1, 0.3])) * s
        if rng.random() < 0.05:
            th = float(rng.choice([0.0, -th, np.nan, np.inf, 1e-12 * s]))
        kwargs = {name: pick(name) for name in choices}
        if pose:
            b = 0.3 * s
            box = [-b] * 3 + [b] * 3
            if rng.random() < 0.1:
                box = [b, -b, -b, -b, b, b]  # inverted
            if kwargs["time_limit"] in (None, 0, float("inf")):
                kwargs["time_limit"] = 10.0
        Xs, Ys = X * s, Y * s
        if rng.random() < 0.03 and n > 0:
            Xs = Xs.T  # the 3xN slip
        try:
            if pose:
                r = globreg.fit_pose(Xs, Ys, th, box, **kwargs)
            else:
                r = globreg.fit_rotation(Xs, Ys, th, **kwargs)
        except (ValueError, TypeError, globreg.MemoryLimitError) as error:
            assert str(error), (call, type(error))
            errors += 1
            continue
        answers += 1
        check_answer(r, Xs, Ys, th, pose, kwargs["lwbnd"], kwargs["gap"])
    assert answers > 1000 and errors > 200, (answers, errors)


def test_every_power_of_ten_gives_the_same_rotation():
    rng = np.random.default_rng(13)
    X = rng.standard_normal((40, 3))
    R = rotation([0, 0.6, 0.8], 1.1)
    Y = X @ R.T
    for e in range(-150, 151, 5):
        s = 10.0 ** e
        r = globreg.fit_rotation(X * s, Y * s, 0.02 * s)
        assert (r.quality, r.status) == (40, "optimal"), e
        assert np.abs(r.rotation - R).max() < 0.05, e


def test_a_refused_search_says_how_much_it_needs():
    rng = np.random.default_rng(1)
    X = rng.standard_normal((200, 3))
    with pytest.raises(globreg.MemoryLimitError, match=r"would need about .* memory limit of") as e:
        globreg.fit_rotation(X, X, 0.5, memory_limit=10**5)
    assert isinstance(e.value, MemoryError)
    assert e.value.limit == 10**5 and e.value.estimate > 10**5


def test_threads_beyond_the_hardware_end_with_the_call():
    def alive():
        return len(os.listdir("/proc/self/task"))

    rng = np.random.default_rng(2)
    X = rng.standard_normal((60, 3))
    globreg.fit_rotation(X, X, 0.05)  # the pool's own threads, started once
    before = alive()
    for threads in (32, globreg.MAX_THREADS):
        r = globreg.fit_rotation(X, X, 0.05, threads=threads)
        assert r.quality == 60
        assert alive() <= before, threads


ADDRESS_LIMIT_SCRIPT = """
import sys, numpy as np, globreg
rng = np.random.default_rng(3)
X = rng.uniform(-1, 1, (400, 3)); Y = rng.uniform(-1, 1, (400, 3))
ballast = np.ones(5 * 10**7)  # 400 MB the process holds: less room, an earlier stop
r = globreg.fit_pose(X, Y, 0.2, [-1] * 3 + [1] * 3, threads=4, time_limit=10)
print(r.status, r.quality, r.upper_bound, " ".join(map(repr, r.transform.ravel())))
"""


def test_under_ulimit_v_a_search_keeps_its_best():
    """Under a 3 GB address-space limit a 6-DOF search of 400 random points (which ran until an
    allocation failed, then raised MemoryError) ends with its best so far and an open bound: at
    its time limit, its memory bounded, or at the memory limit when an allocation fails."""
    done = subprocess.run(["sh", "-c", 'ulimit -v 3000000 && exec "$0" -c "$1"', sys.executable,
                           ADDRESS_LIMIT_SCRIPT], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    words = done.stdout.split()
    assert words[:2] in (["memory", "limit"], ["time", "limit"]), done.stdout
    quality, bound = int(words[2]), int(words[3])
    T = np.array([float(w) for w in words[4:]]).reshape(4, 4)
    rng = np.random.default_rng(3)
    X = rng.uniform(-1, 1, (400, 3))
    Y = rng.uniform(-1, 1, (400, 3))
    lo, hi = recount(X, Y, 0.2, T, closed=False)
    assert bound > quality > 0 and lo <= quality <= hi
