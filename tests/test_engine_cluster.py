"""--cluster and quorvel.count(cluster=...) against a real Dask LocalCluster
of separate worker processes: the rows and refusals of --jobs 1, and no
temporary folder left behind. Where Dask's distributed package cannot be
imported (it is Debian's python3-distributed, for the system's python3),
these tests are skipped, saying so; the refusal without Dask runs
everywhere."""

import contextlib
import io
import errno
import os
import random
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import quorvel
from tests import support
from tests.engine_support import Folder, assembler_files, gtf, run_command, transcript
from tests.test_engine_parallel import RULE_OPTIONS, ShardRows
from tests.test_engine_spill import LEFT_AS_IT_IS, Decoys, TmpFolder

try:
    import distributed
except ImportError:  # skipped below, with the reason
    distributed = None

NO_DASK = "Dask's distributed package is not installed for %s" % sys.executable


@unittest.skipIf(distributed is None, NO_DASK)
class OnACluster(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1,
                                               processes=True, dashboard_address=None)
        cls.folder = Folder()
        rng = random.Random(13)
        texts = assembler_files(rng, 3, 80)
        cls.samples = [cls.folder.write(name + ".gtf", text) for name, text in texts]
        cls.merged = cls.folder.write("merged.gtf", "".join(text for _, text in texts))

    @classmethod
    def tearDownClass(cls):
        cls.cluster.close()
        cls.folder.remove()

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="quorvel-cluster-test-")
        self.addCleanup(os.rmdir, self.tmp)  # fails if anything was left inside

    def on_cluster(self, inputs, **options):
        return quorvel.count(inputs, cluster=self.cluster.scheduler_address, tmp=self.tmp,
                             **options)

    def test_rows_of_one_job(self):
        for inputs in (self.merged, self.samples, {"x": self.samples[0], "y": self.merged}):
            expected = quorvel.count(inputs, jobs=1)
            for rows in ("", "3", "40"):
                with self.subTest(inputs=inputs, shard_rows=rows), ShardRows(rows):
                    self.assertEqual(self.on_cluster(inputs, jobs=2), expected)
                    self.assertEqual(os.listdir(self.tmp), [])

    def test_rows_of_one_job_by_rule(self):
        for rule in RULE_OPTIONS:
            expected = quorvel.count(self.merged, jobs=1, **rule)
            for rows in ("", "3"):
                with self.subTest(shard_rows=rows, **rule), ShardRows(rows):
                    self.assertEqual(self.on_cluster(self.merged, jobs=2, **rule), expected)
                    self.assertEqual(os.listdir(self.tmp), [])

    def test_a_client_given(self):
        with distributed.Client(self.cluster.scheduler_address, set_as_default=False) as client:
            self.assertEqual(quorvel.count(self.merged, cluster=client, tmp=self.tmp),
                             quorvel.count(self.merged, jobs=1))

    def test_refusal_of_one_job(self):
        good = "".join(transcript("s.%d.1" % n, [(100 + n, 200 + n)]) for n in range(30))
        for name, bad in [
                ("a refused line", gtf("chr1", "exon", 5, "x", "+", "s.99.1")),
                ("a block twice", transcript("s.99.1", [(10, 20), (30, 40)]) * 2),
                ("exons overlapping", gtf("chr1", "exon", 150, 160, "+", "s.7.1")),
                ("another strand", gtf("chr1", "exon", 900, 950, "-", "s.7.1"))]:
            with self.subTest(name):
                path = self.folder.write("bad.gtf", good + bad)
                with self.assertRaises(quorvel.InputError) as expected:
                    quorvel.count(path, jobs=1)
                with self.assertRaises(quorvel.InputError) as caught:
                    self.on_cluster(path)
                self.assertEqual(caught.exception.args, expected.exception.args)
                self.assertEqual(os.listdir(self.tmp), [])

    def test_a_failing_worker_stops_the_run(self):
        from quorvel.cluster import gather
        missing = os.path.join(self.tmp, "no-such-piece").encode()
        with distributed.Client(self.cluster.scheduler_address, set_as_default=False) as client:
            with self.assertRaises(OSError):
                gather(client, [missing], [missing + b".matches"])

    def test_command_line(self):
        expected = run_command("-q", "--jobs", "1", self.merged)
        done = run_command("-q", "--cluster", self.cluster.scheduler_address, "--tmp", self.tmp,
                           self.merged)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, expected.stdout)
        options = ("-q", "--rule", "introns", "--max-shift", "2")
        expected = run_command(*options + ("--jobs", "1", self.merged))
        self.assertTrue(expected.stdout.startswith(
            "# quorvel %s rule=introns max_shift=2 single_exon_overlap=0.8\n"
            % quorvel.__version__))
        with ShardRows("5"):
            done = run_command(*options + ("--cluster", self.cluster.scheduler_address,
                                           "--tmp", self.tmp, self.merged))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, expected.stdout)
        bad = self.folder.write("bad2.gtf", transcript("s.1.1", [(1, 5)]) + "chr1\tx\n")
        expected = run_command("--jobs", "1", bad)
        done = run_command("--cluster", self.cluster.scheduler_address, "--tmp", self.tmp, bad)
        self.assertEqual((done.returncode, done.stderr), (1, expected.stderr))
        self.assertEqual(os.listdir(self.tmp), [])


