"""Uniformized Markov chains, from Python.

Reads a continuous-time Markov chain (transition rates: the tra format, the explicit format or
a UMB file, plain or compressed with gzip, zstd, xz or bzip2) and gives the discrete-time chain
that uniformization makes of it, P = I + Q/q, with q the largest exit rate plus 1 unless told
otherwise::

    import tra_uniformize
    P, info = tra_uniformize.load("model.tra")    # a scipy.sparse.csr_matrix, and a dict
    print(P.shape, info["q"])

    summary = tra_uniformize.convert("model.tra", "model.umb", initial=[1])

The values are the exact doubles the conversion computes, the same for every number of threads.
A failure raises tra_uniformize.Error (a ValueError, or an OSError for what the system refused,
or a MemoryError), with the command line's message. Ctrl-C stops a long run with
KeyboardInterrupt, and leaves nothing behind.
"""

import json as _json
import operator as _operator
import os as _os

from . import _native

__all__ = ["load", "load_arrays", "convert", "formats", "Error", "InputError",
           "SystemFailure", "OutOfMemory", "__version__"]

__version__ = _native.version()


class Error(Exception):
    """A conversion that failed.

    str(error) is the command line's message ("in.tra:7: state 9 is outside 1..8");
    .code is the stable name of the failure ("malformed_line", "state_out_of_range", ...;
    "usage" for options that no conversion takes), .path the file it names (or None), .line
    the line (or None), .summary the run's summary (a dict, or None where there is none).
    """

    def __init__(self, message, code, path=None, line=None, summary=None):
        super().__init__(message)
        self.message = message
        self.code = code
        self.path = path
        self.line = line
        self.summary = summary

    def __str__(self):
        return self.message


class InputError(Error, ValueError):
    """An input, or options, that no conversion takes: a malformed line, a state out of range,
    a rate below an exit rate, a UMB file that holds no CTMC, ..."""


class SystemFailure(Error, OSError):
    """A file that the system will not let the run read or write (.errno says why), or an
    input that changed while it was read."""

    def __init__(self, message, code, path=None, line=None, summary=None, errno=0):
        Error.__init__(self, message, code, path, line, summary)
        self.errno = errno or None
        self.strerror = _os.strerror(errno) if errno else message
        self.filename = path

    def __str__(self):
        return self.message


class OutOfMemory(Error, MemoryError):
    """Memory that the run could not get."""


_SYSTEM_CODES = {"input_unreadable", "input_changed", "spool_unwritable", "output_unwritable"}


def _summary(text):
    """The summary as a dict, its rates as floats (JSON writes 6.0 as 6)."""
    if text is None:
        return None
    info = _json.loads(text)
    for key in ("q", "max_exit_rate"):
        if info.get(key) is not None:
            info[key] = float(info[key])
    return info


def _raise(failure, summary=None):
    code, path, line, message, errno = failure
    if code in _SYSTEM_CODES:
        raise SystemFailure(message, code, path, line, summary, errno)
    if code == "out_of_memory":
        raise OutOfMemory(message, code, path, line, summary)
    raise InputError(message, code, path, line, summary)


def _usage(message):
    raise InputError(message, "usage")


def _rule(rate, margin, factor):
    given = [(name, value) for name, value in
             (("rate", rate), ("margin", margin), ("factor", factor)) if value is not None]
    if len(given) > 1:
        _usage(" and ".join(name for name, _ in given) + " exclude each other")
    if not given:
        return "margin", 1.0
    name, value = given[0]
    return name, float(value)


def load_arrays(source, *, fmt=None, rate=None, margin=None, factor=None, threads=None,
                initial=None):
    """The uniformized chain of `source` as numpy arrays, without scipy.

    Returns (indptr, indices, data, info): the matrix in compressed sparse rows, states numbered
    from 0 whatever the input's numbering (row i holds indices[indptr[i]:indptr[i+1]] and
    data[...] in the order of the file the command line writes); indptr int32 (int64 past 2**31
    entries), indices int32, data float64. The arrays own their memory. `info` is as load()
    gives it.
    """
    if fmt not in (None, "tra", "explicit", "umb"):
        _usage(f"fmt {fmt!r} is not tra, explicit or umb")
    rule, value = _rule(rate, margin, factor)
    if threads is None:
        threads = 0
    else:
        try:
            count = _operator.index(threads)  # (numpy's integers too, not True)
        except TypeError:
            count = 0
        if isinstance(threads, bool) or not 1 <= count <= 1024:
            _usage(f"threads {threads!r} is not a number of threads from 1 to 1024")
        threads = count
    if initial is not None:
        initial = [int(s) for s in initial]
    if isinstance(source, (bytes, bytearray, memoryview)) or (
            not isinstance(source, (str, _os.PathLike)) and hasattr(source, "__buffer__")):
        path, data = "memory", source
    else:
        path, data = _os.fspath(source), None
        if isinstance(path, bytes):
            path = _os.fsdecode(path)
    (indptr, indices, values, summary, initial_states, labels,
     failure) = _native.read_matrix(path, data, fmt or "", rule, value, threads, initial)
    info = _summary(summary)
    if failure is not None:
        _raise(failure, info)
    for key in ("output", "digits", "done", "error"):
        info.pop(key, None)
    info["first_state"] = 0 if info["input_format"] in ("explicit", "umb") else 1
    info["transitions"] = len(values)
    info["initial_states"] = initial_states
    info["labels"] = dict(labels)
    return indptr, indices, values, info


