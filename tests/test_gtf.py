"""GTF reading, transcript counting and the self-test run of quorvel.brisden."""

import contextlib
import gc
import io
import os
import pathlib
import shutil
import sys
import tempfile
import unittest
import warnings

from quorvel import brisden
from tests import support

READER = "quorvel.brisden.get_transcr_from_gtf"
COUNTS = "quorvel.brisden.get_transc_counts_from_gtf"
BRISDEN = "quorvel.brisden.brisden"
TESTS = "quorvel.brisden.tests"


def transcript(tid, exons, chrom="chr1", strand="+"):
    """A "transcript" line and one "exon" line per (start, end)."""
    gene = tid.rsplit(".", 1)[0]
    lines = [support.gtf_line(chrom=chrom, feature="transcript", start=exons[0][0] if exons else 1,
                              end=exons[-1][1] if exons else 1, strand=strand,
                              attributes='gene_id "%s"; transcript_id "%s";' % (gene, tid))]
    for number, (start, end) in enumerate(exons, 1):
        lines.append(support.gtf_line(
            chrom=chrom, start=start, end=end, strand=strand,
            attributes='gene_id "%s"; transcript_id "%s"; exon_number "%d";' % (gene, tid, number)))
    return "".join(lines)


def exon_line(tid="s.1.1", start=100, end=200, chrom="chr1"):
    return transcript(tid, [(start, end)], chrom=chrom).split("\n", 1)[1]


TWO_EXONS = [(100, 200), (300, 400)]


class FileCase(unittest.TestCase):
    """Writes fixture files into a fresh directory."""

    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)

    def write(self, content, name="in.gtf"):
        path = os.path.join(self.dir, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content.encode("ascii") if isinstance(content, str) else content)
        return path

    def replace_reader(self, reader):
        original = brisden.get_transcr_from_gtf
        brisden.get_transcr_from_gtf = reader
        self.addCleanup(setattr, brisden, "get_transcr_from_gtf", original)

    def raised(self, error, function, *args):
        """The exception `function(*args)` raises, its traceback kept (unlike
        assertRaises, which drops it)."""
        try:
            function(*args)
        except error as exc:
            return exc
        self.fail("%s not raised" % error.__name__)

    def assert_no_leak(self, function):
        # Opening a file makes the interpreter's own block count wander by up
        # to ~150 over a thousand opens on 3.13 (plain `open` does it too); a
        # leak of one block per call would still show as 1000.
        for _ in range(500):
            try:
                function()
            except Exception:
                pass
        support.assert_no_leak(self, function, loops=1000, slack=300)


