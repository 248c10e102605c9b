"""--memory that the counting does not fit in: the run spills its pieces to
a folder of its own inside --tmp, counts them in batches and writes the
table from the batches' run files merged by row. The table is that of
--jobs 1 byte for byte under every rule; the folder is gone however the
run ends, and --tmp is left as it was.

QUORVEL_SPILL_ROWS makes a run with a bound spill whatever its size, in
batches of that many rows; QUORVEL_SHARD_ROWS cuts the pieces small. A
bound of 1 byte spills without the knob, one piece per batch."""

import contextlib
import errno
import io
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import quorvel
from quorvel import counting
from tests import support
from tests.engine_support import Folder, assembler_files, gtf, run_command, transcript
from tests.test_engine_parallel import (RULE_OPTIONS, Knob, KnobSet, RangeBytes, ShardRows,
                                        interleaved_sample)


class SpillRows(Knob):
    variable = counting.SPILL_ROWS_VARIABLE


# The default range size, set: the engine then keeps the threads asked
# for, which it gives a small input only where a test asks.
THREADS_AS_ASKED = {counting.RANGE_BYTES_VARIABLE: str(32 << 20)}


def threads_as_asked(testcase):
    """THREADS_AS_ASKED set for the rest of the test."""
    knob = RangeBytes(THREADS_AS_ASKED[counting.RANGE_BYTES_VARIABLE])
    knob.__enter__()
    testcase.addCleanup(knob.__exit__)


class Knobs(KnobSet):
    """QUORVEL_SHARD_ROWS and QUORVEL_SPILL_ROWS set together for a block."""

    def __init__(self, shard_rows="", spill_rows=""):
        self.knobs = [ShardRows(shard_rows), SpillRows(spill_rows)]


# (memory, QUORVEL_SHARD_ROWS, QUORVEL_SPILL_ROWS): one piece and one batch;
# a few pieces in one batch or in several; a piece per row and a batch per
# piece, which merges run files level by level.
SPILLS = (
    ("1G", "", "100000"),
    ("1G", "7", "100000"),
    ("1G", "7", "30"),
    ("1G", "1", "1"),
    (1, "", ""),
    (1, "3", ""),
)
THREADS = (1, 2, 16)

# Rules for the table's bytes: the default, ends and introns with other
# parameters (as the command line names them).
TABLE_RULES = (
    (),
    ("--max-shift", "20"),
    ("--max-shift", "0"),
    ("--rule", "introns"),
    ("--rule", "introns", "--max-shift", "3", "--single-exon-overlap", "0.5"),
)


def rule_keywords(options):
    """quorvel.count's keywords for command-line rule options."""
    names = {"--rule": "rule", "--max-shift": "max_shift",
             "--single-exon-overlap": "single_exon_overlap"}
    keywords = {}
    for name, value in zip(options[::2], options[1::2]):
        keywords[names[name]] = int(value) if name == "--max-shift" else value
    return keywords


class TmpFolder(object):
    """A --tmp folder holding a file of its own, which must stay alone."""

    def __init__(self, testcase):
        self.path = tempfile.mkdtemp(prefix="quorvel-spill-test-")
        self.own = os.path.join(self.path, "keep.txt")
        with open(self.own, "w") as out:
            out.write("mine\n")
        testcase.addCleanup(self.remove)

    def others(self):
        return sorted(name for name in os.listdir(self.path) if name != "keep.txt")

    def assert_as_it_was(self, testcase):
        testcase.assertEqual(os.listdir(self.path), ["keep.txt"])
        with open(self.own) as kept:
            testcase.assertEqual(kept.read(), "mine\n")

    def remove(self):
        for name in os.listdir(self.path):
            path = os.path.join(self.path, name)
            if os.path.isdir(path):
                for inner in os.listdir(path):
                    os.unlink(os.path.join(path, inner))
                os.rmdir(path)
            else:
                os.unlink(path)
        os.rmdir(self.path)


class SeenSpilling(object):
    """A progress callable that notes the run's folders inside `tmp` while
    it counts and writes."""

    def __init__(self, tmp):
        self.tmp = tmp
        self.folders = set()

    def __call__(self, stage, done):
        if stage != "reading":
            self.folders.update(self.tmp.others())


