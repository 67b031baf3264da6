"""The Python package: its matrix against P = I + Q/q built here with numpy, a transient
distribution against scipy's matrix exponential, its failures, its threads, its command-line
twin, and Ctrl-C. Run by pytest with the package's build folder on PYTHONPATH."""

import gzip
import json
import os
import random
import subprocess
import sys
import tarfile
import threading

import numpy as np
import pytest
import scipy.sparse
import scipy.sparse.linalg
import scipy.stats

import tra_uniformize as t

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "umb"))
import umb_files  # noqa: E402  (the UMB tests' own writer)


def expected(lines, n, first):
    """P = I + Q/q of transition lines (from, to, rate), states numbered from `first`, worked
    out here: each state's exit rate sums all its rates, its self-loop's too."""
    exit_rate = np.zeros(n)
    Q = np.zeros((n, n))
    for s, d, rate in lines:
        s, d = s - first, d - first
        exit_rate[s] += rate
        Q[s, d] += rate
    Q -= np.diag(exit_rate)
    q = exit_rate.max() + 1.0
    return np.eye(n) + Q / q, q, Q


def chain_lines(n, per_state, seed):
    rng = random.Random(seed)
    lines = []
    for s in range(1, n + 1):
        for d in rng.sample(range(1, n + 1), per_state):
            lines.append((s, d, float("%.12g" % rng.uniform(0.001, 9.0))))
    rng.shuffle(lines)  # in no order of states
    return lines


def tra_text(lines, n):
    return ("STATES %d\nTRANSITIONS %d\n" % (n, len(lines)) +
            "".join("%d %d %.12g\n" % line for line in lines))


@pytest.fixture
def chain(tmp_path):
    n = 40
    lines = chain_lines(n, 5, seed=1)
    P, q, Q = expected(lines, n, 1)
    return tmp_path, lines, n, P, q, Q


def test_the_example_of_the_readme():
    here = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "queue.tra")
    P, info = t.load(here)
    assert (P.shape, info["q"]) == ((6, 6), 6.0)
    assert isinstance(P, scipy.sparse.csr_matrix) and P.dtype == np.float64


def test_each_source_gives_i_plus_q_over_q(chain):
    tmp, lines, n, want, q, _ = chain
    text = tra_text(lines, n)
    (tmp / "in.tra").write_text(text)
    (tmp / "in.txt").write_text("%d %d\n" % (n, len(lines)) +
                                "".join("%d %d %.12g\n" % (s - 1, d - 1, r) for s, d, r in lines))
    with gzip.open(tmp / "in.tra.gz", "wt") as f:
        f.write(text)
    sources = [tmp / "in.tra", str(tmp / "in.txt"), tmp / "in.tra.gz", text.encode(),
               bytearray(text.encode()), memoryview(text.encode())]
    for source in sources:
        P, info = t.load(source)
        assert P.shape == (n, n)
        assert info["q"] == q
        assert info["states"] == n and info["transition_lines"] == len(lines)
        assert info["transitions"] == P.nnz == len(lines) + info["added_diagonals"]
        assert info["first_state"] == (0 if str(source).endswith(".txt") else 1)
        np.testing.assert_allclose(P.toarray(), want, rtol=0, atol=1e-15)
        np.testing.assert_allclose(np.asarray(P.sum(axis=1)).ravel(), 1.0, rtol=0, atol=1e-14)


def test_the_arrays_are_the_same_for_every_thread_count(tmp_path):
    n = 3000
    lines = chain_lines(n, 8, seed=2)
    (tmp_path / "in.tra").write_text(tra_text(lines, n))
    arrays = [t.load_arrays(tmp_path / "in.tra", threads=j)[:3] for j in (1, 2, 4)]
    for other in arrays[1:]:
        for a, b in zip(arrays[0], other):
            assert a.dtype == b.dtype and np.array_equal(a, b)
    indptr, indices, data = arrays[0]
    assert indptr.dtype == np.int32 and indices.dtype == np.int32 and data.dtype == np.float64
    # Each row in the order of the file the command line writes: the same entries.
    out = tmp_path / "out.tra"
    t.convert(tmp_path / "in.tra", out, digits=17)
    rows = [l.split() for l in out.read_text().splitlines()[2:]]
    by_row = {}
    for s, d, p in rows:
        by_row.setdefault(int(s) - 1, []).append((int(d) - 1, float(p)))
    for s in (0, 1, n - 1):
        got = list(zip(indices[indptr[s]:indptr[s + 1]].tolist(),
                       data[indptr[s]:indptr[s + 1]].tolist()))
        assert got == by_row[s]


