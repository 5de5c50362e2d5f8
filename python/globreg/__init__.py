"""Globally optimal registration of 3-D point sets, certified by branch and bound.

Two searches, both correspondence-free and proven optimal (up to ``gap``):

* :func:`fit_rotation` -- the rotation about the origin that brings the most points of X within
  ``th`` of some point of Y;
* :func:`fit_pose` -- the rigid transform p -> R (p + c), with the offset c in a given box, that
  does so (the offset is applied before the rotation about the origin: centre X and Y first).

Point sets are numpy arrays of shape (n, 3), one point per row, of any real dtype. The quality
of an answer is the number of points of X it matches; ``upper_bound`` is what the search proved
no transform can beat, equal to the quality when ``status == 'optimal'``.

The search runs with the GIL released, so other Python threads keep running, and Ctrl-C stops it
with KeyboardInterrupt. It writes nothing unless asked: pass ``progress=callable`` to receive its
lines, or ``verbose=True`` to send its periodic progress lines to the ``globreg`` logger.
"""

from __future__ import annotations

import logging
import math
import numbers
import operator
from dataclasses import dataclass
from typing import Any, Callable, Dict, Optional, Tuple

import numpy as np

from . import _core

__all__ = ["fit_rotation", "fit_pose", "RotationResult", "PoseResult", "MemoryLimitError",
           "ThreadStartError", "MAX_THREADS"]

#: A search refused before it starts (its index cannot fit in the memory limit): .estimate, .limit.
MemoryLimitError = _core.MemoryLimitError
#: The system refused to start a search thread.
ThreadStartError = _core.ThreadStartError
#: The most threads a search may ask for.
MAX_THREADS = 256
__version__ = "0.1.0"

_logger = logging.getLogger("globreg")

_INT_MAX = 2**31 - 1


def _points(a: Any, name: str) -> np.ndarray:
    """(n, 3) real array -> C-contiguous float64, converted (at most) once."""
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


def _positive(value: Any, name: str) -> float:
    v = _real(value, name)
    if not (v > 0.0 and math.isfinite(v)):
        raise ValueError(f"{name} must be a positive finite number, got {v!r}")
    return v


def _integer(value: Any, name: str, lo: int, hi: int = _INT_MAX) -> int:
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be an integer, not bool")
    try:
        v = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}") from None
    if not lo <= v <= hi:
        raise ValueError(f"{name} must be an integer in [{lo}, {hi}], got {v}")
    return v


def _limit(value: Any) -> float:
    """time_limit: None, 0 or inf for none (as in the plug-ins), else positive seconds."""
    if value is None:
        return 0.0
    v = _real(value, "time_limit")
    if not v >= 0.0:
        raise ValueError(f"time_limit must be a non-negative number of seconds (0: none), got {v!r}")
    return 0.0 if math.isinf(v) else v


def _common(th, lwbnd, gap, match_lists, threads, time_limit, memory_limit, verbose, progress):
    if progress is not None and not callable(progress):
        raise TypeError("progress must be a callable taking one line (str), or None")
    if progress is None and verbose:
        progress = lambda line: _logger.info("%s", line)  # noqa: E731
    return dict(
        th=_positive(th, "th"),
        lwbnd=_integer(lwbnd, "lwbnd", 0),
        gap=_integer(gap, "gap", 0),
        match_lists=bool(match_lists),
        threads=0 if threads is None else _integer(threads, "threads", 0, MAX_THREADS),
        time_limit=_limit(time_limit),
        memory_limit=0 if memory_limit is None else _integer(memory_limit, "memory_limit", 0, 2**63 - 1),
        verbose=bool(verbose),
        progress=progress,
    )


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
    cx = cy = np.zeros(3)
    if isinstance(box, str):
        if box != "auto":
            raise ValueError(f"box must be 'auto' or six numbers, not {box!r}")
        # Both sets about their centroids: for any rotation, a point p matching some y needs
        # |c| <= |p - cX| + |y - cY| + th, so this cube holds every offset that matches anything.
        if len(x) and len(y):
            cx, cy = x.mean(axis=0), y.mean(axis=0)
        x, y = x - cx, y - cy
        m = sum(float(np.linalg.norm(P, axis=1).max(initial=0.0)) for P in (x, y)) + args["th"]
        lo, hi = np.full(3, -m), np.full(3, m)
    else:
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
            raise ValueError(f"box: the lower corner {lo.tolist()} exceeds the upper "
                             f"{hi.tolist()}")
    r = _core.fit_pose(x, y, lo=lo.tolist(), hi=hi.tolist(),
                       local_refinement=bool(local_refinement), **args)
    if isinstance(box, str):
        # Undo the centring: p -> R (p - cX + c) + cY.
        T = r["transform"]
        T[:3, 3] += cy - T[:3, :3] @ cx
    return PoseResult(quality=r["quality"], upper_bound=r["upper_bound"], status=r["status"],
                      transform=r["transform"], expanded=r["expanded"], bounded=r["bounded"],
                      time=r["time"])
