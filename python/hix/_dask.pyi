# Type stubs of hix._dask, the module behind Movie.to_dask and Movie.to_xarray.
from typing import Any, ContextManager, Optional

from . import Movie, _Damaged, _Depth, _Order, _WorkerPath

class _Source:
    path: bytes
    identity: tuple[int, int, str]
    client_path: bytes
    depth: _Depth
    order: _Order
    damaged: _Damaged
    def __init__(self, path: bytes, identity: tuple[int, int, str], client_path: bytes, depth: _Depth = "full",
                 order: _Order = "rgb", damaged: _Damaged = "raise") -> None: ...

def _source(movie: Movie, damaged: _Damaged = "raise", worker_path: Optional[_WorkerPath] = None) -> _Source: ...
def _worker_movie(source: _Source) -> ContextManager[Movie]: ...
def to_dask(movie: Movie, frames_per_chunk: Optional[int] = None, *, damaged: _Damaged = "raise",
            worker_path: Optional[_WorkerPath] = None) -> Any: ...
def to_xarray(movie: Movie, lazy: bool = True, *, frames_per_chunk: Optional[int] = None,
              damaged: _Damaged = "raise", worker_path: Optional[_WorkerPath] = None) -> Any: ...
