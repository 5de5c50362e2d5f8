# Signatures of the compiled half; the public, checked API is in __init__.py.
from typing import Any, Callable, Dict, Optional, Sequence

import numpy as np

class InvalidArgument(ValueError): ...
class ThreadStartError(RuntimeError): ...
class MemoryLimitError(MemoryError):
    estimate: int
    limit: int

def fit_rotation(X: np.ndarray, Y: np.ndarray, th: float, lwbnd: int, gap: int,
                 match_lists: bool, threads: int, time_limit: float, memory_limit: int,
                 verbose: bool, progress: Optional[Callable[[str], None]]) -> Dict[str, Any]: ...
def fit_pose(X: np.ndarray, Y: np.ndarray, th: float, lo: Sequence[float], hi: Sequence[float],
             lwbnd: int, gap: int, match_lists: bool, local_refinement: bool, threads: int,
             time_limit: float, memory_limit: int, verbose: bool,
             progress: Optional[Callable[[str], None]]) -> Dict[str, Any]: ...
def register_clouds(X: np.ndarray, Y: np.ndarray, th: float, lwbnd: int, gap: int,
                    match_lists: bool, local_refinement: bool, threads: int, time_limit: float,
                    memory_limit: int, verbose: bool,
                    progress: Optional[Callable[[str], None]], rotation_only: bool, centre: bool,
                    auto_box: bool, lo: Sequence[float], hi: Sequence[float], voxel: float,
                    max_source_points: int, max_target_points: int, refinement: str,
                    max_iterations: int, search: bool,
                    initial: Optional[np.ndarray]) -> Dict[str, Any]: ...
def _interrupt_polls() -> int: ...
def options_json() -> str: ...
def check_option(name: str, value: Any) -> str: ...
def threshold_from_fraction(Y: np.ndarray, fraction: float) -> float: ...