def write_table(inputs, output, **options):
    """The command line's table for `inputs`, written by the engine into
    the file `output` in this process: quorvel.count's inputs and keywords."""
    rule = counting.make_rule(options.pop("rule", "ends"), options.pop("max_shift", None),
                              options.pop("single_exon_overlap", None))
    fd = os.open(output, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        counting.run(counting.resolve_inputs(inputs), None, fd, False, None, rule, **options)
    finally:
        os.close(fd)
    with open(output, "rb") as table:
        return table.read()


class SameTable(unittest.TestCase):
    """Spilled counts give the rows and the table bytes of --jobs 1."""

    @classmethod
    def setUpClass(cls):
        cls.folder = Folder()
        rng = random.Random(1414)
        texts = assembler_files(rng, 4, 70)
        cls.samples = [cls.folder.write(name + ".gtf", text) for name, text in texts]
        cls.merged = cls.folder.write("all.gtf", "".join(text for _, text in texts))
        sorted_text = "".join(interleaved_sample(rng, "q%d" % s, 40) for s in range(3))
        cls.sorted = cls.folder.write("sorted.gtf", sorted_text)

    @classmethod
    def tearDownClass(cls):
        cls.folder.remove()

    def setUp(self):
        self.tmp = TmpFolder(self)
        threads_as_asked(self)

    def test_rows_by_rule(self):
        for inputs in (self.merged, self.samples, {"A": self.sorted, "B": self.samples[1]}):
            for rule in ({},) + RULE_OPTIONS:
                expected = quorvel.count(inputs, jobs=1, **rule)
                for memory, shard_rows, spill_rows in SPILLS:
                    for jobs in THREADS:
                        with self.subTest(inputs=inputs, memory=memory, shard_rows=shard_rows,
                                          spill_rows=spill_rows, jobs=jobs, **rule):
                            seen = SeenSpilling(self.tmp)
                            with Knobs(shard_rows, spill_rows):
                                rows = quorvel.count(inputs, jobs=jobs, memory=memory,
                                                     tmp=self.tmp.path, progress=seen, **rule)
                            self.assertEqual(rows, expected)
                            self.assertEqual(len(seen.folders), 1, seen.folders)
                            self.assertTrue(list(seen.folders)[0].startswith("quorvel-"))
                            self.tmp.assert_as_it_was(self)

    def test_table_bytes_by_rule(self):
        output = os.path.join(self.folder.path, "table.tsv")
        for options in TABLE_RULES:
            keywords = rule_keywords(options)
            for inputs in (self.merged, [self.sorted, self.samples[0]]):
                expected = write_table(inputs, output, jobs=1, **keywords)
                for memory, shard_rows, spill_rows in SPILLS:
                    for jobs in (1, 3):
                        with self.subTest(options=options, inputs=inputs, memory=memory,
                                          shard_rows=shard_rows, spill_rows=spill_rows,
                                          jobs=jobs), Knobs(shard_rows, spill_rows):
                            self.assertEqual(write_table(inputs, output, jobs=jobs,
                                                         memory=memory, tmp=self.tmp.path,
                                                         **keywords), expected)
                            self.tmp.assert_as_it_was(self)

    def test_command_line(self):
        for options in (TABLE_RULES[0], TABLE_RULES[3]):
            expected = run_command("--jobs", "1", *options + (self.merged,))
            self.assertEqual(expected.returncode, 0, expected.stderr)
            for memory, shard_rows, spill_rows in (SPILLS[2], SPILLS[5]):
                with self.subTest(options=options, memory=memory), \
                        Knobs(shard_rows, spill_rows):
                    done = run_command("--jobs", "4", "--memory", str(memory), "--tmp",
                                       self.tmp.path, *options + (self.merged,))
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertEqual(done.stdout, expected.stdout)
                    summary = done.stderr.splitlines()
                    self.assertEqual(summary[:3], expected.stderr.splitlines())
                    # A bound of a byte is passed, and said to be; 1G is kept.
                    self.assertEqual(len(summary), 4 if memory == 1 else 3, done.stderr)
                    self.tmp.assert_as_it_was(self)

    def test_without_tmp(self):
        # The system's temporary folder, as tempfile names it.
        env_tmp = os.environ.get("TMPDIR")
        os.environ["TMPDIR"] = self.tmp.path
        tempfile.tempdir = None
        try:
            seen = SeenSpilling(self.tmp)
            with Knobs("5", "20"):
                rows = quorvel.count(self.merged, jobs=2, memory="1G", progress=seen)
        finally:
            if env_tmp is None:
                del os.environ["TMPDIR"]
            else:
                os.environ["TMPDIR"] = env_tmp
            tempfile.tempdir = None
        self.assertEqual(rows, quorvel.count(self.merged, jobs=1))
        self.assertEqual(len(seen.folders), 1)
        self.tmp.assert_as_it_was(self)

    def test_no_transcripts(self):
        path = self.folder.write("none.gtf", "# nothing\n")
        self.assertEqual(quorvel.count(path, memory=1, tmp=self.tmp.path), [])
        self.tmp.assert_as_it_was(self)


class CutAtTheTolerance(unittest.TestCase):
    """A key too large for a piece is cut by position; spilled, rows within
    the tolerance of a cut still find each other."""

    def setUp(self):
        self.folder = Folder()
        self.addCleanup(self.folder.remove)
        self.tmp = TmpFolder(self)

    def test_cut_at_the_tolerance(self):
        # One key; starts 9 apart match, 10 apart not (under ends with
        # max_shift 20: 20 apart match, 21 not); runs of equal starts.
        starts = [1000, 1009, 1019, 1028, 1028, 1028, 1038, 1047, 1056, 1066, 1066, 1075]
        wide = [1000, 1020, 1041, 1061, 1061, 1082, 1102]
        cases = (("nine", starts, {}, [2, 2, 4, 4, 4, 4, 2, 3, 2, 3, 3, 3]),
                 ("twenty", wide, {"max_shift": 20}, [2, 2, 3, 3, 3, 2, 2]))
        for name, positions, rule, found in cases:
            text = "".join(transcript("s%d.%d.1" % (n % 3, n), [(start, start + 100),
                                                                 (start + 300, start + 400)])
                           for n, start in enumerate(positions))
            path = self.folder.write(name + ".gtf", text)
            expected = quorvel.count(path, jobs=1, **rule)
            self.assertEqual([row[6] for row in expected], found)
            for shard_rows in ("1", "2", "3", "5"):
                for spill_rows, jobs in (("1", 1), ("4", 2), ("100", 6)):
                    with self.subTest(name=name, shard_rows=shard_rows, spill_rows=spill_rows,
                                      jobs=jobs), Knobs(shard_rows, spill_rows):
                        self.assertEqual(quorvel.count(path, jobs=jobs, memory="1G",
                                                       tmp=self.tmp.path, **rule), expected)
                        self.tmp.assert_as_it_was(self)

    def test_cut_at_the_tolerance_under_introns(self):
        # The first introns' starts 3 and 4 apart, max_shift 3.
        ends = [1000, 1003, 1007, 1010, 1010, 1014, 1017, 1021]
        text = "".join(
            transcript("s%d.%d.1" % (n % 3, n), [(end - 500 + 37 * n, end),
                                                 (end + 300, end + 400)], strand="-")
            for n, end in enumerate(ends))
        path = self.folder.write("introns.gtf", text)
        rule = {"rule": "introns", "max_shift": 3}
        expected = quorvel.count(path, jobs=1, **rule)
        self.assertEqual([row[6] for row in expected], [2, 2, 3, 3, 3, 2, 2, 1])
        for shard_rows in ("1", "2", "3"):
            with self.subTest(shard_rows=shard_rows), Knobs(shard_rows, "2"):
                self.assertEqual(quorvel.count(path, jobs=3, memory="1G", tmp=self.tmp.path,
                                               **rule), expected)
        self.tmp.assert_as_it_was(self)


def all_matching(count, samples=4):
    """`count` transcripts that all match each other under both rules (the
    same introns, ends a few bases apart), dealt to `samples` samples."""
    return "".join(transcript("p%d.%d.1" % (n % samples, n),
                              [(1000 + n % 7, 1200), (2000, 3000 - n % 5)])
                   for n in range(count))


# A child that runs the engine on one file, its table to /dev/null, under
# an address-space limit (0: none), and says how it ended and its peak.
CHILD = r"""
import os, resource, sys
limit, path, memory, jobs = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
if limit:
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
from quorvel import counting
out = os.open(os.devnull, os.O_WRONLY)
try:
    _, _, found = counting.run(counting.resolve_inputs(path), None, out, False, None, None,
                               jobs=jobs, memory=memory or None)
    print("found %d" % found[-1])
except MemoryError:
    print("MemoryError")
with open("/proc/self/status") as status:
    for line in status:
        if line.startswith("VmHWM:"):
            print("peak %d" % (int(line.split()[1]) * 1024))
"""

MIB = 1 << 20


def child_run(path, memory="", jobs=1, limit=0):
    """(how the child ended, its peak resident bytes)."""
    env = dict(os.environ, PYTHONPATH=support.ROOT, **THREADS_AS_ASKED)
    done = subprocess.run([sys.executable, "-c", CHILD, str(limit), path, memory, str(jobs)],
                          env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=300)
    if done.returncode != 0:
        raise AssertionError(done.stderr)
    ended, peak = done.stdout.splitlines()
    return ended, int(peak.split()[1])


class MatchesWithinTheBound(unittest.TestCase):
    """Transcripts that all match each other have as many matches as their
    count squared; under --memory they go to disk in bounded parts, and
    the table is that of an unbounded run."""

    def setUp(self):
        self.folder = Folder()
        self.addCleanup(self.folder.remove)
        self.tmp = TmpFolder(self)
        threads_as_asked(self)

    def test_table_bytes(self):
        # 600 rows on one position: 180 000 pairs, more than a thread
        # holds at once; 4M fits the table but not its matches.
        rng = random.Random(19)
        spread = "".join(text for _, text in assembler_files(rng, 2, 40))
        path = self.folder.write("one-position.gtf", all_matching(600) + spread)
        output = os.path.join(self.folder.path, "table.tsv")
        for options in (TABLE_RULES[0], TABLE_RULES[3]):
            keywords = rule_keywords(options)
            expected = write_table(path, output, jobs=1, **keywords)
            for memory in (1, "4M"):
                for jobs in (1, 3):
                    with self.subTest(options=options, memory=memory, jobs=jobs):
                        self.assertEqual(write_table(path, output, jobs=jobs, memory=memory,
                                                     tmp=self.tmp.path, **keywords), expected)
                        self.tmp.assert_as_it_was(self)

    def test_rows(self):
        path = self.folder.write("one-position.gtf", all_matching(500, samples=3))
        expected = quorvel.count(path, jobs=1)
        self.assertEqual([row[6] for row in expected], [500] * 500)
        for memory in (1, "3M"):
            with self.subTest(memory=memory):
                seen = SeenSpilling(self.tmp)
                self.assertEqual(quorvel.count(path, jobs=2, memory=memory, tmp=self.tmp.path,
                                               progress=seen), expected)
                self.assertEqual(len(seen.folders), 1, seen.folders)
                self.tmp.assert_as_it_was(self)

    def test_folder_failures(self):
        # The table fits 3M, its matches do not: the folder is made for them.
        path = self.folder.write("one-position.gtf", all_matching(500))
        with self.assertRaises(OSError) as caught:
            quorvel.count(path, memory="3M", tmp="/proc")
        self.assertEqual(caught.exception.filename, "/proc")
        import resource

        def limited():
            resource.setrlimit(resource.RLIMIT_FSIZE, (64, 64))  # less than any run

        done = subprocess.run(
            [sys.executable, "-B", "-m", "quorvel.command", "--jobs", "2", "--memory", "3M",
             "--tmp", self.tmp.path, path],
            env=dict(os.environ, PYTHONPATH=support.ROOT, **THREADS_AS_ASKED), cwd=support.ROOT,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
            preexec_fn=limited)
        self.assertEqual((done.returncode, done.stdout), (1, ""), done.stderr)
        lines = done.stderr.splitlines()
        self.assertEqual(len(lines), 1, done.stderr)
        self.assertTrue(lines[0].startswith("quorvel: %s/quorvel-" % self.tmp.path), lines[0])
        self.assertTrue(lines[0].endswith(": " + os.strerror(errno.EFBIG)), lines[0])
        self.tmp.assert_as_it_was(self)

    @support.skip_under_sanitizer
    def test_peak_within_the_bound(self):
        # 16 million matches: some 100 MB held without a bound.
        path = self.folder.write("one-position.gtf", all_matching(4000))
        ended, unbounded = child_run(path)
        self.assertEqual(ended, "found 4000")
        self.assertGreater(unbounded, 64 * MIB)
        for jobs in (1, 4):
            with self.subTest(jobs=jobs):
                ended, peak = child_run(path, "24M", jobs)
                self.assertEqual(ended, "found 4000")
                self.assertLess(peak, 64 * MIB)

    @support.skip_under_sanitizer
    def test_address_space_limit(self):
        # 49 million matches do not fit in 256 MiB; within --memory 24M they
        # are counted there, on every thread asked for.
        path = self.folder.write("one-position.gtf", all_matching(7000))
        self.assertEqual(child_run(path, jobs=4, limit=256 * MIB)[0], "MemoryError")
        self.assertEqual(child_run(path, "24M", jobs=4, limit=256 * MIB)[0], "found 7000")


def late_refusals(folder):
    """(name, inputs) refused at a late line: the last line of a file read
    in byte ranges, of the last of several files, a late second
    transcript line."""
    good = "".join(transcript("s.%d.1" % n, [(100 + n, 200 + n), (300, 400)])
                   for n in range(40))
    last = folder.write("last-line.gtf", good + gtf("chr1", "exon", 5, "x", "+", "s.99.1"))
    ok = [folder.write("ok%d.gtf" % n, good.replace('"s.', '"k%d.' % n)) for n in range(3)]
    second = folder.write("second.gtf", good + gtf("chr1", "transcript", 100, 400, "+", "s.1.1"))
    return [("last line", last), ("last of several files", ok + [last]),
            ("second transcript line", second)]


class Failures(unittest.TestCase):
    """However a spilling run fails, its folder is gone and --tmp is as it
    was; refusals are those of --jobs 1."""

    def setUp(self):
        self.folder = Folder()
        self.addCleanup(self.folder.remove)
        self.tmp = TmpFolder(self)

    def refusal(self, inputs, **options):
        with self.assertRaises(quorvel.InputError) as caught:
            quorvel.count(inputs, **options)
        return caught.exception.args

    def test_refusal_of_a_late_line(self):
        for name, inputs in late_refusals(self.folder):
            expected = self.refusal(inputs, jobs=1)
            for size in ("7", ""):
                for memory, shard_rows, spill_rows in (SPILLS[2], SPILLS[4]):
                    with self.subTest(name=name, range_bytes=size, memory=memory), \
                            RangeBytes(size), Knobs(shard_rows, spill_rows):
                        self.assertEqual(self.refusal(inputs, jobs=4, memory=memory,
                                                      tmp=self.tmp.path), expected)
                        self.tmp.assert_as_it_was(self)

    def test_command_line_refusal(self):
        name, inputs = late_refusals(self.folder)[1]
        expected = run_command("--jobs", "1", *inputs)
        self.assertEqual(expected.returncode, 1)
        out = os.path.join(self.tmp.path, "out.tsv")
        with RangeBytes("11"), Knobs("3", "10"):
            done = run_command("--jobs", "5", "--memory", "1G", "--tmp", self.tmp.path,
                               "-o", out, *inputs)
        self.assertEqual((done.returncode, done.stdout, done.stderr),
                         (1, "", expected.stderr))
        self.assertEqual(len(done.stderr.splitlines()), 1)
        self.tmp.assert_as_it_was(self)  # no output file, no part of one

    def test_a_stop_while_counting(self):
        # The progress callable raises once the run has made its folder.
        rng = random.Random(7)
        path = self.folder.write("all.gtf", "".join(t for _, t in assembler_files(rng, 2, 60)))

        class Stop(Exception):
            pass

        for stage in ("counting", "writing"):
            def progress(now, done):
                if now == stage and self.tmp.others():
                    raise Stop()
            with self.subTest(stage=stage), Knobs("2", "3"):
                with self.assertRaises(Stop):
                    quorvel.count(path, jobs=3, memory="1G", tmp=self.tmp.path,
                                  progress=progress)
                self.tmp.assert_as_it_was(self)

    def test_folder_that_cannot_be_made(self):
        # /proc is a folder nobody can make folders in.
        path = self.folder.write("one.gtf", transcript("s.1.1", [(1, 5)]))
        with self.assertRaises(OSError) as caught:
            quorvel.count(path, memory=1, tmp="/proc")
        self.assertEqual(caught.exception.filename, "/proc")
        done = run_command("--memory", "1", "--tmp", "/proc", path)
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stderr, "quorvel: /proc: %s\n" % caught.exception.strerror)

    def test_disk_full(self):
        # A file size limit makes every spilled file fail to be written, as
        # a full disk does; the table goes to a pipe, which the limit spares.
        import resource
        rng = random.Random(8)
        path = self.folder.write("all.gtf", "".join(t for _, t in assembler_files(rng, 3, 80)))

        def limited():
            resource.setrlimit(resource.RLIMIT_FSIZE, (64, 64))  # less than any piece

        env = dict(os.environ, PYTHONPATH=support.ROOT)
        for memory, shard_rows, spill_rows in (SPILLS[0], SPILLS[3]):
            with self.subTest(shard_rows=shard_rows, spill_rows=spill_rows), \
                    Knobs(shard_rows, spill_rows):
                done = subprocess.run(
                    [sys.executable, "-B", "-m", "quorvel.command", "--jobs", "3", "--memory",
                     memory, "--tmp", self.tmp.path, path],
                    env=dict(env, **{counting.SHARD_ROWS_VARIABLE: shard_rows,
                                     counting.SPILL_ROWS_VARIABLE: spill_rows}),
                    cwd=support.ROOT, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                    universal_newlines=True, preexec_fn=limited)
            self.assertEqual(done.returncode, 1, done.stderr)
            self.assertEqual(done.stdout, "")
            lines = done.stderr.splitlines()
            self.assertEqual(len(lines), 1, done.stderr)
            prefix = "quorvel: %s/quorvel-" % self.tmp.path
            self.assertTrue(lines[0].startswith(prefix), lines[0])
            self.assertTrue(lines[0].endswith(": " + os.strerror(errno.EFBIG)), lines[0])
            self.tmp.assert_as_it_was(self)

    def test_interrupt(self):
        # Ctrl-C (or SIGTERM) while the run counts its pieces one batch at
        # a time: the exit of an interrupted run, nothing left in --tmp,
        # neither the run's folder nor a part of the output.
        rng = random.Random(9)
        texts = assembler_files(rng, 4, 1500)
        path = self.folder.write("large.gtf", "".join(text for _, text in texts))
        out = os.path.join(self.tmp.path, "out.tsv")
        env = dict(os.environ, PYTHONPATH=support.ROOT)
        env[counting.SHARD_ROWS_VARIABLE] = "2"
        env[counting.SPILL_ROWS_VARIABLE] = "2"
        for signum, status, message in ((signal.SIGINT, 130, "interrupted"),
                                        (signal.SIGTERM, 128 + signal.SIGTERM, "terminated")):
            with self.subTest(signal=signum):
                child = subprocess.Popen(
                    [sys.executable, "-m", "quorvel.command", "-q", "--jobs", "2", "--memory",
                     "1G", "--tmp", self.tmp.path, "-o", out, path],
                    env=env, cwd=support.ROOT, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                    universal_newlines=True)
                try:
                    deadline = time.monotonic() + 30
                    while not any(name.startswith("quorvel-") for name in self.tmp.others()):
                        self.assertIsNone(child.poll(), "the run ended before it spilled")
                        self.assertLess(time.monotonic(), deadline)
                        time.sleep(0.002)
                    child.send_signal(signum)
                    stdout, stderr = child.communicate(timeout=30)
                finally:
                    if child.poll() is None:
                        child.kill()
                        child.communicate()
                self.assertEqual((child.returncode, stdout, stderr),
                                 (status, "", "quorvel: %s\n" % message))
                self.tmp.assert_as_it_was(self)

    def test_handler_put_back(self):
        # main() turns SIGTERM into a stop only while it runs.
        from quorvel import command
        before = signal.getsignal(signal.SIGTERM)
        path = self.folder.write("one.gtf", transcript("s.1.1", [(1, 5)]))
        out = os.path.join(self.tmp.path, "out.tsv")
        self.assertEqual(command.main(["-q", "-o", out, path]), 0)
        self.assertIs(signal.getsignal(signal.SIGTERM), before)
        os.unlink(out)

    def test_nothing_leaks(self):
        rng = random.Random(10)
        path = self.folder.write("all.gtf", "".join(t for _, t in assembler_files(rng, 2, 30)))
        _, bad = late_refusals(self.folder)[0]

        class Stop(Exception):
            pass

        def stop(stage, done):
            if stage == "writing":
                raise Stop()

        def spilled(**options):
            return lambda: quorvel.count(path, jobs=2, memory="1G", tmp=self.tmp.path,
                                         **options)

        with Knobs("4", "9"):
            support.assert_no_leak(self, spilled(), loops=40)
            support.assert_no_leak(self, spilled(progress=stop), loops=40)
            support.assert_no_leak(self, lambda: quorvel.count(bad, jobs=2, memory=1,
                                                               tmp=self.tmp.path), loops=40)
        support.assert_no_leak(self, lambda: quorvel.count(path, memory=1, tmp="/proc"),
                               loops=40)
        self.tmp.assert_as_it_was(self)



