"""quorvel.count and the command line on several threads: the rows, the
table and the refusals of --jobs 1, whatever the threads and however a
file is cut into byte ranges (tiny ranges put an edge on every kind of
line: transcript, exon, other feature, comment, blank, CRLF, the last line
without a newline)."""

import gzip
import os
import random
import signal
import time
import unittest

import quorvel
from quorvel import counting
from tests import support
from tests.engine_support import Folder, assembler_files, gtf, run_command, transcript

# Tiny ranges put an edge inside or after every line; the default splits
# only files larger than the fixtures.
RANGES = ("1", "7", "61", "400", "")
THREADS = (2, 3, 16)


class Knob(object):
    """A hidden knob of the engine (an environment variable), set for a
    block and restored."""

    variable = None

    def __init__(self, value):
        self.value = value

    def __enter__(self):
        self.saved = os.environ.get(self.variable)
        os.environ[self.variable] = self.value
        return self

    def __exit__(self, *exc):
        if self.saved is None:
            del os.environ[self.variable]
        else:
            os.environ[self.variable] = self.saved


class KnobSet(object):
    """Several knobs (`self.knobs`) set together for a block, restored in
    the reverse order."""

    knobs = ()

    def __enter__(self):
        for knob in self.knobs:
            knob.__enter__()
        return self

    def __exit__(self, *exc):
        for knob in reversed(self.knobs):
            knob.__exit__(*exc)


class RangeBytes(Knob):
    variable = counting.RANGE_BYTES_VARIABLE


class ShardRows(Knob):
    variable = counting.SHARD_ROWS_VARIABLE


def interleaved_sample(rng, sample, count):
    """Transcripts of one sample listed by position, exons of several
    interleaved, some without transcript lines, other features and comments
    between, minus-strand exons descending."""
    records = []
    for n in range(count):
        tid = "%s.%d.1" % (sample, n)
        chrom = rng.choice(["chr1", "chr2", "NC_1"])
        strand = rng.choice("+-.")
        position = rng.randrange(100, 2000)
        exons = []
        for _ in range(rng.randint(1, 4)):
            exons.append((position, position + rng.randint(20, 50)))
            position = exons[-1][1] + rng.randint(10, 30)
        if rng.random() < 0.7:
            records.append((exons[0][0], 0, gtf(chrom, "transcript", exons[0][0], exons[-1][1],
                                                 strand, tid)))
        for start, end in (reversed(exons) if strand == "-" else exons):
            records.append((start, 1, gtf(chrom, "exon", start, end, strand, tid)))
        if rng.random() < 0.2:
            records.append((exons[0][0], 2, gtf(chrom, "CDS", exons[0][0], exons[0][1],
                                                 strand, tid)))
    records.sort(key=lambda record: (record[0], record[1]))
    lines = ["# sorted by position\n"]
    for _, _, line in records:
        lines.append(line)
        if rng.random() < 0.05:
            lines.append("\n" if rng.random() < 0.5 else "# a comment\n")
    return "".join(lines)


# Rules and parameters other than the default, for the counts of --jobs N
# against those of --jobs 1.
RULE_OPTIONS = (
    {"rule": "introns"},
    {"rule": "introns", "max_shift": 3, "single_exon_overlap": 0.5},
    {"rule": "ends", "max_shift": 20},
    {"rule": "ends", "max_shift": 0},
)


