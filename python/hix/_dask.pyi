# Type stubs of hix._dask, the module behind Movie.to_dask and Movie.to_xarray.
from typing import Any, Optional

from . import Movie, _Damaged

def to_dask(movie: Movie, frames_per_chunk: Optional[int] = None, *, damaged: _Damaged = "raise") -> Any: ...
def to_xarray(movie: Movie, lazy: bool = True, *, frames_per_chunk: Optional[int] = None,
              damaged: _Damaged = "raise") -> Any: ...
