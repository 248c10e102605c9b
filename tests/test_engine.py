"""quorvel.count and its engine: the inputs users have, rows worked out by
hand or by the plain reference of tests.engine_support."""

import gc
import gzip
import os
import random
import signal
import subprocess
import sys
import threading
import time
import unittest

import quorvel
from quorvel import brisden
from tests import support
from tests.engine_support import (Folder, assembler_files, gtf, reference_rows, run_command,
                                  transcript)

# Two transcripts of 6 and 7 exons, listed by position as sorted files do.
A_EXONS = [(100 + 200 * i, 150 + 200 * i) for i in range(6)]
B_EXONS = [(110 + 200 * i, 170 + 200 * i) for i in range(7)]


def interleaved():
    lines = [gtf("chr1", "transcript", 100, 1150, "+", "s.1.1"),
             gtf("chr1", "transcript", 110, 1370, "+", "s.2.1")]
    exons = [(start, end, "s.1.1") for start, end in A_EXONS]
    exons += [(start, end, "s.2.1") for start, end in B_EXONS]
    for start, end, tid in sorted(exons):
        lines.append(gtf("chr1", "exon", start, end, "+", tid))
    return "".join(lines)


class Situations(unittest.TestCase):
    """One fixture per kind of real input, each against rows by hand."""

    def setUp(self):
        self.folder = Folder()
        self.addCleanup(self.folder.remove)

    def test_coordinate_sorted_file(self):
        path = self.folder.write("sorted.gtf", interleaved())
        self.assertEqual(quorvel.count(path), [
            ("chr1", 100, 1150, "s.1.1", 6, "+", 1, ["s.1.1"], ["s"], "s", 1),
            ("chr1", 110, 1370, "s.2.1", 7, "+", 1, ["s.2.1"], ["s"], "s", 1),
        ])

    def test_any_chromosome_and_strand(self):
        names = ["16", "MT", "chrUn_KI270302v1", "NC_002516.2", "chr2L"]
        text = "".join(transcript("s.%d.1" % i, [(100, 200), (300, 400)], chrom, strand)
                       for i, (chrom, strand) in enumerate(zip(names, "+-.?+")))
        text += transcript("t.9.1", [(105, 205), (305, 395)], "NC_002516.2", "?")
        rows = quorvel.count(self.folder.write("contigs.gtf", text))
        self.assertEqual([(r[0], r[5], r[6], r[7]) for r in rows], [
            ("16", "+", 1, ["s.0.1"]), ("MT", "-", 1, ["s.1.1"]),
            ("chrUn_KI270302v1", ".", 1, ["s.2.1"]),
            ("NC_002516.2", "?", 2, ["s.3.1", "t.9.1"]), ("chr2L", "+", 1, ["s.4.1"]),
            ("NC_002516.2", "?", 2, ["s.3.1", "t.9.1"]),
        ])

    def test_exon_lines_only(self):
        text = "".join(gtf("chr1", "exon", a, b, "-", tid)
                       for tid, a, b in [("x.1.1", 100, 200), ("x.1.1", 300, 400),
                                         ("y.1.1", 105, 195), ("y.1.1", 295, 409)])
        self.assertEqual(quorvel.count(self.folder.write("exons.gtf", text)), [
            ("chr1", 100, 400, "x.1.1", 2, "-", 2, ["x.1.1", "y.1.1"], ["x", "y"], "x", 2),
            ("chr1", 105, 409, "y.1.1", 2, "-", 2, ["x.1.1", "y.1.1"], ["x", "y"], "y", 2),
        ])

    def test_attributes_needed_and_not(self):
        cases = [
            ("no exon_number, no gene_id", 'transcript_id "a.1.1";'),
            ("transcript_id not first", 'gene_id "g"; transcript_id "a.1.1"; exon_number "1";'),
            ("unquoted value", "gene_id g; transcript_id a.1.1;"),
            ("no final semicolon", 'gene_id "g"; transcript_id "a.1.1"'),
            ("a key ending in transcript_id before it",
             'old_transcript_id "z.9.9"; transcript_id "a.1.1";'),
        ]
        for name, attributes in cases:
            with self.subTest(name):
                line = "\t".join(["chr1", "src", "exon", "100", "200", ".", "+", ".",
                                  attributes]) + "\n"
                rows = quorvel.count(self.folder.write("attrs.gtf", line))
                self.assertEqual(rows, [
                    ("chr1", 100, 200, "a.1.1", 1, "+", 1, ["a.1.1"], ["a"], "a", 1)])

    def test_gzip_known_by_its_bytes(self):
        text = transcript("a.1.1", [(100, 200), (300, 400)]) + transcript(
            "b.1.1", [(101, 201), (301, 401)])
        expected = reference_rows([(None, text)])
        data = gzip.compress(text.encode())
        half = len(text) // 2
        members = gzip.compress(text[:half].encode()) + gzip.compress(text[half:].encode())
        for name, payload in [("a.gtf.gz", data), ("named-plain.gtf", data),
                              ("two-members.gz", members), ("plain.gz", text.encode())]:
            with self.subTest(name):
                self.assertEqual(quorvel.count(self.folder.write(name, payload, "wb")),
                                 expected)

    def test_same_default_label_in_every_sample(self):
        first = transcript("STRG.1.1", [(100, 200), (300, 400)])
        second = transcript("STRG.1.1", [(104, 204), (300, 402)]) + transcript(
            "STRG.2.1", [(5000, 5100)])
        paths = [self.folder.write("liver.gtf", first), self.folder.write("brain.gtf.gz",
                                                                          second)]
        with gzip.open(paths[1], "wt") as out:
            out.write(second)
        rows = quorvel.count(paths)
        self.assertEqual(rows, [
            ("chr1", 100, 400, "STRG.1.1", 2, "+", 2, ["liver:STRG.1.1", "brain:STRG.1.1"],
             ["liver", "brain"], "liver", 2),
            ("chr1", 104, 402, "STRG.1.1", 2, "+", 2, ["liver:STRG.1.1", "brain:STRG.1.1"],
             ["liver", "brain"], "brain", 2),
            ("chr1", 5000, 5100, "STRG.2.1", 1, "+", 1, ["brain:STRG.2.1"], ["brain"],
             "brain", 1),
        ])
        self.assertEqual(rows, reference_rows([("liver", first), ("brain", second)]))
        named = quorvel.count({"L": paths[0], "B": paths[1]})
        self.assertEqual(named[0][7], ["L:STRG.1.1", "B:STRG.1.1"])
        self.assertEqual([row[9] for row in named], ["L", "B", "B"])

    def test_minus_strand_exons_in_either_order(self):
        exons = [(100, 200), (300, 400), (500, 600)]
        paths = [self.folder.write("down.gtf", transcript("T.1.1", exons, strand="-",
                                                          descending=True)),
                 self.folder.write("up.gtf", transcript("T.1.1", exons, strand="-"))]
        rows = quorvel.count(paths)
        self.assertEqual([row[:7] for row in rows], [
            ("chr1", 100, 600, "T.1.1", 3, "-", 2), ("chr1", 100, 600, "T.1.1", 3, "-", 2)])
        shuffled = [gtf("chr1", "exon", a, b, "-", "T.1.1") for a, b in
                    [(300, 400), (500, 600), (100, 200)]]
        path = self.folder.write("shuffled.gtf", "".join(shuffled))
        self.assertEqual(quorvel.count({"x": path, "y": paths[1]})[0][6], 2)

    def test_row_order_is_first_naming_line(self):
        text = (gtf("chr1", "exon", 500, 600, "+", "b.1.1") +
                gtf("chr1", "transcript", 100, 200, "+", "a.1.1") +
                gtf("chr1", "exon", 100, 200, "+", "a.1.1") +
                gtf("chr1", "transcript", 500, 600, "+", "b.1.1"))
        rows = quorvel.count(self.folder.write("order.gtf", text))
        self.assertEqual([row[3] for row in rows], ["b.1.1", "a.1.1"])

    def test_other_features_comments_blank_lines_and_crlf(self):
        text = ("#!genome-build x\n\n" + gtf("chr1", "gene", 100, 400, "+", None) +
                transcript("a.1.1", [(100, 200), (300, 400)]).replace("\n", "\r\n") +
                gtf("chr1", "CDS", "x", "y", "+", "a.1.1") + "\n")
        rows = quorvel.count(self.folder.write("mixed.gtf", text))
        self.assertEqual(rows, [("chr1", 100, 400, "a.1.1", 2, "+", 1, ["a.1.1"], ["a"],
                                 "a", 1)])

    def test_sample_pattern(self):
        text = transcript("liver_T1", [(100, 200)]) + transcript("brain_T7", [(101, 202)])
        path = self.folder.write("pattern.gtf", text)
        rows = quorvel.count(path, sample_pattern=r"^([a-z]+)_")
        self.assertEqual([(row[9], row[8]) for row in rows],
                         [("liver", ["liver", "brain"]), ("brain", ["liver", "brain"])])
        for bad in ["(", "no group", "[a-z"]:
            with self.subTest(bad):
                with self.assertRaises(ValueError) as caught:
                    quorvel.count(path, sample_pattern=bad)
                self.assertNotIsInstance(caught.exception, quorvel.InputError)
        with self.assertRaises(ValueError):
            quorvel.count([path, path + "x"], sample_pattern="(x)")

    def test_input_forms(self):
        path = self.folder.write("one.gtf", transcript("a.1.1", [(100, 200)]))
        expected = quorvel.count(path)
        for form in [[path], (path,), os.fsencode(path)]:
            with self.subTest(repr(type(form))):
                self.assertEqual(quorvel.count(form), expected)
        other = self.folder.write("dir/one.gtf" if False else "two.gff.gz",
                                  transcript("a.1.1", [(100, 200)]))
        self.assertEqual([row[9] for row in quorvel.count([path, other])], ["one", "two"])
        with self.assertRaises(ValueError):
            quorvel.count([path, path])  # both would be sample "one"
        with self.assertRaises(ValueError):
            quorvel.count([])

    def test_sample_names_holding_separators_refused(self):
        path = self.folder.write("one.gtf", transcript("a.1.1", [(100, 200)]))
        odd = self.folder.write("x|y.gtf", transcript("a.1.1", [(100, 200)]))
        for inputs, shown in [({"a|b": path, "c": odd}, "'a|b'"), ({"a:b": path}, "'a:b'"),
                              ({"a\tb": path}, "'a\\tb'"), ([path, odd], "'x|y'")]:
            with self.subTest(inputs=inputs):
                with self.assertRaises(ValueError) as caught:
                    quorvel.count(inputs)
                self.assertIn("the sample name %s holds" % shown, str(caught.exception))
        rows = quorvel.count({"a%b": path, "c": odd})  # only the separators are refused
        self.assertEqual(rows[0][7:9], (["a%b:a.1.1", "c:a.1.1"], ["a%b", "c"]))

    def test_identifiers_with_separators_come_back_as_read(self):
        text = transcript("a|b.1.1", [(100, 200)]) + transcript("c:d.1.1", [(101, 201)])
        path = self.folder.write("merged.gtf", text)
        rows = quorvel.count(path)
        self.assertEqual([row[3] for row in rows], ["a|b.1.1", "c:d.1.1"])
        self.assertEqual(rows[0][7:], (["a|b.1.1", "c:d.1.1"], ["a|b", "c:d"], "a|b", 2))