class Generated(unittest.TestCase):
    """Rows of --jobs N equal those of --jobs 1 on generated files."""

    @classmethod
    def setUpClass(cls):
        cls.folder = Folder()
        rng = random.Random(14)
        texts = assembler_files(rng, 4, 60)
        cls.samples = [cls.folder.write(name + ".gtf", text) for name, text in texts]
        cls.concatenated = cls.folder.write("all.gtf", "".join(text for _, text in texts))
        sorted_text = "".join(interleaved_sample(rng, "q%d" % s, 50) for s in range(3))
        cls.sorted = cls.folder.write("sorted.gtf", sorted_text)
        cls.crlf = cls.folder.write("crlf.gtf", sorted_text.replace("\n", "\r\n"))
        # The last line without its newline.
        cls.unended = cls.folder.write("unended.gtf", texts[0][1].rstrip("\n"))
        cls.gzipped = os.path.join(cls.folder.path, "s1.gtf.gz")
        with gzip.open(cls.gzipped, "wt") as out:
            out.write(texts[1][1])

    @classmethod
    def tearDownClass(cls):
        cls.folder.remove()

    def check_same(self, inputs, **rule):
        expected = quorvel.count(inputs, jobs=1, **rule)
        self.assertTrue(expected)
        for size in RANGES:
            with RangeBytes(size):
                for jobs in THREADS:
                    with self.subTest(inputs=inputs, range_bytes=size, jobs=jobs, **rule):
                        self.assertEqual(quorvel.count(inputs, jobs=jobs, **rule), expected)

    def test_one_file_in_ranges(self):
        for path in (self.concatenated, self.sorted, self.crlf, self.unended):
            self.check_same(path)

    def test_several_files_at_once(self):
        self.check_same(self.samples)
        self.check_same([self.sorted, self.gzipped, self.crlf])
        self.check_same({"A": self.samples[0], "B": self.gzipped, "C": self.concatenated})

    def test_sample_pattern(self):
        self.check_same(self.sorted)
        expected = quorvel.count(self.sorted, sample_pattern=r"^(q\d)", jobs=1)
        with RangeBytes("5"):
            self.assertEqual(quorvel.count(self.sorted, sample_pattern=r"^(q\d)", jobs=4),
                             expected)

    def test_one_job_and_the_default(self):
        expected = quorvel.count(self.concatenated, jobs=1)
        with RangeBytes("100"):
            self.assertEqual(quorvel.count(self.concatenated), expected)
            self.assertEqual(quorvel.count(self.concatenated, jobs=1), expected)

    def test_rules_in_ranges_and_pieces(self):
        # Strands +, - and . mixed; shifts around the files' drift of ends.
        for rule in RULE_OPTIONS:
            for inputs in (self.concatenated, [self.sorted, self.gzipped]):
                expected = quorvel.count(inputs, jobs=1, **rule)
                self.assertNotEqual(expected, quorvel.count(inputs, jobs=1))
                for size in ("1", "61", ""):
                    for rows in ("1", "5", ""):
                        with RangeBytes(size), ShardRows(rows):
                            for jobs in (2, 16):
                                with self.subTest(inputs=inputs, range_bytes=size,
                                                  shard_rows=rows, jobs=jobs, **rule):
                                    self.assertEqual(quorvel.count(inputs, jobs=jobs, **rule),
                                                     expected)
        self.check_same(self.sorted, rule="introns", max_shift=5)

    def test_table_bytes(self):
        expected = run_command("-q", "--jobs", "1", self.concatenated)
        self.assertEqual(expected.returncode, 0, expected.stderr)
        for size in ("3", ""):
            with RangeBytes(size):
                done = run_command("--jobs", "5", self.concatenated)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(done.stdout, expected.stdout)
                self.assertIn("transcripts found in", done.stderr)
        self.assertTrue(expected.stdout.startswith("# quorvel %s rule=ends max_shift=9\n"
                                                   % quorvel.__version__))

    def test_table_bytes_by_rule(self):
        options = ("--rule", "introns", "--max-shift", "4", "--single-exon-overlap", "0.5")
        expected = run_command("-q", "--jobs", "1", *options + (self.concatenated,))
        self.assertEqual(expected.returncode, 0, expected.stderr)
        self.assertTrue(expected.stdout.startswith(
            "# quorvel %s rule=introns max_shift=4 single_exon_overlap=0.5\nchrom\t"
            % quorvel.__version__), expected.stdout[:200])
        for size, rows in (("3", "1"), ("", "2"), ("", "")):
            with self.subTest(range_bytes=size, shard_rows=rows), RangeBytes(size), \
                    ShardRows(rows):
                done = run_command("--jobs", "5", *options + (self.concatenated,))
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(done.stdout, expected.stdout)
                self.assertIn("rule=introns max_shift=4 single_exon_overlap=0.5", done.stderr)

    def test_jobs_that_cannot_be_meant(self):
        for text in ("0", "-2", "two"):
            with self.subTest(jobs=text):
                done = run_command("--jobs", text, self.concatenated)
                self.assertEqual(done.returncode, 2)
                self.assertIn("--jobs", done.stderr)
        for jobs, error in ((0, ValueError), (-1, ValueError), (2.0, TypeError),
                            (True, TypeError)):
            with self.subTest(jobs=jobs):
                with self.assertRaises(error):
                    quorvel.count(self.concatenated, jobs=jobs)


