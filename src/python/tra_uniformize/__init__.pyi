import os
from typing import Any, Iterable, Literal, Optional, Union

import numpy as np
import numpy.typing as npt

__version__: str

Source = Union[str, os.PathLike[str], bytes, bytearray, memoryview]
Format = Literal["tra", "explicit", "umb"]

class Error(Exception):
    message: str
    code: str
    path: Optional[str]
    line: Optional[int]
    summary: Optional[dict[str, Any]]
    def __init__(self, message: str, code: str, path: Optional[str] = ...,
                 line: Optional[int] = ..., summary: Optional[dict[str, Any]] = ...) -> None: ...

class InputError(Error, ValueError): ...

class SystemFailure(Error, OSError):
    def __init__(self, message: str, code: str, path: Optional[str] = ...,
                 line: Optional[int] = ..., summary: Optional[dict[str, Any]] = ...,
                 errno: int = ...) -> None: ...

class OutOfMemory(Error, MemoryError): ...

def load_arrays(
    source: Source, *, fmt: Optional[Format] = ..., rate: Optional[float] = ...,
    margin: Optional[float] = ..., factor: Optional[float] = ..., threads: Optional[int] = ...,
    initial: Optional[Iterable[int]] = ...,
) -> tuple[npt.NDArray[np.integer[Any]], npt.NDArray[np.int32], npt.NDArray[np.float64],
           dict[str, Any]]: ...

def load(
    source: Source, *, fmt: Optional[Format] = ..., rate: Optional[float] = ...,
    margin: Optional[float] = ..., factor: Optional[float] = ..., threads: Optional[int] = ...,
    initial: Optional[Iterable[int]] = ...,
) -> tuple[Any, dict[str, Any]]: ...  # (scipy.sparse.csr_matrix, info)

def convert(
    infile: Union[str, os.PathLike[str]], outfile: Union[str, os.PathLike[str], None] = ...,
    *, digits: Union[int, Literal["shortest"], None] = ..., rate: Optional[float] = ...,
    margin: Optional[float] = ..., factor: Optional[float] = ..., check: bool = ...,
    strict: bool = ..., threads: Optional[int] = ...,
    q_file: Union[str, os.PathLike[str], None] = ..., from_: Optional[Format] = ...,
    to: Optional[Literal["tra", "explicit", "mtx", "umb"]] = ...,
    compress: Optional[Literal["none", "gzip", "zstd", "xz", "bzip2"]] = ...,
    level: Optional[int] = ..., temp_dir: Union[str, os.PathLike[str], None] = ...,
    initial: Optional[Iterable[int]] = ..., no_sync: bool = ..., memory: Optional[str] = ...,
    json: Union[str, os.PathLike[str], None] = ...,
) -> dict[str, Any]: ...

def formats() -> dict[str, list[str]]: ...
