"""End-to-end tests of UMB inputs and outputs: the tool is run on UMB files built here (tarfile,
json and numpy, no code of the tool's), and its UMB outputs are read back the same way and
checked against the uniformized chain worked out here: P = I + Q/q, row by row, in the order
the tra output writes.

Run: test_umb.py PATH_TO_TOOL [unittest arguments]
"""
import gzip
import json
import os
import subprocess
import sys
import tarfile
import tempfile
import unittest

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import umb_files as u  # noqa: E402

TOOL = None
EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples")


def run(args, cwd, env=None, stdin=None):
    full_env = dict(os.environ)
    full_env.pop("SOURCE_DATE_EPOCH", None)
    full_env.update(env or {})
    r = subprocess.run([TOOL] + args, cwd=cwd, env=full_env, input=stdin,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return r.returncode, r.stdout.decode(errors="replace"), r.stderr.decode()


def uniformized_rows(rows):
    """rows[s] = (E(s), [(t, p), ...]): the rows of P as the tra output writes them, with q."""
    rates = [[(t, e * p) for t, p in branches] for e, branches in rows]
    exits = []
    for r in rates:
        total = 0.0
        for _, v in r:
            total += v
        exits.append(total)
    q = max(exits + [0.0]) + 1.0
    out = []
    for s, r in enumerate(rates):
        row = []
        has_diagonal = any(t == s for t, _ in r)
        if not has_diagonal:
            row.append((s, (0.0 - exits[s]) / q + 1.0))
        for t, v in r:
            row.append((t, (v - exits[s]) / q + 1.0 if t == s else v / q))
        out.append(row)
    return out, q


def rows_of(members):
    """The DTMC's rows as read from a UMB output's members."""
    csr = np.frombuffer(members["choice-to-branches.bin"], dtype="<u8")
    targets = np.frombuffer(members["branch-to-target.bin"], dtype="<u8")
    probabilities = np.frombuffer(members["branch-to-probability.bin"], dtype="<f8")
    return [[(int(targets[k]), float(probabilities[k])) for k in range(csr[s], csr[s + 1])]
            for s in range(len(csr) - 1)]


def rows_of_text(text, first_state):
    """The rows of a tra or explicit text output (its values read back as doubles), states
    numbered from 0, each row's lines in file order."""
    lines = text.split("\n")
    n = int(lines[0].split()[-2 if first_state == 0 else 1])
    rows = [[] for _ in range(n)]
    for line in lines[2 if first_state == 1 else 1:]:
        if line:
            a, b, v = line.split()
            rows[int(a) - first_state].append((int(b) - first_state, float(v)))
    return rows


SMALL_ROWS = [
    (3.0, [(1, 0.5), (0, 0.25), (3, 0.25)]),
    (2.0, [(0, 0.75), (2, 0.25)]),
    (0.0, []),
    (4.0, [(1, 0.5), (1, 0.5)]),
]


class UmbCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, index, members, **kw):
        u.write_umb(self.path(name), index, members, **kw)

    def tool(self, *args, **kw):
        return run(list(args), self.dir, **kw)


