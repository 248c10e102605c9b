"""--memory while reading: once the table being read would pass the bound,
the run writes the exons read so far to a file in its own folder inside
--tmp and from then on writes them there in buffers as it reads. The
table is that of --jobs 1 without a bound byte for byte, under every rule;
refusals are those of --jobs 1; the folder is gone however the run ends.

QUORVEL_SPILL_EXONS=N makes a bounded run spill its exons from the first
line, N at most held between writes; a bound of 1 byte spills while
reading without the knob."""

import errno
import os
import random
import shutil
import signal
import subprocess
import sys
import time
import unittest

import quorvel
from quorvel import counting
from tests import support
from tests.engine_support import Folder, assembler_files, gtf, run_command, transcript
from tests.test_engine_differential import reference
from tests.test_engine_parallel import (RULE_OPTIONS, Knob, KnobSet, RangeBytes,
                                        interleaved_sample)
from tests.test_engine_spill import (TABLE_RULES, Knobs, SeenSpilling, TmpFolder, late_refusals,
                                     rule_keywords, write_table)


class SpillExons(Knob):
    variable = counting.SPILL_EXONS_VARIABLE


class ReadKnobs(KnobSet):
    """QUORVEL_SPILL_EXONS with the other knobs of spilling and reading in
    ranges, set together for a block."""

    def __init__(self, exons="", shard_rows="", spill_rows="", range_bytes=""):
        self.knobs = [SpillExons(exons), RangeBytes(range_bytes),
                      Knobs(shard_rows, spill_rows)]


# (memory, QUORVEL_SPILL_EXONS, QUORVEL_SHARD_ROWS, QUORVEL_SPILL_ROWS,
# QUORVEL_RANGE_BYTES): a write after every batch of lines, after a few
# exons, after many; a byte of bound without the knob; spilled exons then
# counted in small pieces and batches, or read in byte ranges.
READ_SPILLS = (
    ("1G", "1", "", "", ""),
    ("1G", "7", "", "", ""),
    ("1G", "1000", "", "", ""),
    (1, "", "", "", ""),
    ("1G", "7", "3", "30", ""),
    ("1G", "1", "1", "1", "61"),
    (1, "", "3", "", "7"),
)
THREADS = (1, 4)


def position_sorted(rng, samples=3, count=30):
    """One file of several samples (named by the identifiers) whose exon
    lines are sorted by position, not grouped by transcript: those of the
    + and . strands ascending, then those of the - strand descending; some
    transcript lines at the top, apart from their exons. Structures recur
    with drifting ends; some transcripts have exons of the same start and
    end on two chromosomes, listed in either order, and one spans the
    whole file."""
    pool = []
    items = []
    for s in range(samples):
        for n in range(count):
            tid = "p%d.%d.1" % (s, n)
            if pool and rng.random() < 0.5:
                strand, exons = rng.choice(pool)
                exons = [(c, a + rng.randint(-6, 6), b + rng.randint(-6, 6))
                         for c, a, b in exons]
            else:
                strand = rng.choice("+-.")
                chrom = rng.choice(["chr1", "chr2"])
                position = rng.randrange(1000, 3000)
                exons = []
                for _ in range(rng.randint(1, 4)):
                    exons.append((chrom, position, position + rng.randint(20, 50)))
                    position = exons[-1][2] + rng.randint(10, 30)
                pool.append((strand, exons))
            items.append((tid, strand, exons))
        # The same ends on two chromosomes, identical in every sample and
        # listed in either order; a transcript from the first line to the last.
        tie = [("chr2", 500, 560), ("chr1", 500, 560), ("chr1", 700, 760)]
        items.append(("p%d.%d.1" % (s, count), "+-."[s % 3], tie if s else tie[::-1]))
        items.append(("p%d.%d.1" % (s, count + 1), "-", [("chrM", 40, 90), ("chrX", 40, 90)]))
        items.append(("p%d.%d.1" % (s, count + 2), "+", [("chr1", 1, 30), ("chr1", 90000, 90050)]))
    heads = []
    ascending = []
    descending = []
    for tid, strand, exons in items:
        if rng.random() < 0.6:
            chrom, start, end = exons[0][0], min(e[1] for e in exons), max(e[2] for e in exons)
            heads.append(gtf(chrom, "transcript", start, end, strand, tid))
        for chrom, start, end in exons:
            line = gtf(chrom, "exon", start, end, strand, tid)
            (descending if strand == "-" else ascending).append((start, end, line))
    ascending.sort(key=lambda record: (record[0], record[1]))
    descending.sort(key=lambda record: (record[0], record[1]), reverse=True)
    return ("# sorted by position\n" + "".join(heads) +
            "".join(line for _, _, line in ascending) +
            "".join(line for _, _, line in descending))


