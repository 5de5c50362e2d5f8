"""Globally optimal registration of 3-D point sets, certified by branch and bound.

Two searches, both correspondence-free and proven optimal (up to ``gap``):

* :func:`fit_rotation` -- the rotation about the origin that brings the most points of X within
  ``th`` of some point of Y;
* :func:`fit_pose` -- the rigid transform p -> R (p + c), with the offset c in a given box, that
  does so (the offset is applied before the rotation about the origin: centre X and Y first).

Point sets are numpy arrays of shape (n, 3), one point per row, of any real dtype. The quality
of an answer is the number of points of X it matches; ``upper_bound`` is what the search proved
no transform can beat, equal to the quality when ``status == 'optimal'``.

* :func:`register` -- the whole workflow from two clouds to a checked answer: both clouds
  reduced on a voxel grid, the certified search on the reduced clouds, a trimmed ICP on the full
  clouds, and the fitness and inlier RMSE of the result; :func:`register_many` runs it on many
  pairs, in parallel here or on a Dask cluster.

Point sets are numpy arrays of shape (n, 3), or anything with a ``points`` attribute holding
one, such as an Open3D ``PointCloud``.

The search runs with the GIL released, so other Python threads keep running, and Ctrl-C stops it
with KeyboardInterrupt. It writes nothing unless asked: pass ``progress=callable`` to receive its
lines, or ``verbose=True`` to see its periodic progress lines (through the ``globreg`` logger when
logging is configured, else on standard error).
"""

from __future__ import annotations

import json
import logging
import math
import numbers
import operator
import os
import sys
import warnings as _warnings
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from typing import Any, Callable, Dict, Iterable, List, Optional, Sequence, Tuple

import numpy as np

from . import _core

__all__ = ["fit_rotation", "fit_pose", "register", "register_many", "options", "RotationResult",
           "PoseResult", "RegistrationResult", "SetupWarning", "MemoryLimitError",
           "ThreadStartError", "MAX_THREADS"]

#: A search refused before it starts (its index cannot fit in the memory limit): .estimate, .limit.
MemoryLimitError = _core.MemoryLimitError
#: The system refused to start a search thread.
ThreadStartError = _core.ThreadStartError
#: The most threads a search may ask for (the range of the option in the library's table).
MAX_THREADS = int(next(o["max"] for o in json.loads(_core.options_json()) if o["name"] == "threads"))
__version__ = "0.1.0"

_logger = logging.getLogger("globreg")

_INT_MAX = 2**31 - 1


def _points(a: Any, name: str) -> np.ndarray:
    """(n, 3) real array, or an object whose ``points`` attribute is one (an Open3D PointCloud)
    -> C-contiguous float64, converted (at most) once."""
    if not isinstance(a, np.ndarray) and hasattr(a, "points"):
        a = a.points
    try:
        arr = np.asarray(a)
    except Exception as e:  # ragged lists and the like
        raise TypeError(f"{name} must be an array of shape (n, 3): {e}") from None
    if arr.dtype.kind not in "fiu":
        raise TypeError(f"{name} must hold real numbers, not dtype {arr.dtype}")
    if arr.ndim != 2 or arr.shape[1] != 3:
        hint = f": pass {name}.T" if arr.ndim == 2 and arr.shape[0] == 3 else ""
        raise ValueError(f"{name} must have shape (n, 3), one point per row; got {arr.shape}{hint}")
    arr = np.ascontiguousarray(arr, dtype=np.float64)
    finite = np.isfinite(arr).all(axis=1)
    if not finite.all():
        row = int(np.flatnonzero(~finite)[0])
        raise ValueError(f"{name} has a coordinate that is not finite (NaN or inf) in row {row}")
    return arr


def _real(value: Any, name: str) -> float:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a real number, not {type(value).__name__}")
    return float(value)


def _check(name: str, value: Any) -> None:
    """The range of the option ``name`` from the library's table, with its message."""
    message = _core.check_option(name, value)
    if message:
        raise ValueError(f"{message}, got {value!r}")


def _positive(value: Any, name: str) -> float:
    v = _real(value, name)
    _check(name, v)
    return v


def _integer(value: Any, name: str, lo: int = 0, hi: int = _INT_MAX) -> int:
    """An integer option; its range is the table's for the options of the table, else [lo, hi]."""
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be an integer, not bool")
    try:
        v = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}") from None
    if name in _TABLE:
        _check(name, v)
    elif not lo <= v <= hi:
        raise ValueError(f"{name} must be an integer in [{lo}, {hi}], got {v}")
    return v