class ReaderTest(FileCase):

    def read(self, content):
        return brisden.get_transcr_from_gtf(self.write(content))

    def test_no_transcripts(self):
        for content in ["", "# only\n#\tcomments\n", support.gtf_line(feature="gene")]:
            with self.subTest(content=content):
                result = self.read(content)
                self.assertIs(type(result), tuple)
                self.assertEqual(result, ([], 0))

    def test_exons_go_to_the_nearest_transcript_line_above(self):
        content = (transcript("a.1.1", TWO_EXONS)
                   + support.gtf_line(feature="CDS") + "# comment\n"
                   + transcript("b.1.1", [(500, 600)])
                   + exon_line("a.1.1", 700, 800)  # belongs to a, stands under b
                   + transcript("c.1.1", []))
        transcripts, n = self.read(content)
        self.assertEqual(n, 3)
        self.assertEqual([len(t) for t in transcripts], [2, 2, 0])
        self.assertEqual([t.get_tid() for t in transcripts], ["a.1.1", "b.1.1", ""])
        self.assertEqual([e.get_start() for e in transcripts[1]], [500, 700])
        self.assertTrue(all(type(t) is brisden.Transcript for t in transcripts))

    def test_features_match_exactly(self):
        odd = "".join(support.gtf_line(feature=f) for f in ["Exon", "exon ", "TRANSCRIPT", " exon"])
        transcripts, n = self.read(transcript("a.1.1", [(100, 200)]) + odd)
        self.assertEqual((n, len(transcripts[0])), (1, 1))

    def test_same_identifier_twice_gives_two_transcripts(self):
        transcripts, n = self.read(transcript("a.1.1", TWO_EXONS) * 2)
        self.assertEqual(n, 2)
        self.assertIsNot(transcripts[0], transcripts[1])

    def test_windows_line_ends_read_the_same(self):
        content = transcript("a.1.1", TWO_EXONS)
        unix, _ = self.read(content)
        windows, _ = self.read(content.replace("\n", "\r\n"))
        self.assertEqual([str(t) for t in windows], [str(t) for t in unix])

    def test_filename_is_handed_to_open_unchanged(self):
        path = self.write(transcript("a.1.1", TWO_EXONS))
        for filename in [pathlib.Path(path), path.encode()]:
            with self.subTest(filename=filename):
                transcripts, n = brisden.get_transcr_from_gtf(filename)
                self.assertEqual((n, transcripts[0].get_tid()), (1, "a.1.1"))

    def test_failures(self):
        good = transcript("a.1.1", TWO_EXONS)
        cases = [
            # (content or None for a missing file, exception, message, line)
            (None, FileNotFoundError, None, 232),
            (good + "\n" + good, IndexError, None, 237),
            (good + "\n", IndexError, None, 237),
            (good + " #\tnot a comment\n", IndexError, None, 237),
            (good + support.gtf_line(feature="gene", start="12a"), ValueError, None, 237),
            ("#\n" + exon_line() + good, UnboundLocalError,
             "local variable 'tr' referenced before assignment", 243),
            (good + exon_line(chrom="chrZ"), KeyError, None, 243),
            (good + b"\xff\n".decode("latin-1"), UnicodeDecodeError, None, 233),
        ]
        for content, error, message, line in cases:
            with self.subTest(content=content):
                if content is None:
                    path = os.path.join(self.dir, "missing.gtf")
                elif error is UnicodeDecodeError:
                    path = self.write(content.encode("latin-1"))
                else:
                    path = self.write(content)
                exc = self.raised(error, brisden.get_transcr_from_gtf, path)
                if message is not None:
                    self.assertEqual(str(exc), message)
                self.assertEqual(support.module_entries(exc)[0], (READER, line))

    def test_a_directory_is_refused_by_open(self):
        with self.assertRaises(IsADirectoryError):
            brisden.get_transcr_from_gtf(self.dir)

    def test_bad_exon_keeps_its_own_entry(self):
        exc = self.raised(KeyError, self.read, transcript("a.1.1", [(1, 2)], chrom="chrZ"))
        names = [name for name, _ in support.module_entries(exc)]
        self.assertEqual(names, [READER, "quorvel.brisden.Exon.__cinit__"])

    def test_file_is_closed_when_reading_ends_or_fails(self):
        good = self.write(transcript("a.1.1", TWO_EXONS))
        bad = self.write(exon_line(), "bad.gtf")
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            brisden.get_transcr_from_gtf(good)
            brisden.get_transc_counts_from_gtf(good)
            with self.assertRaises(UnboundLocalError):
                brisden.get_transcr_from_gtf(bad)
            gc.collect()
        self.assertEqual([w for w in caught if issubclass(w.category, ResourceWarning)], [])

    def test_keywords_are_refused_without_a_profiler_report(self):
        recorder = support.ProfileRecorder()
        with recorder.active(), self.assertRaises(TypeError):
            brisden.get_transcr_from_gtf(filename=self.write(""))
        self.assertEqual(recorder.events, [])

    def test_two_calls_give_new_objects(self):
        path = self.write(transcript("a.1.1", TWO_EXONS) * 3)
        first, _ = brisden.get_transcr_from_gtf(path)
        second, _ = brisden.get_transcr_from_gtf(path)
        self.assertFalse({id(t) for t in first} & {id(t) for t in second})
        self.assertIsNot(first[0][0], second[0][0])

    def test_no_leaks(self):
        good = self.write(transcript("a.1.1", TWO_EXONS) * 3)
        before_transcript = self.write(exon_line(), "b.gtf")
        bad_exon = self.write(transcript("a.1.1", [(1, 2)], chrom="chrZ"), "c.gtf")
        for path in [good, before_transcript, bad_exon]:
            with self.subTest(path=path):
                self.assert_no_leak(lambda: brisden.get_transcr_from_gtf(path))


