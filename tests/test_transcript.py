"""The Transcript record: assembly, accessors, text forms, comparison,
export and lifetime."""

import contextlib
import copy
import gc
import io
import operator
import pickle
import re
import sys
import unittest
import weakref

from quorvel import brisden
from tests.support import (FILE_LABEL, ProfileRecorder, assert_no_leak, attempt, gtf_line,
                           module_entries, rebound, transcript_lists)

Exon = brisden.Exon
Transcript = brisden.Transcript

WARNING = "WARNING: ONLY USE == WHAT YOU ARE DOING IS WRONG\n"
NO_REDUCE = "no default __reduce__ due to non-trivial __cinit__"
INCORRECT = "Argument '%s' has incorrect type (expected %s, got %s)"
ENTRY = "quorvel.brisden.Transcript."


def exon(start=1000, end=1200, strand="+", chrom="chr1", tid="sampleA.7.1", number=1,
         gene="geneA", cls=Exon):
    attributes = 'gene_id "%s"; transcript_id "%s"; exon_number "%d";' % (gene, tid, number)
    return cls(gtf_line(chrom=chrom, start=start, end=end, strand=strand, attributes=attributes))


def transcript(*spans, **exon_fields):
    t = Transcript()
    for number, (start, end) in enumerate(spans, 1):
        t += exon(start, end, number=number, **exon_fields)
    return t


def worked_example():
    t = transcript((1000, 1200), (1500, 1650), (2000, 2400))
    t.set_found(2)
    t.add_similar("sampleA.7.1")
    t.add_similar("sampleB.3.2")
    t.add_sample("sampleA")
    t.add_sample("sampleB")
    return t


class Raised(object):
    exception = None


@contextlib.contextmanager
def raises(error):
    """As assertRaises, but the exception keeps its traceback entries."""
    caught = Raised()
    try:
        yield caught
    except error as exc:
        caught.exception = exc
    else:
        raise AssertionError("%s not raised" % error.__name__)


class Sink(object):
    """A standard output that keeps nothing."""

    def write(self, text):
        return len(text)

    def flush(self):
        pass


@contextlib.contextmanager
def captured_stdout():
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        yield out


class CountingExon(Exon):
    """An exon whose == is counted, and optionally runs a hook first."""
    comparisons = 0
    hook = None

    def __eq__(self, other):
        CountingExon.comparisons += 1
        if CountingExon.hook:
            CountingExon.hook()
        return Exon.__eq__(self, other)

    __hash__ = None


class PicklableTranscript(Transcript):
    def __reduce__(self):
        return (PicklableTranscript, ())


class GetstateTranscript(Transcript):
    def __getstate__(self):
        return {}


class ConstructionTest(unittest.TestCase):

    def test_new_transcript_is_empty_whatever_the_arguments(self):
        for args, kwargs in [((), {}), ((1,), {"key": 1}), ((1, 2), {"x": 3})]:
            with self.subTest(args=args, kwargs=kwargs):
                t = Transcript(*args, **kwargs)
                self.assertEqual(len(t), 0)
                self.assertFalse(t)
                self.assertEqual(t.get_found(), 0)
                self.assertEqual(t.get_tid(), "")
                self.assertEqual(t.get_similar(), [])
                self.assertEqual(t.get_end(), 0)
                self.assertEqual(t.get_strand(), "-")
                self.assertEqual(t.get_tss(), 0)
                self.assertRaises(AttributeError, t.get_sample)
                self.assertRaises(IndexError, operator.getitem, t, 0)

    def test_subclass_takes_its_own_arguments(self):
        class Named(Transcript):
            def __init__(self, name, extra=None):
                self.name = name

        t = Named("x", extra=2)
        self.assertEqual((t.name, len(t), t.get_tid()), ("x", 0, ""))

    def test_abstract_subclass_is_refused(self):
        import abc

        class Abstract(Transcript, metaclass=abc.ABCMeta):
            @abc.abstractmethod
            def f(self):
                pass

        self.assertRaisesRegex(TypeError, "abstract", Abstract)

    def test_no_attributes_weak_references_or_hash(self):
        t = Transcript()
        with raises(AttributeError):
            t.x = 1
        with raises(AttributeError):
            t.exons = []
        self.assertRaises(TypeError, weakref.ref, t)
        self.assertRaises(TypeError, hash, t)
        self.assertRaises(TypeError, set, [t])

    def test_documentation_and_method_order(self):
        self.assertEqual(Transcript.__doc__, "Transcript is a collection of exons")
        self.assertEqual(Transcript.__iadd__.__doc__, "Add an exon to the Transcript")
        methods = ["set_found", "get_found", "add_similar", "add_sample", "get_similar",
                   "get_tid", "get_sample", "get_tss", "get_end", "get_strand", "to_bed",
                   "to_list"]
        self.assertEqual([name for name in vars(Transcript) if name in methods], methods)
        self.assertFalse(hasattr(Transcript, "__add__"))


