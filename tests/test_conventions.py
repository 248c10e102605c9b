"""Calling conventions of every function of quorvel.brisden: argument rules,
profiler reports, traceback entries and the lookup of module attributes."""

import builtins
import contextlib
import cProfile
import io
import json
import operator
import os
import profile as profile_module
import pstats
import re
import shutil
import sys
import tempfile
import textwrap
import unittest

from quorvel import brisden
from tests.support import (FILE_LABEL, ROOT, ProfileRecorder, assert_no_leak, gtf_line,
                           module_entries, package_copy, raised, rebound, run_python)

Exon = brisden.Exon
Transcript = brisden.Transcript

GTF = os.path.join(ROOT, "tests", "all_chim.gtf")
QUORVEL_DIR = os.path.join(ROOT, "quorvel")  # where "../tests/all_chim.gtf" resolves
INCORRECT = "Argument '%s' has incorrect type (expected %s, got %s)"
COUNT = "__cinit__() takes exactly 1 positional argument (%d given)"
TWICE = "__cinit__() got multiple values for keyword argument 'gtf_line'"
COUNTS = "quorvel.brisden.get_transc_counts_from_gtf"


def exon(start=1000, end=1200, strand="+", tid="sampleA.7.1", cls=Exon):
    attributes = 'gene_id "geneA"; transcript_id "%s"; exon_number "1";' % tid
    return cls(gtf_line(chrom="chr1", start=start, end=end, strand=strand, attributes=attributes))


def transcript(*exons):
    t = Transcript()
    for e in exons:
        t += e
    return t


class RaisingStr(Exon):
    def __str__(self):
        raise ValueError("no text")


class NumberStr(Exon):
    def __str__(self):
        return 5


class StrSub(str):
    pass


class TwinKey(str):
    """Equal to the str of its text but hashed apart from it, so one dict of
    keywords holds both: two keywords naming the same argument."""

    def __hash__(self):
        return str.__hash__(self) + 1

    def __eq__(self, other):
        return str.__eq__(self, other)


def twins(name, value, twin_first=False):
    """Keywords `name` and its twin, both given `value`, in either order."""
    keys = [TwinKey(name), name] if twin_first else [name, TwinKey(name)]
    return {key: value for key in keys}


class Broken(object):
    """A standard output that refuses every write."""

    def write(self, text):
        raise OSError("closed")


LINE = gtf_line(chrom="chr1", strand="+")
EXON = exon()
FILLED = transcript(exon(1000, 1200), exon(1500, 1650))
EMPTY = Transcript()
DOT = transcript(exon(strand="."))
SCRATCH = Transcript()  # grows as the tests add to it


def self_test():
    """tests() run from where its test file resolves, its output kept."""
    cwd = os.getcwd()
    os.chdir(QUORVEL_DIR)
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            return brisden.tests()
    finally:
        os.chdir(cwd)


def printing_to(stream, action):
    def run():
        with contextlib.redirect_stdout(stream):
            return action()
    return run


def under(name, value, action):
    def run():
        with rebound(name, value):
            return action()
    return run


class FrameRecorder(ProfileRecorder):
    """Also keeps the code object and globals of each frame it records."""

    def __init__(self):
        super(FrameRecorder, self).__init__()
        self.codes = []
        self.globals = []

    def __call__(self, frame, event, arg):
        if frame.f_code.co_filename == FILE_LABEL:
            self.codes.append(frame.f_code)
            self.globals.append(frame.f_globals)
        super(FrameRecorder, self).__call__(frame, event, arg)


def recorded(action):
    recorder = FrameRecorder()
    with recorder.active():
        result = action()
    return recorder, result


SAME, NONE, EQUAL = "same", "none", "equal"