class SameTable(unittest.TestCase):
    """Exons spilled while reading give the rows and the table bytes of
    --jobs 1 without a bound."""

    @classmethod
    def setUpClass(cls):
        cls.folder = Folder()
        rng = random.Random(2512)
        texts = assembler_files(rng, 4, 60)
        cls.samples = [cls.folder.write(name + ".gtf", text) for name, text in texts]
        cls.merged = cls.folder.write("all.gtf", "".join(text for _, text in texts))
        interleaved = "".join(interleaved_sample(rng, "q%d" % s, 40) for s in range(3))
        cls.interleaved = cls.folder.write("interleaved.gtf", interleaved)
        cls.positions_text = position_sorted(rng)
        cls.positions = cls.folder.write("positions.gtf", cls.positions_text)
        # Several inputs one after another, the spill begun in the first.
        cls.inputs = (cls.merged, cls.positions, cls.samples,
                      {"A": cls.positions, "B": cls.interleaved, "C": cls.samples[2]})

    @classmethod
    def tearDownClass(cls):
        cls.folder.remove()

    def setUp(self):
        self.tmp = TmpFolder(self)

    def test_fixture_sorted_by_position(self):
        # The plain reference counts it as one thread does, ties included.
        expected = reference([(None, self.positions_text.encode())])
        self.assertEqual(expected[0], "rows")
        rows = quorvel.count(self.positions, jobs=1)
        self.assertEqual(rows, expected[1])
        self.assertGreater(max(row[6] for row in rows), 2)
        ties = [row for row in rows if row[4] == 3 and row[1] == 500]
        self.assertEqual([row[0] for row in ties], ["chr1"] * 3)
        self.assertEqual([row[6] for row in ties], [3] * 3)

    def test_rows_by_rule(self):
        for inputs in self.inputs:
            for rule in ({},) + RULE_OPTIONS:
                expected = quorvel.count(inputs, jobs=1, **rule)
                for memory, exons, shard_rows, spill_rows, size in READ_SPILLS:
                    for jobs in THREADS:
                        with self.subTest(inputs=inputs, memory=memory, exons=exons,
                                          shard_rows=shard_rows, spill_rows=spill_rows,
                                          range_bytes=size, jobs=jobs, **rule):
                            seen = SeenSpilling(self.tmp)
                            with ReadKnobs(exons, shard_rows, spill_rows, size):
                                rows = quorvel.count(inputs, jobs=jobs, memory=memory,
                                                     tmp=self.tmp.path, progress=seen, **rule)
                            self.assertEqual(rows, expected)
                            # Spilled: the fixtures fit in 1G, the knob alone spills them.
                            self.assertEqual(len(seen.folders), 1, seen.folders)
                            self.assertTrue(list(seen.folders)[0].startswith("quorvel-"))
                            self.tmp.assert_as_it_was(self)

    def test_table_bytes_by_rule(self):
        output = os.path.join(self.folder.path, "table.tsv")
        for options in TABLE_RULES:
            keywords = rule_keywords(options)
            for inputs in self.inputs:
                expected = write_table(inputs, output, jobs=1, **keywords)
                for memory, exons, shard_rows, spill_rows, size in READ_SPILLS:
                    for jobs in THREADS:
                        with self.subTest(options=options, inputs=inputs, memory=memory,
                                          exons=exons, shard_rows=shard_rows,
                                          spill_rows=spill_rows, range_bytes=size,
                                          jobs=jobs), \
                                ReadKnobs(exons, shard_rows, spill_rows, size):
                            self.assertEqual(write_table(inputs, output, jobs=jobs,
                                                         memory=memory, tmp=self.tmp.path,
                                                         **keywords), expected)
                            self.tmp.assert_as_it_was(self)

    def test_bound_reached_while_reading(self):
        # No knob: bounds that the table passes part way through the first
        # input or a later one, so that the exons read so far go to disk
        # at once and the rest as they are read.
        for inputs in self.inputs:
            for rule in ({}, RULE_OPTIONS[1]):
                expected = quorvel.count(inputs, jobs=1, **rule)
                for memory in (2000, 9000, 23000, 41000, 64000):
                    for jobs, size in ((1, ""), (4, ""), (4, "61")):
                        with self.subTest(inputs=inputs, memory=memory, jobs=jobs,
                                          range_bytes=size, **rule), ReadKnobs(range_bytes=size):
                            self.assertEqual(quorvel.count(inputs, jobs=jobs, memory=memory,
                                                           tmp=self.tmp.path, **rule), expected)
                            self.tmp.assert_as_it_was(self)

    def test_command_line(self):
        inputs = ("A=" + self.positions, "B=" + self.merged)
        for options in (TABLE_RULES[0], TABLE_RULES[4]):
            expected = run_command("--jobs", "1", *options + inputs)
            self.assertEqual(expected.returncode, 0, expected.stderr)
            for memory, exons, jobs in (("1G", "1", "1"), ("1G", "7", "4"), (1, "", "4")):
                with self.subTest(options=options, memory=memory, exons=exons, jobs=jobs), \
                        ReadKnobs(exons):
                    done = run_command("--jobs", jobs, "--memory", str(memory), "--tmp",
                                       self.tmp.path, *options + inputs)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertEqual(done.stdout, expected.stdout)
                    summary = done.stderr.splitlines()
                    self.assertEqual(summary[:3], expected.stderr.splitlines())
                    self.assertEqual(len(summary), 4 if memory == 1 else 3, done.stderr)
                    self.tmp.assert_as_it_was(self)

    def test_knob_without_a_bound(self):
        # Nothing spills, though the knob is set.
        expected = quorvel.count(self.samples, jobs=1)
        for jobs in THREADS:
            with self.subTest(jobs=jobs), ReadKnobs("1"):
                seen = SeenSpilling(self.tmp)
                self.assertEqual(quorvel.count(self.samples, jobs=jobs, tmp=self.tmp.path,
                                               progress=seen), expected)
                self.assertEqual(seen.folders, set())
                self.tmp.assert_as_it_was(self)


