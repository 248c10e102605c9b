"""How the engine takes its inputs in: each opened once and read whole
through that descriptor, whatever happens to its path meanwhile; lines
that no GTF file holds (endless, or blanks only); gzip padding; patterns
that give up; inputs without transcripts spilled from the first line."""

import gzip
import os
import shutil
import subprocess
import sys
import textwrap
import threading
import time
import unittest
import zlib

import quorvel
from quorvel import counting
from tests import support
from tests.engine_support import Folder, gtf, run_command, table_text, transcript
from tests.test_engine_parallel import Knob, RangeBytes
from tests.test_engine_spill import TmpFolder


class SpillExons(Knob):
    variable = counting.SPILL_EXONS_VARIABLE


class NoKnob(object):
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        pass


MIB = 1 << 20
# The longest line taken within memory="64M" (a 64th of it), and without a bound.
BOUNDED_LIMIT = MIB
FIXED_LIMIT = 16 * MIB


def too_long(limit):
    return "the line is %d MiB (%d bytes) or longer: too long for a GTF line" % (
        limit >> 20, limit)


def padded_exon(tid, length):
    """An exon line of exactly `length` bytes before its line end."""
    line = gtf("chr1", "exon", 100, 200, "+", tid, ' note "";').rstrip("\n")
    pad = length - len(line)
    return gtf("chr1", "exon", 100, 200, "+", tid, ' note "%s";' % ("x" * pad))


def around(middle):
    """A transcript (lines 1-2), then `middle` (line 3 on), then another."""
    return (transcript("s.1.1", [(100, 200)]) + middle +
            transcript("s.3.1", [(105, 195)]))


def reading_modes(range_bytes):
    """(mode, knob, keywords) of quorvel.count: one thread, byte ranges of
    `range_bytes`, exons spilled from the first line."""
    return (("one thread", NoKnob, {"jobs": 1}),
            ("byte ranges", lambda: RangeBytes(str(range_bytes)), {"jobs": 4}),
            ("spilled reading", lambda: SpillExons("1"), {"jobs": 4}))


class LongLines(unittest.TestCase):
    """A line as long as the limit or longer is refused, naming the line,
    in the same words however the input is read; one a byte shorter is
    read."""

    def setUp(self):
        self.folder = Folder()
        self.addCleanup(self.folder.remove)

    def outcome(self, path, knob, keywords, memory):
        with knob():
            try:
                return quorvel.count(path, memory=memory, **keywords)
            except quorvel.InputError as error:
                return (error.line, error.reason)

    def test_at_the_limit_and_a_byte_short_of_it(self):
        short = around(padded_exon("s.2.1", 60))
        expected = quorvel.count(self.folder.write("short.gtf", short), jobs=1)
        for length, wanted in [(BOUNDED_LIMIT - 1, expected),
                               (BOUNDED_LIMIT, (3, too_long(BOUNDED_LIMIT))),
                               (3 * BOUNDED_LIMIT, (3, too_long(BOUNDED_LIMIT)))]:
            text = around(padded_exon("s.2.1", length))
            plain = self.folder.write("long.gtf", text)
            packed = self.folder.write("long.gtf.gz", gzip.compress(text.encode()), "wb")
            for mode, knob, keywords in reading_modes(4096):
                for path in (plain, packed):
                    with self.subTest(length=length, mode=mode, path=path):
                        self.assertEqual(self.outcome(path, knob, keywords, "64M"), wanted)
            with self.subTest(length=length, mode="stdin"):
                done = run_command("-q", "--memory", "64M", "-", input=text)
                if wanted is expected:
                    self.assertEqual((done.returncode, done.stdout),
                                     (0, table_text(expected)))
                else:
                    self.assertEqual((done.returncode, done.stderr), (
                        1, "quorvel: <stdin>: line 3: %s\n" % too_long(BOUNDED_LIMIT)))

    def test_without_a_bound_the_limit_is_fixed(self):
        text = around("a" * FIXED_LIMIT + "\n")
        path = self.folder.write("endless.gtf", text)
        for mode, knob, keywords in reading_modes(4096)[:2]:
            with self.subTest(mode=mode):
                self.assertEqual(self.outcome(path, knob, keywords, None),
                                 (3, too_long(FIXED_LIMIT)))

    @support.skip_under_sanitizer
    def test_memory_stays_near_the_bound(self):
        """An endless line (a device, a pipe, a gzip member of one line)
        read under an address-space limit far below the line: refused, not
        out of memory."""
        packed = os.path.join(self.folder.path, "one-line.gz")
        squeeze = zlib.compressobj(1, zlib.DEFLATED, 31)
        with open(packed, "wb") as out:
            block = b"a" * MIB
            for _ in range(512):
                out.write(squeeze.compress(block))
            out.write(squeeze.flush())
        child = textwrap.dedent("""
            import resource, sys
            import quorvel
            from quorvel import _engine
            with open("/proc/self/status") as status:
                size = [int(line.split()[1]) * 1024 for line in status
                        if line.startswith("VmSize:")][0]
            resource.setrlimit(resource.RLIMIT_AS, (size + 160 * 2 ** 20, resource.RLIM_INFINITY))
            for path, memory in [("/dev/zero", None), ("/dev/zero", "256M"),
                                 (sys.argv[1], None), (sys.argv[1], "64M")]:
                try:
                    quorvel.count(path, jobs=1, memory=memory)
                    print("read")
                except quorvel.InputError as error:
                    print(error.line, error.reason)
                except MemoryError:
                    print("MemoryError")
        """)
        done = subprocess.run([sys.executable, "-c", child, packed], cwd=support.ROOT,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              universal_newlines=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.splitlines(), [
            "1 " + too_long(FIXED_LIMIT), "1 " + too_long(4 * MIB),
            "1 " + too_long(FIXED_LIMIT), "1 " + too_long(MIB)])