class AdditionTest(unittest.TestCase):

    def test_span_covers_every_exon_whatever_the_order(self):
        cases = [
            (((100, 200), (300, 400), (50, 150)), 50, 400),
            (((300, 400), (100, 200)), 100, 400),
            (((1000, 1200), (1500, 1650), (2000, 2400)), 1000, 2400),
            (((500, 900), (600, 700)), 500, 900),
        ]
        for spans, start, end in cases:
            for strand, tss in (("+", start), ("-", end)):
                with self.subTest(spans=spans, strand=strand):
                    t = transcript(*spans, strand=strand)
                    self.assertEqual(t.to_list()[1:5], [start, end, "sampleA.7.1", len(spans)])
                    self.assertEqual(t.get_end(), end)
                    self.assertEqual(t.get_tss(), tss)

    def test_minus_strand_listed_in_descending_coordinates(self):
        # GTF files often list a minus-strand transcript's exons right to left.
        t = transcript((2000, 2400), (1500, 1650), (1000, 1200), strand="-")
        self.assertEqual(t.to_bed(), "chr1\t1000\t2400\tsampleA.7.1\t3\t-")
        self.assertEqual(t.to_list()[:6], ["chr1", 1000, 2400, "sampleA.7.1", 3, "-"])
        self.assertEqual(t.get_tss(), 2400)
        self.assertEqual([e.get_start() for e in t], [2000, 1500, 1000])

    def test_returns_the_same_transcript_and_keeps_the_order(self):
        t = Transcript()
        alias = t
        first, second = exon(300, 400), exon(100, 200)
        t += first
        t += second
        t += first
        self.assertIs(t, alias)
        self.assertEqual(len(alias), 3)
        self.assertIs(t[0], first)
        self.assertIs(t[1], second)
        self.assertIs(t[2], first)
        self.assertTrue(t)

    def test_first_exon_fixes_chromosome_strand_and_identifiers(self):
        t = Transcript()
        t += exon(100, 200, chrom="chr1", strand="+", tid="runA.1.1", gene="G1")
        t += exon(50, 300, chrom="chr2", strand="-", tid="runB.2.2", gene="G2")
        self.assertEqual(t.to_list()[:6], ["chr1", 50, 300, "runA.1.1", 2, "+"])
        self.assertEqual(t.get_tid(), "runA.1.1")
        self.assertEqual(t.get_strand(), "+")
        self.assertEqual(t.get_tss(), 50)

    def test_refused_operands_leave_the_transcript_unchanged(self):
        for value, type_name in [(5, "int"), ("x", "str"), (None, "NoneType"), (b"x", "bytes"),
                                 (Transcript(), "quorvel.brisden.Transcript")]:
            with self.subTest(value=value):
                t = transcript((100, 200))
                before = t.to_list()
                with raises(TypeError) as caught:
                    t += value
                self.assertEqual(str(caught.exception),
                                 INCORRECT % ("exon", "quorvel.brisden.Exon", type_name))
                self.assertEqual(module_entries(caught.exception), [])
                self.assertEqual((len(t), t.to_list()), (1, before))
        self.assertRaises(TypeError, operator.add, Transcript(), exon())

    def test_exon_subclass_and_own_type_whatever_the_namespace(self):
        t = Transcript()
        t += exon(cls=CountingExon)
        with rebound("Exon", int):
            t += exon()
        self.assertEqual(len(t), 2)


class ItemAccessTest(unittest.TestCase):

    def setUp(self):
        self.exons = [exon(100 * i, 100 * i + 50, number=i) for i in (1, 2, 3)]
        self.t = Transcript()
        for e in self.exons:
            self.t += e

    def test_subscript_answers_as_the_list(self):
        t, exons = self.t, self.exons
        self.assertIs(t[-1], exons[2])
        head = t[0:2]
        self.assertEqual(head, exons[:2])
        head.append(1)
        self.assertEqual(len(t), 3)
        self.assertRaises(IndexError, operator.getitem, t, 3)
        with raises(TypeError) as caught:
            t["x"]
        self.assertEqual(str(caught.exception), "list indices must be integers or slices, not str")

    def test_sequence_protocol(self):
        t, exons = self.t, self.exons
        self.assertEqual(list(t), exons)
        self.assertEqual(tuple(t), tuple(exons))
        self.assertEqual([e for e in t], exons)
        self.assertEqual(list(reversed(t)), exons[::-1])
        a, b, c = t
        self.assertEqual([a, b, c], exons)
        with raises(ValueError):
            a, b = t
        self.assertIn(exon(105, 155), t)  # the exon equality tolerates a few bases
        self.assertNotIn(exon(110, 150), t)

    def test_subclass_getitem_serves_iteration(self):
        class Doubled(Transcript):
            def __getitem__(self, index):
                if index >= 2:
                    raise IndexError(index)
                return ("item", index)

        t = Doubled()
        t += exon()
        self.assertEqual(list(iter(t)), [("item", 0), ("item", 1)])
        self.assertEqual(list(reversed(t)), [("item", 0)])

    def test_inherited_item_access_in_a_subclass(self):
        class Plain(Transcript):
            pass

        t = Plain()
        t += self.exons[0]
        self.assertEqual(list(t), self.exons[:1])


class IntSub(int):
    pass


class FakeInt(object):
    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