class CounterTest(FileCase):

    def counts(self, content):
        return brisden.get_transc_counts_from_gtf(self.write(content))

    def test_nothing_to_count(self):
        for content in ["", "# nothing\n" + support.gtf_line(feature="gene")]:
            with self.subTest(content=content):
                self.assertEqual(self.counts(content), [])

    def test_rows_are_the_exported_lists(self):
        rows = self.counts(transcript("s.1.1", TWO_EXONS, chrom="chr2", strand="-"))
        self.assertEqual(rows, [["chr2", 100, 400, "s.1.1", 2, "-", 1, "s.1.1", "s"]])

    def test_matches(self):
        near = [(105, 195), (309, 391)]   # within the tolerance of TWO_EXONS
        nearer = [(114, 186), (318, 382)]  # within it of `near`, not of TWO_EXONS
        cases = [
            ("one", [("a.1.1", TWO_EXONS)], [(1, "a.1.1", "a")]),
            ("two equal", [("a.1.1", TWO_EXONS), ("b.2.1", near)],
             [(2, "a.1.1|b.2.1", "a|b"), (2, "a.1.1|b.2.1", "a|b")]),
            ("same identifier", [("a.1.1", TWO_EXONS), ("a.1.1", TWO_EXONS)],
             [(2, "a.1.1|a.1.1", "a"), (2, "a.1.1|a.1.1", "a")]),
            ("other exon count", [("a.1.1", TWO_EXONS), ("b.1.1", TWO_EXONS[:1])],
             [(1, "a.1.1", "a"), (1, "b.1.1", "b")]),
            ("drift", [("a.1.1", TWO_EXONS), ("b.1.1", near), ("c.1.1", nearer)],
             [(2, "a.1.1|b.1.1", "a|b"), (3, "a.1.1|b.1.1|c.1.1", "a|b|c"),
              (2, "b.1.1|c.1.1", "b|c")]),
        ]
        for label, transcripts, expected in cases:
            with self.subTest(label):
                rows = self.counts("".join(transcript(t, e) for t, e in transcripts))
                self.assertEqual([tuple(row[6:]) for row in rows], expected)

    def test_two_calls_are_independent(self):
        path = self.write(transcript("a.1.1", TWO_EXONS) + transcript("b.1.1", TWO_EXONS))
        first = brisden.get_transc_counts_from_gtf(path)
        second = brisden.get_transc_counts_from_gtf(path)
        self.assertEqual(first, second)
        self.assertEqual(first[0][6], 2)  # nothing carried over from the first call
        self.assertIsNot(first, second)
        self.assertIsNot(first[0], second[0])

    def test_failure_in_counting_is_raised_not_printed(self):
        content = transcript("a.1.1", TWO_EXONS) + transcript("b.1.1", []) + transcript("c.1.1", [])
        out, err = io.StringIO(), io.StringIO()
        last = getattr(sys, "last_value", None)
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            exc = self.raised(AttributeError, self.counts, content)
        self.assertEqual((out.getvalue(), err.getvalue()), ("", ""))
        self.assertIs(getattr(sys, "last_value", None), last)
        self.assertEqual(support.module_entries(exc)[:2], [(COUNTS, 266), (BRISDEN, 259)])
        self.assertEqual(support.module_entries(exc)[2][0], "quorvel.brisden.Transcript.get_sample")

    def test_failure_keeps_what_counting_recorded(self):
        path = self.write(transcript("a.1.1", TWO_EXONS) * 2 + transcript("e.1.1", []))
        transcripts, n = brisden.get_transcr_from_gtf(path)
        self.replace_reader(lambda _: (transcripts, n))
        with self.assertRaises(AttributeError):
            brisden.get_transc_counts_from_gtf("ignored")
        self.assertEqual([t.get_found() for t in transcripts], [2, 2, 0])
        self.assertEqual([t.get_similar() for t in transcripts],
                         [["a.1.1", "a.1.1"], ["a.1.1", "a.1.1"], [""]])

    def test_sample_name_missing_stops_at_the_first_pair(self):
        path = self.write(transcript("tx1", TWO_EXONS) + transcript("a.1.1", TWO_EXONS))
        transcripts, n = brisden.get_transcr_from_gtf(path)
        self.replace_reader(lambda _: (transcripts, n))
        with self.assertRaises(AttributeError):
            brisden.get_transc_counts_from_gtf("ignored")
        self.assertEqual([t.get_found() for t in transcripts], [0, 0])
        self.assertEqual([t.get_similar() for t in transcripts], [["tx1"], []])

    def test_order_of_calls(self):
        log = []
        probes = Sequence([Probe("a", log), Probe("b", log)], log)
        self.replace_reader(lambda _: (probes, 2))
        self.assertEqual(brisden.get_transc_counts_from_gtf("x"), ["a", "b"])

        def match(i, j):
            me, other = "ab"[i], "ab"[j]
            return [("item", i), ("item", j), ("==", me, other),
                    ("item", i), ("get", me, "add_similar"), ("item", j), ("get", other, "get_tid"),
                    ("call", other, "get_tid"), ("call", me, "add_similar", other),
                    ("item", i), ("get", me, "add_sample"), ("item", j), ("get", other, "get_sample"),
                    ("call", other, "get_sample"), ("call", me, "add_sample", "sample-" + other)]

        def differ(i, j):
            return [("item", i), ("item", j), ("==", "ab"[i], "ab"[j])]

        def set_found(i):
            return [("item", i), ("get", "ab"[i], "set_found"), ("call", "ab"[i], "set_found", 1)]

        expected = (match(0, 0) + differ(0, 1) + set_found(0)
                    + differ(1, 0) + match(1, 1) + set_found(1))
        self.assertEqual(log[:len(expected)], expected)

    def test_replaced_reader_results(self):
        cases = [
            ((1, 2, 3), ValueError, "too many values to unpack (expected 2)", 265),
            (([],), ValueError, "need more than 1 value to unpack", 265),
            ((), ValueError, "need more than 0 values to unpack", 265),
            (5, TypeError, None, 265),
            (([], -1), OverflowError, None, 265),
            (([], "2"), TypeError, "an integer is required", 265),
            (([], 1), IndexError, None, 266),  # a position the sequence lacks
        ]
        for value, error, message, line in cases:
            with self.subTest(value=value):
                self.replace_reader(lambda _, value=value: value)
                exc = self.raised(error, brisden.get_transc_counts_from_gtf, "x")
                if message is not None:
                    self.assertEqual(str(exc), message)
                self.assertEqual(support.module_entries(exc)[0], (COUNTS, line))

    def test_replaced_reader_is_looked_up_at_each_call(self):
        real = self.write(transcript("a.1.1", TWO_EXONS))
        read = brisden.get_transcr_from_gtf
        seen = []
        self.replace_reader(lambda path: seen.append(path) or read(real))
        self.assertEqual(brisden.get_transc_counts_from_gtf("given")[0][3], "a.1.1")
        self.assertEqual(seen, ["given"])
        brisden.get_transcr_from_gtf = lambda path: iter([[], 0])
        self.assertEqual(brisden.get_transc_counts_from_gtf(real), [])

    def test_profiler_reports(self):
        path = self.write(transcript("a.1.1", TWO_EXONS))
        recorder = support.ProfileRecorder()
        with recorder.active():
            brisden.get_transc_counts_from_gtf(path)
        names = {"get_transc_counts_from_gtf", "get_transcr_from_gtf", "brisden"}
        events = [(e, name, line) for e, name, _, line in recorder.events if name in names]
        self.assertEqual(events[0], ("call", "get_transc_counts_from_gtf", 262))
        self.assertEqual([e[:2] for e in events], [
            ("call", "get_transc_counts_from_gtf"), ("call", "get_transcr_from_gtf"),
            ("return", "get_transcr_from_gtf"), ("call", "brisden"), ("return", "brisden"),
            ("return", "get_transc_counts_from_gtf")])
        self.assertIn(("call", "get_transcr_from_gtf", 226), events)
        self.assertIn(("call", "brisden", 248), events)

    def test_profiler_sees_the_signatures(self):
        codes = {}

        def profile(frame, event, arg):
            if frame.f_code.co_filename == support.FILE_LABEL:
                codes.setdefault(frame.f_code.co_name, frame.f_code)

        path = self.write(transcript("a.1.1", TWO_EXONS))
        os.makedirs(os.path.join(self.dir, "tests"))
        shutil.copy(path, os.path.join(self.dir, "tests", "all_chim.gtf"))
        sys.setprofile(profile)
        try:
            brisden.get_transc_counts_from_gtf(path)
            with in_directory(os.path.join(self.dir, "work")), contextlib.redirect_stdout(io.StringIO()):
                with self.assertRaises(IndexError):
                    brisden.tests()
        finally:
            sys.setprofile(None)
        signatures = {name: (codes[name].co_argcount, codes[name].co_varnames)
                      for name in ["get_transcr_from_gtf", "get_transc_counts_from_gtf", "tests"]}
        self.assertEqual(signatures, {
            "get_transcr_from_gtf": (1, ("filename", "my_transcripts", "n", "old_start", "line",
                                         "sp", "tr")),
            "get_transc_counts_from_gtf": (1, ("gtffile", "transcripts", "n", "t")),
            "tests": (0, ("f", "a", "n", "i")),
        })

    def test_no_leaks(self):
        good = self.write(transcript("a.1.1", TWO_EXONS) * 2 + transcript("b.1.1", [(1, 5)]))
        failing = self.write(transcript("a.1.1", TWO_EXONS) + transcript("e.1.1", []), "f.gtf")
        for path in [good, failing]:
            with self.subTest(path=path):
                self.assert_no_leak(lambda: brisden.get_transc_counts_from_gtf(path))