def versions(count, prefix, shift):
    return "".join(transcript("%s.1.%d" % (prefix, n),
                              [(1000 + 50 * n + shift, 1020 + 50 * n + shift),
                               (1100 + 50 * n, 1130 + 50 * n)])
                   for n in range(count))


class OneFileWhole(unittest.TestCase):
    """A run reads one file whole while its path is replaced by another
    (mv) or the working folder changes under a relative path: every table
    is that of one of the two files, never a mix or a part."""

    RACE_SECONDS = 1.5

    def setUp(self):
        self.folder = Folder()
        self.addCleanup(self.folder.remove)
        self.texts = [versions(400, "a", 0), versions(400, "b", 3)]
        self.tables = []
        for n, text in enumerate(self.texts):
            path = self.folder.write("version%d.gtf" % n, text)
            self.tables.append(quorvel.count(path, jobs=1))
        self.assertNotEqual(self.tables[0], self.tables[1])

    def race(self, path, change):
        """Counts `path` again and again while `change()` runs on another
        thread; returns the tables that were neither file's."""
        stop = threading.Event()

        def changing():
            while not stop.is_set():
                change()

        other = threading.Thread(target=changing)
        wrong = []
        runs = 0
        with RangeBytes("512"):
            other.start()
            try:
                deadline = time.time() + self.RACE_SECONDS
                while time.time() < deadline:
                    for jobs in (1, 4):
                        runs += 1
                        try:
                            rows = quorvel.count(path, jobs=jobs)
                        except quorvel.InputError as error:  # parts of both files
                            wrong.append((jobs, str(error)))
                            continue
                        if rows not in self.tables:
                            wrong.append((jobs, len(rows)))
            finally:
                stop.set()
                other.join()
        self.assertGreater(runs, 4)
        return wrong

    def test_replaced_by_mv(self):
        target = os.path.join(self.folder.path, "input.gtf")
        shutil.copyfile(os.path.join(self.folder.path, "version0.gtf"), target)
        turn = [0]

        def replace():
            turn[0] ^= 1
            staged = os.path.join(self.folder.path, "staged.gtf")
            shutil.copyfile(os.path.join(self.folder.path, "version%d.gtf" % turn[0]), staged)
            os.rename(staged, target)

        self.assertEqual(self.race(target, replace), [])

    def test_working_folder_changed(self):
        folders = []
        for n, text in enumerate(self.texts):
            folder = os.path.join(self.folder.path, "folder%d" % n)
            os.mkdir(folder)
            with open(os.path.join(folder, "input.gtf"), "w") as out:
                out.write(text)
            folders.append(folder)
        self.addCleanup(os.chdir, os.getcwd())
        turn = [0]

        def move():
            turn[0] ^= 1
            os.chdir(folders[turn[0]])

        self.assertEqual(self.race("input.gtf", move), [])