class AccessorTest(unittest.TestCase):

    def test_set_found_conversions(self):
        for value, stored in [(4294967295, 4294967295), (0, 0), (True, 1), (2.9, 2),
                              (-0.5, 0), (IntSub(7), 7), (FakeInt(9), 9)]:
            with self.subTest(value=value):
                t = Transcript()
                self.assertIsNone(t.set_found(value))
                self.assertEqual(t.get_found(), stored)

    def test_set_found_refusals_keep_the_count(self):
        cases = [
            (4294967296, OverflowError, "value too large to convert to unsigned int"),
            (2 ** 63, OverflowError, "value too large to convert to unsigned int"),
            (2 ** 64, OverflowError, None),
            (-1, OverflowError, "can't convert negative value to unsigned int"),
            (-2 ** 70, OverflowError, "can't convert negative value to unsigned int"),
            ("3", TypeError, "an integer is required"),
            (None, TypeError, "an integer is required"),
            ([], TypeError, "an integer is required"),
            (FakeInt("x"), TypeError, "__int__ returned non-int (type str)"),
        ]
        for value, error, message in cases:
            with self.subTest(value=value):
                t = Transcript()
                t.set_found(7)
                with raises(error) as caught:
                    t.set_found(value)
                if message is not None:
                    self.assertEqual(str(caught.exception), message)
                self.assertEqual(module_entries(caught.exception), [(ENTRY + "set_found", 133)])
                self.assertEqual(t.get_found(), 7)

    def test_argument_counts(self):
        t = Transcript()
        for call in [lambda: t.set_found(), lambda: t.set_found(found=1),
                     lambda: t.add_similar("a", "b"), lambda: t.add_sample(name="a"),
                     lambda: t.get_found(1), lambda: t.to_bed(1), lambda: t.to_list(x=1),
                     lambda: t.get_tss(None)]:
            self.assertRaises(TypeError, call)

    def test_similar_keeps_repeats_and_sample_keeps_one_of_each(self):
        t = transcript((1, 2))
        for name in ["a", "a", "b", "a"]:
            self.assertIsNone(t.add_similar(name))
            self.assertIsNone(t.add_sample(name))
        self.assertEqual(t.get_similar(), ["a", "a", "b", "a"])
        self.assertEqual(t.to_list()[7:], ["a|a|b|a", "a|b"])
        self.assertIsNone(t.add_similar(None))
        self.assertIsNone(t.add_sample(None))
        self.assertIsNone(t.add_sample(None))
        self.assertEqual(t.get_similar()[-1], None)

    def test_names_must_be_exact_str_or_none(self):
        class StrSub(str):
            pass

        for method in ("add_similar", "add_sample"):
            for value, type_name in [(b"x", "bytes"), (StrSub("a"), "StrSub"), (1, "int")]:
                with self.subTest(method=method, value=value):
                    t = transcript((1, 2))
                    with raises(TypeError) as caught:
                        getattr(t, method)(value)
                    self.assertEqual(str(caught.exception), INCORRECT % ("name", "str", type_name))
                    self.assertEqual(module_entries(caught.exception), [])
                    self.assertEqual(t.to_list()[7:], ["", ""])

    def test_get_similar_hands_out_the_list_itself(self):
        t = Transcript()
        similar = t.get_similar()
        similar.append("x")
        t.add_similar("y")
        self.assertIs(t.get_similar(), similar)
        self.assertEqual(similar, ["x", "y"])
        self.assertEqual(repr(t), " 0 x|y")

    def test_get_sample(self):
        for tid, sample in [("sampleA.12.3", "sampleA"), ("run.7.12.3", "run.7"),
                            ("sampleA.12.3.extra", "sampleA"), ("tx1", None), ("x.1", None)]:
            with self.subTest(tid=tid):
                t = Transcript()
                t += exon(tid=tid)
                if sample is None:
                    with raises(AttributeError) as caught:
                        t.get_sample()
                    self.assertEqual(module_entries(caught.exception),
                                     [(ENTRY + "get_sample", 152)])
                else:
                    self.assertEqual(t.get_sample(), sample)

    def test_get_sample_follows_the_module_pattern(self):
        t = transcript((1, 2), tid="sampleA.12.3")
        with rebound("SAMPLE_REG", re.compile(r"(\w{3})")):
            self.assertEqual(t.get_sample(), "sam")
        with rebound("SAMPLE_REG"):
            with raises(NameError) as caught:
                t.get_sample()
            self.assertEqual(str(caught.exception), "name 'SAMPLE_REG' is not defined")
        self.assertEqual(t.get_sample(), "sampleA")

    def test_strand_and_start_site(self):
        for strand, sign, tss in [("+", "+", 100), ("-", "-", 400), (".", ".", None)]:
            with self.subTest(strand=strand):
                t = transcript((300, 400), (100, 200), strand=strand)
                self.assertEqual(t.get_strand(), sign)
                if tss is None:
                    with raises(ValueError) as caught:
                        t.get_tss()
                    self.assertEqual(caught.exception.args, ("strand is neither 1 or 0",))
                    self.assertEqual(module_entries(caught.exception), [(ENTRY + "get_tss", 160)])
                else:
                    self.assertEqual(t.get_tss(), tss)

    def test_get_strand_follows_the_module_table(self):
        t = transcript((1, 2), strand="+")
        with rebound("_NUM2STRAND", {1: "plus"}):
            self.assertEqual(t.get_strand(), "plus")
        with rebound("_NUM2STRAND", {}):
            with raises(KeyError) as caught:
                t.get_strand()
            self.assertEqual(caught.exception.args, (1,))
            self.assertEqual(module_entries(caught.exception), [(ENTRY + "get_strand", 166)])
        with rebound("_NUM2STRAND"):
            self.assertRaises(NameError, t.get_strand)