class TestSettings(unittest.TestCase):
    """The QUORVEL_* variables of whole-program tests: read once by the
    API, and a value that is no whole number is an error naming it."""

    def setUp(self):
        self.folder = Folder()
        self.addCleanup(self.folder.remove)
        self.path = self.folder.write("a.gtf", transcript("a.1.1", [(100, 200), (300, 400)]))
        self.before = dict(os.environ)
        self.addCleanup(self.restore)

    def restore(self):
        os.environ.clear()
        os.environ.update(self.before)

    def test_values(self):
        expected = quorvel.count(self.path)
        for variable in ("QUORVEL_RANGE_BYTES", "QUORVEL_SHARD_ROWS", "QUORVEL_SPILL_ROWS",
                         "QUORVEL_SPILL_EXONS"):
            for text in ("", "0", "3", " 7 "):
                with self.subTest(variable=variable, text=text):
                    self.restore()
                    os.environ[variable] = text
                    self.assertEqual(quorvel.count(self.path, memory="64M", jobs=2), expected)
            for text in ("x", "-1", "1.5", "2G", str(2 ** 64)):
                with self.subTest(variable=variable, text=text):
                    self.restore()
                    os.environ[variable] = text
                    with self.assertRaises(ValueError) as caught:
                        quorvel.count(self.path)
                    self.assertIn(variable, str(caught.exception))
        self.restore()
        os.environ["QUORVEL_SHARD_ROWS"] = "many"
        done = run_command("-q", self.path)
        self.assertEqual(done.returncode, 2)
        self.assertIn("QUORVEL_SHARD_ROWS must be a whole number of 0 or more, not 'many'",
                      done.stderr)