class Signals(unittest.TestCase):
    """A signal stops a threaded run within a fraction of a second, busy or
    waiting on a pipe (several inputs, one of them the pipe)."""

    @unittest.skipUnless(hasattr(signal, "setitimer"), "needs setitimer")
    def test_alarm_stops_the_run(self):
        from tests.test_engine import Resources

        class Alarm(Exception):
            pass

        def ring(signum, frame):
            raise Alarm()

        folder = Folder()
        self.addCleanup(folder.remove)
        other = folder.write("other.gtf", transcript("o.1.1", [(1, 5)]))
        feeding = Resources("stream")

        def silent(pause):
            read_end, write_end = os.pipe()  # a writer that never writes

            def stop():
                os.close(read_end)
                os.close(write_end)
            return "/dev/fd/%d" % read_end, stop

        for pause in (0, 0.2, None):
            with self.subTest(pause=pause):
                path, stop = (silent if pause is None else feeding.stream)(pause)
                previous = signal.signal(signal.SIGALRM, ring)
                try:
                    started = time.monotonic()
                    signal.setitimer(signal.ITIMER_REAL, 0.3)
                    with self.assertRaises(Alarm):
                        quorvel.count([other, path], jobs=4)
                    self.assertLess(time.monotonic() - started, 0.3 + 0.5)
                finally:
                    signal.setitimer(signal.ITIMER_REAL, 0)
                    signal.signal(signal.SIGALRM, previous)
                    stop()