def _limit(value: Any) -> float:
    """time_limit: None, 0 or inf for none (as in the plug-ins), else positive seconds."""
    if value is None:
        return 0.0
    v = _real(value, "time_limit")
    _check("time_limit", v)
    return 0.0 if math.isinf(v) else v


def _bytes(value: Any) -> int:
    """memory_limit: None or 0 for the library's default, else bytes."""
    if value is None:
        return 0
    return min(_integer(value, "memory_limit"), 2**64 - 1)


def options() -> List[Dict[str, Any]]:
    """The options of the searches and the workflow, as the library's table describes them (the
    same table the command-line tool and the plug-ins read): for each, its ``name`` (the keyword
    here), ``kind``, ``default`` (as text), ``min`` and ``max`` (None where it has no numeric
    range), ``requirement`` (what a value must be), ``help``, and its spellings in the other front
    ends (``flag``, ``field``)."""
    return json.loads(_core.options_json())


_TABLE = {o["name"]: o for o in options()}


def _common(th, lwbnd, gap, match_lists, threads, time_limit, memory_limit, verbose, progress):
    if progress is not None and not callable(progress):
        raise TypeError("progress must be a callable taking one line (str), or None")
    if progress is None and verbose:
        progress = _say
    return dict(
        th=_positive(th, "th"),
        lwbnd=_integer(lwbnd, "lwbnd"),
        gap=_integer(gap, "gap"),
        match_lists=bool(match_lists),
        threads=0 if threads is None else _integer(threads, "threads"),
        time_limit=_limit(time_limit),
        memory_limit=_bytes(memory_limit),
        verbose=bool(verbose),
        progress=progress,
    )


def _workflow(x: np.ndarray, y: np.ndarray, args: Dict[str, Any], box: Any, initial: Any = None,
              **options: Any) -> Dict[str, Any]:
    """The library's workflow with the checked arguments of _common and more options, all by the
    names of the table; box None for the automatic box, else [lo, hi]."""
    options.update((k, v) for k, v in args.items() if k != "progress")
    return _core.register_clouds(x, y, options, box, args["progress"], initial)


def _say(line: str) -> None:
    """A line of a verbose search: to the 'globreg' logger when logging has a handler for it,
    else straight to standard error, so that verbose=True shows something without setup."""
    if _logger.hasHandlers():
        _logger.info("%s", line)
    else:
        print(f"globreg: {line}", file=sys.stderr, flush=True)


def _counters(r: Any) -> str:
    return f"expanded={r.expanded}, bounded={r.bounded}, time={r.time:.3g}s"


@dataclass(frozen=True, repr=False, eq=False)
class RotationResult:
    """What :func:`fit_rotation` found and proved."""

    quality: int  #: points of X matched (lwbnd when nothing beats it)
    upper_bound: int  #: no rotation matches more; equals quality when optimal
    status: str  #: 'optimal', 'within gap', 'time limit', 'memory limit' or 'cancelled'
    rotation: np.ndarray  #: 3x3 rotation matrix; a point p maps to rotation @ p
    axis: Tuple[float, float, float]  #: unit rotation axis
    angle: float  #: rotation angle in radians, in [0, pi]
    expanded: int  #: search states expanded
    bounded: int  #: upper bounds evaluated
    time: float  #: wall time of the search in seconds

    @property
    def optimal(self) -> bool:
        return self.status == "optimal"

    @property
    def transform(self) -> np.ndarray:
        """The rotation as a 4x4 homogeneous matrix."""
        T = np.eye(4)
        T[:3, :3] = self.rotation
        return T

    def apply(self, points: Any) -> np.ndarray:
        """The points (n, 3) rotated."""
        return _points(points, "points") @ self.rotation.T

    def to_dict(self) -> Dict[str, Any]:
        return dict(quality=self.quality, upper_bound=self.upper_bound, status=self.status,
                    rotation=self.rotation.tolist(), axis=list(self.axis), angle=self.angle,
                    expanded=self.expanded, bounded=self.bounded, time=self.time)

    def __repr__(self) -> str:
        axis = ", ".join(f"{c:.4g}" for c in self.axis)
        return (f"RotationResult(quality={self.quality}, upper_bound={self.upper_bound}, "
                f"status={self.status!r}, angle={self.angle:.6g}, axis=[{axis}], "
                f"{_counters(self)})")