def refused_while_spilling(folder):
    """(name, inputs, keywords, reason in part) refused at a line read
    after the exons began to go to disk."""
    good = "".join(transcript("s.%d.1" % n, [(100 + n, 200 + n), (300 + n, 400)])
                   for n in range(40))
    ok = [folder.write("ok%d.gtf" % n, good.replace('"s.', '"k%d.' % n)) for n in range(3)]
    bare = folder.write("bare.gtf", good + gtf("chr1", "transcript", 1, 5, "+", "s.77.1") +
                        good.replace('"s.', '"t.'))
    named = ["".join(transcript("q%d.%d.1" % (n % 2, n), [(100 + n, 200 + n)])
                     for n in numbers) for numbers in (range(40), range(40, 50))]
    nameless = folder.write("nameless.gtf", named[0] + transcript("zz.1.1", [(1, 5)]) +
                            named[1])
    cases = [("no exon lines, second of several files", [ok[0], bare, ok[1]], {},
              "has no exon lines"),
             ("names no sample by the pattern", nameless, {"sample_pattern": r"^(q\d)\."},
              "names no sample"),
             ("names no sample", folder.write("plain.gtf", good + transcript("zz", [(1, 5)])),
              {}, "names no sample")]
    reasons = ("is not a whole number", "is not a whole number", "second transcript line")
    cases.extend((name, inputs, {}, why)
                 for (name, inputs), why in zip(late_refusals(folder), reasons))
    return cases