class Refusals(unittest.TestCase):
    """Every refusal names the file, the line and what is wrong there."""

    def setUp(self):
        self.folder = Folder()
        self.addCleanup(self.folder.remove)

    def refusal(self, text, name="bad.gtf", **options):
        path = self.folder.write(name, text)
        with self.assertRaises(quorvel.InputError) as caught:
            quorvel.count(path, **options)
        error = caught.exception
        self.assertEqual(error.path, path)
        return error.line, error.reason

    def test_lines_refused(self):
        good = gtf("chr1", "exon", 100, 200, "+", "a.1.1")
        cases = [
            ("too few columns", "chr1\tsrc\texon\t100\n",
             'expected 9 tab-separated columns, found 4'),
            ("start", gtf("chr1", "exon", "1e3", 200, "+", "a.1.1"),
             'start "1e3" is not a whole number'),
            ("end", gtf("chr1", "exon", 100, "", "+", "a.1.1"),
             'end "" is not a whole number'),
            ("start after end", gtf("chr1", "exon", 300, 200, "+", "a.1.1"),
             "start 300 is after end 200"),
            ("strand", gtf("chr1", "exon", 100, 200, "x", "a.1.1"),
             'strand "x" is not one of + - . ?'),
            ("no transcript_id", gtf("chr1", "exon", 100, 200, "+", None),
             'no transcript_id attribute in "gene_id "g";"'),
            ("open quote", gtf("chr1", "exon", 100, 200, "+", None,
                               ' gene_id "g"; transcript_id "a.1.1;'),
             'the transcript_id value has no closing quote in '
             '"gene_id "g"; transcript_id "a.1.1;"'),
            ("empty id", gtf("chr1", "exon", 100, 200, "+", ""),
             'the transcript_id value is empty in "transcript_id ""; gene_id "g";"'),
            ("no chromosome", gtf("", "exon", 100, 200, "+", "a.1.1"),
             "the chromosome column is empty"),
        ]
        for name, line, reason in cases:
            with self.subTest(name):
                self.assertEqual(self.refusal("# c\n" + good + line + good), (3, reason))

    def test_transcript_line_twice(self):
        twice = 'transcript_id "STRG.1.1" has a second transcript line; its first is line 1'
        for name, text, line in [
                ("others between", transcript("STRG.1.1", [(100, 200)]) +
                 transcript("STRG.2.1", [(300, 400)]) + transcript("STRG.1.1", [(500, 600)]), 5),
                ("next to itself", gtf("chr1", "transcript", 100, 400, "+", "STRG.1.1") * 2 +
                 gtf("chr1", "exon", 100, 200, "+", "STRG.1.1"), 2),
                ("after its exons", transcript("STRG.1.1", [(100, 200)]) +
                 gtf("chr1", "transcript", 100, 200, "+", "STRG.1.1"), 3)]:
            with self.subTest(name):
                self.assertEqual(self.refusal(text), (line, twice))

    def test_transcript_without_exons(self):
        text = (transcript("a.1.1", [(100, 200)]) +
                gtf("chr1", "transcript", 300, 400, "+", "b.1.1") +
                transcript("c.1.1", [(500, 600)]))
        self.assertEqual(self.refusal(text), (3, 'transcript "b.1.1" has no exon lines'))

    def test_identifiers_without_samples(self):
        text = transcript("a.1.1", [(100, 200)]) + transcript("tx2", [(300, 400)])
        line, reason = self.refusal(text)
        self.assertEqual(line, 3)
        self.assertIn('transcript_id "tx2" names no sample', reason)
        self.assertIn("NAME=PATH", reason)
        self.assertIn("--sample-pattern", reason)
        line, _ = self.refusal(text, sample_pattern=r"^(a)\.")
        self.assertEqual(line, 3)

    def test_compressed_data_refused(self):
        data = gzip.compress("".join(transcript("a.%d.1" % i, [(100, 200)])
                                     for i in range(50)).encode())
        for name, payload, reason in [
                ("cut", data[:len(data) // 2], "the compressed data ends early (cut-off file?)"),
                ("garbage after", data + b"garbage", "unexpected bytes after the end of the "
                                                     "compressed data"),
                ("corrupt", data[:20] + b"\xff" * 40 + data[60:], None)]:
            with self.subTest(name):
                path = self.folder.write(name + ".gz", payload, "wb")
                with self.assertRaises(quorvel.InputError) as caught:
                    quorvel.count(path)
                self.assertIsNone(caught.exception.line)
                if reason:
                    self.assertEqual(caught.exception.reason, reason)
                else:
                    self.assertIn("the compressed data is corrupt", caught.exception.reason)

    def test_system_failures(self):
        missing = os.path.join(self.folder.path, "missing.gtf")
        with self.assertRaises(FileNotFoundError) as caught:
            quorvel.count(missing)
        self.assertEqual(caught.exception.filename, missing)
        with self.assertRaises(IsADirectoryError):
            quorvel.count(self.folder.path)

    def test_second_file_named_in_refusal(self):
        good = self.folder.write("good.gtf", transcript("a.1.1", [(100, 200)]))
        bad = self.folder.write("bad.gtf", transcript("a.1.1", [(100, 200)]) + "x\n")
        with self.assertRaises(quorvel.InputError) as caught:
            quorvel.count([good, bad])
        self.assertEqual(str(caught.exception),
                         "%s: line 3: expected 9 tab-separated columns, found 1" % bad)


class AgainstReference(unittest.TestCase):
    """Generated files: every row equals the plain all-pairs reference, and
    on assembler-style files the module's rows, column for column."""

    def setUp(self):
        self.folder = Folder()
        self.addCleanup(self.folder.remove)

    def test_module_rows_on_assembler_files(self):
        for seed in range(6):
            with self.subTest(seed=seed):
                rng = random.Random(seed)
                texts = assembler_files(rng, rng.randint(1, 5), rng.randint(1, 60))
                path = self.folder.write("all.gtf", "".join(text for _, text in texts))
                rows = quorvel.count(path)
                module = brisden.get_transc_counts_from_gtf(path)
                self.assertEqual(len(rows), len(module))
                for row, expected in zip(rows, module):
                    mine = list(row[:9])
                    mine[7] = "|".join(mine[7])
                    mine[8] = "|".join(mine[8])
                    self.assertEqual(mine, expected)
                self.assertEqual(rows, reference_rows([(None, "".join(t for _, t in texts))]))

    def test_reference_on_shuffled_per_sample_files(self):
        for seed in range(6):
            with self.subTest(seed=seed):
                rng = random.Random(100 + seed)
                texts = assembler_files(rng, rng.randint(2, 4), rng.randint(1, 40),
                                        ["1", "MT", "NC_1.2"], "+-.?")
                shuffled = []
                for name, text in texts:
                    lines = text.splitlines(True)
                    rng.shuffle(lines)  # exons interleaved, transcript lines anywhere
                    lines = [line for line in lines if "\ttranscript\t" not in line]
                    shuffled.append((name, "".join(lines)))
                paths = {name: self.folder.write(name + ".gtf", text)
                         for name, text in shuffled}
                self.assertEqual(quorvel.count(paths), reference_rows(shuffled))


class Resources(unittest.TestCase):
    """Nothing leaks, on success or refusal; the lock is released; signals
    stop the work within a fraction of a second."""

    def setUp(self):
        self.folder = Folder()
        self.addCleanup(self.folder.remove)

    def test_no_leak(self):
        good = self.folder.write("good.gtf", transcript("a.1.1", [(100, 200)]) +
                                 transcript("b.1.1", [(105, 205)]))
        bad = self.folder.write("bad.gtf", transcript("a.1.1", [(100, 200)]) + "x\n")
        cases = [lambda: quorvel.count(good), lambda: quorvel.count([good, bad]),
                 lambda: quorvel.count(os.path.join(self.folder.path, "none")),
                 lambda: quorvel.count(good, sample_pattern="("),
                 lambda: quorvel.count({"x": good, "y": good})]
        for number, case in enumerate(cases):
            with self.subTest(number):
                support.assert_no_leak(self, case, loops=100)

    def stream(self, pause):
        """A pipe fed with transcripts until it is closed: (path, stop)."""
        read_end, write_end = os.pipe()
        chunk = "".join(gtf("chr1", "exon", 100 + i, 200 + i, "+", "p.%d.1" % (i % 50))
                        for i in range(200)).encode()
        stopped = threading.Event()

        def feed():
            try:
                while not stopped.is_set():
                    os.write(write_end, chunk)
                    if pause:
                        time.sleep(pause)
            except OSError:
                pass
            finally:
                os.close(write_end)

        feeder = threading.Thread(target=feed)
        feeder.start()

        def stop():
            stopped.set()
            os.close(read_end)
            feeder.join()
        return "/dev/fd/%d" % read_end, stop

    @unittest.skipUnless(hasattr(signal, "setitimer"), "needs setitimer")
    def test_alarm_stops_reading(self):
        class Alarm(Exception):
            pass

        def ring(signum, frame):
            raise Alarm()

        for pause in [0, 0.2]:  # busy parsing, and waiting on the pipe
            with self.subTest(pause=pause):
                path, stop = self.stream(pause)
                previous = signal.signal(signal.SIGALRM, ring)
                try:
                    started = time.monotonic()
                    signal.setitimer(signal.ITIMER_REAL, 0.3)
                    with self.assertRaises(Alarm):
                        quorvel.count(path)
                    self.assertLess(time.monotonic() - started, 0.3 + 0.5)
                finally:
                    signal.setitimer(signal.ITIMER_REAL, 0)
                    signal.signal(signal.SIGALRM, previous)
                    stop()

    def test_progress_and_other_threads_run(self):
        path, stop = self.stream(0)
        ticks = []
        seen = []

        def tick():
            while len(ticks) < 5:
                ticks.append(1)
                time.sleep(0.01)

        def progress(stage, done):
            seen.append((stage, done))
            if len(seen) == 3:
                raise RuntimeError("enough")
        other = threading.Thread(target=tick)
        try:
            other.start()
            with self.assertRaises(RuntimeError):
                quorvel.count(path, progress=progress)
        finally:
            other.join()
            stop()
        self.assertEqual(seen, [("reading", None)] * 3)
        self.assertEqual(len(ticks), 5)  # it ran while the engine worked

    def interrupted_while_counting(self, code, fifo, jobs):
        """A child running `code` (which counts `fifo` on another thread and
        says "counting"), sent SIGINT once its main thread waits in join();
        the child, and the FIFO's writing end, still open: the input never
        ends."""
        child = subprocess.Popen([sys.executable, "-c", code, fifo, str(jobs)],
                                 env=dict(os.environ, PYTHONPATH=support.ROOT),
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 universal_newlines=True)
        self.addCleanup(child.stderr.close)
        self.addCleanup(child.stdout.close)
        feed = open(fifo, "w")
        self.addCleanup(feed.close)
        feed.write(transcript("a.1.1", [(100, 200)]))
        feed.flush()
        self.assertEqual(child.stdout.readline(), "counting\n")
        time.sleep(0.3)  # the main thread is now in join()
        child.send_signal(signal.SIGINT)
        return child, feed

    def test_interrupt_while_another_thread_counts(self):
        # The main thread waits in join() while another counts an input that
        # never ends; Ctrl-C must reach it at once, and the count, told by a
        # flag its progress callable reads, must stop soon after.
        fifo = os.path.join(self.folder.path, "endless.gtf")
        os.mkfifo(fifo)
        code = """if True:
            import sys, threading, time
            import quorvel
            stop = threading.Event()
            class Stopped(Exception):
                pass
            def progress(stage, done):
                if stop.is_set():
                    raise Stopped()
            ended = {}
            finished = threading.Event()  # join() cannot be trusted after an
            def count():                  # interrupt on some versions
                try:
                    quorvel.count(sys.argv[1], progress=progress, jobs=int(sys.argv[2]))
                except Stopped:
                    ended["how"] = "stopped"
                ended["at"] = time.monotonic()
                finished.set()
            worker = threading.Thread(target=count)
            worker.start()
            print("counting", flush=True)
            try:
                worker.join()
                print("not interrupted")
            except KeyboardInterrupt:
                caught = time.monotonic()
                stop.set()
                finished.wait(10)
                print("interrupted", ended.get("how"), ended["at"] - caught)
        """
        for jobs in (1, 4):
            with self.subTest(jobs=jobs):
                child, feed = self.interrupted_while_counting(code, fifo, jobs)
                with feed:
                    said = child.stdout.readline().split()
                    child.communicate(timeout=10)
                self.assertEqual(said[:2], ["interrupted", "stopped"])
                self.assertLess(float(said[2]), 1.0)

    def test_program_ended_by_interrupt_stops_a_count_on_another_thread(self):
        # No progress callable and no handler: the main thread dies of the
        # KeyboardInterrupt, and the interpreter, waiting for the counting
        # thread before it exits, must not wait for an input that never ends.
        fifo = os.path.join(self.folder.path, "endless.gtf")
        os.mkfifo(fifo)
        code = """if True:
            import sys, threading
            import quorvel
            def count():
                try:
                    quorvel.count(sys.argv[1], jobs=int(sys.argv[2]))
                except KeyboardInterrupt:
                    print("count interrupted", flush=True)
            worker = threading.Thread(target=count)
            worker.start()
            print("counting", flush=True)
            worker.join()
        """
        for jobs in (1, 4):
            with self.subTest(jobs=jobs):
                child, feed = self.interrupted_while_counting(code, fifo, jobs)
                with feed:
                    try:
                        out, err = child.communicate(timeout=10)
                    except subprocess.TimeoutExpired:
                        child.kill()
                        child.communicate()
                        self.fail("the count held the interrupted program")
                # (Where join() lets the interpreter go on without waiting
                # for the thread, 3.9 to 3.11, it ends before it is told.)
                self.assertIn(out, ("count interrupted\n", ""), err)
                self.assertIn("KeyboardInterrupt", err)
                self.assertNotEqual(child.returncode, 0)

    def test_other_threads_run_while_rows_are_made(self):
        # Making the rows of a count on another thread lets the lock go now
        # and then, so the main thread (and its signal handlers) can run.
        text = "".join(transcript("r.%d.1" % i, [(100 + i, 200 + i)]) for i in range(300000))
        path = self.folder.write("many.gtf", text)
        code = """if True:
            import sys, threading, time
            import quorvel
            finished = threading.Event()
            def count():
                quorvel.count(sys.argv[1], jobs=2)
                finished.set()
            started = time.monotonic()
            threading.Thread(target=count).start()
            longest, last = 0.0, time.monotonic()
            while not finished.is_set():
                time.sleep(0.001)
                now = time.monotonic()
                longest, last = max(longest, now - last), now
            print(longest, time.monotonic() - started)
        """
        said = subprocess.run([sys.executable, "-c", code, path],
                              env=dict(os.environ, PYTHONPATH=support.ROOT),
                              stdout=subprocess.PIPE, universal_newlines=True).stdout.split()
        longest, whole = float(said[0]), float(said[1])
        self.assertLess(longest, whole / 3, said)  # before: two thirds of it

    def test_progress_share_of_a_file(self):
        text = "".join(transcript("p.%d.1" % i, [(100 + i, 200 + i)]) for i in range(200000))
        path = self.folder.write("big.gtf", text)
        seen = []
        quorvel.count(path, progress=lambda stage, done: seen.append((stage, done)))
        for stage, done in seen:
            self.assertIn(stage, ("reading", "counting"))
            self.assertTrue(done is not None and 0 <= done <= 1, done)
        gc.collect()


if __name__ == "__main__":
    unittest.main()