def load(source, *, fmt=None, rate=None, margin=None, factor=None, threads=None, initial=None):
    """The uniformized chain P = I + Q/q of `source`, as a scipy.sparse.csr_matrix, and a dict.

    source: a path (str or os.PathLike; "-" for standard input) of a chain in the tra format,
        the explicit format or a UMB file holding a CTMC, plain or compressed with gzip, zstd,
        xz or bzip2; or the bytes of one (bytes, bytearray, memoryview).
    fmt: "tra", "explicit" or "umb" (default: as its first bytes say).
    rate, margin, factor: how q is chosen (one at most): q = rate (at least every exit rate),
        the largest exit rate plus margin (default 1), or times factor (at least 1).
    threads: how many to use (default: one a processor); the result is the same for every
        number.
    initial: the initial states (in the input's numbering), in place of a UMB input's own.

    P is n x n, float64, states numbered from 0, the exact doubles of the conversion. `info`
    holds q, the counts (states, transitions, declared_transitions, transition_lines,
    added_diagonals, absorbing_states), max_exit_rate and max_exit_state, input_format and
    first_state (how the input numbers its states: 0 or 1), the warnings (each a dict with its
    code and message), elapsed_seconds, initial_states (a numpy array, states from 0: a UMB
    input's, or those given) and labels (a UMB input's atomic propositions: name to a numpy
    array of states).

    Raises Error (see its subclasses) when the conversion fails, ImportError without scipy
    (load_arrays needs only numpy), KeyboardInterrupt on Ctrl-C.
    """
    try:
        import scipy.sparse
    except ImportError as e:
        raise ImportError("tra_uniformize.load needs scipy (Debian: python3-scipy); "
                          "load_arrays gives the same matrix as numpy arrays without it") from e
    indptr, indices, values, info = load_arrays(source, fmt=fmt, rate=rate, margin=margin,
                                                factor=factor, threads=threads, initial=initial)
    n = info["states"]
    matrix = scipy.sparse.csr_matrix((values, indices, indptr), shape=(n, n), copy=False)
    return matrix, info


_FLAGS = {"check", "strict", "no_sync"}
_VALUED = {"digits", "rate", "margin", "factor", "threads", "q_file", "from", "from_", "to",
           "compress", "level", "initial", "memory", "temp_dir", "json"}


def convert(infile, outfile=None, **options):
    """Converts infile into outfile as the command line does, and returns its summary (a dict).

    The options are the command line's, by their long names ("-" as "_"): digits (1 to 17, or
    "shortest"), rate, margin, factor, check (then no outfile), strict, threads, q_file,
    from_ (or "from"), to, compress, level (the compression's), initial (a list of states),
    no_sync, memory ("2GiB"), temp_dir and json (a file to write the summary to as well).
    outfile "-" is standard output.

    Raises Error (see its subclasses) when the conversion fails (its .summary is the summary),
    TypeError for an option the command line does not have, KeyboardInterrupt on Ctrl-C.
    """
    arguments = []
    for key, value in options.items():
        if key not in _FLAGS and key not in _VALUED:
            raise TypeError(f"convert() got an unexpected keyword argument {key!r}")
        name = "--" + key.rstrip("_").replace("_", "-")
        if key in _FLAGS:
            if value:
                arguments.append(name)
            continue
        if value is None:
            continue
        if key == "initial":
            value = ",".join(str(int(s)) for s in value)
        elif key in ("q_file", "json", "temp_dir"):
            value = _os.fspath(value)
        arguments.append(f"{name}={value}")
    arguments.append("--")
    arguments.append(_os.fspath(infile))
    if outfile is not None:
        arguments.append(_os.fspath(outfile))
    summary, failure = _native.run(arguments)
    info = _summary(summary)
    if failure is not None:
        _raise(failure, info)
    return info


def formats():
    """What this build reads and writes: a dict of lists, "inputs", "outputs" (formats) and
    "decompresses", "compresses" (compressions)."""
    return _native.formats()