class TextFormTest(unittest.TestCase):

    def test_worked_example(self):
        t = worked_example()
        self.assertEqual(str(t), "Transcript sampleA.7.1 with 3 exons:\n"
                                 "chr1:1000-1200(+)\tgeneA\tsampleA.7.1\t1\n"
                                 "chr1:1500-1650(+)\tgeneA\tsampleA.7.1\t2\n"
                                 "chr1:2000-2400(+)\tgeneA\tsampleA.7.1\t3")
        self.assertEqual(repr(t), "sampleA.7.1 2 sampleA.7.1|sampleB.3.2")
        self.assertEqual(t.to_bed(), "chr1\t1000\t2400\tsampleA.7.1\t3\t+")
        self.assertEqual(t.to_list(), ["chr1", 1000, 2400, "sampleA.7.1", 3, "+", 2,
                                       "sampleA.7.1|sampleB.3.2", "sampleA|sampleB"])
        self.assertEqual([type(v) for v in t.to_list()],
                         [str, int, int, str, int, str, int, str, str])
        self.assertEqual(repr([t]), "[sampleA.7.1 2 sampleA.7.1|sampleB.3.2]")
        self.assertEqual(t.get_sample(), "sampleA")

    def test_empty_transcript(self):
        t = Transcript()
        self.assertEqual(str(t), "Transcript  with 0 exons:\n")
        self.assertEqual(repr(t), " 0 ")
        for method, line in (("to_bed", 215), ("to_list", 220)):
            with raises(KeyError) as caught:
                getattr(t, method)()
            self.assertEqual(caught.exception.args, (0,))
            self.assertEqual(module_entries(caught.exception), [(ENTRY + method, line)])

    def test_one_exon(self):
        e = exon(5, 9)
        t = Transcript()
        t += e
        self.assertEqual(str(t), "Transcript sampleA.7.1 with 1 exons:\n" + str(e))
        self.assertEqual(repr(t), "sampleA.7.1 0 ")

    def test_to_list_is_new_at_each_call(self):
        t = worked_example()
        first = t.to_list()
        first[0] = "changed"
        self.assertIsNot(t.to_list(), first)
        self.assertEqual(t.to_list()[0], "chr1")
        self.assertIs(t.to_list()[3], t.get_tid())

    def test_names_that_cannot_be_joined(self):
        t = transcript((1, 2))
        t.add_similar(None)
        for form, entry in ((repr, ("__repr__", 197)), (Transcript.to_list, ("to_list", 222))):
            with raises(TypeError) as caught:
                form(t)
            self.assertEqual(module_entries(caught.exception), [(ENTRY + entry[0], entry[1])])
        u = transcript((1, 2))
        u.add_sample(None)
        with raises(TypeError) as caught:
            u.to_list()
        self.assertEqual(module_entries(caught.exception), [(ENTRY + "to_list", 223)])
        self.assertEqual(u.to_bed(), "chr1\t1\t2\tsampleA.7.1\t1\t+")

    def test_tables_are_looked_up_at_each_call(self):
        t = transcript((1, 2))
        with rebound("_NUM2CHR", {1: "one"}), rebound("_NUM2STRAND", {1: "plus"}):
            self.assertEqual(t.to_bed(), "one\t1\t2\tsampleA.7.1\t1\tplus")
            self.assertEqual(t.to_list()[5], "plus")
        for name, line in (("_NUM2CHR", 215), ("_NUM2STRAND", 216)):
            with rebound(name):
                with raises(NameError) as caught:
                    t.to_bed()
                self.assertEqual(module_entries(caught.exception), [(ENTRY + "to_bed", line)])
                self.assertRaises(NameError, t.to_list)
        with rebound("_NUM2STRAND", {}):
            with raises(KeyError) as caught:
                t.to_list()
            self.assertEqual(caught.exception.args, (1,))

    def test_str_form_propagates_an_exon_failure(self):
        t = transcript((1, 2))
        with rebound("_NUM2CHR", {}):
            with raises(KeyError) as caught:
                str(t)
        entries = module_entries(caught.exception)
        self.assertIn((ENTRY + "__str__", 170), entries)
        self.assertIn(("quorvel.brisden.Exon.__str__", 70), entries)

    def test_str_form_honours_and_survives_exon_code(self):
        t = Transcript()

        class Growing(Exon):
            def __str__(self):
                if len(t) < 4:
                    t.__iadd__(exon(7, 8))  # adds to the transcript being shown
                return "grown"

        t += exon(cls=Growing)
        text = str(t)
        self.assertEqual(text.split("\n")[1], "grown")
        self.assertEqual(len(text.split("\n")), 1 + len(t))


def lists_held(t):
    """How many lists the collector finds in a transcript."""
    return sum(type(o) is list for o in gc.get_referents(t))