def reported_functions():
    """(label, action, reported name, first line, what "return" carries)."""
    return [
        ("Exon()", lambda: Exon(LINE), "__cinit__", 57, NONE),
        ("Exon str", lambda: str(EXON), "__str__", 69, SAME),
        ("Exon repr", lambda: repr(EXON), "__repr__", 80, SAME),
        ("Exon ==", lambda: EXON == EXON, "__richcmp__", 83, SAME),
        ("Exon.get_start", EXON.get_start, "get_start", 94, SAME),
        ("Exon.get_end", EXON.get_end, "get_end", 97, SAME),
        ("Exon.to_bed", EXON.to_bed, "to_bed", 100, SAME),
        ("Transcript()", Transcript, "__cinit__", 124, NONE),
        ("set_found", lambda: SCRATCH.set_found(3), "set_found", 132, SAME),
        ("get_found", FILLED.get_found, "get_found", 135, SAME),
        ("add_similar", lambda: SCRATCH.add_similar("x"), "add_similar", 138, SAME),
        ("add_sample", lambda: SCRATCH.add_sample("x"), "add_sample", 141, SAME),
        ("get_similar", FILLED.get_similar, "get_similar", 145, SAME),
        ("get_tid", FILLED.get_tid, "get_tid", 148, SAME),
        ("get_sample", FILLED.get_sample, "get_sample", 151, SAME),
        ("get_tss", FILLED.get_tss, "get_tss", 154, SAME),
        ("Transcript.get_end", FILLED.get_end, "get_end", 162, SAME),
        ("get_strand", FILLED.get_strand, "get_strand", 165, SAME),
        ("Transcript str", lambda: str(FILLED), "__str__", 168, SAME),
        ("subscript", lambda: FILLED[0], "__getitem__", 175, SAME),
        ("+=", lambda: operator.iadd(SCRATCH, EXON), "__iadd__", 178, SAME),
        ("len", lambda: len(FILLED), "__len__", 193, EQUAL),
        ("Transcript repr", lambda: repr(FILLED), "__repr__", 196, SAME),
        ("Transcript ==", lambda: FILLED == FILLED, "__richcmp__", 200, SAME),
        ("Transcript.to_bed", FILLED.to_bed, "to_bed", 214, SAME),
        ("to_list", FILLED.to_list, "to_list", 219, SAME),
        ("get_transcr_from_gtf", lambda: brisden.get_transcr_from_gtf(GTF),
         "get_transcr_from_gtf", 226, SAME),
        ("brisden", lambda: brisden.get_transc_counts_from_gtf(GTF), "brisden", 248, NONE),
        ("get_transc_counts_from_gtf", lambda: brisden.get_transc_counts_from_gtf(GTF),
         "get_transc_counts_from_gtf", 262, SAME),
        ("tests", self_test, "tests", 270, SAME),
    ]