class Probe(object):
    """A stand-in transcript that logs what counting does with it."""

    logged = ("get_tid", "add_similar", "get_sample", "add_sample", "set_found")

    def __init__(self, name, log):
        self.name = name
        self.log = log

    def __getattribute__(self, attr):
        if attr in Probe.logged:
            object.__getattribute__(self, "log").append(
                ("get", object.__getattribute__(self, "name"), attr))
        return object.__getattribute__(self, attr)

    def __eq__(self, other):
        self.log.append(("==", self.name, other.name))
        return self.name == other.name

    def get_tid(self):
        self.log.append(("call", self.name, "get_tid"))
        return self.name

    def get_sample(self):
        self.log.append(("call", self.name, "get_sample"))
        return "sample-" + self.name

    def add_similar(self, value):
        self.log.append(("call", self.name, "add_similar", value))

    def add_sample(self, value):
        self.log.append(("call", self.name, "add_sample", value))

    def set_found(self, value):
        self.log.append(("call", self.name, "set_found", value))

    def to_list(self):
        return self.name


class Sequence(object):
    """Indexable by position only, logging every fetch."""

    def __init__(self, items, log):
        self.items = items
        self.log = log

    def __getitem__(self, position):
        self.log.append(("item", position))
        return self.items[position]


@contextlib.contextmanager
def in_directory(path):
    os.makedirs(path, exist_ok=True)
    previous = os.getcwd()
    os.chdir(path)
    try:
        yield
    finally:
        os.chdir(previous)