def test_a_transient_distribution_matches_the_matrix_exponential():
    n = 12
    lines = chain_lines(n, 3, seed=3)
    P, info = t.load(tra_text(lines, n).encode())
    _, q, Q = expected(lines, n, 1)
    start = np.zeros(n)
    start[0] = 1.0
    time = 0.7
    # Uniformization: sum over k of Poisson(k; q t) * start P^k.
    weights = scipy.stats.poisson.pmf(np.arange(400), q * time)
    assert weights[-1] < 1e-300
    v, result = start.copy(), np.zeros(n)
    for w in weights:
        result += w * v
        v = P.T @ v
    exact = scipy.sparse.linalg.expm_multiply(scipy.sparse.csr_matrix(Q).T * time, start)
    np.testing.assert_allclose(result, exact, rtol=0, atol=1e-12)


def test_a_umb_input_gives_its_initial_states_and_labels(tmp_path):
    index, members = umb_files.small_ctmc()
    umb_files.write_umb(str(tmp_path / "in.umb"), index, members)
    P, info = t.load(tmp_path / "in.umb")
    assert info["input_format"] == "umb" and info["first_state"] == 0
    assert info["initial_states"].tolist() == [0, 3]
    assert {k: v.tolist() for k, v in info["labels"].items()} == {"done": [2]}
    # State 2 has no branch: it stays where it is.
    assert P[2, 2] == 1.0 and P.getrow(2).nnz == 1
    P2, info2 = t.load(tmp_path / "in.umb", initial=[1])
    assert info2["initial_states"].tolist() == [1]
    assert (P2 != P).nnz == 0


@pytest.mark.parametrize("text, code, line", [
    ("STATES 2\nTRANSITIONS 1\n1 3 1\n", "state_out_of_range", 3),
    ("STATES 2\nTRANSITIONS 1\n1 2 x\n", "malformed_line", 3),
    ("STATES 2\nTRANSITIONS 1\n1 2 -1\n", "bad_rate", 3),
    ("STATES two\n", "malformed_header", 1),
    ("", "input_empty", None),
])
def test_each_failure_raises_with_its_code_and_line(tmp_path, text, code, line):
    (tmp_path / "bad.tra").write_text(text)
    with pytest.raises(t.InputError) as e:
        t.load(tmp_path / "bad.tra")
    assert isinstance(e.value, t.Error) and isinstance(e.value, ValueError)
    assert (e.value.code, e.value.line, e.value.path) == (code, line, str(tmp_path / "bad.tra"))
    assert str(e.value).startswith(str(tmp_path / "bad.tra") + (":%d: " % line if line else ": "))
    assert e.value.summary["error"]["code"] == code


def test_failures_of_the_system_options_and_formats(tmp_path):
    with pytest.raises(OSError) as e:
        t.load(tmp_path / "none.tra")
    assert isinstance(e.value, t.SystemFailure) and e.value.errno == 2
    assert e.value.code == "input_unreadable"
    assert str(e.value) == str(tmp_path / "none.tra") + ": No such file or directory"
    with pytest.raises(t.InputError) as e:
        t.load(b"STATES 1\nTRANSITIONS 0\n", rate=1, margin=2)
    assert e.value.code == "usage"
    with pytest.raises(t.InputError) as e:
        t.load(b"STATES 2\nTRANSITIONS 1\n1 2 5\n", rate=1)
    assert e.value.code == "rate_too_small" and e.value.path == "memory"
    with pytest.raises(t.InputError) as e:
        t.load(b"2 1\n0 1 5\n", fmt="tra")
    assert e.value.code == "malformed_header"
    # A DTMC is no chain of rates.
    index, members = umb_files.small_ctmc()
    index["transition-system"]["time"] = "discrete"
    umb_files.write_umb(str(tmp_path / "dtmc.umb"), index, members)
    with pytest.raises(t.InputError) as e:
        t.load(tmp_path / "dtmc.umb")
    assert e.value.code == "model_unsupported"