class Pieces(unittest.TestCase):
    """A key too large to count at once is cut by the first exon's start
    (under introns by its end); rows within the tolerance (max_shift) of a
    cut still find each other."""

    def setUp(self):
        self.folder = Folder()
        self.addCleanup(self.folder.remove)

    def test_cut_at_the_tolerance(self):
        # One key (two exons on chr1); starts 9 apart match, 10 apart not,
        # and runs of equal starts that a cut must not separate.
        starts = [1000, 1009, 1019, 1028, 1028, 1028, 1038, 1047, 1056, 1066, 1066, 1075]
        text = "".join(transcript("s%d.%d.1" % (n % 3, n), [(start, start + 100),
                                                             (start + 300, start + 400)])
                       for n, start in enumerate(starts))
        path = self.folder.write("one-key.gtf", text)
        expected = quorvel.count(path, jobs=1)
        found = [row[6] for row in expected]
        self.assertEqual(found, [2, 2, 4, 4, 4, 4, 2, 3, 2, 3, 3, 3])
        for rows in ("1", "2", "3", "5", "100"):
            for jobs in (1, 2, 6):
                with self.subTest(shard_rows=rows, jobs=jobs), ShardRows(rows):
                    self.assertEqual(quorvel.count(path, jobs=jobs), expected)

    def test_cut_at_the_tolerance_by_rule(self):
        # Under introns the outer starts are far apart and free; the first
        # exons' ends (the first introns' starts) lie 3 and 4 apart, as do
        # the later exons', so that with max_shift 3 each row matches its
        # neighbours 3 apart only. Under ends with max_shift 20, starts 20
        # apart match, 21 apart not.
        ends = [1000, 1003, 1007, 1010, 1010, 1014, 1017, 1021]
        introns = "".join(
            transcript("s%d.%d.1" % (n % 3, n), [(end - 500 + 37 * n, end),
                                                 (end + 300, end + 400)], strand="-")
            for n, end in enumerate(ends))
        starts = [1000, 1020, 1041, 1061, 1061, 1082, 1102]
        shifted = "".join(transcript("s%d.%d.1" % (n % 3, n), [(start, start + 100),
                                                               (start + 300, start + 400)])
                          for n, start in enumerate(starts))
        cases = (("introns.gtf", introns, {"rule": "introns", "max_shift": 3},
                  [2, 2, 3, 3, 3, 2, 2, 1]),
                 ("shifted.gtf", shifted, {"max_shift": 20}, [2, 2, 3, 3, 3, 2, 2]))
        for name, text, rule, found in cases:
            path = self.folder.write(name, text)
            expected = quorvel.count(path, jobs=1, **rule)
            self.assertEqual([row[6] for row in expected], found)
            for rows in ("1", "2", "3", "100"):
                for jobs in (1, 2, 6):
                    with self.subTest(name=name, shard_rows=rows, jobs=jobs), ShardRows(rows):
                        self.assertEqual(quorvel.count(path, jobs=jobs, **rule), expected)

    def test_single_exon_keys_under_introns(self):
        # Overlap by a share of the longer one bounds no distance of
        # starts: a long exon matches one far inside it.
        text = "".join(transcript("s%d.%d.1" % (n % 2, n), exons) for n, exons in enumerate(
            [[(1000, 2000)], [(1100, 1900)], [(1500, 1600)], [(1150, 1950)], [(5000, 5100)]]))
        path = self.folder.write("single.gtf", text)
        rule = {"rule": "introns", "single_exon_overlap": 0.1}
        expected = quorvel.count(path, jobs=1, **rule)
        self.assertEqual([row[6] for row in expected], [4, 4, 4, 4, 1])
        for rows in ("1", "2"):
            with self.subTest(shard_rows=rows), ShardRows(rows):
                self.assertEqual(quorvel.count(path, jobs=3, **rule), expected)

    def test_generated_keys_in_pieces(self):
        rng = random.Random(41)
        texts = assembler_files(rng, 3, 120, chromosomes=["chr1", "chr2"])
        path = self.folder.write("all.gtf", "".join(text for _, text in texts))
        for rule in ({},) + RULE_OPTIONS:
            expected = quorvel.count(path, jobs=1, **rule)
            for rows in ("1", "4", "37"):
                for size in ("", "50"):
                    with self.subTest(shard_rows=rows, range_bytes=size, **rule):
                        with ShardRows(rows), RangeBytes(size):
                            self.assertEqual(quorvel.count(path, jobs=3, **rule), expected)

    def test_memory_bound(self):
        rng = random.Random(42)
        texts = assembler_files(rng, 2, 80)
        path = self.folder.write("all.gtf", "".join(text for _, text in texts))
        expected = quorvel.count(path, jobs=1)
        for memory in (1, 1000, "64K", "1.5g", 2 ** 40):
            with self.subTest(memory=memory):
                self.assertEqual(quorvel.count(path, jobs=4, memory=memory), expected)
        self.assertEqual(quorvel.count(path, jobs=1, memory="2M"), expected)
        done = run_command("-q", "--memory", "1G", "--jobs", "3", path)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, run_command("-q", "--jobs", "1", path).stdout)

    def test_sizes_that_cannot_be_meant(self):
        path = self.folder.write("one.gtf", transcript("s.1.1", [(1, 5)]))
        for text in ("0", "-1G", "2X", "G", ""):
            with self.subTest(memory=text):
                done = run_command("--memory", text, path)
                self.assertEqual(done.returncode, 2)
                self.assertIn("--memory", done.stderr)
        for memory, error in ((0, ValueError), ("lots", ValueError), (1.5, TypeError)):
            with self.subTest(memory=memory):
                with self.assertRaises(error):
                    quorvel.count(path, memory=memory)
        self.assertEqual(counting.parse_size("2G"), 2 << 30)
        self.assertEqual(counting.parse_size("512mb"), 512 << 20)
        self.assertEqual(counting.parse_size("1000"), 1000)