def refused_arguments():
    """(label, action, message or None for the interpreter's own, entries)."""
    cinit = [("quorvel.brisden.Exon.__cinit__", 57)]
    rows = [
        ("Exon()", lambda: Exon(), COUNT % 0, cinit),
        ("Exon(a, b)", lambda: Exon(LINE, LINE), COUNT % 2, cinit),
        ("Exon(x=1)", lambda: Exon(x=1), COUNT % 0, cinit),
        ("Exon(a, gtf_line=a)", lambda: Exon(LINE, gtf_line=LINE),
         "__cinit__() got multiple values for keyword argument 'gtf_line'", cinit),
        ("Exon(gtf_line=a, x=1)", lambda: Exon(gtf_line=LINE, x=1),
         "__cinit__() got an unexpected keyword argument 'x'", cinit),
        ("Exon(a, x=1)", lambda: Exon(LINE, x=1),
         "__cinit__() got an unexpected keyword argument 'x'", cinit),
        ("Exon(gtf_line=a, **{1: 2})", lambda: Exon(**{"gtf_line": LINE, 1: 2}),
         "__cinit__() keywords must be strings", cinit),
        # two keywords naming gtf_line: a str and a str subclass hashed apart
        ("Exon(gtf_line=a, twin=a)", lambda: Exon(**twins("gtf_line", LINE)),
         TWICE, cinit),
        ("Exon(twin=a, gtf_line=a)", lambda: Exon(**twins("gtf_line", LINE, twin_first=True)),
         TWICE, cinit),
        ("Exon(a, gtf_line=a, twin=a)", lambda: Exon(LINE, **twins("gtf_line", LINE)),
         TWICE, cinit),
        ("subclass(gtf_line=a, twin=a)", lambda: RaisingStr(**twins("gtf_line", LINE)),
         TWICE, cinit),
        ("Exon.__new__(gtf_line=a, twin=a)",
         lambda: Exon.__new__(Exon, **twins("gtf_line", LINE)), TWICE, cinit),
        ("Exon(gtf_line=a, x=1, twin x=1)",
         lambda: Exon(gtf_line=LINE, **twins("x", 1)),
         "__cinit__() got an unexpected keyword argument 'x'", cinit),
        ("Exon == 5", lambda: EXON == 5, INCORRECT % ("other", "quorvel.brisden.Exon", "int"), []),
        ("5 == Exon", lambda: 5 == EXON, INCORRECT % ("other", "quorvel.brisden.Exon", "int"), []),
        ("Exon < str", lambda: EXON < "x",
         INCORRECT % ("other", "quorvel.brisden.Exon", "str"), []),
        ("Transcript == Exon", lambda: FILLED == EXON,
         INCORRECT % ("other", "quorvel.brisden.Transcript", "quorvel.brisden.Exon"), []),
        ("Transcript >= 5", lambda: FILLED >= 5,
         INCORRECT % ("other", "quorvel.brisden.Transcript", "int"), []),
        ("+= 5", lambda: operator.iadd(EMPTY, 5),
         INCORRECT % ("exon", "quorvel.brisden.Exon", "int"), []),
        ("+= Transcript", lambda: operator.iadd(EMPTY, FILLED),
         INCORRECT % ("exon", "quorvel.brisden.Exon", "quorvel.brisden.Transcript"), []),
        ("+= None", lambda: operator.iadd(EMPTY, None),
         INCORRECT % ("exon", "quorvel.brisden.Exon", "NoneType"), []),
        ("add_similar(bytes)", lambda: EMPTY.add_similar(b"x"),
         INCORRECT % ("name", "str", "bytes"), []),
        ("add_similar(str subclass)", lambda: EMPTY.add_similar(StrSub("x")),
         INCORRECT % ("name", "str", "StrSub"), []),
        ("add_sample(int)", lambda: EMPTY.add_sample(1), INCORRECT % ("name", "str", "int"), []),
        ("add_sample(str subclass)", lambda: EMPTY.add_sample(StrSub("x")),
         INCORRECT % ("name", "str", "StrSub"), []),
        # the slots as the interpreter passes them
        ("Exon.__str__(x)", lambda: EXON.__str__(1), None, []),
        ("Transcript.__len__(x)", lambda: FILLED.__len__(1), None, []),
        ("Transcript.__getitem__()", lambda: FILLED.__getitem__(), None, []),
        ("Transcript.__iadd__()", lambda: EMPTY.__iadd__(), None, []),
    ]
    one_argument = [
        ("get_transcr_from_gtf", brisden.get_transcr_from_gtf),
        ("get_transc_counts_from_gtf", brisden.get_transc_counts_from_gtf),
        ("set_found", EMPTY.set_found), ("add_similar", EMPTY.add_similar),
        ("add_sample", EMPTY.add_sample),
        ("Exon.__setstate__", EXON.__setstate__), ("Transcript.__setstate__", EMPTY.__setstate__),
    ]
    for name, function in one_argument:
        rows += [(name + "()", function, None, []),
                 (name + "(a, b)", lambda f=function: f("a", "b"), None, []),
                 (name + "(x=a)", lambda f=function: f(x="a"), None, []),
                 (name + "(x=a, twin=a)", lambda f=function: f(**twins("x", "a")), None, [])]
    no_argument = [
        ("tests", brisden.tests), ("Exon.get_start", EXON.get_start),
        ("Exon.get_end", EXON.get_end), ("Exon.to_bed", EXON.to_bed),
        ("Exon.__reduce__", EXON.__reduce__), ("Transcript.__reduce__", FILLED.__reduce__),
    ] + [(name, getattr(FILLED, name)) for name in (
        "get_found", "get_similar", "get_tid", "get_sample", "get_tss", "get_end",
        "get_strand", "to_bed", "to_list")]
    for name, function in no_argument:
        rows += [(name + "(a)", lambda f=function: f("a"), None, []),
                 (name + "(x=a)", lambda f=function: f(x="a"), None, []),
                 (name + "(x=a, twin=a)", lambda f=function: f(**twins("x", "a")), None, [])]
    return rows