def with_lists_made(t):
    transcript_lists(t)
    return t


class FirstNameTest(unittest.TestCase):
    """similar_ls and sample_ls are made when first needed: until then a
    transcript answers exactly as one holding two new empty lists."""

    FORMS = [("str", str), ("repr", repr), ("to_list", Transcript.to_list),
             ("to_bed", Transcript.to_bed), ("get_similar", Transcript.get_similar),
             ("len", len), ("equal", lambda t: t == transcript((100, 200)))]

    def test_fresh_answers_as_made_empty(self):
        for spans in ((), ((100, 200),), ((100, 200), (300, 400))):
            for name, form in self.FORMS:
                with self.subTest(spans=spans, form=name):
                    fresh = transcript(*spans)
                    made = with_lists_made(transcript(*spans))
                    self.assertEqual(attempt(lambda: form(fresh)), attempt(lambda: form(made)))

    def test_text_forms_make_no_list(self):
        empty, filled = Transcript(), transcript((100, 200), (300, 400))
        self.assertEqual(str(empty), "Transcript  with 0 exons:\n")
        self.assertEqual(repr(empty), " 0 ")
        self.assertEqual(repr(filled), "sampleA.7.1 0 ")
        self.assertEqual(filled.to_list(), ["chr1", 100, 400, "sampleA.7.1", 2, "+", 0, "", ""])
        self.assertEqual([type(v) for v in filled.to_list()[7:]], [str, str])
        str(filled)
        filled.to_bed()
        self.assertRaises(KeyError, empty.to_list)
        self.assertEqual([lists_held(empty), lists_held(filled)], [1, 1])

    def test_get_similar_makes_the_list_once(self):
        t = Transcript()
        similar = t.get_similar()
        self.assertIs(type(similar), list)
        self.assertEqual(similar, [])
        self.assertIs(t.get_similar(), similar)
        self.assertIs(transcript_lists(t)[1], similar)
        similar.extend(["x", "y"])
        t += exon()
        self.assertEqual(t.to_list()[7:], ["x|y", ""])
        self.assertEqual(repr(t), "sampleA.7.1 0 x|y")
        t.add_similar("z")
        self.assertEqual(similar, ["x", "y", "z"])

    def test_first_names_on_a_fresh_transcript(self):
        cases = [
            ([("add_similar", "a")], ["a", ""]),
            ([("add_sample", "a")], ["", "a"]),
            ([("add_sample", "b"), ("add_sample", "a"), ("add_sample", "b")], ["", "b|a"]),
            ([("add_similar", "a"), ("add_sample", "a"), ("add_similar", "a"),
              ("add_sample", "a")], ["a|a", "a"]),
        ]
        for calls, exported in cases:
            with self.subTest(calls=calls):
                t = transcript((1, 2))
                for method, name in calls:
                    self.assertIsNone(getattr(t, method)(name))
                self.assertEqual(t.to_list()[7:], exported)
                _exons, similar, samples = transcript_lists(t)
                self.assertEqual(["|".join(similar), "|".join(samples)], exported)
                self.assertIs(t.get_similar(), similar)

    def test_refused_or_unjoinable_first_names(self):
        t = transcript((1, 2))
        self.assertRaises(TypeError, t.add_sample, b"x")
        self.assertRaises(TypeError, t.add_similar, 1)
        self.assertEqual(lists_held(t), 1)
        t.add_sample(None)
        with raises(TypeError) as caught:
            t.to_list()
        self.assertEqual(module_entries(caught.exception), [(ENTRY + "to_list", 223)])
        self.assertEqual(repr(t), "sampleA.7.1 0 ")
        t.add_similar(None)
        with raises(TypeError) as caught:
            repr(t)
        self.assertEqual(module_entries(caught.exception), [(ENTRY + "__repr__", 197)])

    def test_get_similar_reports_its_list(self):
        recorder = ProfileRecorder()
        t = Transcript()
        with recorder.active():
            similar = t.get_similar()
        self.assertEqual(recorder.events, [("call", "get_similar", FILE_LABEL, 145),
                                           ("return", "get_similar", FILE_LABEL, 145)])
        self.assertIs(recorder.args[1], similar)

    def test_counting_fresh_transcripts(self):
        def counted(prepare):
            spans = [((100, 200), (300, 400)), ((105, 195), (305, 395)), ((900, 950),)]
            transcripts = [prepare(transcript(*s, tid="s%d.1.1" % i)) for i, s in enumerate(spans)]
            with rebound("get_transcr_from_gtf", lambda path: (transcripts, len(transcripts))):
                rows = brisden.get_transc_counts_from_gtf("unused")
            return rows, [t.get_similar() for t in transcripts]

        fresh = counted(lambda t: t)
        self.assertEqual(fresh, counted(with_lists_made))
        self.assertEqual([row[6:] for row in fresh[0]],
                         [[2, "s0.1.1|s1.1.1", "s0|s1"], [2, "s0.1.1|s1.1.1", "s0|s1"],
                          [1, "s2.1.1", "s2"]])