# Files each refused at one line, and the line; two ranges apart or more
# when the range size is small.
def refused_files():
    good = "".join(transcript("s.%d.1" % n, [(100 + n, 200 + n), (300, 400)])
                   for n in range(12))
    bad_line = gtf("chr1", "exon", 5, "x", "+", "s.99.1")
    return [
        ("bad field late", good + bad_line, 37),
        ("bad fields twice", good[:200] + good[200:].replace("\t300\t", "\t3z0\t", 1) +
         bad_line, None),
        ("second transcript line far away",
         good + gtf("chr1", "transcript", 100, 400, "+", "s.1.1"), 37),
        ("second transcript line in the next run",
         transcript("a.1.1", [(1, 5)]) + "# between\n" + transcript("b.1.1", [(1, 5)]) +
         gtf("chr1", "transcript", 1, 5, "+", "a.1.1") + good, 6),
        ("no exon lines", good + gtf("chr1", "transcript", 1, 5, "+", "s.77.1") +
         good.replace('"s.', '"t.'), 37),
        ("names no sample", good + transcript("nosample", [(1, 5)]), 37),
        ("exon in another range, then a second transcript line",
         gtf("chr1", "transcript", 1, 9, "+", "c.1.1") + gtf("chr1", "exon", 1, 9, "+", "c.1.1")
         + good + gtf("chr1", "exon", 20, 29, "+", "c.1.1")
         + gtf("chr1", "transcript", 1, 29, "+", "c.1.1"), 40),
    ]


class Refusals(unittest.TestCase):
    """A failing line in a late range gives the --jobs 1 refusal."""

    def setUp(self):
        self.folder = Folder()
        self.addCleanup(self.folder.remove)

    def refusal(self, inputs, jobs):
        with self.assertRaises(quorvel.InputError) as caught:
            quorvel.count(inputs, jobs=jobs)
        return caught.exception.args

    def test_same_refusal(self):
        for name, text, line in refused_files():
            path = self.folder.write("bad.gtf", text)
            expected = self.refusal(path, 1)
            if line is not None:
                self.assertEqual(expected[1], line, (name, expected))
            for size in RANGES:
                with RangeBytes(size):
                    for jobs in (2, 9):
                        with self.subTest(name=name, range_bytes=size, jobs=jobs):
                            self.assertEqual(self.refusal(path, jobs), expected)

    def test_first_failing_input_wins(self):
        good = transcript("s.1.1", [(1, 5)])
        first = self.folder.write("a.gtf", good * 3 + gtf("chr1", "exon", 1, "y", "+", "t"))
        second = self.folder.write("b.gtf", gtf("chr1", "exon", 1, "z", "+", "t"))
        missing = os.path.join(self.folder.path, "missing.gtf")
        for size in RANGES:
            with RangeBytes(size):
                with self.subTest(range_bytes=size):
                    self.assertEqual(self.refusal([first, second], 4),
                                     self.refusal([first, second], 1))
                    self.assertEqual(self.refusal([second, first], 4)[0], second)
                    self.assertEqual(self.refusal([first, missing], 4)[0], first)
                    with self.assertRaises(FileNotFoundError):
                        quorvel.count([self.folder.write("ok.gtf", good), missing], jobs=4)

    def test_nothing_leaks(self):
        name, text, _ = refused_files()[3]
        bad = self.folder.write("bad.gtf", text)
        good = self.folder.write("good.gtf", refused_files()[0][1].rsplit("chr1\texon", 1)[0])
        with RangeBytes("50"):
            support.assert_no_leak(self, lambda: quorvel.count(bad, jobs=3), loops=40)
            support.assert_no_leak(self, lambda: quorvel.count(good, jobs=3), loops=40)

    def test_command_line_message(self):
        path = self.folder.write("bad.gtf", refused_files()[0][1])
        expected = run_command("--jobs", "1", path)
        with RangeBytes("13"):
            done = run_command("--jobs", "6", "-o", os.path.join(self.folder.path, "out"), path)
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stderr, expected.stderr)
        self.assertEqual(os.listdir(self.folder.path), ["bad.gtf"])


if __name__ == "__main__":
    unittest.main()