class ArgumentTest(unittest.TestCase):

    def test_refused_arguments_report_nothing(self):
        for label, action, message, entries in refused_arguments():
            with self.subTest(label):
                recorder = ProfileRecorder()
                with recorder.active():
                    exc = raised(action)
                self.assertIs(type(exc), TypeError)
                if message is not None:
                    self.assertEqual(str(exc), message)
                self.assertEqual(module_entries(exc), entries)
                self.assertEqual(recorder.events, [])
        self.assertEqual((len(EMPTY), EMPTY.get_similar(), EMPTY.get_found()), (0, [], 0))

    def test_accepted_forms(self):
        self.assertEqual(str(Exon(gtf_line=LINE)), str(Exon(LINE)))
        t = Transcript(1, 2, key=3)
        self.assertEqual((len(t), t.get_tid(), repr(t)), (0, "", " 0 "))
        twice = Transcript(1, **twins("key", 3))
        self.assertEqual((len(twice), twice.get_tid(), repr(twice)), (0, "", " 0 "))
        sub = exon(cls=NumberStr)
        table = [
            ("Exon(gtf_line=a)", lambda: Exon(gtf_line=LINE), 57),
            ("Transcript(1, key=2)", lambda: Transcript(1, key=2), 124),
            ("Transcript(key=2, twin=2)", lambda: Transcript(**twins("key", 2)), 124),
            ("Exon == None", lambda: EXON == None, 83),  # noqa: E711
            ("Exon == subclass", lambda: EXON == sub, 83),
            ("Transcript == None", lambda: t == None, 200),  # noqa: E711
            ("+= subclass", lambda: operator.iadd(t, sub), 178),
            ("add_similar(None)", lambda: t.add_similar(None), 138),
            ("add_sample(None)", lambda: t.add_sample(None), 141),
        ]
        for label, action, line in table:
            with self.subTest(label):
                recorder = ProfileRecorder()
                with recorder.active():
                    action()
                events = recorder.events
                self.assertEqual([events[0][::3], events[-1][::3]],
                                 [("call", line), ("return", line)])