@unittest.skipIf(sys.version_info < (3, 10), "PyType_GetSlot takes static types from 3.10 on")
class ClearedBeforeAnyNameTest(unittest.TestCase):
    """The collector's clearing puts None into lists not made yet too."""

    FORMS = FirstNameTest.FORMS

    def setUp(self):
        import ctypes
        get_slot = ctypes.pythonapi.PyType_GetSlot
        get_slot.restype = ctypes.c_void_p
        get_slot.argtypes = [ctypes.py_object, ctypes.c_int]
        clear_type = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)
        self.clear = clear_type(get_slot(Transcript, 51))  # Py_tp_clear

    def cleared(self, t):
        self.assertEqual(self.clear(t), 0)
        return t

    def test_answers_as_cleared_with_lists_made(self):
        forms = self.FORMS + [
            ("add_similar", lambda t: t.add_similar("x")),
            ("add_sample", lambda t: t.add_sample("x")),
            ("get_tid", Transcript.get_tid), ("iadd", lambda t: t.__iadd__(exon())),
        ]
        for name, form in forms:
            with self.subTest(form=name):
                fresh = self.cleared(transcript((100, 200)))
                made = self.cleared(with_lists_made(transcript((100, 200))))
                self.assertEqual(attempt(lambda: form(fresh)), attempt(lambda: form(made)))
                self.assertEqual([type(o) for o in gc.get_referents(fresh)], [type(None)] * 5)
                self.assertIsNone(fresh.get_similar())

    def test_clearing_does_not_leak(self):
        assert_no_leak(self, lambda: self.cleared(transcript((1, 2))))
        assert_no_leak(self, lambda: self.cleared(Transcript()).get_similar())


class ComparisonTest(unittest.TestCase):

    def test_equality(self):
        a = transcript((100, 200), (300, 400))
        cases = [
            (a, a, True),
            (Transcript(), Transcript(), True),
            (a, transcript((100, 200), (300, 400), tid="other.1.1", gene="G9"), True),
            (a, transcript((109, 191), (291, 409)), True),
            (a, transcript((110, 200), (300, 400)), False),
            (a, transcript((300, 400), (100, 200)), False),
            (a, transcript((100, 200), (300, 400), chrom="chr2"), False),
            (a, transcript((100, 200), (300, 400), (500, 600)), False),
            (a, Transcript(), False),
        ]
        for left, right, equal in cases:
            with self.subTest(left=repr(left), right=str(right)):
                self.assertIs(left == right, equal)
                self.assertIs(right == left, equal)

    def test_bookkeeping_plays_no_part(self):
        a, b = worked_example(), transcript((1000, 1200), (1500, 1650), (2000, 2400))
        self.assertIs(a == b, True)

    def test_exon_counts_are_compared_first(self):
        a = Transcript()
        b = Transcript()
        for start in (100, 300):
            a += exon(start, start + 50, cls=CountingExon)
            b += exon(start, start + 50, cls=CountingExon)
        b += exon(500, 550, cls=CountingExon)
        CountingExon.comparisons = 0
        self.assertIs(a == b, False)
        self.assertEqual(CountingExon.comparisons, 0)
        self.assertIs(a == a, True)
        self.assertEqual(CountingExon.comparisons, 2)

    def test_comparison_stops_at_the_first_unequal_pair(self):
        a, b = Transcript(), Transcript()
        for start in (100, 300, 500):
            a += exon(start, start + 50, cls=CountingExon)
        for start in (100, 900, 500):
            b += exon(start, start + 50, cls=CountingExon)
        CountingExon.comparisons = 0
        self.assertIs(a == b, False)
        self.assertEqual(CountingExon.comparisons, 2)

    def test_exon_code_may_change_the_transcripts(self):
        a, b = Transcript(), Transcript()
        for t in (a, b):
            for start in (100, 300):
                t += exon(start, start + 50, cls=CountingExon)

        def grow():
            a.__iadd__(exon(1, 2))
            b.get_similar().append(b)

        CountingExon.hook = grow
        try:
            self.assertIs(a == b, True)
        finally:
            CountingExon.hook = None
        self.assertEqual(len(a), 4)
        b.get_similar().clear()

    def test_exon_failure_propagates(self):
        def fail():
            raise RuntimeError("exon")

        a = transcript((1, 2))
        b = Transcript()
        b += exon(1, 2, cls=CountingExon)
        CountingExon.hook = fail
        try:
            with raises(RuntimeError) as caught:
                b == a
        finally:
            CountingExon.hook = None
        self.assertEqual(module_entries(caught.exception), [(ENTRY + "__richcmp__", 205)])

    def test_other_operators_warn_and_give_none(self):
        a, b = transcript((1, 2)), transcript((1, 2))
        for op in (operator.ne, operator.lt, operator.le, operator.gt, operator.ge):
            for right in (b, a, None):
                with self.subTest(op=op.__name__, right=right):
                    with captured_stdout() as out:
                        self.assertIsNone(op(a, right))
                    self.assertEqual(out.getvalue(), WARNING)

    def test_sorting_warns_and_keeps_the_order(self):
        items = [transcript((i, i + 1)) for i in (5, 1, 3)]
        with captured_stdout() as out:
            result = sorted(items)
        self.assertEqual(result, items)
        lines = out.getvalue().splitlines(True)
        self.assertTrue(lines)
        self.assertEqual(set(lines), {WARNING})

    def test_none_is_never_equal(self):
        t = transcript((1, 2))
        with captured_stdout() as out:
            self.assertIs(t == None, False)  # noqa: E711
            self.assertIs(None == t, False)  # noqa: E711
            self.assertIs(Transcript() == None, False)  # noqa: E711
        self.assertEqual(out.getvalue(), "")

    def test_other_types_are_refused_before_any_warning(self):
        t = transcript((1, 2))
        cases = [(operator.eq, t, 5, "int"), (operator.eq, 5, t, "int"),
                 (operator.eq, t, exon(), "quorvel.brisden.Exon"), (operator.lt, t, 5, "int"),
                 (operator.ne, t, "x", "str")]
        for op, left, right, type_name in cases:
            with self.subTest(op=op.__name__, left=left, right=right):
                with captured_stdout() as out:
                    with raises(TypeError) as caught:
                        op(left, right)
                self.assertEqual(str(caught.exception), INCORRECT % (
                    "other", "quorvel.brisden.Transcript", type_name))
                self.assertEqual(out.getvalue(), "")
                self.assertEqual(module_entries(caught.exception), [])

    def test_failing_warning_propagates(self):
        closed = io.StringIO()
        closed.close()
        with contextlib.redirect_stdout(closed):
            with raises(ValueError) as caught:
                Transcript() != Transcript()
        self.assertEqual(module_entries(caught.exception), [(ENTRY + "__richcmp__", 202)])


