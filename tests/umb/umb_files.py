"""Writes and reads UMB files for the tests, independently of the tool: tarfile for the archive,
json for the index, numpy for the arrays.

As a program:
  umb_files.py ctmc OUT.umb [--compress none|gzip|xz]   a small CTMC with everything a model may
                                                         carry (see small_ctmc)
  umb_files.py from-tra IN.tra OUT.umb [--compress ...]  a tra file's chain as a CTMC: E(s) the
                                                         state's rates' sum, p(k) = rate / E(s)
  umb_files.py dump IN.umb                               the index and each member's size
"""
import io
import json
import sys
import tarfile

import numpy as np


def bitset(flags):
    """A UMB bool member: bit i of the little-endian number is entry i, padded to 64 bits."""
    n = len(flags)
    words = np.zeros((n + 63) // 64, dtype="<u8")
    for i, f in enumerate(flags):
        if f:
            words[i // 64] |= np.uint64(1) << np.uint64(i % 64)
    return words.tobytes()


def bits_of(data, n):
    words = np.frombuffer(data, dtype="<u8")
    return [bool((int(words[i // 64]) >> (i % 64)) & 1) for i in range(n)]


def write_umb(path, index, members, compress="none", order=None):
    """index: a dict, written as index.json first; members: name -> bytes."""
    mode = {"none": "w", "gzip": "w:gz", "xz": "w:xz"}[compress]
    names = order if order is not None else list(members)
    with tarfile.open(path, mode, format=tarfile.USTAR_FORMAT) as tar:
        def add(name, data):
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
        add("index.json", json.dumps(index).encode())
        for name in names:
            add(name, members[name])


def read_umb(path):
    """(index, members): the index as a dict, every member's bytes by name, in archive order."""
    members = {}
    with tarfile.open(path, "r:*") as tar:
        for info in tar:
            if info.isfile():
                members[info.name] = tar.extractfile(info).read()
    return json.loads(members["index.json"]), members


def ctmc_index(states, branches, initial):
    return {
        "format-version": 1, "format-revision": 0,
        "model-data": {"name": "test model", "version": "1"},
        "transition-system": {
            "time": "stochastic", "#players": 0, "#states": states, "#initial-states": initial,
            "#choices": states, "#choice-actions": 0, "#branches": branches,
            "#branch-actions": 0, "#observations": 0,
            "branch-probability-type": {"type": "double", "size": 64},
            "exit-rate-type": {"type": "double", "size": 64},
        },
    }


def ctmc(rows, initial=(0,)):
    """rows[s] = (E(s), [(target, p), ...]): the index and the members of the CTMC."""
    n = len(rows)
    csr = [0]
    targets, probabilities, rates = [], [], []
    for exit_rate, branches in rows:
        rates.append(exit_rate)
        for t, p in branches:
            targets.append(t)
            probabilities.append(p)
        csr.append(len(targets))
    members = {
        "state-is-initial.bin": bitset([s in initial for s in range(n)]),
        "state-to-exit-rate.bin": np.array(rates, dtype="<f8").tobytes(),
        "choice-to-branches.bin": np.array(csr, dtype="<u8").tobytes(),
        "branch-to-target.bin": np.array(targets, dtype="<u8").tobytes(),
        "branch-to-probability.bin": np.array(probabilities, dtype="<f8").tobytes(),
    }
    return ctmc_index(n, len(targets), len(initial)), members


def small_ctmc():
    """Four states: 0 with a self-loop, 1 without, 2 absorbing (no branch), 3 with two branches
    to the same target; rewards on states, choices and branches, labels and valuations."""
    rows = [
        (3.0, [(1, 0.5), (0, 0.25), (3, 0.25)]),
        (2.0, [(0, 0.75), (2, 0.25)]),
        (0.0, []),
        (4.0, [(1, 0.5), (1, 0.5)]),
    ]
    index, members = ctmc(rows, initial=(0, 3))
    b = index["transition-system"]["#branches"]
    index["annotations"] = {
        "rewards": {
            "time": {"applies-to": ["states"], "type": {"type": "double", "size": 64}},
            "steps": {"applies-to": ["choices"], "type": {"type": "int", "size": 32}},
            "moves": {"applies-to": ["branches"], "type": {"type": "double", "size": 64}},
        },
        "aps": {"done": {"applies-to": ["states"], "type": {"type": "bool"}},
                "hop": {"applies-to": ["branches"], "type": {"type": "bool"}}},
    }
    index["valuations"] = {"states": {"variables": [{"name": "x", "type": {"type": "int",
                                                                          "size": 32}}]}}
    members["annotations/rewards/time/states/values.bin"] = \
        np.array([1.5, 2.5, 0.0, 4.0], dtype="<f8").tobytes()
    members["annotations/rewards/steps/choices/values.bin"] = \
        np.array([1, 2, 3, 4], dtype="<i4").tobytes()
    members["annotations/rewards/moves/branches/values.bin"] = \
        np.arange(1, b + 1, dtype="<f8").tobytes()
    members["annotations/aps/done/states/values.bin"] = bitset([False, False, True, False])
    members["annotations/aps/hop/branches/values.bin"] = bitset([True] * b)
    members["valuations/states/valuations.bin"] = np.array([10, 11, 12, 13], dtype="<i4").tobytes()
    return index, members


def from_tra(path):
    with open(path) as f:
        lines = [l.split() for l in f if l.strip()]
    n = int(lines[0][1])
    out = [[] for _ in range(n)]
    for a, b, r in lines[2:]:
        out[int(a) - 1].append((int(b) - 1, float(r)))
    rows = []
    for branches in out:
        e = sum(r for _, r in branches)
        rows.append((e, [(t, r / e if e > 0 else 0.0) for t, r in branches]))
    return ctmc(rows)


def main(argv):
    compress = "none"
    if "--compress" in argv:
        i = argv.index("--compress")
        compress = argv[i + 1]
        del argv[i:i + 2]
    if argv[0] == "ctmc":
        write_umb(argv[1], *small_ctmc(), compress=compress)
    elif argv[0] == "from-tra":
        write_umb(argv[2], *from_tra(argv[1]), compress=compress)
    elif argv[0] == "dump":
        index, members = read_umb(argv[1])
        print(json.dumps(index, indent=1))
        for name, data in members.items():
            print(name, len(data))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