class SelfTestTest(FileCase):
    """tests() reads ../tests/all_chim.gtf from a working directory below self.dir."""

    def run_tests(self, content):
        if content is not None:
            self.write(content, os.path.join("tests", "all_chim.gtf"))
        out = io.StringIO()
        err = io.StringIO()
        error = None
        with in_directory(os.path.join(self.dir, "work")):
            with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
                try:
                    result = brisden.tests()
                    self.assertIsNone(result)
                except Exception as exc:
                    error = exc
        self.assertEqual(err.getvalue(), "")
        return out.getvalue().splitlines(), error

    def test_five_transcripts(self):
        content = "".join(transcript(t, TWO_EXONS if t != "c.1.1" else [(5, 9)])
                          for t in ["a.1.1", "b.1.1", "c.1.1", "d.1.1", "e.1.1"])
        lines, error = self.run_tests(content)
        self.assertIsNone(error)
        self.assertEqual(lines, [
            "[a.1.1 0 , b.1.1 0 , c.1.1 0 , d.1.1 0 , e.1.1 0 ]",
            "4", "['a.1.1', 'b.1.1', 'd.1.1', 'e.1.1']",
            "4", "['a.1.1', 'b.1.1', 'd.1.1', 'e.1.1']",
            "1", "['c.1.1']",
            "4", "['a.1.1', 'b.1.1', 'd.1.1', 'e.1.1']",
            "4", "['a.1.1', 'b.1.1', 'd.1.1', 'e.1.1']"])

    def test_only_five_are_shown_all_are_counted(self):
        content = "".join(transcript("s.1.%d" % i, TWO_EXONS) for i in range(7))
        lines, error = self.run_tests(content)
        self.assertIsNone(error)
        self.assertEqual(len(lines), 11)
        self.assertEqual(lines[0].count("s.1."), 5)
        self.assertEqual(lines[1], "7")

    def test_fewer_than_five_ends_in_index_error(self):
        content = "".join(transcript(t, TWO_EXONS) for t in ["a.1.1", "b.1.1", "c.1.1"])
        lines, error = self.run_tests(content)
        self.assertIsInstance(error, IndexError)
        self.assertEqual(len(lines), 7)
        self.assertEqual(support.module_entries(error), [(TESTS, 276)])

    def test_missing_file_fails_at_once(self):
        lines, error = self.run_tests(None)
        self.assertIsInstance(error, FileNotFoundError)
        self.assertEqual(lines, [])
        self.assertEqual(support.module_entries(error), [(TESTS, 272), (READER, 232)])

    def test_failure_in_counting_leaves_tests(self):
        content = transcript("a.1.1", TWO_EXONS) + transcript("b.1.1", []) * 4
        lines, error = self.run_tests(content)
        self.assertIsInstance(error, AttributeError)
        self.assertEqual(lines, ["[a.1.1 0 ,  0 ,  0 ,  0 ,  0 ]"])
        self.assertEqual(support.module_entries(error)[:2], [(TESTS, 274), (BRISDEN, 259)])

    def test_replaced_reader(self):
        seen = []
        self.replace_reader(lambda path: seen.append(path) or (5, 1))
        lines, error = self.run_tests(None)
        self.assertEqual(seen, ["../tests/all_chim.gtf"])
        self.assertIsInstance(error, TypeError)
        self.assertEqual(str(error), "'int' object is unsliceable")
        self.assertEqual(support.module_entries(error), [(TESTS, 273)])
        for value, message in [((1, 2, 3), "too many values to unpack (expected 2)"),
                               ((0,), "need more than 1 value to unpack")]:
            self.replace_reader(lambda path, value=value: value)
            lines, error = self.run_tests(None)
            self.assertEqual((type(error), str(error)), (ValueError, message))

    def test_twice_gives_the_same_output(self):
        content = "".join(transcript(t, TWO_EXONS) for t in ["a.1.1", "b.1.1", "c.1.1", "d.1.1", "e.1.1"])
        first, _ = self.run_tests(content)
        second, _ = self.run_tests(content)
        self.assertEqual(first, second)
        self.assertEqual(first[1], "5")