class NamespaceOrderTest(unittest.TestCase):

    def test_rebinding_for_a_test_keeps_the_namespace_order(self):
        before = list(vars(brisden))
        with rebound("SAMPLE_REG"), rebound("_NUM2CHR", {}):
            pass
        self.assertEqual(list(vars(brisden)), before)


class LifetimeTest(unittest.TestCase):

    def assert_refused(self, function, *args, **kwargs):
        with raises(TypeError) as caught:
            function(*args, **kwargs)
        self.assertEqual(caught.exception.args, (NO_REDUCE,))
        return caught.exception

    def test_pickling_and_copying_are_refused(self):
        t = worked_example()
        for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
            with self.subTest(protocol=protocol):
                self.assert_refused(pickle.dumps, t, protocol=protocol)
        self.assert_refused(copy.copy, t)
        self.assert_refused(copy.deepcopy, t)
        self.assert_refused(t.__setstate__, None)
        failure = self.assert_refused(t.__reduce__)
        self.assertEqual(module_entries(failure), [(ENTRY + "__reduce_refused__", 1)])
        self.assertRaises(TypeError, t.__setstate__)
        self.assertRaises(TypeError, t.__reduce__, 1)
        self.assertIn("__reduce__", vars(Transcript))
        self.assertIn("__setstate__", vars(Transcript))
        self.assertFalse(any("refused" in name for name in vars(Transcript)))

    def test_subclass_pickles_only_through_its_own_reduce(self):
        copied = pickle.loads(pickle.dumps(PicklableTranscript()))
        self.assertIsInstance(copied, PicklableTranscript)
        self.assertIsInstance(copy.deepcopy(PicklableTranscript()), PicklableTranscript)
        self.assert_refused(pickle.dumps, GetstateTranscript())
        self.assert_refused(copy.copy, GetstateTranscript())

    def test_collector_sees_the_object_fields(self):
        t = worked_example()
        referents = [id(o) for o in gc.get_referents(t)]
        for field in (t.get_similar(), t.get_tid()):
            self.assertIn(id(field), referents)
        self.assertTrue(gc.is_tracked(t))

    def test_transcript_holding_itself_is_reclaimed(self):
        class Watched(Transcript):
            pass

        t = Watched()
        t += exon()
        t.get_similar().append(t)
        ref = weakref.ref(t)
        del t
        gc.collect()
        self.assertIsNone(ref())

    def test_finalizer_runs_once_before_the_fields_go(self):
        seen = []
        kept = []

        class Finalized(Transcript):
            def __del__(self):
                seen.append((len(self), self.get_tid(), list(self.get_similar())))
                if len(seen) == 1:
                    kept.append(self)  # comes back to life once

        t = Finalized()
        t += exon()
        t.add_similar("s")
        del t
        self.assertEqual(seen, [(1, "sampleA.7.1", ["s"])])
        revived = kept.pop()
        self.assertEqual(revived.to_list()[3], "sampleA.7.1")
        del revived
        gc.collect()
        self.assertEqual(len(seen), 1)