DECOY_NAMES = ("exons", "piece-0", "piece-1", "run-0", "run-1", "keep.txt")
LEFT_AS_IT_IS = "quorvel: %s: no longer the folder this run made; left as it is\n"


class SpillExons(Knob):
    variable = counting.SPILL_EXONS_VARIABLE


class Decoys(object):
    """A folder of decoy files named as a spilling run names its own, and
    the swap of a run's folder inside a TmpFolder for a link to it: the
    run's folder renamed away, the link put under its name."""

    def __init__(self, testcase, tmp):
        self.tmp = tmp
        self.path = tempfile.mkdtemp(prefix="quorvel-decoys-")
        self.away = tempfile.mkdtemp(prefix="quorvel-away-")
        for name in DECOY_NAMES:
            with open(os.path.join(self.path, name), "w") as out:
                out.write("decoy %s\n" % name)
        self.swapped = None
        testcase.addCleanup(self.remove)

    def swap(self):
        """Whether a run's folder was there to swap."""
        for name in self.tmp.others():
            if not name.startswith("quorvel-"):
                continue
            try:
                os.rename(os.path.join(self.tmp.path, name), os.path.join(self.away, name))
            except FileNotFoundError:  # removed meanwhile: the run is over
                return False
            os.symlink(self.path, os.path.join(self.tmp.path, name))
            self.swapped = name
            return True
        return False

    @property
    def link(self):
        return os.path.join(self.tmp.path, self.swapped)

    def assert_kept(self, testcase):
        testcase.assertEqual(sorted(os.listdir(self.path)), sorted(DECOY_NAMES))
        for name in DECOY_NAMES:
            with open(os.path.join(self.path, name)) as decoy:
                testcase.assertEqual(decoy.read(), "decoy %s\n" % name)

    def assert_swapped_and_left(self, testcase):
        """The run's folder, renamed away, emptied of the run's files and
        left; the link and the decoys as they were."""
        testcase.assertIsNotNone(self.swapped)
        self.assert_kept(testcase)
        testcase.assertEqual(os.readlink(self.link), self.path)
        testcase.assertEqual(os.listdir(os.path.join(self.away, self.swapped)), [])

    def remove(self):
        if self.swapped and os.path.islink(self.link):
            os.unlink(self.link)
        shutil.rmtree(self.away, ignore_errors=True)
        shutil.rmtree(self.path, ignore_errors=True)