SAMPLE_RUN = """\
[brain.1.1 0 , brain.1.2 0 , brain.2.1 0 , brain.3.1 0 , brain.4.1 0 ]
3
['brain.1.1', 'liver.2.1', 'lung.1.1']
1
['brain.1.2']
2
['brain.2.1', 'liver.1.1']
2
['brain.3.1', 'liver.3.1']
1
['brain.4.1']
"""


class SampleFileTest(unittest.TestCase):

    def test_tests_from_the_package_directory_shows_matches(self):
        done = support.run_python("import quorvel.brisden as b; b.tests()",
                                  cwd=os.path.join(support.ROOT, "quorvel"))
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.assertEqual(done.stdout, SAMPLE_RUN)

    def test_tests_runs_when_initialised_as_main_program(self):
        code = "\n".join([
            "import ctypes, importlib.util",
            "path = importlib.util.find_spec('quorvel.brisden').origin",
            "flag = ctypes.c_int.in_dll(ctypes.CDLL(path), 'module_is_main_quorvel__brisden')",
            "flag.value = 1",
            "import quorvel.brisden as b",
            "print(b.__name__)",
        ])
        done = support.run_python(code, cwd=os.path.join(support.ROOT, "quorvel"))
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.assertEqual(done.stdout, SAMPLE_RUN + "__main__\n")


if __name__ == "__main__":
    unittest.main()