@dataclass(frozen=True, repr=False, eq=False)
class PoseResult:
    """What :func:`fit_pose` found and proved."""

    quality: int  #: points of X matched (lwbnd when nothing beats it)
    upper_bound: int  #: no transform with its offset in the box matches more
    status: str  #: 'optimal', 'within gap', 'time limit', 'memory limit' or 'cancelled'
    transform: np.ndarray  #: 4x4 homogeneous [R, R c; 0 0 0 1]; p maps to R @ p + t, t = R c
    expanded: int  #: translation boxes expanded
    bounded: int  #: upper bounds evaluated
    time: float  #: wall time of the search in seconds

    @property
    def optimal(self) -> bool:
        return self.status == "optimal"

    @property
    def rotation(self) -> np.ndarray:
        return self.transform[:3, :3].copy()

    @property
    def translation(self) -> np.ndarray:
        """t = R c, the translation applied after the rotation."""
        return self.transform[:3, 3].copy()

    @property
    def offset(self) -> np.ndarray:
        """c, the offset in the box, applied before the rotation: p -> R (p + c)."""
        return self.transform[:3, :3].T @ self.transform[:3, 3]

    def apply(self, points: Any) -> np.ndarray:
        """The points (n, 3) moved by the transform."""
        return _points(points, "points") @ self.transform[:3, :3].T + self.transform[:3, 3]

    def to_dict(self) -> Dict[str, Any]:
        return dict(quality=self.quality, upper_bound=self.upper_bound, status=self.status,
                    transform=self.transform.tolist(), expanded=self.expanded,
                    bounded=self.bounded, time=self.time)

    def __repr__(self) -> str:
        t = ", ".join(f"{c:.6g}" for c in self.transform[:3, 3])
        return (f"PoseResult(quality={self.quality}, upper_bound={self.upper_bound}, "
                f"status={self.status!r}, translation=[{t}], {_counters(self)})")


def fit_rotation(X: Any, Y: Any, th: float, *, lwbnd: int = 0, gap: int = 0,
                 match_lists: bool = True, threads: Optional[int] = None,
                 time_limit: Optional[float] = None, memory_limit: Optional[int] = None,
                 verbose: bool = False,
                 progress: Optional[Callable[[str], None]] = None) -> RotationResult:
    """The rotation about the origin that maximises the points of X within th of some point of Y.

    X, Y: arrays of shape (n, 3) and (m, 3), any real dtype, any strides.
    th: inlier distance (closed test), a positive finite number.
    lwbnd: a quality the answer must beat; the identity comes back when nothing does.
    gap: the answer is within gap matches of the optimum (0: the optimum).
    match_lists: the search variant whose states carry the points still able to match (same
        answer, usually faster).
    threads: worker threads (None or 0: every hardware thread; at most MAX_THREADS); the answer
        does not depend on it. ThreadStartError when the system refuses to start one.
    time_limit: seconds after which the search stops with its best (status 'time limit');
        None, 0 or inf: none.
    memory_limit: bytes the search may hold (status 'memory limit' beyond); None or 0: half of
        what the process can still get (physical memory, ulimit -v, cgroup). MemoryLimitError
        (a MemoryError, with .estimate and .limit) when the index alone cannot fit.
    verbose: ask for a progress line every few seconds (to progress, else the 'globreg' logger).
    progress: a callable receiving each line the search writes.

    Raises TypeError / ValueError for bad arguments, KeyboardInterrupt on Ctrl-C.
    """
    x, y = _points(X, "X"), _points(Y, "Y")
    args = _common(th, lwbnd, gap, match_lists, threads, time_limit, memory_limit, verbose,
                   progress)
    r = _core.fit_rotation(x, y, **args)
    return RotationResult(quality=r["quality"], upper_bound=r["upper_bound"], status=r["status"],
                          rotation=r["rotation"], axis=tuple(r["axis"]), angle=r["angle"],
                          expanded=r["expanded"], bounded=r["bounded"], time=r["time"])


