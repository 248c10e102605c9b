"""Exon towards the interpreter: profiler reports, traceback entries, leaks."""

import contextlib
import sys
import unittest

from quorvel import brisden
from quorvel.brisden import Exon
from tests.support import FILE_LABEL, ProfileRecorder, assert_no_leak, gtf_line, module_entries

LINE = gtf_line()
EXON = Exon(LINE)
TEXT = "chr2:1500-1620(-)\tG1\tG1.4\t2"
BED = "chr2\t1500\t1620\tG1.4\t2\t-"


def raised(testcase, error, action):
    """The exception `action` raises, with its traceback (assertRaises drops it)."""
    try:
        action()
    except error as exc:
        return exc
    testcase.fail("%s not raised" % error.__name__)


class Sink(object):
    """A stdout that keeps nothing, so leak loops can print."""

    def write(self, text):
        return len(text)

    def flush(self):
        pass


def bad_lines():
    return [5, LINE.encode(), "chr2\tx", gtf_line(chrom="chrx"), gtf_line(strand="*"),
            gtf_line(start="-1"), gtf_line(end="x"),
            gtf_line(attributes='gene_id "G"; transcript_id "T"; exon_number "x";')]


class ProfilerTest(unittest.TestCase):

    def record(self, action):
        recorder = ProfileRecorder()
        with recorder.active():
            action()
        return list(zip(recorder.events, recorder.args))

    def test_each_function_reports_call_and_return(self):
        cases = [
            ("construction", lambda: Exon(LINE), "__cinit__", 57, None),
            ("str", lambda: str(EXON), "__str__", 69, TEXT),
            ("comparison", lambda: EXON == EXON, "__richcmp__", 83, True),
            ("comparison with None", lambda: EXON == None, "__richcmp__", 83, False),  # noqa
            ("get_start", EXON.get_start, "get_start", 94, 1500),
            ("get_end", EXON.get_end, "get_end", 97, 1620),
            ("to_bed", EXON.to_bed, "to_bed", 100, BED),
        ]
        for label, action, name, line, result in cases:
            with self.subTest(label):
                self.assertEqual(self.record(action), [
                    (("call", name, FILE_LABEL, line), None),
                    (("return", name, FILE_LABEL, line), result)])

    def test_repr_reports_the_str_it_calls(self):
        events = self.record(lambda: repr(EXON))
        self.assertEqual([(event, name, line) for (event, name, _, line), _ in events], [
            ("call", "__repr__", 80), ("call", "__str__", 69),
            ("return", "__str__", 69), ("return", "__repr__", 80)])
        self.assertEqual(events[-1][1], TEXT.replace("\t", " "))

    def test_warning_comparison_returns_none(self):
        with contextlib.redirect_stdout(Sink()):
            events = self.record(lambda: EXON < EXON)
        self.assertEqual([arg for _, arg in events], [None, None])
        self.assertEqual([event[1] for event, _ in events], ["__richcmp__", "__richcmp__"])

    def test_failing_construction_returns_none(self):
        def fail():
            with self.assertRaises(KeyError):
                Exon(gtf_line(chrom="chrx"))
        self.assertEqual(self.record(fail), [
            (("call", "__cinit__", FILE_LABEL, 57), None),
            (("return", "__cinit__", FILE_LABEL, 57), None)])

    def test_nothing_before_the_body_starts(self):
        def no_arguments():
            with self.assertRaises(TypeError):
                Exon()

        def typed_argument():
            with self.assertRaises(TypeError):
                EXON == 5

        for label, action in (("argument count", no_arguments), ("typed argument", typed_argument)):
            with self.subTest(label):
                self.assertEqual(self.record(action), [])

    def test_nothing_from_inside_a_profile_function(self):
        recorder = ProfileRecorder()

        def profile(frame, event, arg):
            recorder(frame, event, arg)
            if frame.f_code.co_filename == FILE_LABEL:
                str(EXON)
        sys.setprofile(profile)
        try:
            EXON.get_end()
        finally:
            sys.setprofile(None)
        self.assertEqual([name for _, name, _, _ in recorder.events], ["get_end", "get_end"])

    def test_pickling_refusal_reports(self):
        for label, action in (("__reduce__", EXON.__reduce__),
                              ("__setstate__", lambda: EXON.__setstate__(None))):
            with self.subTest(label):
                def refused():
                    with self.assertRaises(TypeError):
                        action()
                events = self.record(refused)
                self.assertEqual([event[0] for event, _ in events], ["call", "return"])
                self.assertEqual([arg for _, arg in events], [None, None])

    def test_trace_function_alone_sees_nothing(self):
        recorder = ProfileRecorder()
        sys.settrace(recorder)
        try:
            str(Exon(LINE))
            repr(EXON)
            EXON.to_bed()
            EXON == EXON
        finally:
            sys.settrace(None)
        self.assertEqual(recorder.events, [])

    def test_failing_profile_function_fails_the_call(self):
        def refuse(frame, event, arg):
            if event == "call" and frame.f_code.co_filename == FILE_LABEL:
                raise ValueError("profiler refuses")

        cases = [("construction", lambda: Exon(LINE), "quorvel.brisden.Exon.__cinit__", 57),
                 ("get_start", EXON.get_start, "quorvel.brisden.Exon.get_start", 94),
                 ("to_bed", EXON.to_bed, "quorvel.brisden.Exon.to_bed", 100)]
        for label, action, entry, line in cases:
            with self.subTest(label):
                sys.setprofile(refuse)
                try:
                    exc = raised(self, ValueError, action)
                finally:
                    sys.setprofile(None)
                self.assertEqual(str(exc), "profiler refuses")
                entries = module_entries(exc)
                self.assertEqual(entries[0], (entry, line))
                # Older interpreters also record the frame they gave the profiler.
                reported = entry.rsplit(".", 1)[1]
                self.assertEqual(entries[1:], [(reported, line)] * (len(entries) - 1))
                self.assertLessEqual(len(entries), 2)