class Patience(object):
    """QUORVEL_CLUSTER_PATIENCE for a block: how long a run waits for a
    scheduler, or for a worker when none is left."""

    def __init__(self, seconds):
        self.seconds = seconds

    def __enter__(self):
        self.before = os.environ.get("QUORVEL_CLUSTER_PATIENCE")
        os.environ["QUORVEL_CLUSTER_PATIENCE"] = self.seconds

    def __exit__(self, *exc):
        if self.before is None:
            del os.environ["QUORVEL_CLUSTER_PATIENCE"]
        else:
            os.environ["QUORVEL_CLUSTER_PATIENCE"] = self.before


@unittest.skipIf(distributed is None, NO_DASK)
class ClusterGone(unittest.TestCase):
    """A cluster that cannot count ends the run after a bounded wait, with
    one line naming it, the run's folder removed."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="quorvel-cluster-test-")
        self.addCleanup(os.rmdir, self.tmp)  # fails if anything was left inside
        self.folder = Folder()
        self.addCleanup(self.folder.remove)
        self.path = self.folder.write("a.gtf", "".join(
            transcript("s.%d.1" % n, [(100 + n, 200 + n)]) for n in range(30)))

    def test_no_worker_left(self):
        cluster = distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True,
                                           dashboard_address=None)
        self.addCleanup(cluster.close)
        with distributed.Client(cluster.scheduler_address, set_as_default=False) as client:
            cluster.scale(0)
            deadline = time.monotonic() + 30
            while client.scheduler_info()["workers"] and time.monotonic() < deadline:
                time.sleep(0.1)
        with Patience("1"):
            with self.assertRaises(quorvel.ClusterError) as caught:
                quorvel.count(self.path, cluster=cluster.scheduler_address, tmp=self.tmp)
            self.assertEqual(caught.exception.address, cluster.scheduler_address)
            self.assertIn("no worker left for 1 s; 0 of ", caught.exception.reason)
            self.assertEqual(os.listdir(self.tmp), [])
            out = self.folder.write("out.tsv", "earlier table\n")
            done = run_command("-o", out, "--cluster", cluster.scheduler_address, "--tmp",
                               self.tmp, self.path)
        self.assertEqual(done.returncode, 1)
        self.assertTrue(done.stderr.startswith(
            "quorvel: cluster %s: no worker left for 1 s" % cluster.scheduler_address),
            done.stderr)
        self.assertEqual(done.stderr.count("\n"), 1, done.stderr)
        with open(out) as table:
            self.assertEqual(table.read(), "earlier table\n")

    def test_no_scheduler(self):
        with socket.socket() as unused:  # a port nobody listens on
            unused.bind(("127.0.0.1", 0))
            address = "tcp://127.0.0.1:%d" % unused.getsockname()[1]
        with Patience("1"):
            with self.assertRaises(quorvel.ClusterError) as caught:
                quorvel.count(self.path, cluster=address, tmp=self.tmp)
            done = run_command("--cluster", address, "--tmp", self.tmp, self.path)
        self.assertEqual(caught.exception.address, address)
        self.assertEqual(done.returncode, 1)
        self.assertTrue(done.stderr.startswith("quorvel: cluster %s: " % address), done.stderr)
        self.assertEqual(done.stderr.count("\n"), 1, done.stderr)
        self.assertEqual(os.listdir(self.tmp), [])


class PiecesAsFiles(unittest.TestCase):
    """The engine's side of the cluster route, driven by hand on every
    interpreter: pieces written, counted one by one, put together."""

    def setUp(self):
        self.folder = Folder()
        self.addCleanup(self.folder.remove)
        rng = random.Random(3)
        texts = assembler_files(rng, 2, 60, chromosomes=["chr1"])
        self.path = self.folder.write("all.gtf", "".join(text for _, text in texts))
        self.pieces = os.path.join(self.folder.path, "pieces")
        os.mkdir(self.pieces)

    def by_hand(self, max_rows, order=None, rule=None, output_fd=-1):
        from quorvel import _engine
        pairs = [(os.fsencode(self.path), None)]
        extra = (rule.spec(), rule.heading()) if rule else ()
        prepared, pieces = _engine.prepare(pairs, None, None, 2, os.fsencode(self.pieces),
                                           max_rows, *extra)
        results = [piece + b".matches" for piece in pieces]
        for i in (order(len(pieces)) if order else range(len(pieces))):
            _engine.count_piece(pieces[i], results[i])
        rows, _, _ = _engine.finish(prepared, results, output_fd, True)
        for name in os.listdir(self.pieces):
            os.unlink(os.path.join(self.pieces, name))
        return rows

    def test_rows_of_one_job(self):
        expected = quorvel.count(self.path, jobs=1)
        for max_rows in (0, 1, 7):
            with self.subTest(max_rows=max_rows):
                self.assertEqual(self.by_hand(max_rows), expected)
        self.assertEqual(self.by_hand(5, lambda n: reversed(range(n))), expected)

    def test_rows_and_table_by_rule(self):
        # The pieces carry the rule to the workers; finish writes the heading.
        from quorvel.counting import make_rule
        for options in RULE_OPTIONS:
            rule = make_rule(**options)
            expected = quorvel.count(self.path, jobs=1, **options)
            table = run_command("-q", "--jobs", "1", "--rule", rule.kind, "--max-shift",
                                str(rule.max_shift), self.path).stdout
            for max_rows in (0, 1, 7):
                with self.subTest(max_rows=max_rows, **options):
                    self.assertEqual(self.by_hand(max_rows, rule=rule), expected)
                    if "single_exon_overlap" in options:
                        continue  # not given to the command line above
                    output = os.path.join(self.folder.path, "table.tsv")
                    with open(output, "wb") as out:
                        self.assertEqual(self.by_hand(max_rows, rule=rule,
                                                      output_fd=out.fileno()), expected)
                    with open(output) as written:
                        self.assertEqual(written.read(), table)

    def test_broken_pieces(self):
        from quorvel import _engine
        pairs = [(os.fsencode(self.path), None)]
        prepared, pieces = _engine.prepare(pairs, None, None, 2, os.fsencode(self.pieces), 9)
        results = [piece + b".matches" for piece in pieces]
        with open(pieces[0], "r+b") as piece:
            piece.write(b"not ours")
        with self.assertRaises(OSError) as caught:  # as any file of the run read back wrong
            _engine.count_piece(pieces[0], results[0])
        self.assertEqual((caught.exception.errno, caught.exception.filename),
                         (errno.EIO, os.fsdecode(pieces[0])))
        with self.assertRaises(FileNotFoundError):
            _engine.count_piece(pieces[0] + b"x", results[0])
        with self.assertRaises(FileNotFoundError):  # a piece's matches missing
            _engine.finish(prepared, results, -1, True)
        for piece, result in zip(pieces[1:], results[1:]):
            _engine.count_piece(piece, result)
        with self.assertRaises(OSError) as caught:  # rows nobody answered for
            _engine.finish(prepared, results[1:], -1, True)
        self.assertEqual(caught.exception.errno, errno.EIO)

    def test_nothing_leaks(self):
        support.assert_no_leak(self, lambda: self.by_hand(11), loops=20)

    def test_own_folder(self):
        # With own_folder the engine makes the run's folder inside the one
        # given, and close() removes it with the pieces and their matches.
        # Swapped for a link to decoys once the matches are in, it still
        # gives the rows (read through the folder the run holds), and is
        # left with one line, the decoys kept.
        from quorvel import _engine
        from quorvel.counting import make_rule
        rule = make_rule()
        expected = quorvel.count(self.path, jobs=1)
        pairs = [(os.fsencode(self.path), None)]
        for swap in (False, True):
            with self.subTest(swap=swap):
                tmp = TmpFolder(self)
                decoys = Decoys(self, tmp)
                prepared, pieces = _engine.prepare(pairs, None, None, 2, os.fsencode(tmp.path),
                                                   7, rule.spec(), rule.heading(), True)
                made, = tmp.others()
                self.assertTrue(made.startswith("quorvel-"))
                inside = os.fsencode(os.path.join(tmp.path, made)) + b"/"
                self.assertTrue(all(piece.startswith(inside) for piece in pieces))
                results = [piece + b".matches" for piece in pieces]
                for piece, result in zip(pieces, results):
                    _engine.count_piece(piece, result)
                if swap:
                    self.assertTrue(decoys.swap())
                shown = io.StringIO()
                with contextlib.redirect_stderr(shown):
                    rows, _, _ = _engine.finish(prepared, results, -1, True)
                    _engine.close(prepared)
                    _engine.close(prepared)  # again: nothing more
                self.assertEqual(rows, expected)
                if swap:
                    decoys.assert_swapped_and_left(self)
                    self.assertEqual(shown.getvalue(), LEFT_AS_IT_IS % decoys.link)
                    decoys.remove()
                else:
                    self.assertEqual(shown.getvalue(), "")
                tmp.assert_as_it_was(self)
        # A refusal while reading leaves no folder, nor does a prepared run
        # let go without close(); neither keeps a descriptor open.
        bad = self.folder.write("bad.gtf", transcript("s.1.1", [(1, 5)]) + "chr1\tx\n")
        tmp = TmpFolder(self)
        descriptors = len(os.listdir("/proc/self/fd"))
        with self.assertRaises(_engine.InputError):
            _engine.prepare([(os.fsencode(bad), None)], None, None, 2, os.fsencode(tmp.path), 7,
                            rule.spec(), rule.heading(), True)
        tmp.assert_as_it_was(self)
        prepared, pieces = _engine.prepare(pairs, None, None, 2, os.fsencode(tmp.path), 7,
                                           rule.spec(), rule.heading(), True)
        self.assertTrue(pieces)
        del prepared
        tmp.assert_as_it_was(self)
        self.assertEqual(len(os.listdir("/proc/self/fd")), descriptors)


class WithoutDask(unittest.TestCase):
    """Where distributed cannot be imported, --cluster says so in one line
    and exits 2 (run everywhere, with the import blocked)."""

    def test_one_line_and_exit_2(self):
        folder = Folder()
        self.addCleanup(folder.remove)
        path = folder.write("one.gtf", transcript("s.1.1", [(1, 5)]))
        code = ("import sys; sys.modules['distributed'] = None\n"
                "from quorvel.command import main\n"
                "sys.exit(main(sys.argv[1:]))\n")
        env = dict(os.environ, PYTHONPATH=support.ROOT)
        done = subprocess.run([sys.executable, "-c", code, "--cluster", "tcp://127.0.0.1:1",
                               path], cwd=support.ROOT, env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, universal_newlines=True)
        self.assertEqual(done.returncode, 2)
        self.assertEqual(done.stdout, "")
        lines = done.stderr.splitlines()
        self.assertEqual(len(lines), 1, done.stderr)
        self.assertTrue(lines[0].startswith("quorvel: --cluster needs Dask"), lines[0])

    def test_tmp_must_be_a_folder(self):
        done = run_command("--tmp", os.path.join(support.ROOT, "no-such-folder"), "x.gtf")
        self.assertEqual(done.returncode, 2)
        self.assertIn("--tmp", done.stderr)


if __name__ == "__main__":
    unittest.main()