def fit_pose(X: Any, Y: Any, th: float, box: Any = "auto", *, lwbnd: int = 0, gap: int = 0,
             match_lists: bool = True, local_refinement: bool = False,
             threads: Optional[int] = None, time_limit: Optional[float] = None,
             memory_limit: Optional[int] = None, verbose: bool = False,
             progress: Optional[Callable[[str], None]] = None) -> PoseResult:
    """The rigid transform p -> R (p + c), c in box, maximising the points of X within th of Y.

    box: the offsets c searched, as (lo_x, lo_y, lo_z, hi_x, hi_y, hi_z) or [[lo], [hi]]. The
        offset is applied before the rotation about the origin, so centre X and Y first; the
        result's transform is [R, R c; 0 0 0 1]. 'auto' searches X and Y about their centroids
        over every offset that can match a point (the transform returned is that of the sets as
        given); it is safe but may be much larger, so slower, than a box from what you know.
    local_refinement: a local search after every improvement.
    The other arguments are those of :func:`fit_rotation`.
    """
    x, y = _points(X, "X"), _points(Y, "Y")
    args = _common(th, lwbnd, gap, match_lists, threads, time_limit, memory_limit, verbose,
                   progress)
    lo, hi = _box(box)
    if lo is None:
        # The library's automatic box: both sets about their centroids, every offset that can
        # match a point; the transform returned is that of the sets as given. Its search alone:
        # no voxel grid, no refinement.
        r = _workflow(x, y, args, None, local_refinement=bool(local_refinement), voxel="none",
                      refine="none", max_iterations=0)
    else:
        r = _core.fit_pose(x, y, lo=lo.tolist(), hi=hi.tolist(),
                           local_refinement=bool(local_refinement), **args)
    return PoseResult(quality=r["quality"], upper_bound=r["upper_bound"], status=r["status"],
                      transform=r["transform"], expanded=r["expanded"], bounded=r["bounded"],
                      time=r["time"])


def _box(box: Any) -> Tuple[Optional[np.ndarray], Optional[np.ndarray]]:
    """'auto' -> (None, None); six numbers or [[lo], [hi]] -> (lo, hi), checked."""
    if isinstance(box, str):
        if box != "auto":
            raise ValueError(f"box must be 'auto' or six numbers, not {box!r}")
        return None, None
    try:
        b = np.asarray(box, dtype=np.float64)
    except (TypeError, ValueError) as e:
        raise TypeError(f"box must be 'auto' or six numbers (lo_x, lo_y, lo_z, hi_x, hi_y, "
                        f"hi_z): {e}") from None
    if b.shape not in ((6,), (2, 3)):
        raise ValueError(f"box must be six numbers or a (2, 3) array [lo, hi]; got shape "
                         f"{b.shape}")
    lo, hi = b.reshape(2, 3)
    if not np.isfinite(b).all():
        raise ValueError("box must be finite")
    if (lo > hi).any():
        raise ValueError(f"box: the lower corner {lo.tolist()} exceeds the upper {hi.tolist()}")
    return lo, hi


class SetupWarning(UserWarning):
    """A setup under which the search's certificate means little: a th under which the identity
    already matches nearly everything, an optimum on the boundary of the translation box, a
    rotation-only search on clouds that differ by a translation."""