class TracebackTest(unittest.TestCase):

    def entries(self, action, error):
        return module_entries(raised(self, error, action))

    def test_failing_construction_adds_one_entry(self):
        for line in bad_lines():
            with self.subTest(line=line):
                names = [name for name, _ in self.entries(lambda: Exon(line), Exception)]
                self.assertEqual(names, ["quorvel.brisden.Exon.__cinit__"])

    def test_argument_failure_entry_at_first_line(self):
        self.assertEqual(self.entries(Exon, TypeError), [("quorvel.brisden.Exon.__cinit__", 57)])

    def test_text_form_entries(self):
        table = dict(brisden._NUM2CHR)
        del table[2]
        saved, brisden._NUM2CHR = brisden._NUM2CHR, table
        try:
            cases = [(str, ["quorvel.brisden.Exon.__str__"]),
                     (repr, ["quorvel.brisden.Exon.__repr__", "quorvel.brisden.Exon.__str__"]),
                     (Exon.to_bed, ["quorvel.brisden.Exon.to_bed"])]
            for form, names in cases:
                with self.subTest(form=form):
                    entries = self.entries(lambda: form(EXON), KeyError)
                    self.assertEqual([name for name, _ in entries], names)
        finally:
            brisden._NUM2CHR = saved

    def test_pickling_refusal_entry(self):
        for label, action in (("__reduce__", EXON.__reduce__),
                              ("__setstate__", lambda: EXON.__setstate__(None))):
            with self.subTest(label):
                entries = self.entries(action, TypeError)
                self.assertEqual(len(entries), 1)
                self.assertTrue(entries[0][0].startswith("quorvel.brisden.Exon."), entries)

    def test_failing_print_adds_comparison_entry(self):
        class Broken(object):
            def write(self, text):
                raise OSError("closed")
        with contextlib.redirect_stdout(Broken()):
            entries = self.entries(lambda: EXON != EXON, OSError)
        self.assertEqual([name for name, _ in entries], ["quorvel.brisden.Exon.__richcmp__"])


class LeakTest(unittest.TestCase):

    def test_constructions(self):
        lines = bad_lines() + [LINE, gtf_line(end_of_line="")]

        def construct():
            for line in lines:
                try:
                    Exon(line)
                except Exception:
                    pass
        assert_no_leak(self, construct)

    def test_argument_failures(self):
        def wrong_arguments():
            for args, kwargs in (((), {}), ((LINE, LINE), {}), ((LINE,), {"gtf_line": LINE}),
                                 ((), {"gtf_line": LINE, "x": 1}), ((LINE,), {1: 2})):
                try:
                    Exon(*args, **kwargs)
                except TypeError:
                    pass
        assert_no_leak(self, wrong_arguments)

    def test_text_forms_and_comparisons(self):
        other = Exon(gtf_line(start="1511"))

        def use():
            str(EXON), repr(EXON), EXON.to_bed(), EXON.get_start(), EXON.get_end()
            EXON == other, EXON == EXON, EXON == None  # noqa: E711
            EXON != other, EXON >= None
            try:
                EXON < 5
            except TypeError:
                pass
        with contextlib.redirect_stdout(Sink()):
            assert_no_leak(self, use)

    def test_pickling_refusal(self):
        def refuse():
            for action in (EXON.__reduce__, lambda: EXON.__setstate__(None)):
                try:
                    action()
                except TypeError:
                    pass
        assert_no_leak(self, refuse)

    def test_failing_profile_function(self):
        def refuse(frame, event, arg):
            if event == "call" and frame.f_code.co_filename == FILE_LABEL:
                raise ValueError("profiler refuses")

        def use():
            sys.setprofile(refuse)
            try:
                Exon(LINE)
            except ValueError:
                pass
            finally:
                sys.setprofile(None)
        assert_no_leak(self, use)

    def test_under_a_profiler(self):
        def use():
            str(Exon(LINE)), repr(EXON), EXON.to_bed()
            try:
                Exon(gtf_line(strand="*"))
            except KeyError:
                pass
        sys.setprofile(lambda frame, event, arg: None)
        try:
            assert_no_leak(self, use)
        finally:
            sys.setprofile(None)


if __name__ == "__main__":
    unittest.main()