class ReadsAndWrites(UmbCase):
    def test_umb_to_umb_is_the_uniformized_chain_with_the_model_carried_over(self):
        index, members = u.small_ctmc()
        self.write("in.umb", index, members)
        status, out, err = self.tool("in.umb", "out.umb")
        self.assertEqual((status, err), (0, ""), out)
        self.assertEqual(out, "q = 5.000000\ndone: 1\n")
        with open(self.path("out.umb"), "rb") as f:
            head = f.read(10)
        # gzip by default, with no time and no name in its header
        self.assertEqual(head[:3], b"\x1f\x8b\x08")
        self.assertEqual(head[3], 0)
        self.assertEqual(head[4:8], b"\0\0\0\0")
        got_index, got = u.read_umb(self.path("out.umb"))
        names = list(got)
        self.assertEqual(names[:5], ["index.json", "state-is-initial.bin", "choice-to-branches.bin",
                                     "branch-to-target.bin", "branch-to-probability.bin"])
        want, q = uniformized_rows(SMALL_ROWS)
        self.assertEqual(rows_of(got), want)  # exact doubles
        for row in rows_of(got):
            self.assertAlmostEqual(sum(p for _, p in row), 1.0, places=15)
        ts = got_index["transition-system"]
        self.assertEqual(ts["time"], "discrete")
        self.assertEqual(ts["#players"], 0)
        self.assertEqual((ts["#states"], ts["#choices"], ts["#branches"]), (4, 4, 10))
        self.assertEqual(ts["#initial-states"], 2)
        self.assertEqual(ts["branch-probability-type"], {"type": "double", "size": 64})
        self.assertNotIn("exit-rate-type", ts)
        fd = got_index["file-data"]
        self.assertEqual(fd["tool"], "tra-uniformize")
        self.assertNotIn("creation-date", fd)
        self.assertEqual(fd["parameters"]["uniformization-rate"], q)
        self.assertEqual(got_index["model-data"], index["model-data"])
        self.assertEqual(got_index["annotations"], index["annotations"])
        self.assertEqual(got_index["valuations"], index["valuations"])
        for name in ["state-is-initial.bin", "annotations/rewards/time/states/values.bin",
                     "annotations/rewards/steps/choices/values.bin",
                     "annotations/aps/done/states/values.bin",
                     "valuations/states/valuations.bin"]:
            self.assertEqual(got[name], members[name], name)
        self.assertNotIn("state-to-exit-rate.bin", got)
        # Values on branches: the input branch's own, 0 for an added diagonal branch (states
        # 1, 2 and 3 have one, in front of their rows).
        moves = np.frombuffer(got["annotations/rewards/moves/branches/values.bin"], dtype="<f8")
        self.assertEqual(list(moves), [1, 2, 3, 0, 4, 5, 0, 0, 6, 7])
        hop = u.bits_of(got["annotations/aps/hop/branches/values.bin"], 10)
        self.assertEqual(hop, [True, True, True, False, True, True, False, False, True, True])
        self.assertEqual(len(got["annotations/aps/hop/branches/values.bin"]), 8)

    def test_umb_to_text_outputs(self):
        index, members = u.small_ctmc()
        self.write("in.umb", index, members)
        want, q = uniformized_rows(SMALL_ROWS)
        # The text lists the rows in the input's order, each absorbing state's "s s 1" last.
        for args, first in [(["-d", "17", "in.umb", "out.tra"], 1),
                            (["-d", "17", "--to", "explicit", "in.umb", "out.txt"], 0)]:
            status, out, err = self.tool(*args)
            self.assertEqual((status, err), (0, ""), args)
            with open(self.path(args[-1])) as f:
                text = f.read()
            self.assertEqual(rows_of_text(text, first), want, args)
        status, _, err = self.tool("in.umb", "out.mtx")
        self.assertEqual((status, err), (0, ""))
        with open(self.path("out.mtx")) as f:
            lines = [l for l in f.read().split("\n") if l and not l.startswith("%")]
        self.assertEqual(lines[0], "4 4 10")
        entries = [(int(a) - 1, int(b) - 1, float(v)) for a, b, v in (l.split() for l in lines[1:])]
        self.assertEqual(sorted(entries),
                         sorted((s, t, p) for s, row in enumerate(want) for t, p in row))

    def test_text_to_umb_has_the_rows_of_the_text_output(self):
        queue = os.path.join(EXAMPLES, "queue.tra")
        # Unsorted too: the lines of the example, reversed.
        with open(queue) as f:
            lines = f.read().splitlines()
        with open(self.path("shuffled.tra"), "w") as f:
            f.write("\n".join(lines[:2] + lines[:1:-1]) + "\n")
        for name in [queue, "shuffled.tra"]:
            status, out, err = self.tool("-d", "17", name, "out.tra")
            self.assertEqual(status, 0, err)
            with open(self.path("out.tra")) as f:
                text_rows = rows_of_text(f.read(), 1)
            status, out, err = self.tool("--compress", "none", "--initial", "1,3", name, "out.umb")
            self.assertEqual((status, err), (0, ""), name)
            with open(self.path("out.umb"), "rb") as f:
                self.assertEqual(f.read(512)[257:262], b"ustar")
            got_index, got = u.read_umb(self.path("out.umb"))
            self.assertEqual(rows_of(got), text_rows, name)
            self.assertEqual(u.bits_of(got["state-is-initial.bin"], 6),
                             [True, False, True, False, False, False])
            self.assertEqual(got_index["transition-system"]["#initial-states"], 2)
            self.assertEqual(got_index["file-data"]["parameters"]["input-format"], "tra")
        # Without --initial: none, and a note that says so.
        status, out, err = self.tool(queue, "out.umb")
        self.assertEqual(status, 0)
        self.assertEqual(err, "tra-uniformize: out.umb: note: the UMB output has no initial states "
                              "(the input names none) (--initial names them)\n")
        got_index, got = u.read_umb(self.path("out.umb"))
        self.assertEqual(got_index["transition-system"]["#initial-states"], 0)
        self.assertEqual(got["state-is-initial.bin"], bytes(8))
        status, out, err = self.tool("--initial", "7", queue, "out2.umb")
        self.assertEqual(status, 1)
        self.assertEqual(err, "tra-uniformize: " + queue + ": the initial state 7 is not a state "
                              "of the input (from 1 to 6)\n")
        self.assertFalse(os.path.exists(self.path("out2.umb")))

    def test_an_input_in_no_order_gives_the_rows_of_the_text_output(self):
        # 30,000 lines in no order: the rows are written where they stand, staged or not.
        import random
        rng = random.Random(7)
        n = 3000
        lines = ["%d %d %.17g" % (rng.randint(1, n), rng.randint(1, n), rng.random())
                 for _ in range(30000)]
        with open(self.path("in.tra"), "w") as f:
            f.write("STATES %d\nTRANSITIONS %d\n%s\n" % (n, len(lines), "\n".join(lines)))
        status, _, err = self.tool("-d", "17", "in.tra", "out.tra")
        self.assertEqual(status, 0, err)
        with open(self.path("out.tra")) as f:
            text_rows = rows_of_text(f.read(), 1)
        for compress in ["none", "gzip"]:
            status, _, err = self.tool("--compress", compress, "--initial", "1", "in.tra",
                                       "out.umb")
            self.assertEqual((status, err), (0, ""), compress)
            _, got = u.read_umb(self.path("out.umb"))
            self.assertEqual(rows_of(got), text_rows, compress)

    def test_large_inputs_split_among_threads_give_the_same_bytes_and_the_first_fault(self):
        # 600,000 branches: ranges of states on threads of their own in both passes.
        n, per = 60000, 10
        rng = np.random.default_rng(3)
        targets = rng.integers(0, n, size=n * per).astype("<u8")
        probabilities = np.full(n * per, 1.0 / per, dtype="<f8")
        index = u.ctmc_index(n, n * per, 0)
        members = {
            "state-to-exit-rate.bin": (rng.random(n) * 10).astype("<f8").tobytes(),
            "choice-to-branches.bin": (np.arange(n + 1, dtype="<u8") * per).tobytes(),
            "branch-to-target.bin": targets.tobytes(),
            "branch-to-probability.bin": probabilities.tobytes(),
        }
        self.write("in.umb", index, members)
        outputs = set()
        for threads in ["1", "2", "3"]:
            status, _, err = self.tool("-j", threads, "--compress", "none", "in.umb", "out.umb")
            self.assertEqual((status, err), (0, ""), threads)
            with open(self.path("out.umb"), "rb") as f:
                outputs.add(f.read())
        self.assertEqual(len(outputs), 1)
        # Faults late in the file and early: the first in the file's order is told, whatever
        # the threads.
        late = targets.copy()
        late[590000] = n
        members["branch-to-target.bin"] = late.tobytes()
        self.write("late.umb", index, members)
        early = late.copy()
        early[10] = n + 5
        members["branch-to-target.bin"] = early.tobytes()
        self.write("early.umb", index, members)
        for name, branch, target in [("late.umb", 590000, n), ("early.umb", 10, n + 5)]:
            for threads in ["1", "2"]:
                status, _, err = self.tool("-j", threads, name, "out2.umb")
                self.assertEqual(status, 1)
                self.assertEqual(err, "tra-uniformize: %s: branch-to-target.bin: branch %d (of state "
                                      "%d): target %d is not a state (there are %d)\n"
                                 % (name, branch, branch // per, target, n))

    def test_threads_inputs_and_compressions_give_the_same_bytes(self):
        index, members = u.small_ctmc()
        self.write("in.umb", index, members)
        self.write("in.gz.umb", index, members, compress="gzip")
        self.write("in.xz.umb", index, members, compress="xz")
        outputs = {}
        for name in ["in.umb", "in.gz.umb", "in.xz.umb"]:
            for threads in ["1", "2", "4"]:
                for out in ["out.umb", "out.tra"]:
                    status, _, err = self.tool("-j", threads, name, out)
                    self.assertEqual((status, err), (0, ""), (name, threads, out))
                    with open(self.path(out), "rb") as f:
                        outputs.setdefault(out, set()).add(f.read())
        self.assertEqual(len(outputs["out.umb"]), 1)
        self.assertEqual(len(outputs["out.tra"]), 1)
        # Through a pipe, plain and compressed.
        for name in ["in.umb", "in.xz.umb"]:
            with open(self.path(name), "rb") as f:
                data = f.read()
            status, _, err = self.tool("-", "out.umb", stdin=data)
            self.assertEqual((status, err), (0, ""))
            with open(self.path("out.umb"), "rb") as f:
                self.assertIn(f.read(), outputs["out.umb"])
        # The compressions asked for, whatever the name, and standard output compressed too.
        plain = gzip.decompress(next(iter(outputs["out.umb"])))
        for compress, check in [("none", lambda b: b), ("xz", None), ("gzip", gzip.decompress)]:
            status, _, err = self.tool("--compress", compress, "in.umb", "x.umb")
            self.assertEqual((status, err), (0, ""))
            with open(self.path("x.umb"), "rb") as f:
                data = f.read()
            if check is None:
                self.assertEqual(data[:6], b"\xfd7zXZ\x00")
                import lzma
                data = lzma.decompress(data)
            else:
                data = check(data)
            self.assertEqual(data, plain, compress)
        r = subprocess.run([TOOL, "--compress", "gzip", "in.umb", "-"], cwd=self.dir,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual({gzip.decompress(r.stdout)}, outputs["out.tra"])  # (text, as named)
        status, _, err = self.tool("--compress", "xz", "in.umb", "x.umb.gz")
        self.assertEqual(status, 2 if "usage" in err else 1, err)
        self.assertIn("x.umb.gz: the output's name asks for gzip, but xz is asked", err)

    def test_a_stage_that_cannot_be_written_says_what_it_needs(self):
        # A compressed archive is staged whole before it is compressed: a file size limit below
        # its size fails the staging, naming the directory and the archive's size, the output
        # untouched and the directory left empty.
        index, members = u.small_ctmc()
        self.write("in.umb", index, members)
        status, _, err = self.tool("--compress", "none", "in.umb", "plain.umb")
        self.assertEqual((status, err), (0, ""))
        size = os.path.getsize(self.path("plain.umb"))
        os.mkdir(self.path("stage"))
        with open(self.path("out.umb"), "wb") as f:
            f.write(b"old")

        def limit():
            import resource
            import signal
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (2048, 2048))
        r = subprocess.run([TOOL, "--temp-dir", "stage", "in.umb", "out.umb"], cwd=self.dir,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=limit)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stderr.decode(),
                         "tra-uniformize: out.umb: cannot stage the archive in stage: File too "
                         "large; it needs %d bytes there, as many as the archive has uncompressed "
                         "(--temp-dir names another directory)\n" % size)
        self.assertEqual(open(self.path("out.umb"), "rb").read(), b"old")
        self.assertEqual(os.listdir(self.path("stage")), [])

    def test_a_creation_date_only_where_asked(self):
        index, members = u.small_ctmc()
        self.write("in.umb", index, members)
        status, _, err = self.tool("in.umb", "out.umb", env={"SOURCE_DATE_EPOCH": "1700000000"})
        self.assertEqual((status, err), (0, ""))
        got_index, _ = u.read_umb(self.path("out.umb"))
        self.assertEqual(got_index["file-data"]["creation-date"], 1700000000)
        with tarfile.open(self.path("out.umb")) as tar:
            self.assertEqual({m.mtime for m in tar}, {1700000000})

    def test_check_json_and_q_file(self):
        index, members = u.small_ctmc()
        self.write("in.umb", index, members)
        status, out, err = self.tool("--check", "--json", "in.umb")
        self.assertEqual(status, 0, err)
        summary = json.loads(out)
        self.assertEqual(summary["input_format"], "umb")
        self.assertEqual((summary["states"], summary["transition_lines"],
                          summary["added_diagonals"], summary["absorbing_states"]), (4, 7, 3, 1))
        self.assertEqual(summary["q"], 5)
        status, out, err = self.tool("-q", "--q-file", "q.txt", "in.umb", "out.umb")
        self.assertEqual((status, out, err), (0, "", ""))
        with open(self.path("q.txt")) as f:
            self.assertEqual(f.read(), "5\n")


def broken(edit):
    """The small CTMC with edit(index, members) applied."""
    index, members = u.small_ctmc()
    edit(index, members)
    return index, members


def set_ts(key, value):
    return lambda i, m: i["transition-system"].__setitem__(key, value)


def set_member(name, array):
    return lambda i, m: m.__setitem__(name, array.tobytes())


class Refuses(UmbCase):
    def check(self, index, members, message, code, **kw):
        self.write("in.umb", index, members, **kw)
        with open(self.path("out.umb"), "w") as f:
            f.write("old\n")
        status, out, err = self.tool("--json", "in.umb", "out.umb")
        self.assertEqual(status, 1, err)
        summary = json.loads(out)
        self.assertEqual(summary["error"]["message"], message)
        self.assertEqual(summary["error"]["code"], code)
        self.assertEqual(err, "tra-uniformize: in.umb: " + message + "\n")
        with open(self.path("out.umb")) as f:
            self.assertEqual(f.read(), "old\n")
        self.assertEqual(sorted(os.listdir(self.dir)), ["in.umb", "out.umb"])

    def test_models_that_are_no_ctmc(self):
        takes = ": this tool takes a CTMC (time \"stochastic\", 0 players)"
        cases = [
            (set_ts("time", "discrete"),
             "the file holds a DTMC (time \"discrete\"), which is discrete already" + takes),
            (set_ts("#players", 1),
             "the file holds a nondeterministic model (1 player, time \"stochastic\")" + takes),
            (set_ts("time", "urgent-stochastic"),
             "the file holds a model with urgent states (time \"urgent-stochastic\")" + takes),
            (set_ts("branch-probability-type", {"type": "rational", "size": 128}),
             "the file holds branch probabilities of type rational of 128 bits, not double"
             + takes),
            (set_ts("exit-rate-type", {"type": "double-interval"}),
             "the file holds exit rates of type double-interval, not double" + takes),
        ]
        for edit, message in cases:
            with self.subTest(message=message):
                self.check(*broken(edit), message, "model_unsupported")

    def test_structural_faults(self):
        f8 = lambda values: np.array(values, dtype="<f8")  # noqa: E731
        u8 = lambda values: np.array(values, dtype="<u8")  # noqa: E731
        cases = [
            (set_member("choice-to-branches.bin", u8([0, 3, 2, 7, 7])),
             "choice-to-branches.bin: entry 2 (2) is less than the one before (3)"),
            (set_member("choice-to-branches.bin", u8([1, 3, 5, 5, 7])),
             "choice-to-branches.bin: starts at 1, not at 0"),
            (set_member("choice-to-branches.bin", u8([0, 3, 5, 5, 6])),
             "choice-to-branches.bin: ends at 6, not at #branches (7)"),
            (set_member("choice-to-branches.bin", u8([0, 3, 5, 5, 9])),
             "choice-to-branches.bin: entry 4 (9) is past #branches (7)"),
            (set_member("branch-to-target.bin", u8([1, 0, 3, 0, 2, 1])),
             "branch-to-target.bin: 48 bytes, where 56 are due"),
            (set_member("branch-to-target.bin", u8([1, 0, 3, 0, 4, 1, 1])),
             "branch-to-target.bin: branch 4 (of state 1): target 4 is not a state (there are 4)"),
            (lambda i, m: m.pop("branch-to-probability.bin"),
             "the archive holds no branch-to-probability.bin"),
            (set_ts("#states", 5000000000),
             "index.json: #states 5000000000 is more than this tool holds (2147483647)"),
            (lambda i, m: i["transition-system"].pop("#branches"),
             "index.json: transition-system has no #branches count"),
            (set_ts("#initial-states", 3),
             "state-is-initial.bin: 2 initial states, where index.json says 3"),
            (set_member("state-to-exit-rate.bin", f8([3, 2, -1, 4])),
             "state-to-exit-rate.bin: state 2: exit rate -1 is negative"),
            (set_member("state-to-exit-rate.bin", f8([3, np.inf, 0, 4])),
             "state-to-exit-rate.bin: state 1: exit rate inf is not a finite number"),
            (set_member("branch-to-probability.bin", f8([0.5, 0.25, 0.25, 0.75, np.nan, 0.5, 0.5])),
             "branch-to-probability.bin: branch 4 (of state 1): probability nan is not a finite "
             "number"),
            (set_member("branch-to-probability.bin", f8([0.5, 0.25, 0.25, 0.75, 1.5, 0.5, 0.5])),
             "branch-to-probability.bin: branch 4 (of state 1): probability 1.5 is above 1"),
            (set_member("branch-to-target.bin", u8([0, 0, 3, 0, 2, 1, 1])),
             "branch-to-target.bin: branch 1: state 0 has a second branch to itself"),
            # The sum passes the largest double at the state's third branch, not before.
            (lambda i, m: (set_member("state-to-exit-rate.bin", f8([1.7e308, 2, 0, 4]))(i, m),
                           set_member("branch-to-probability.bin",
                                      f8([0.5, 0.25, 0.75, 0.75, 0.25, 0.5, 0.5]))(i, m)),
             "branch-to-probability.bin: branch 2: the exit rate of state 0 overflows"),
            (set_member("branch-to-target.bin", u8([1, 0, 3, 1, 1, 3, 3])),
             "branch-to-target.bin: branch 4: state 1 has a second branch to itself"),
        ]
        codes = {"negative": "bad_rate", "finite": "bad_rate", "above": "bad_rate",
                 "not a state": "state_out_of_range", "itself": "second_diagonal",
                 "overflows": "exit_rate_overflow",
                 "holds (": "count_out_of_range"}
        for edit, message in cases:
            code = next((c for k, c in codes.items() if k in message), "malformed_container")
            with self.subTest(message=message):
                self.check(*broken(edit), message, code)

    def test_broken_archives_and_indexes(self):
        index, members = u.small_ctmc()
        self.write("good.umb", index, members)
        with open(self.path("good.umb"), "rb") as f:
            good = f.read()
        self.write("good.gz.umb", index, members, compress="gzip")
        with open(self.path("good.gz.umb"), "rb") as f:
            good_gz = f.read()
        second = good.index(b"state-is-initial.bin")  # its header
        cases = [
            (good[:second + 512 + 4],
             "the archive is cut short in member state-is-initial.bin (8 bytes from byte %d, of %d)"
             % (second + 512, second + 516)),
            (good[:second + 600], "the archive is cut short at byte %d" % (second + 600)),
            (good[:second + 148] + b"x" + good[second + 149:],
             "the tar header at byte %d has a wrong checksum" % second),
            (good[:second + 257] + b"x" + good[second + 258:],
             "the tar header at byte %d is not a ustar header" % second),
            (good_gz[:len(good_gz) // 2], ":1: the compressed data is truncated"),
        ]
        for data, start in cases:
            with self.subTest(start=start):
                with open(self.path("in.umb"), "wb") as f:
                    f.write(data)
                status, _, err = self.tool("in.umb", "out.umb")
                self.assertEqual(status, 1, err)
                self.assertEqual(err, "tra-uniformize: in.umb" + ("" if start[0] == ":" else ": ")
                                 + start + "\n")
                self.assertFalse(os.path.exists(self.path("out.umb")))
        # Not even a header, named UMB.
        with open(self.path("in.umb"), "wb") as f:
            f.write(b"garbage")
        status, _, err = self.tool("--from", "umb", "in.umb", "out.umb")
        self.assertEqual((status, err), (1, "tra-uniformize: in.umb: it is no tar archive: its 7 "
                                            "bytes are less than a header\n"))
        # An index that is no JSON, or lacks what it needs.
        for text, message in [(b"{\"format-version\": 1,", "index.json: is not JSON (at byte 22)"),
                              (b"[]", "index.json: is not a JSON object"),
                              (b"{\"format-version\": 1}", "index.json: has no transition-system"),
                              (b"{\"format-version\": 2}",
                               "index.json: format version 2, which this tool does not read (it "
                               "reads version 1)")]:
            with self.subTest(message=message):
                with tarfile.open(self.path("in.umb"), "w", format=tarfile.USTAR_FORMAT) as tar:
                    info = tarfile.TarInfo("index.json")
                    info.size = len(text)
                    import io
                    tar.addfile(info, io.BytesIO(text))
                status, _, err = self.tool("in.umb", "out.umb")
                self.assertEqual(status, 1)
                self.assertEqual(err, "tra-uniformize: in.umb: " + message + "\n")


if __name__ == "__main__":
    TOOL = os.path.abspath(sys.argv.pop(1))
    unittest.main()