@dataclass(frozen=True, repr=False, eq=False)
class RegistrationResult:
    """What :func:`register` found, proved and measured.

    ``quality``, ``upper_bound`` and ``status`` certify the search on the reduced clouds;
    ``transform`` is the refined answer, measured on the full clouds by ``fitness`` (the fraction
    of source points within th of the target), ``inlier_rmse`` and ``correspondences``.
    """

    transform: np.ndarray  #: 4x4 refined transform; a point p maps to R @ p + t
    fitness: float  #: fraction of source points within th of some target point
    inlier_rmse: float  #: RMS distance of those points to their nearest target point
    correspondences: int  #: how many they are
    quality: int  #: reduced source points matched by the search's transform
    upper_bound: int  #: no transform matches more of them
    status: str  #: 'optimal', 'within gap', 'time limit', 'memory limit' or 'cancelled'
    search_transform: np.ndarray  #: 4x4 transform of the search, before the refinement
    search_fitness: float  #: fitness of search_transform on the full clouds
    search_inlier_rmse: float
    refined: bool  #: whether the refinement ran
    iterations: int  #: its iterations
    th: float  #: the inlier distance used
    voxel: float  #: voxel edge of the reduction (0: none)
    source_points: int  #: points of the full clouds
    target_points: int
    searched_source_points: int  #: points the search ran on
    searched_target_points: int
    box: Optional[Tuple[float, ...]]  #: offsets searched (lo, hi), in the centred frame if centred
    centred: bool  #: the search took both clouds about their centroids
    warnings: Tuple[Tuple[str, str], ...]  #: (kind, message) of each SetupWarning
    expanded: int
    bounded: int
    time: float  #: seconds of the search
    refine_time: float  #: seconds of the refinement and the measures
    total_time: float
    peak_bytes: int  #: most bytes the search's tables and indexes held at once

    @property
    def optimal(self) -> bool:
        return self.status == "optimal"

    @property
    def rotation(self) -> np.ndarray:
        return self.transform[:3, :3].copy()

    @property
    def translation(self) -> np.ndarray:
        return self.transform[:3, 3].copy()

    def apply(self, points: Any) -> np.ndarray:
        """The points (n, 3) moved by the refined transform."""
        return _points(points, "points") @ self.transform[:3, :3].T + self.transform[:3, 3]

    def to_dict(self) -> Dict[str, Any]:
        d = {k: getattr(self, k) for k in self.__dataclass_fields__}
        d["transform"] = self.transform.tolist()
        d["search_transform"] = self.search_transform.tolist()
        d["warnings"] = [list(w) for w in self.warnings]
        return d

    def __repr__(self) -> str:
        t = ", ".join(f"{c:.6g}" for c in self.transform[:3, 3])
        kinds = "".join(f", warning={k!r}" for k, _ in self.warnings)
        return (f"RegistrationResult(fitness={self.fitness:.4g}, inlier_rmse="
                f"{self.inlier_rmse:.4g}, correspondences={self.correspondences}, "
                f"quality={self.quality}, upper_bound={self.upper_bound}, "
                f"status={self.status!r}, translation=[{t}]{kinds}, "
                f"time={self.total_time:.3g}s)")


def _threshold(target: np.ndarray, th: Any, th_frac: Any) -> float:
    if (th is None) == (th_frac is None):
        raise TypeError("give exactly one of th (a distance) and th_frac (a fraction of the "
                        "target's bounding-box diagonal, 0.02 for 2%)")
    if th is not None:
        return _positive(th, "th")
    return _core.threshold_from_fraction(target, _positive(th_frac, "th_frac"))