class Refusals(unittest.TestCase):
    """A refusal after the exons began to go to disk is that of --jobs 1:
    the exception of quorvel.count, the command's one line; no folder and
    no output is left."""

    SPILLING = (("1G", "1", ""), ("1G", "7", "3"), (1, "", ""))

    def setUp(self):
        self.folder = Folder()
        self.addCleanup(self.folder.remove)
        self.tmp = TmpFolder(self)

    def refusal(self, inputs, **options):
        with self.assertRaises(quorvel.InputError) as caught:
            quorvel.count(inputs, **options)
        return caught.exception.args

    def test_same_refusal(self):
        for name, inputs, keywords, why in refused_while_spilling(self.folder):
            expected = self.refusal(inputs, jobs=1, **keywords)
            self.assertIn(why, expected[2])
            for memory, exons, size in self.SPILLING:
                for jobs in THREADS:
                    with self.subTest(name=name, memory=memory, exons=exons, range_bytes=size,
                                      jobs=jobs), ReadKnobs(exons, range_bytes=size):
                        self.assertEqual(self.refusal(inputs, jobs=jobs, memory=memory,
                                                      tmp=self.tmp.path, **keywords),
                                         expected)
                        self.tmp.assert_as_it_was(self)

    def test_command_line_refusal(self):
        out = os.path.join(self.tmp.path, "out.tsv")
        for name, inputs, keywords, _ in refused_while_spilling(self.folder):
            arguments = list(inputs) if isinstance(inputs, list) else [inputs]
            if keywords:
                arguments = ["--sample-pattern", keywords["sample_pattern"]] + arguments
            expected = run_command("--jobs", "1", *arguments)
            self.assertEqual((expected.returncode, expected.stdout), (1, ""))
            self.assertEqual(len(expected.stderr.splitlines()), 1, expected.stderr)
            self.assertIn(os.path.basename(self.refusal(inputs, jobs=1, **keywords)[0]),
                          expected.stderr)
            for memory, exons, size in self.SPILLING:
                with self.subTest(name=name, memory=memory, exons=exons), \
                        ReadKnobs(exons, range_bytes=size):
                    done = run_command("--jobs", "4", "--memory", str(memory), "--tmp",
                                       self.tmp.path, "-o", out, *arguments)
                    self.assertEqual((done.returncode, done.stdout, done.stderr),
                                     (1, "", expected.stderr))
                    self.tmp.assert_as_it_was(self)  # no folder, no output file


class DiskFull(unittest.TestCase):

    def test_disk_full_while_reading(self):
        # A file size limit fails the exon file's first write, as a full
        # disk does; the table goes to a pipe, which the limit spares.
        import resource
        folder = Folder()
        self.addCleanup(folder.remove)
        tmp = TmpFolder(self)
        rng = random.Random(22)
        path = folder.write("all.gtf", "".join(t for _, t in assembler_files(rng, 3, 80)))

        def limited():
            resource.setrlimit(resource.RLIMIT_FSIZE, (64, 64))  # less than a few exons

        for memory, exons, jobs in (("1G", "1", "1"), ("1G", "1000", "3"), ("1", "", "3")):
            with self.subTest(memory=memory, exons=exons, jobs=jobs):
                env = dict(os.environ, PYTHONPATH=support.ROOT)
                env[counting.SPILL_EXONS_VARIABLE] = exons
                done = subprocess.run(
                    [sys.executable, "-B", "-m", "quorvel.command", "--jobs", jobs, "--memory",
                     memory, "--tmp", tmp.path, path],
                    env=env, cwd=support.ROOT, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                    universal_newlines=True, preexec_fn=limited)
                self.assertEqual((done.returncode, done.stdout), (1, ""), done.stderr)
                lines = done.stderr.splitlines()
                self.assertEqual(len(lines), 1, done.stderr)
                self.assertTrue(lines[0].startswith("quorvel: %s/quorvel-" % tmp.path), lines[0])
                self.assertTrue(lines[0].endswith(": " + os.strerror(errno.EFBIG)), lines[0])
                tmp.assert_as_it_was(self)