class ProfilerTest(unittest.TestCase):

    def assert_nested(self, events):
        stack = []
        for event, name, _, line in events:
            if event == "call":
                stack.append((name, line))
            else:
                self.assertEqual((event, stack.pop()), ("return", (name, line)))
        self.assertEqual(stack, [])

    def test_every_function_reports_call_and_return(self):
        namespace = vars(brisden)
        for label, action, name, line, carried in reported_functions():
            with self.subTest(label):
                recorder, result = recorded(action)
                events = recorder.events
                self.assert_nested(events)
                call = events.index(("call", name, FILE_LABEL, line))
                ret = len(events) - 1 - events[::-1].index(("return", name, FILE_LABEL, line))
                if name != "brisden":  # the counter runs inside its module function
                    self.assertEqual((call, ret), (0, len(events) - 1))
                self.assertIsNone(recorder.args[call])
                self.assertIs(recorder.codes[call], recorder.codes[ret])
                self.assertIs(recorder.globals[call], namespace)
                carried_value = recorder.args[ret]
                if carried == NONE:
                    self.assertIsNone(carried_value)
                elif carried == SAME:
                    self.assertIs(carried_value, result)
                else:
                    self.assertEqual(carried_value, result)
        self.assertIs(FILLED.get_similar(), FILLED.get_similar())

    def test_failing_function_returns_none(self):
        cases = [("get_sample", EMPTY.get_sample, "get_sample", 151),
                 ("to_list", EMPTY.to_list, "to_list", 219),
                 ("reader", lambda: brisden.get_transcr_from_gtf(GTF + ".missing"),
                  "get_transcr_from_gtf", 226)]
        for label, action, name, line in cases:
            with self.subTest(label):
                recorder = ProfileRecorder()
                with recorder.active():
                    raised(action)
                self.assertEqual(list(zip(recorder.events, recorder.args)), [
                    (("call", name, FILE_LABEL, line), None),
                    (("return", name, FILE_LABEL, line), None)])

    def test_module_functions_carry_their_signature(self):
        table = [(lambda: brisden.get_transcr_from_gtf(GTF), "get_transcr_from_gtf", 1,
                  ("filename", "my_transcripts", "n", "old_start", "line", "sp", "tr")),
                 (lambda: brisden.get_transc_counts_from_gtf(GTF), "get_transc_counts_from_gtf", 1,
                  ("gtffile", "transcripts", "n", "t")),
                 (self_test, "tests", 0, ("f", "a", "n", "i"))]
        for action, name, argcount, varnames in table:
            with self.subTest(name):
                recorder, _ = recorded(action)
                code = recorder.codes[0]
                self.assertEqual((code.co_name, code.co_argcount, code.co_varnames),
                                 (name, argcount, varnames))

    def test_reported_frames_follow_the_calling_frame(self):
        def caller():
            EXON.get_start()
            brisden.get_transcr_from_gtf(GTF)
        backs = []

        def profile(frame, event, arg):
            if frame.f_code.co_filename == FILE_LABEL:
                backs.append(frame.f_back.f_code)
        sys.setprofile(profile)
        try:
            caller()
        finally:
            sys.setprofile(None)
        self.assertEqual(set(backs), {caller.__code__})
        # the profile module follows f_back and refuses frames that have none
        profile_module.Profile().runcall(caller)

    def test_cprofile(self):
        profile = cProfile.Profile()
        profile.enable()
        try:
            Exon(LINE)
            EXON.get_start()
            str(FILLED)
            brisden.get_transcr_from_gtf(GTF)
        finally:
            profile.disable()
        keys = set(pstats.Stats(profile).stats)
        ours = {key for key in keys if key[0] == FILE_LABEL}
        # what the interpreter itself records of calls made from Python
        self.assertLessEqual({("~", 0, "<method 'get_start' of 'quorvel.brisden.Exon' objects>"),
                              ("~", 0, "<quorvel.brisden.get_transcr_from_gtf>")}, keys)
        if sys.version_info < (3, 12):
            self.assertLessEqual({(FILE_LABEL, 57, "__cinit__"), (FILE_LABEL, 94, "get_start"),
                                  (FILE_LABEL, 168, "__str__"), (FILE_LABEL, 69, "__str__"),
                                  (FILE_LABEL, 226, "get_transcr_from_gtf"),
                                  (FILE_LABEL, 178, "__iadd__")}, ours)
        else:  # cProfile no longer goes through the profile function
            self.assertEqual(ours, set())

    def test_trace_function_alone_sees_nothing(self):
        recorder = ProfileRecorder()
        sys.settrace(recorder)
        try:
            for _, action, _, _, _ in reported_functions():
                action()
        finally:
            sys.settrace(None)
        self.assertEqual(recorder.events, [])

    def test_nothing_from_inside_a_profile_function(self):
        recorder = ProfileRecorder()

        def profile(frame, event, arg):  # for the interpreter's own events too
            recorder(frame, event, arg)
            Transcript()
            str(FILLED)
            brisden.get_transc_counts_from_gtf(GTF)
        sys.setprofile(profile)
        try:
            FILLED.get_found()
        finally:
            sys.setprofile(None)
        self.assertEqual(recorder.events, [("call", "get_found", FILE_LABEL, 135),
                                           ("return", "get_found", FILE_LABEL, 135)])

    def test_module_body(self):
        result = run_python(textwrap.dedent("""
            import json, sys
            events = []

            def profile(frame, event, arg):
                if frame.f_code.co_filename == "quorvel/brisden":
                    events.append([event, frame.f_code.co_name, frame.f_lineno, repr(arg),
                                   id(frame.f_globals)])
            sys.setprofile(profile)
            import quorvel.brisden as module
            sys.setprofile(None)
            print(json.dumps([events, id(vars(module))]))
            """))
        self.assertEqual(result.returncode, 0, result.stderr)
        events, namespace = json.loads(result.stdout)
        self.assertEqual(events, [["call", "<module>", 1, "None", namespace],
                                  ["return", "<module>", 1, "None", namespace]])