def register(source: Any, target: Any, th: Optional[float] = None, *,
             th_frac: Optional[float] = None, voxel: Any = "auto",
             max_points: Optional[int] = 500, max_target_points: Optional[int] = None,
             rotation_only: bool = False, centre: bool = False, box: Any = "auto",
             refine: str = "point", max_iterations: int = 50, search: bool = True,
             initial: Any = None, lwbnd: int = 0, gap: int = 0, match_lists: bool = True,
             local_refinement: bool = False, threads: Optional[int] = None,
             time_limit: Optional[float] = 60.0, memory_limit: Optional[int] = None,
             verbose: bool = False, progress: Optional[Callable[[str], None]] = None,
             warn: bool = True) -> RegistrationResult:
    """Registers source onto target: voxel reduction, certified search, refinement, measures.

    source, target: (n, 3) arrays or objects with a ``points`` attribute (Open3D PointCloud).
    th: the inlier distance of the search, the refinement and the fitness, in the clouds' units;
        or th_frac: th as a fraction of the target's bounding-box diagonal (0.02 for 2%).
    voxel: edge of the voxel grid that reduces both clouds before the search: 'auto' (th), a
        positive number, or None, 'none' or 0 (every point).
    max_points, max_target_points: at most this many reduced points go to the search, evenly
        spaced (None or 0: all); the refinement and the measures take every point.
    rotation_only: search rotations about the origin (``centre=True``: about the centroids).
    box: the offsets c of p -> R (p + c) searched; 'auto' takes both clouds about their
        centroids over every offset that can match a point.
    refine: 'point' (trimmed point-to-point ICP), 'plane' (point-to-plane) or 'none'.
    search: False skips the search and refines from ``initial`` (a 4x4, default the identity).
    time_limit: the search stops after this many seconds with its best, its bound still open
        (``status`` 'time limit'); None or 0 searches until the answer is proven optimal.
    warn: emit a :class:`SetupWarning` for each warning (they are in the result either way).
    The other arguments are those of :func:`fit_pose`.
    """
    x, y = _points(source, "source"), _points(target, "target")
    th_value = _threshold(y, th, th_frac)
    args = _common(th_value, lwbnd, gap, match_lists, threads, time_limit, memory_limit,
                   verbose, progress)
    if voxel is None:
        voxel_edge = "none"
    elif isinstance(voxel, str):
        _check("voxel", voxel)
        voxel_edge = voxel
    else:
        voxel_edge = _real(voxel, "voxel")
        _check("voxel", voxel_edge)
    if not isinstance(refine, str):
        raise TypeError(f"refine must be 'point', 'plane' or 'none', not {refine!r}")
    _check("refine", refine)
    lo, hi = _box(box)
    if rotation_only and lo is not None:
        raise ValueError("box does not apply with rotation_only")
    if centre and not rotation_only:
        raise ValueError("centre applies with rotation_only (the automatic box centres already)")
    r = _workflow(
        x, y, args, None if lo is None else [lo.tolist(), hi.tolist()],
        None if initial is None else np.asarray(initial, float),
        local_refinement=bool(local_refinement), rotation_only=bool(rotation_only),
        centre=bool(centre), voxel=voxel_edge,
        max_points=0 if max_points is None else _integer(max_points, "max_points"),
        max_target_points=0 if max_target_points is None else _integer(
            max_target_points, "max_target_points"),
        refine=refine, max_iterations=_integer(max_iterations, "max_iterations"),
        search=bool(search))
    result = RegistrationResult(
        transform=r["transform"], fitness=r["fit"]["fitness"],
        inlier_rmse=r["fit"]["inlier_rmse"], correspondences=r["fit"]["correspondences"],
        quality=r["quality"], upper_bound=r["upper_bound"], status=r["status"],
        search_transform=r["search_transform"], search_fitness=r["search_fit"]["fitness"],
        search_inlier_rmse=r["search_fit"]["inlier_rmse"], refined=r["refined"],
        iterations=r["iterations"], th=th_value, voxel=r["voxel"],
        source_points=r["source_points"], target_points=r["target_points"],
        searched_source_points=r["searched_source_points"],
        searched_target_points=r["searched_target_points"],
        box=None if rotation_only else tuple(r["box"]), centred=r["centred"],
        warnings=tuple(tuple(w) for w in r["warnings"]), expanded=r["expanded"],
        bounded=r["bounded"], time=r["time"], refine_time=r["refine_time"],
        total_time=r["total_time"], peak_bytes=r["peak_bytes"])
    if warn:
        _emit(result)
    return result


def _emit(result: RegistrationResult) -> None:
    for _, message in result.warnings:
        _warnings.warn(message, SetupWarning, stacklevel=3)


def _register_quietly(source: np.ndarray, target: np.ndarray, options: Dict[str, Any]):
    """One pair of a batch (module level, so that a Dask worker can unpickle it)."""
    return register(source, target, warn=False, **options)


def register_many(pairs: Iterable[Tuple[Any, Any]], th: Optional[float] = None, *,
                  client: Any = None, workers: Optional[int] = None,
                  **options: Any) -> List[RegistrationResult]:
    """:func:`register` on every (source, target) of ``pairs``, in parallel; the results in the
    order of the pairs, the same whichever way they ran.

    Without ``client`` the pairs run on ``workers`` threads of this process (default: one per
    pair up to the hardware threads), the searches sharing the cores. With a Dask
    ``distributed.Client`` they run as tasks of its cluster (each task one pair, its points
    shipped as numpy arrays). Every other keyword is an argument of :func:`register`; progress
    callables and verbose lines stay local to each run. SetupWarnings are emitted here, once
    per warning of each result.
    """
    if "progress" in options and options["progress"] is not None and client is not None:
        raise ValueError("progress callables cannot run on a Dask cluster")
    options = dict(options, th=th)
    data = [(_points(s, "source"), _points(t, "target")) for s, t in pairs]
    if client is not None:
        futures = client.map(_register_quietly, [s for s, _ in data], [t for _, t in data],
                             options=options, pure=False)
        results = client.gather(futures)
    else:
        count = workers if workers is not None else min(len(data), os.cpu_count() or 1)
        count = _integer(count, "workers", 1) if data else 1
        if options.get("threads") is None:
            # Share the cores among the pairs running at once.
            options["threads"] = max(1, (os.cpu_count() or 1) // count)
        with ThreadPoolExecutor(max_workers=count) as pool:
            results = list(pool.map(lambda st: _register_quietly(st[0], st[1], options), data))
    for r in results:
        _emit(r)
    return list(results)