class OddButSound(unittest.TestCase):
    """Input that other tools take: zero padding after the last gzip
    member, lines of blanks only."""

    def setUp(self):
        self.folder = Folder()
        self.addCleanup(self.folder.remove)
        self.text = transcript("s.1.1", [(100, 200), (300, 400)]) + transcript(
            "s.2.1", [(105, 205), (305, 395)])
        self.expected = quorvel.count(self.folder.write("plain.gtf", self.text), jobs=1)

    def test_gzip_padding_after_the_last_member(self):
        half = len(self.text) // 2
        one = gzip.compress(self.text.encode())
        two = gzip.compress(self.text[:half].encode()) + gzip.compress(self.text[half:].encode())
        for name, data in [("three zeros", one + b"\0\0\0"),
                           ("a tape block", one + b"\0" * 10240),
                           ("two members, padded", two + b"\0" * 300000)]:
            path = self.folder.write("padded.gtf.gz", data, "wb")
            for jobs in (1, 4):
                with self.subTest(name=name, jobs=jobs):
                    self.assertEqual(quorvel.count(path, jobs=jobs), self.expected)
        for name, data in [("bytes after the zeros", one + b"\0\0\0x"),
                           ("bytes instead of zeros", one + b"x\0\0")]:
            path = self.folder.write("padded.gtf.gz", data, "wb")
            with self.subTest(name=name):
                with self.assertRaises(quorvel.InputError) as caught:
                    quorvel.count(path)
                self.assertEqual((caught.exception.line, caught.exception.reason),
                                 (None, "unexpected bytes after the end of the compressed data"))

    def test_lines_of_blanks(self):
        lines = self.text.splitlines(True)
        blanks = [" ", "\t", " \t  ", "\t\t\t\t\t\t\t\t"]
        spaced = "".join(line + blanks[n % len(blanks)] + "\n" for n, line in enumerate(lines))
        for name, text in [("between lines", spaced),
                           ("windows line ends", spaced.replace("\n", "\r\n")),
                           ("last line, no line end", self.text + "  \t")]:
            path = self.folder.write("blanks.gtf", text)
            for mode, knob, keywords in reading_modes(17):
                with self.subTest(name=name, mode=mode):
                    with knob():
                        self.assertEqual(quorvel.count(path, memory="1G", **keywords),
                                         self.expected)
        refused = self.folder.write("refused.gtf", self.text + " x\n")
        with self.assertRaises(quorvel.InputError) as caught:
            quorvel.count(refused)
        self.assertEqual(caught.exception.line, 7)


class SamplePatternGivesUp(unittest.TestCase):
    """A pattern that hits PCRE2's match limit on an identifier says so,
    with the line, instead of claiming the identifier names no sample."""

    def test_match_limit_is_named(self):
        folder = Folder()
        self.addCleanup(folder.remove)
        good = ["".join(transcript("%s_%d" % (sample, n), [(100, 200)]) for n in range(300))
                for sample in "st"]
        text = good[0] + transcript("a" * 25, [(100, 200)]) + good[1]
        path = folder.write("merged.gtf", text)
        for jobs in (1, 4):
            with self.subTest(jobs=jobs), RangeBytes("1024"):
                with self.assertRaises(quorvel.InputError) as caught:
                    quorvel.count(path, sample_pattern=r"^((?:s|t|a+)+)[_-]", jobs=jobs)
                self.assertEqual(caught.exception.line, 601)
                self.assertEqual(caught.exception.reason,
                                 'transcript_id "%s": the sample pattern gave up on it (PCRE2: '
                                 'match limit exceeded); a pattern that backtracks less can '
                                 'name its sample' % ("a" * 25))


class NothingToSpill(unittest.TestCase):
    """Inputs without transcripts, their exons spilled from the first line:
    the header alone, exit status 0, no folder left."""

    def test_empty_inputs_spilled(self):
        folder = Folder()
        self.addCleanup(folder.remove)
        tmp = TmpFolder(self)
        empty = folder.write("empty.gtf", "")
        comment = folder.write("comment.gtf", "# nothing here\n")
        one = folder.write("one.gtf", transcript("t", [(100, 200)]))
        with SpillExons("1"):
            for files in ([empty], [comment], [empty, one]):
                with self.subTest(files=files):
                    plain = run_command("-q", *files)
                    done = run_command("-q", "--memory", "1M", "--tmp", tmp.path, *files)
                    self.assertEqual((done.returncode, done.stdout, done.stderr),
                                     (0, plain.stdout, ""))
                    tmp.assert_as_it_was(self)


if __name__ == "__main__":
    unittest.main()