class Interrupts(unittest.TestCase):
    """Ctrl-C or SIGTERM while the exons go to disk: the exit of an
    interrupted run, nothing left in --tmp."""

    SIGNALS = ((signal.SIGINT, 130, "interrupted"),
               (signal.SIGTERM, 128 + signal.SIGTERM, "terminated"))

    def setUp(self):
        self.folder = Folder()
        self.addCleanup(self.folder.remove)
        self.tmp = TmpFolder(self)
        self.out = os.path.join(self.tmp.path, "out.tsv")

    def start(self, inputs, stdin=None, pass_fds=()):
        env = dict(os.environ, PYTHONPATH=support.ROOT)
        env[counting.SPILL_EXONS_VARIABLE] = "1"
        return subprocess.Popen(
            [sys.executable, "-m", "quorvel.command", "-q", "--jobs", "2", "--memory", "1G",
             "--tmp", self.tmp.path, "-o", self.out] + inputs,
            env=env, cwd=support.ROOT, stdin=stdin, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, universal_newlines=True, pass_fds=pass_fds)

    def stop_once_spilling(self, child, signum, fed=False):
        """`signum` sent once the run's folder is there; (status, out, err).
        A `fed` run's pipe stays open until it has ended."""
        try:
            deadline = time.monotonic() + 30
            while not any(name.startswith("quorvel-") for name in self.tmp.others()):
                self.assertIsNone(child.poll(), "the run ended before it spilled")
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.002)
            child.send_signal(signum)
            if fed:
                child.wait(timeout=10)
            stdout, stderr = child.communicate(timeout=30)
        finally:
            if child.poll() is None:
                child.kill()
                child.communicate()
                for name in self.tmp.others():  # a killed run cannot clean up
                    path = os.path.join(self.tmp.path, name)
                    if os.path.isdir(path):
                        shutil.rmtree(path)
                    else:
                        os.unlink(path)
        return child.returncode, stdout, stderr

    def test_interrupt_while_reading_a_file(self):
        rng = random.Random(19)
        path = self.folder.write("large.gtf", "".join(t for _, t in assembler_files(rng, 4, 4000)))
        for signum, status, message in self.SIGNALS:
            with self.subTest(signal=signum):
                self.assertEqual(self.stop_once_spilling(self.start([path]), signum),
                                 (status, "", "quorvel: %s\n" % message))
                self.tmp.assert_as_it_was(self)

    def test_interrupt_while_waiting_for_lines(self):
        # A pipe fed in part, as standard input or as the second of two
        # inputs: the signal comes while the run reads, its exons already
        # on disk, and waits for more lines.
        rng = random.Random(20)
        texts = assembler_files(rng, 2, 40)
        first = self.folder.write("first.gtf", texts[0][1])
        head = texts[1][1][:len(texts[1][1]) // 2]  # less than a pipe holds
        head = head[:head.rindex("\n") + 1]
        for where in ("standard input", "second input"):
            for signum, status, message in self.SIGNALS:
                with self.subTest(where=where, signal=signum):
                    if where == "standard input":
                        child = self.start(["-"], stdin=subprocess.PIPE)
                        feed = child.stdin
                    else:
                        read_end, write_end = os.pipe()
                        try:
                            child = self.start([first, "/dev/fd/%d" % read_end],
                                               pass_fds=(read_end,))
                        finally:
                            os.close(read_end)
                        feed = os.fdopen(write_end, "w")
                    try:
                        feed.write(head)
                        feed.flush()
                        got = self.stop_once_spilling(child, signum, fed=True)
                    finally:
                        feed.close()
                    self.assertEqual(got, (status, "", "quorvel: %s\n" % message))
                    self.tmp.assert_as_it_was(self)


class Leaks(unittest.TestCase):

    def setUp(self):
        self.folder = Folder()
        self.addCleanup(self.folder.remove)
        self.tmp = TmpFolder(self)

    def test_nothing_leaks(self):
        rng = random.Random(21)
        path = self.folder.write("all.gtf", "".join(t for _, t in assembler_files(rng, 2, 30)))
        refused = refused_while_spilling(self.folder)
        bare, nameless = refused[0][1], refused[1][1]

        def spilled(inputs, **options):
            return lambda: quorvel.count(inputs, jobs=2, memory="1G", tmp=self.tmp.path,
                                         **options)

        for exons in ("1", "7"):
            with self.subTest(exons=exons), ReadKnobs(exons):
                support.assert_no_leak(self, spilled(path), loops=40)
                support.assert_no_leak(self, spilled(bare), loops=40)
                support.assert_no_leak(self, spilled(nameless, sample_pattern=r"^(q\d)\."),
                                       loops=40)
        support.assert_no_leak(self, lambda: quorvel.count(bare, jobs=1, memory=1,
                                                           tmp=self.tmp.path), loops=40)
        self.tmp.assert_as_it_was(self)


if __name__ == "__main__":
    unittest.main()