def refusing_profile(name, line):
    """A profile function that fails the "call" of one function."""
    def profile(frame, event, arg):
        code = frame.f_code
        if event == "call" and (code.co_filename, code.co_name, frame.f_lineno) == (
                FILE_LABEL, name, line):
            raise LookupError("profiler refuses")
    return profile


def failing_functions():
    """(label, action, entry names); a failure of every function."""
    e, t = "quorvel.brisden.Exon.", "quorvel.brisden.Transcript."
    similar_none = Transcript()
    similar_none.add_similar(None)
    return [
        ("Exon()", lambda: Exon(gtf_line(chrom="chrx")), [e + "__cinit__"]),
        ("Exon str", under("_NUM2CHR", {}, lambda: str(EXON)), [e + "__str__"]),
        ("Exon repr", lambda: repr(NumberStr(LINE)), [e + "__repr__"]),
        ("Exon <", printing_to(Broken(), lambda: EXON < EXON), [e + "__richcmp__"]),
        ("Exon.to_bed", under("_NUM2STRAND", {}, EXON.to_bed), [e + "to_bed"]),
        ("set_found", lambda: EMPTY.set_found(-1), [t + "set_found"]),
        ("get_sample", EMPTY.get_sample, [t + "get_sample"]),
        ("get_tss", DOT.get_tss, [t + "get_tss"]),
        ("get_strand", under("_NUM2STRAND", {}, FILLED.get_strand), [t + "get_strand"]),
        ("Transcript str", lambda: str(transcript(exon(cls=RaisingStr))), [t + "__str__"]),
        ("subscript", lambda: FILLED[99], [t + "__getitem__"]),
        ("Transcript repr", lambda: repr(similar_none), [t + "__repr__"]),
        ("Transcript !=", printing_to(Broken(), lambda: FILLED != FILLED), [t + "__richcmp__"]),
        ("Transcript.to_bed", EMPTY.to_bed, [t + "to_bed"]),
        ("to_list", EMPTY.to_list, [t + "to_list"]),
        ("get_transcr_from_gtf", lambda: brisden.get_transcr_from_gtf(GTF + ".missing"),
         ["quorvel.brisden.get_transcr_from_gtf"]),
        ("brisden", under("get_transcr_from_gtf", lambda path: ([Transcript()], 1),
                          lambda: brisden.get_transc_counts_from_gtf("x")),
         [COUNTS, "quorvel.brisden.brisden", t + "get_sample"]),
        ("get_transc_counts_from_gtf", under("get_transcr_from_gtf", lambda path: (1, 2, 3),
                                             lambda: brisden.get_transc_counts_from_gtf("x")),
         [COUNTS]),
        ("tests", under("get_transcr_from_gtf", lambda path: (5, 0), self_test),
         ["quorvel.brisden.tests"]),
    ]


def refused_by_profiler():
    """(label, action, reported name, first line, type) of the functions that
    have no failure of their own: they fail through a refusing profiler."""
    return [
        ("Exon.get_start", EXON.get_start, "get_start", 94, "Exon"),
        ("Exon.get_end", EXON.get_end, "get_end", 97, "Exon"),
        ("Transcript()", Transcript, "__cinit__", 124, "Transcript"),
        ("get_found", FILLED.get_found, "get_found", 135, "Transcript"),
        ("add_similar", lambda: SCRATCH.add_similar("y"), "add_similar", 138, "Transcript"),
        ("add_sample", lambda: SCRATCH.add_sample("y"), "add_sample", 141, "Transcript"),
        ("get_similar", FILLED.get_similar, "get_similar", 145, "Transcript"),
        ("get_tid", FILLED.get_tid, "get_tid", 148, "Transcript"),
        ("Transcript.get_end", FILLED.get_end, "get_end", 162, "Transcript"),
        ("+=", lambda: operator.iadd(SCRATCH, EXON), "__iadd__", 178, "Transcript"),
        ("len", lambda: len(FILLED), "__len__", 193, "Transcript"),
    ]