class ProfilerTest(unittest.TestCase):

    def events_of(self, action):
        recorder = ProfileRecorder()
        with recorder.active():
            try:
                action()
            except Exception:
                pass
        return recorder

    def test_every_operation_reports_its_name_and_first_line(self):
        t = worked_example()
        u = worked_example()
        e = exon()

        def add():
            s = Transcript()
            s += e

        cases = [
            (Transcript, "__cinit__", 124), (lambda: t.set_found(2), "set_found", 132),
            (t.get_found, "get_found", 135), (lambda: t.add_similar("x"), "add_similar", 138),
            (lambda: t.add_sample("x"), "add_sample", 141),
            (t.get_similar, "get_similar", 145), (t.get_tid, "get_tid", 148),
            (t.get_sample, "get_sample", 151), (t.get_tss, "get_tss", 154),
            (t.get_end, "get_end", 162), (t.get_strand, "get_strand", 165),
            (lambda: str(t), "__str__", 168), (lambda: t[0], "__getitem__", 175),
            (lambda: len(t), "__len__", 193), (lambda: repr(t), "__repr__", 196),
            (lambda: t == u, "__richcmp__", 200), (t.to_bed, "to_bed", 214),
            (t.to_list, "to_list", 219), (t.__reduce__, "__reduce_refused__", 1),
            (Transcript().get_sample, "get_sample", 151),
        ]
        for action, name, line in cases:
            with self.subTest(name=name):
                events = self.events_of(action).events
                self.assertEqual(events[0], ("call", name, FILE_LABEL, line))
                self.assertEqual(events[-1], ("return", name, FILE_LABEL, line))
        recorder = self.events_of(add)
        self.assertIn(("call", "__iadd__", FILE_LABEL, 178), recorder.events)

    def test_return_events_carry_the_result(self):
        t = worked_example()
        self.assertEqual(self.events_of(t.get_found).args, [None, 2])
        self.assertEqual(self.events_of(Transcript).args, [None, None])
        empty = Transcript()
        self.assertEqual(self.events_of(empty.to_bed).args, [None, None])

    def test_item_access_reports_through_the_subscript_only(self):
        t = transcript((1, 2), (3, 4))

        def walk():
            for _ in t:
                pass

        names = [ev[1] for ev in self.events_of(walk).events if ev[0] == "call"]
        self.assertEqual(names, ["__getitem__"] * 3)

    def test_argument_checks_report_nothing(self):
        t = transcript((1, 2))

        def add_int():
            s = t
            s += 5

        for action in (add_int, lambda: t.add_similar(b"x"), lambda: t == 5,
                       lambda: t.set_found(), lambda: t.to_bed(1)):
            self.assertEqual(self.events_of(action).events, [])

    def test_trace_function_alone_sees_nothing(self):
        t = worked_example()
        recorder = ProfileRecorder()
        sys.settrace(recorder)
        try:
            t.get_found()
            t.to_list()
            str(t)
        finally:
            sys.settrace(None)
        self.assertEqual(recorder.events, [])


class LeakTest(unittest.TestCase):

    def test_failing_operations_do_not_leak(self):
        empty = Transcript()
        dot = transcript((1, 2), strand=".")
        unjoinable = transcript((1, 2))
        unjoinable.add_similar(None)
        filled = worked_example()
        e = exon()

        def add(value):
            t = Transcript()
            t += value

        failing = {
            "get_sample": empty.get_sample, "to_bed": empty.to_bed, "to_list": empty.to_list,
            "get_tss": dot.get_tss, "set_found": lambda: empty.set_found(-1),
            "set_found_type": lambda: empty.set_found("3"),
            "set_found_huge": lambda: empty.set_found(2 ** 70),
            "add_similar": lambda: empty.add_similar(b"x"), "add_int": lambda: add(5),
            "add_none": lambda: add(None), "getitem": lambda: empty[3],
            "repr": lambda: repr(unjoinable), "compare": lambda: filled == 5,
            "reduce": filled.__reduce__, "copy": lambda: copy.copy(filled),
        }
        for name, action in sorted(failing.items()):
            with self.subTest(name=name):
                assert_no_leak(self, action)
        working = {
            "str": lambda: str(filled), "to_list": filled.to_list,
            "equal": lambda: filled == filled,
            "add": lambda: add(e), "iterate": lambda: list(filled),
        }
        for name, action in sorted(working.items()):
            with self.subTest(name=name):
                assert_no_leak(self, action)

    def test_cycles_do_not_leak(self):
        def cycle():
            t = Transcript()
            t += exon()
            t.get_similar().append(t)

        assert_no_leak(self, cycle)

    def test_fresh_transcripts_do_not_leak(self):
        e = exon()

        class Watched(Transcript):
            pass

        def fresh(cls=Transcript):
            t = cls()
            t += e
            return t

        def cycle():
            t = fresh(Watched)
            t.me = t

        actions = {
            "make": Transcript, "make_and_add": fresh, "cycle": cycle,
            "to_list": lambda: fresh().to_list(), "repr": lambda: repr(fresh()),
            "str": lambda: str(fresh()), "to_list_empty": lambda: Transcript().to_list(),
            "get_similar": lambda: fresh().get_similar(),
            "add_similar": lambda: fresh().add_similar("a"),
            "add_sample": lambda: fresh().add_sample("a"),
            "add_sample_none": lambda: fresh().add_sample(None),
            "unjoinable": lambda: fresh().add_similar(None) or repr(fresh()),
        }
        for name, action in sorted(actions.items()):
            with self.subTest(name=name):
                assert_no_leak(self, action)

    def test_warnings_do_not_leak(self):
        a = transcript((1, 2))
        with contextlib.redirect_stdout(Sink()):
            assert_no_leak(self, lambda: a < a)


if __name__ == "__main__":
    unittest.main()