def test_load_without_scipy_says_what_is_missing(monkeypatch):
    monkeypatch.setitem(sys.modules, "scipy", None)
    monkeypatch.setitem(sys.modules, "scipy.sparse", None)
    with pytest.raises(ImportError, match="needs scipy"):
        t.load(b"STATES 1\nTRANSITIONS 0\n")
    indptr, indices, data, info = t.load_arrays(b"STATES 1\nTRANSITIONS 0\n")
    assert indptr.tolist() == [0, 1] and indices.tolist() == [0] and data.tolist() == [1.0]


def test_convert_does_what_the_command_line_does(tmp_path, chain):
    _, lines, n, _, q, _ = chain
    (tmp_path / "in.tra").write_text(tra_text(lines, n))
    summary = t.convert(tmp_path / "in.tra", tmp_path / "out.umb", initial=[1, 2],
                        compress="none", json=tmp_path / "sum.json")
    assert summary["done"] == 1 and summary["q"] == q and summary["error"] is None
    assert [w["code"] for w in summary["warnings"]] == []
    assert json.loads((tmp_path / "sum.json").read_text())["q"] == q
    with tarfile.open(tmp_path / "out.umb") as archive:
        assert archive.getnames()[0] == "index.json"
    tool = subprocess.run([os.environ["TRA_UNIFORMIZE"], "--digits=17", str(tmp_path / "in.tra"),
                           str(tmp_path / "cli.tra")], capture_output=True)
    assert tool.returncode == 0
    t.convert(tmp_path / "in.tra", tmp_path / "py.tra", digits=17)
    assert (tmp_path / "py.tra").read_bytes() == (tmp_path / "cli.tra").read_bytes()
    assert t.convert(tmp_path / "in.tra", check=True)["output"] is None
    t.convert(tmp_path / "in.tra", tmp_path / "out.tra.gz", level=9, temp_dir=tmp_path,
              digits=17)
    assert gzip.decompress((tmp_path / "out.tra.gz").read_bytes()) == \
        (tmp_path / "cli.tra").read_bytes()
    with pytest.raises(t.InputError) as e:
        t.convert(tmp_path / "in.tra", tmp_path / "out.tra.gz", level=10)
    assert str(e.value) == str(tmp_path / "out.tra.gz") + ": the level 10 is not one of gzip's, 1 to 9"
    (tmp_path / "out.tra").write_text("old")
    with pytest.raises(t.InputError) as e:
        t.convert(tmp_path / "in.tra", tmp_path / "out.tra", rate=0.5)
    assert e.value.code == "rate_too_small" and e.value.summary["done"] == 0
    assert (tmp_path / "out.tra").read_text() == "old"
    with pytest.raises(t.InputError) as e:
        t.convert(tmp_path / "in.tra", tmp_path / "out.tra", digits=99)
    assert e.value.code == "usage"
    with pytest.raises(TypeError):
        t.convert(tmp_path / "in.tra", tmp_path / "out.tra", bogus=1)
    assert t.formats()["outputs"] == ["tra", "explicit", "mtx", "umb"]


CTRL_C = """
import os, signal, threading, tra_uniformize as t
threading.Timer(0.5, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
try:
    t.load("-", threads=%d)
except KeyboardInterrupt:
    print("interrupted")
"""


@pytest.mark.parametrize("threads", [1, 2])
def test_ctrl_c_stops_a_long_load_and_leaves_nothing(tmp_path, threads):
    # Standard input that never ends: only Ctrl-C stops the load, and the timer that sends it
    # runs only if the load has let go of the GIL.
    spool = tmp_path / "spool"
    spool.mkdir()
    env = dict(os.environ, TMPDIR=str(spool))
    child = subprocess.Popen([sys.executable, "-c", CTRL_C % threads], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, env=env)

    def feed():
        try:
            child.stdin.write(b"STATES 2\nTRANSITIONS 9\n")
            block = b"1 2 0.5\n2 1 0.25\n" * 50000
            while True:
                child.stdin.write(block)
        except (BrokenPipeError, ValueError, OSError):
            pass

    writer = threading.Thread(target=feed, daemon=True)
    writer.start()
    out = child.stdout.read()
    child.wait(timeout=60)
    assert out == b"interrupted\n"
    assert child.returncode == 0
    assert os.listdir(spool) == []