class TracebackTest(unittest.TestCase):

    def test_one_entry_per_failing_function(self):
        for label, action, names in failing_functions():
            with self.subTest(label):
                entries = module_entries(raised(action))
                self.assertEqual([name for name, _ in entries], names)
        for label, action, name, line, owner in refused_by_profiler():
            with self.subTest(label):
                sys.setprofile(refusing_profile(name, line))
                try:
                    exc = raised(action)
                finally:
                    sys.setprofile(None)
                self.assertEqual(str(exc), "profiler refuses")
                entries = module_entries(exc)
                qualified = "quorvel.brisden.%s.%s" % (owner, name)
                # before 3.11 the interpreter also records the frame it gave the profiler
                self.assertIn(entries, ([(qualified, line)], [(qualified, line), (name, line)]))

    def module_frames(self, exc):
        tb, frames = exc.__traceback__, []
        while tb is not None:
            if tb.tb_frame.f_code.co_filename == FILE_LABEL:
                frames.append((tb.tb_frame, tb.tb_lineno))
            tb = tb.tb_next
        return frames

    def test_code_objects_are_built_once(self):
        def twice_each():
            for action in (EXON.get_start, Transcript,
                           lambda: raised(lambda: brisden.get_transcr_from_gtf(GTF + ".x"))):
                action()
                action()
        recorder, _ = recorded(twice_each)
        codes = recorder.codes
        self.assertEqual(len(codes), 12)
        for first in (0, 4, 8):
            with self.subTest(name=codes[first].co_name):
                self.assertEqual(len({id(code) for code in codes[first:first + 4]}), 1)

        def failure_at(line):
            (frame, lineno), = self.module_frames(raised(lambda: Exon(line)))
            return frame.f_code, lineno
        first, again, other = (failure_at(gtf_line(chrom="chrx")), failure_at(gtf_line(chrom="x")),
                               failure_at(gtf_line(strand="*")))
        self.assertIs(first[0], again[0])
        self.assertIsNot(first[0], other[0])
        for code, lineno in (first, other):
            self.assertEqual((code.co_name, code.co_filename, code.co_firstlineno),
                             ("quorvel.brisden.Exon.__cinit__", FILE_LABEL, lineno))


class LookupTest(unittest.TestCase):

    def test_rebinding_changes_the_next_call(self):
        paths = []
        table = [
            ("_NUM2STRAND", FILLED.get_strand, [({1: "a"}, "a"), ({1: "b"}, "b")]),
            ("SAMPLE_REG", FILLED.get_sample,
             [(re.compile("(s)"), "s"), (re.compile("(sa)"), "sa")]),
            ("_NUM2CHR", FILLED.to_bed, [({1: "a"}, "a\t1000\t1650\tsampleA.7.1\t2\t+"),
                                         ({1: "b"}, "b\t1000\t1650\tsampleA.7.1\t2\t+")]),
            ("get_transcr_from_gtf", lambda: brisden.get_transc_counts_from_gtf(GTF),
             [(lambda path: paths.append(path) or ([], 0), []), (lambda path: ([], 0), [])]),
        ]
        for name, action, bindings in table:
            with self.subTest(name):
                before = action()
                (first, first_result), (second, second_result) = bindings
                with rebound(name, first):
                    self.assertEqual(action(), first_result)
                    setattr(brisden, name, second)
                    self.assertEqual(action(), second_result)
                self.assertEqual(action(), before)
        self.assertEqual(paths, [GTF])

    def test_deleted_names_and_builtins_standing_in(self):
        table = [
            ("_NUM2STRAND", FILLED.get_strand, [{1: "a"}, {1: "b"}], ["a", "b"]),
            ("SAMPLE_REG", FILLED.get_sample, [re.compile("(s)"), re.compile("(sa)")], ["s", "sa"]),
            ("_NUM2CHR", lambda: FILLED.to_list()[0], [{1: "a"}, {1: "b"}], ["a", "b"]),
            ("get_transcr_from_gtf", lambda: brisden.get_transc_counts_from_gtf("x"),
             [lambda path: ([], 0), lambda path: ([transcript(exon())], 1)],
             [[], [["chr1", 1000, 1200, "sampleA.7.1", 1, "+", 1, "sampleA.7.1", "sampleA"]]]),
        ]
        before = list(vars(brisden))
        for name, action, values, expected in table:
            with self.subTest(name):
                with rebound(name):
                    exc = raised(action)
                    self.assertIs(type(exc), NameError)
                    self.assertEqual(str(exc), "name '%s' is not defined" % name)
                    try:
                        for value, result in zip(values, expected):
                            # the namespace stays as it is while the built-in changes
                            setattr(builtins, name, value)
                            self.assertEqual(action(), result)
                    finally:
                        delattr(builtins, name)
        self.assertEqual(list(vars(brisden)), before)

    def test_own_types_whatever_the_namespace_holds(self):
        class Fake(object):
            pass
        with rebound("Exon", Fake), rebound("Transcript", Fake):
            t = Transcript()
            t += EXON
            self.assertEqual(len(t), 1)
            exc = raised(lambda: operator.iadd(t, Fake()))
            self.assertEqual(str(exc), INCORRECT % ("exon", "quorvel.brisden.Exon", "Fake"))
            transcripts, _ = brisden.get_transcr_from_gtf(GTF)
            self.assertEqual({type(x) for x in transcripts}, {Transcript})
            self.assertEqual({type(x) for x in transcripts[0]}, {Exon})
            self.assertEqual(len(brisden.get_transc_counts_from_gtf(GTF)), len(transcripts))