class FolderSwapped(unittest.TestCase):
    """In a --tmp others can write in, the run's folder renamed away and a
    link to a folder of decoys put in its place while the run goes on: the
    run writes and reads only its own files, removes nothing where the link
    points, leaves the folder it no longer owns and says so in one line."""

    @classmethod
    def setUpClass(cls):
        cls.folder = Folder()
        rng = random.Random(1919)
        texts = assembler_files(rng, 3, 60)
        cls.path = cls.folder.write("all.gtf", "".join(text for _, text in texts))
        cls.expected = quorvel.count(cls.path, jobs=1)

    @classmethod
    def tearDownClass(cls):
        cls.folder.remove()

    def setUp(self):
        self.tmp = TmpFolder(self)

    def test_swapped_at_each_stage(self):
        # The exons spilled while reading or from the end of reading on;
        # the folder swapped once counting begins or once the runs are
        # written; the run done or stopped afterwards.
        class Stop(Exception):
            pass

        for exons in ("", "7"):
            for stage in ("counting", "writing"):
                for stop in (False, True):
                    with self.subTest(spill_exons=exons, stage=stage, stop=stop):
                        decoys = Decoys(self, self.tmp)

                        def progress(now, done):
                            if now == stage and decoys.swapped is None:
                                self.assertTrue(decoys.swap())
                            if stop and now == "writing":
                                raise Stop()

                        shown = io.StringIO()
                        with Knobs("3", "20"), SpillExons(exons), \
                                contextlib.redirect_stderr(shown):
                            if stop:
                                with self.assertRaises(Stop):
                                    quorvel.count(self.path, jobs=2, memory="1G",
                                                  tmp=self.tmp.path, progress=progress)
                            else:
                                self.assertEqual(
                                    quorvel.count(self.path, jobs=2, memory="1G",
                                                  tmp=self.tmp.path, progress=progress),
                                    self.expected)
                        decoys.assert_swapped_and_left(self)
                        self.assertEqual(shown.getvalue(), LEFT_AS_IT_IS % decoys.link)
                        decoys.remove()
                        self.tmp.assert_as_it_was(self)

    def test_no_descriptor_left(self):
        # However a spilling run ends (done, stopped, refused), it keeps no
        # descriptor open: neither its folder's, nor the parent's, nor a file's.
        _, bad = late_refusals(self.folder)[0]

        class Stop(Exception):
            pass

        def stop(stage, done):
            if stage == "writing":
                raise Stop()

        before = len(os.listdir("/proc/self/fd"))
        with Knobs("4", "9"):
            for exons in ("", "7"):
                with SpillExons(exons):
                    self.assertEqual(quorvel.count(self.path, jobs=2, memory="1G",
                                                   tmp=self.tmp.path), self.expected)
                    with self.assertRaises(Stop):
                        quorvel.count(self.path, jobs=2, memory="1G", tmp=self.tmp.path,
                                      progress=stop)
                    with self.assertRaises(quorvel.InputError):
                        quorvel.count(bad, jobs=2, memory=1, tmp=self.tmp.path)
        self.assertEqual(len(os.listdir("/proc/self/fd")), before)
        self.tmp.assert_as_it_was(self)

    def test_command_raced(self):
        # The command line with the folder swapped as soon as it shows or
        # at some moment of the run, run after run for a bounded time: the
        # table and exit status of a run left alone, the decoys kept, and
        # the line when the folder was swapped.
        rng = random.Random(5)
        path = self.folder.write("large.gtf", "".join(t for _, t in assembler_files(rng, 3, 400)))
        table = run_command("-q", "--jobs", "1", path).stdout
        out = os.path.join(self.folder.path, "out.tsv")
        env = dict(os.environ, PYTHONPATH=support.ROOT, LC_ALL="C.UTF-8")
        env[counting.SHARD_ROWS_VARIABLE] = "3"
        env[counting.SPILL_ROWS_VARIABLE] = "5"
        env[counting.SPILL_EXONS_VARIABLE] = "50"
        deadline = time.monotonic() + 15
        runs = 0
        while runs < 12 and time.monotonic() < deadline:
            delay = 0 if runs < 2 else rng.random() * 0.3
            runs += 1
            with self.subTest(delay=delay):
                decoys = Decoys(self, self.tmp)
                child = subprocess.Popen(
                    [sys.executable, "-m", "quorvel.command", "-q", "--jobs", "2", "--memory",
                     "1G", "--tmp", self.tmp.path, "-o", out, path],
                    env=env, cwd=support.ROOT, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                    universal_newlines=True)
                try:
                    swap_at = None
                    while child.poll() is None:
                        if swap_at is None and self.tmp.others():
                            swap_at = time.monotonic() + delay
                        if swap_at is not None and time.monotonic() >= swap_at:
                            decoys.swap()
                            break
                        time.sleep(0.0005)
                    stdout, stderr = child.communicate(timeout=60)
                finally:
                    if child.poll() is None:
                        child.kill()
                        child.communicate()
                decoys.assert_kept(self)
                self.assertEqual((child.returncode, stdout), (0, ""), stderr)
                with open(out) as written:
                    self.assertEqual(written.read(), table)
                if decoys.swapped:
                    decoys.assert_swapped_and_left(self)
                    self.assertEqual(stderr, LEFT_AS_IT_IS % decoys.link)
                else:
                    self.assertEqual(stderr, "")
                decoys.remove()
                self.tmp.assert_as_it_was(self)

if __name__ == "__main__":
    unittest.main()