class LeakTest(unittest.TestCase):
    """The reporting and refusing paths; reading files and growing the
    scratch transcript would only add noise."""

    def test_reports_under_a_profiler(self):
        noisy = {"set_found", "add_similar", "add_sample", "+=", "get_transcr_from_gtf",
                 "brisden", "get_transc_counts_from_gtf", "tests"}
        actions = [row[1] for row in reported_functions() if row[0] not in noisy]

        def run_all():
            for action in actions:
                action()
        sys.setprofile(lambda frame, event, arg: None)
        try:
            assert_no_leak(self, run_all)
        finally:
            sys.setprofile(None)

    def test_refused_arguments_and_refusing_profilers(self):
        actions = [row[1] for row in refused_arguments()]
        refusals = [(refusing_profile(row[2], row[3]), row[1]) for row in refused_by_profiler()]

        def refuse_all():
            for action in actions:
                raised(action)
            for profile, action in refusals:
                sys.setprofile(profile)
                try:
                    raised(action)
                finally:
                    sys.setprofile(None)
        assert_no_leak(self, refuse_all)


class InitFailureTest(unittest.TestCase):
    """Initialisation failing at a step, in a fresh interpreter."""

    def folder(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        return folder

    def entries_of_import(self, code, **kwargs):
        result = run_python(textwrap.dedent("""
            import json, traceback
            %s
            try:
                import quorvel.brisden
            except Exception as error:
                entries = [[entry[2], entry[1]] for entry in traceback.extract_tb(
                    error.__traceback__) if entry[0] == "quorvel/brisden"]
                print(json.dumps([type(error).__name__, entries]))
            else:
                print(json.dumps("imported"))
            """) % code, **kwargs)
        self.assertEqual(result.returncode, 0, result.stderr)
        return json.loads(result.stdout.splitlines()[-1])

    def test_failing_import_of_sys(self):
        folder = self.folder()
        package_copy(folder, [("sys.py", "raise ValueError('no sys here')\n")])
        found = self.entries_of_import("", cwd=folder, env={"PYTHONPATH": folder})
        self.assertEqual(found, ["ValueError", [["init quorvel.brisden", 7]]])

    def test_failing_self_test_as_main_program(self):
        folder = self.folder()
        library = package_copy(folder)
        cwd = os.path.join(folder, "run")  # no ../tests/all_chim.gtf from here
        os.mkdir(cwd)
        found = self.entries_of_import(textwrap.dedent("""
            import ctypes
            flag = ctypes.c_int.in_dll(ctypes.CDLL(%r), "module_is_main_quorvel__brisden")
            flag.value = 1
            """) % library, cwd=cwd, env={"PYTHONPATH": folder})
        self.assertEqual(found[0], "FileNotFoundError")
        self.assertEqual(found[1][0], ["init quorvel.brisden", 281])
        self.assertEqual([name for name, _ in found[1]], ["init quorvel.brisden",
                                                          "quorvel.brisden.tests",
                                                          "quorvel.brisden.get_transcr_from_gtf"])


if __name__ == "__main__":
    unittest.main()
