"""Python code that works against the module while it runs: overrides that
change what is being compared, shown or counted, tables and patterns with
side effects, a namespace whose lookups run code, finalizers that run while
a record is released. Nothing crashes; every outcome is the documented
exception or the literal result."""

import codecs
import contextlib
import gc
import os
import shutil
import sys
import tempfile
import unittest
import weakref

from quorvel import brisden
from tests.support import (LiteralStr, gtf_line, literal_tables, outcome, rebound,
                           transcript_lists)

try:
    import _bootlocale  # where open() takes its default encoding, up to 3.9
except ImportError:
    _bootlocale = None

Exon = brisden.Exon
Transcript = brisden.Transcript

INCORRECT = "Argument '%s' has incorrect type (expected %s, got %s)"


def line(start=100, end=200, chrom="chr1", strand="+", tid="sA.1.1", number=1):
    attributes = 'gene_id "g"; transcript_id "%s"; exon_number "%d";' % (tid, number)
    return gtf_line(chrom=chrom, start=start, end=end, strand=strand, attributes=attributes)


def exon(start=100, end=200, cls=Exon, **columns):
    return cls(line(start, end, **columns))


def transcript(*spans, cls=Transcript, exon_cls=Exon, tid="sA.1.1"):
    t = cls()
    for number, (start, end) in enumerate(spans, 1):
        t += exon(start, end, cls=exon_cls, tid=tid, number=number)
    return t


def own_lists(t):
    """The transcript's exon list, similar_ls and sample_ls themselves, as
    any Python code reaches them: through the collector."""
    return transcript_lists(t)


class Hooked(Exon):
    """An exon whose == and str form first run `hook`, if set."""
    hook = None

    def __eq__(self, other):
        if Hooked.hook:
            Hooked.hook(self)
        return Exon.__eq__(self, other)

    __hash__ = None

    def __str__(self):
        if Hooked.hook:
            Hooked.hook(self)
        return Exon.__str__(self)


@contextlib.contextmanager
def namespace_restored():
    """The module's namespace as it was, names, values and order, afterwards."""
    namespace = vars(brisden)
    saved = dict(namespace)
    try:
        yield namespace
    finally:
        namespace.clear()
        namespace.update(saved)


@contextlib.contextmanager
def hooked(hook):
    Hooked.hook = hook
    try:
        yield
    finally:
        Hooked.hook = None


class Table(dict):
    """A code table whose subscript first runs `hook`."""

    def __init__(self, contents, hook):
        dict.__init__(self, contents)
        self.hook = hook

    def __getitem__(self, key):
        self.hook()
        return dict.__getitem__(self, key)


class Pattern(object):
    """Stands in for a compiled pattern: `search` and `match` as given."""

    def __init__(self, search=None, match=None):
        self.search = search
        self.match = match


class Match(object):
    def __init__(self, group):
        self.group = group


def matching(value):
    return Pattern(search=lambda text: Match(lambda n: value),
                   match=lambda text: Match(lambda n: value))


class ComparisonTest(unittest.TestCase):
    """An exon's == that changes the transcripts being compared; each exon
    is fetched afresh, so a shorter list ends the comparison with the
    list's IndexError and a foreign element with the exon's TypeError."""

    def test_changes_during_the_comparison(self):
        def empty_other(exon):
            own_lists(b)[0].clear()

        def empty_own(exon):
            own_lists(a)[0].clear()  # the exon being compared loses its last owner

        def replace_other(exon):
            own_lists(b)[0][:] = ["x", "y"]

        cases = [("empties the other", empty_other, IndexError, "list index out of range"),
                 ("empties its own", empty_own, IndexError, "list index out of range"),
                 ("replaces the other's exons", replace_other, TypeError,
                  INCORRECT % ("other", "quorvel.brisden.Exon", "str"))]
        for name, hook, error, message in cases:
            with self.subTest(name):
                a = transcript((100, 200), (300, 400), exon_cls=Hooked)
                b = transcript((100, 200), (300, 400))
                first = weakref.ref(a[0])
                with hooked(hook), self.assertRaises(error) as caught:
                    a == b
                self.assertEqual(str(caught.exception), message)
                for t in (a, b):
                    self.assertEqual(len(t), 2)  # the count changes only with +=
                    str(t)
                    repr(t)
                    self.assertEqual(t.to_list()[:5], ["chr1", 100, 400, "sA.1.1", 2])
                if hook is empty_own:
                    gc.collect()
                    self.assertIsNone(first())
                emptied = b if hook is empty_other else a if hook is empty_own else None
                if emptied is not None:
                    self.assertEqual(str(emptied), "Transcript sA.1.1 with 2 exons:\n")
                    emptied += exon(700, 800, tid="sZ.1.1")  # an empty list: a first exon again
                    self.assertEqual(emptied.to_list()[:5], ["chr1", 700, 800, "sZ.1.1", 1])

    def test_comparing_again_from_inside_ends_in_recursion_error(self):
        a = transcript((100, 200), exon_cls=Hooked)
        b = transcript((100, 200))
        with hooked(lambda exon: a == b), self.assertRaises(RecursionError):
            a == b
        self.assertIs(a == b, True)


class ItemAccessTest(unittest.TestCase):

    def test_getitem_that_empties_the_exon_list(self):
        class Emptying(Transcript):
            after = False

            def __getitem__(self, key):
                if not self.after:
                    own_lists(self)[0].clear()
                item = Transcript.__getitem__(self, key)
                if self.after:
                    own_lists(self)[0].clear()
                return item

        t = transcript((100, 200), (300, 400), cls=Emptying)
        self.assertEqual(list(t), [])
        self.assertNotIn(exon(), t)
        t = transcript((100, 200), (300, 400), cls=Emptying)
        first = own_lists(t)[0][0]
        t.after = True
        self.assertEqual([e is first for e in t], [True])
        self.assertEqual(len(t), 2)
        self.assertEqual(t.to_bed(), "chr1\t100\t400\tsA.1.1\t2\t+")


class TableTest(unittest.TestCase):
    """Tables rebound to dict subclasses whose subscript rebinds module
    attributes or changes the table: each table is looked up at its use."""

    def test_side_effects_during_construction(self):
        namespace = vars(brisden)

        def delete_strand_table():
            namespace.pop("_STANRD2NUM", None)

        def rebind_own_table():
            brisden._CHR2NUM = {}

        def clear_own_table():
            brisden._CHR2NUM.clear()

        def rebind_a_pattern():
            brisden.GENE_ID_REG = Pattern(search=lambda text: 1 / 0)

        def construct_recursively():
            if not getattr(construct_recursively, "inside", False):
                construct_recursively.inside = True
                Exon(LiteralStr(line(5, 6)))
                gc.collect()
                construct_recursively.inside = False

        cases = [
            ("deletes _STANRD2NUM", "_CHR2NUM", delete_strand_table, NameError, NameError),
            ("rebinds _CHR2NUM to {}", "_CHR2NUM", rebind_own_table, None, KeyError),
            ("clears itself", "_CHR2NUM", clear_own_table, KeyError, KeyError),
            ("rebinds GENE_ID_REG", "_STANRD2NUM", rebind_a_pattern, None, ZeroDivisionError),
            ("builds an exon from inside", "_CHR2NUM", construct_recursively, None, None),
        ]
        for name, table_name, hook, first_error, second_error in cases:
            with self.subTest(name), namespace_restored():
                brisden._CHR2NUM = dict(brisden._CHR2NUM)  # a copy the hooks may change
                namespace[table_name] = Table(getattr(brisden, table_name), hook)
                if first_error:
                    self.assertRaises(first_error, Exon, line())
                else:
                    self.assertEqual(str(Exon(line())), "chr1:100-200(+)\tg\tsA.1.1\t1")
                if second_error:
                    self.assertRaises(second_error, Exon, line())

    def test_chromosome_before_strand(self):
        class Code(object):
            def __int__(self):
                brisden._STANRD2NUM = {"+": 3}
                return 2

        with rebound("_CHR2NUM", Table({"chr1": Code()}, lambda: None)), \
                rebound("_STANRD2NUM", brisden._STANRD2NUM):
            self.assertEqual(str(Exon(line())), "chr2:100-200(.)\tg\tsA.1.1\t1")

    def test_side_effects_during_the_text_forms(self):
        t = transcript((100, 200), (300, 400))

        def empty_the_exons():
            own_lists(t)[0].clear()

        with rebound("_NUM2CHR", Table(brisden._NUM2CHR, empty_the_exons)):
            text = str(t)
        # Each exon's str form looks its chromosome up; the first one empties
        # the list that the transcript is walking.
        self.assertEqual(text, "Transcript sA.1.1 with 2 exons:\nchr1:100-200(+)\tg\tsA.1.1\t1")
        self.assertEqual((len(t), t[:]), (2, []))

        t = transcript((100, 200))
        with rebound("_NUM2CHR", brisden._NUM2CHR), \
                rebound("_NUM2STRAND", Table(brisden._NUM2STRAND,
                                             lambda: vars(brisden).pop("_NUM2CHR", None))):
            self.assertEqual(t.to_bed(), "chr1\t100\t200\tsA.1.1\t1\t+")
            self.assertRaises(NameError, t.to_bed)

    def test_tables_giving_other_objects(self):
        e = exon()
        t = transcript((100, 200))
        with rebound("_NUM2CHR", Table({1: 7}, lambda: None)):
            self.assertEqual(str(e), "7:100-200(+)\tg\tsA.1.1\t1")
            self.assertRaises(TypeError, e.to_bed)
            self.assertRaises(TypeError, t.to_bed)
            self.assertEqual(t.to_list()[0], 7)

    def test_namespace_lookup_that_runs_code(self):
        """A key of the module's namespace that collides with "_NUM2CHR" is
        compared at each lookup of that name, running Python code."""
        namespace = vars(brisden)
        calls = []

        class Colliding(object):
            def __hash__(self):
                return hash("_NUM2CHR")

            def __eq__(self, other):
                calls.append(other)
                brisden._NUM2STRAND = {1: "plus"}
                gc.collect()
                return False

        order = list(namespace)
        with namespace_restored():
            # Ahead of "_NUM2CHR" in that name's probe sequence.
            tables = namespace.pop("_NUM2CHR")
            namespace[Colliding()] = None
            namespace["_NUM2CHR"] = tables
            t = transcript((100, 200))
            self.assertEqual(t.to_bed(), "chr1\t100\t200\tsA.1.1\t1\tplus")
            self.assertEqual(str(exon()), "chr1:100-200(plus)\tg\tsA.1.1\t1")
        self.assertIn("_NUM2CHR", calls)
        self.assertEqual(list(namespace), order)


class PatternTest(unittest.TestCase):
    """Patterns whose search gives odd objects: group 1 of whatever search
    returned is stored as it is."""

    def test_odd_search_results(self):
        def raising(n):
            raise RuntimeError("no group")

        def rebinding(text):
            brisden.TRANSCRIPT_ID_REG = matching("other.1.1")
            gc.collect()
            return Match(lambda n: "g2")

        cases = [
            ("GENE_ID_REG", Pattern(search=lambda text: None), AttributeError),
            ("GENE_ID_REG", Pattern(search=lambda text: object()), AttributeError),
            ("GENE_ID_REG", Pattern(search=lambda text: Match(raising)), RuntimeError),
            ("GENE_ID_REG", Pattern(search=5), TypeError),
            ("GENE_ID_REG", object(), AttributeError),
            ("EXON_NUMBER_REG", matching("x"), ValueError),
            ("EXON_NUMBER_REG", matching("-1"), OverflowError),
            ("EXON_NUMBER_REG", matching(" 7 "), "chr1:100-200(+)\tg\tsA.1.1\t7"),
            ("EXON_NUMBER_REG", matching(7.9), "chr1:100-200(+)\tg\tsA.1.1\t7"),
            ("GENE_ID_REG", matching(5), "chr1:100-200(+)\t5\tsA.1.1\t1"),
            ("GENE_ID_REG", Pattern(search=rebinding), "chr1:100-200(+)\tg2\tother.1.1\t1"),
        ]
        for name, pattern, expected in cases:
            with self.subTest(name=name, pattern=pattern), \
                    rebound("TRANSCRIPT_ID_REG", brisden.TRANSCRIPT_ID_REG), \
                    rebound(name, pattern):
                if isinstance(expected, str):
                    self.assertEqual(str(Exon(line())), expected)
                else:
                    self.assertRaises(expected, Exon, line())

    def test_identifier_that_is_not_a_str(self):
        with rebound("TRANSCRIPT_ID_REG", matching(5)):
            e = Exon(line())
        self.assertEqual(str(e), "chr1:100-200(+)\tg\t5\t1")
        self.assertRaises(TypeError, e.to_bed)
        t = Transcript()
        t += e
        self.assertEqual(t.get_tid(), 5)
        self.assertEqual(str(t), "Transcript 5 with 1 exons:\n" + str(e))
        self.assertEqual(t.to_list()[3], 5)  # the identifier itself, not joined
        for action in (t.to_bed, lambda: repr(t), t.get_sample):
            self.assertRaises(TypeError, action)

    def test_sample_pattern_giving_other_objects(self):
        t = transcript((100, 200))
        with rebound("SAMPLE_REG", matching(5)):
            self.assertEqual(t.get_sample(), 5)
            with rebound("get_transcr_from_gtf", lambda path: ([t], 1)):
                with self.assertRaises(TypeError) as caught:
                    brisden.get_transc_counts_from_gtf("any")
        self.assertEqual(str(caught.exception), INCORRECT % ("name", "str", "int"))
        self.assertEqual(t.get_similar(), ["sA.1.1"])


class Counted(Transcript):
    """A transcript whose counting methods first run `hook(self, name)`."""
    hook = None

    def run_hook(self, name):
        if Counted.hook:
            Counted.hook(self, name)

    def add_similar(self, name):
        self.run_hook("add_similar")
        return Transcript.add_similar(self, name)

    def get_tid(self):
        self.run_hook("get_tid")
        return Transcript.get_tid(self)

    def set_found(self, found):
        self.run_hook("set_found")
        return Transcript.set_found(self, found)


class CountingTest(unittest.TestCase):
    """A replaced reader hands over a sequence that the transcripts'
    methods change while it is counted: positions are fetched afresh at
    every use, up to the count the reader gave."""

    def setUp(self):
        self.sequence = [transcript((100, 200), (300, 400), cls=Counted, tid=tid)
                         for tid in ("sA.1.1", "sB.1.1", "sC.1.1")]

    def tearDown(self):
        Counted.hook = None

    def count(self, hook, sequence=None, count=None):
        sequence = self.sequence if sequence is None else sequence
        Counted.hook = hook
        with rebound("get_transcr_from_gtf", lambda path: (sequence, count or 3)):
            return brisden.get_transc_counts_from_gtf("any")

    def test_sequence_that_shrinks(self):
        sequence = self.sequence
        with self.assertRaises(IndexError):
            self.count(lambda t, name: name == "add_similar" and sequence.pop())
        self.assertEqual(sequence[0].get_similar(), ["sA.1.1", "sB.1.1"])
        for t in sequence:
            self.assertEqual(t.get_found(), 0)

    def test_sequence_whose_getitem_empties_it(self):
        class Emptying(list):
            def __getitem__(self, position):
                item = list.__getitem__(self, position)
                self.clear()
                return item

        sequence = Emptying(self.sequence)
        with self.assertRaises(IndexError):  # the second fetch of the first pair
            self.count(None, sequence=sequence)
        self.assertEqual([t.get_similar() for t in self.sequence], [[], [], []])

    def test_sequence_that_grows(self):
        sequence = self.sequence

        def grow(t, name):
            if name == "add_similar":
                sequence.append(transcript((100, 200), (300, 400), tid="sD.1.1"))

        rows = self.count(grow)
        self.assertEqual(len(rows), 3 + 9)  # appended ones are not counted, but listed
        self.assertEqual([row[6] for row in rows[:3]], [3, 3, 3])
        self.assertEqual({tuple(row[6:]) for row in rows[3:]}, {(0, "", "")})

    def test_elements_replaced(self):
        sequence = self.sequence
        other = transcript((900, 1000), tid="sX.1.1")

        def replace(t, name):
            if name == "set_found" and t is sequence[0]:
                sequence[2] = other

        rows = self.count(replace)
        self.assertEqual([(row[3], row[6], row[7]) for row in rows],
                         [("sA.1.1", 3, "sA.1.1|sB.1.1|sC.1.1"),
                          ("sB.1.1", 2, "sA.1.1|sB.1.1"),
                          ("sX.1.1", 1, "sX.1.1")])

    def test_element_replaced_by_another_kind_of_object(self):
        sequence = self.sequence

        def replace(t, name):
            if name == "set_found":
                sequence[1] = 5

        with self.assertRaises(TypeError) as caught:
            self.count(replace)
        self.assertEqual(str(caught.exception),
                         INCORRECT % ("other", "quorvel.brisden.Transcript", "int"))

    def test_other_sequences(self):
        rows = self.count(None, sequence=tuple(self.sequence))
        self.assertEqual([row[6] for row in rows], [3, 3, 3])
        with self.assertRaises(AttributeError):
            self.count(None, sequence=dict(enumerate(self.sequence)))  # counted, then keys listed
        self.assertEqual(self.sequence[0].get_found(), 3)

    def test_sequence_that_is_a_bookkeeping_list(self):
        # Counting appends to similar_ls and tests membership in sample_ls:
        # here those are the very list being counted.
        sequence = self.sequence
        similar = own_lists(sequence[0])[1]
        similar[:] = sequence[:2]
        with self.assertRaises(TypeError) as caught:  # exporting joins that list
            self.count(None, sequence=similar, count=2)
        self.assertEqual(str(caught.exception),
                         "sequence item 0: expected str instance, Counted found")
        self.assertEqual(similar[2:], ["sA.1.1", "sB.1.1"])
        samples = own_lists(sequence[1])[2]
        samples[:] = sequence[1:]
        with self.assertRaises(TypeError) as caught:  # a transcript == a sample name
            self.count(None, sequence=samples, count=2)
        self.assertEqual(str(caught.exception),
                         INCORRECT % ("other", "quorvel.brisden.Transcript", "str"))

    def test_count_whose_conversion_empties_the_sequence(self):
        sequence = self.sequence

        class Count(object):
            def __int__(self):
                del sequence[:]
                return 3

        with self.assertRaises(IndexError):
            self.count(None, count=Count())

    def test_get_tid_that_rebinds_module_attributes(self):
        def rebind_strands(t, name):
            if name == "get_tid":
                brisden._NUM2STRAND = {1: "plus"}

        with rebound("_NUM2STRAND", brisden._NUM2STRAND):
            rows = self.count(rebind_strands)
        self.assertEqual([row[5] for row in rows], ["plus"] * 3)

        def delete_sample_pattern(t, name):
            if name == "get_tid":
                vars(brisden).pop("SAMPLE_REG", None)

        with rebound("SAMPLE_REG", brisden.SAMPLE_REG), self.assertRaises(NameError):
            self.count(delete_sample_pattern)

        def replace_the_reader(t, name):
            brisden.get_transcr_from_gtf = lambda path: ([], 0)

        rows = self.count(replace_the_reader)  # the running count keeps its reader
        self.assertEqual(len(rows), 3)


class Mortal(Exon):
    """An exon whose finalizer runs `finalize(self)`, and records that it ran."""
    finalize = None
    finalized = []

    def __del__(self):
        Mortal.finalized.append(self.get_start())
        if Mortal.finalize:
            Mortal.finalize(self)


class FinalizerTest(unittest.TestCase):
    """Finalizers of subclasses that use the module while a record is
    being released."""

    def setUp(self):
        Mortal.finalized = []

    def tearDown(self):
        Mortal.finalize = None

    def test_exons_released_with_their_transcript(self):
        keep = []

        def use_the_module(e):
            with rebound("_NUM2CHR", {1: "one"}):
                other = transcript((1, 2), (3, 4))
                keep.append((str(other), other.to_list(), Exon(line(e.get_start(), e.get_end())) == e))

        Mortal.finalize = use_the_module
        t = transcript((100, 200), (300, 400), exon_cls=Mortal)
        del t
        self.assertEqual(sorted(Mortal.finalized), [100, 300])
        self.assertEqual(keep[0][1][0], "one")
        self.assertEqual(keep[0][2], True)
        self.assertEqual(str(exon()), "chr1:100-200(+)\tg\tsA.1.1\t1")

    def test_exon_resurrected_into_another_transcript(self):
        other = Transcript()

        def resurrect(e):
            other.__iadd__(e)

        Mortal.finalize = resurrect
        t = transcript((100, 200), exon_cls=Mortal)
        del t
        self.assertEqual(len(other), 1)
        self.assertEqual(str(other[0]), "chr1:100-200(+)\tg\tsA.1.1\t1")
        del other
        gc.collect()
        self.assertEqual(Mortal.finalized, [100])  # finalized once

    def test_half_built_exon_seen_by_its_finalizer(self):
        seen = []
        Mortal.finalize = seen.append
        for text in (line(), LiteralStr(line())):
            with self.subTest(type(text).__name__):
                with rebound("_CHR2NUM", {}):
                    self.assertRaises(KeyError, Mortal, text)
                half = seen.pop()  # the caller never got it; its finalizer kept it
                self.assertEqual((half.get_start(), half.get_end()), (0, 0))
                self.assertRaises(KeyError, str, half)  # chromosome code 0
                self.assertRaises(KeyError, half.to_bed)
                t = Transcript()
                t += half
                self.assertEqual(t.get_tid(), "sA.1.1")
                self.assertRaises(KeyError, t.to_list)
        del half, t
        gc.collect()
        self.assertEqual(Mortal.finalized, [0, 0])

    def test_transcript_finalizer_that_adds_to_itself(self):
        seen = []

        class Growing(Transcript):
            def __del__(self):
                self += exon(500, 600, cls=Mortal)
                self.add_similar("x")
                seen.append((str(self).count("\n"), self.to_list()))

        t = transcript((100, 200), cls=Growing)
        del t
        gc.collect()
        self.assertEqual(seen[0][0], 2)
        self.assertEqual(seen[0][1][2:5], [600, "sA.1.1", 2])
        self.assertEqual(Mortal.finalized, [500])

    def test_finalizer_of_a_bookkeeping_entry(self):
        seen = []

        class Entry(object):
            def __del__(self):
                with rebound("_NUM2STRAND", {1: "plus"}):
                    seen.append(transcript((1, 2)).to_bed())

        t = transcript((100, 200))
        t.get_similar().append(Entry())
        del t
        self.assertEqual(seen, ["chr1\t1\t2\tsA.1.1\t1\tplus"])


class StrFormTest(unittest.TestCase):
    """Exon str forms that change the transcript being shown; the exon list
    is walked as it stands at each step."""

    def test_changes_while_shown(self):
        t = transcript((100, 200), (300, 400), (500, 600), exon_cls=Hooked)
        first = str(t[0])

        def empty(e):
            own_lists(t)[0].clear()

        with hooked(empty):
            self.assertEqual(str(t), "Transcript sA.1.1 with 3 exons:\n" + first)

        t = transcript((100, 200), (300, 400), exon_cls=Hooked)

        def replace_the_next(e):
            own_lists(t)[0][1:] = [object()]

        with hooked(replace_the_next):
            lines = str(t).split("\n")
        self.assertEqual(lines[1], first)
        self.assertTrue(lines[2].startswith("<object object at "), lines[2])

    def test_str_forms_that_fail(self):
        class Number(Exon):
            def __str__(self):
                return 5

        t = transcript((100, 200), exon_cls=Number)
        with self.assertRaises(TypeError) as caught:
            str(t)
        self.assertEqual(str(caught.exception), "__str__ returned non-string (type int)")

        t = transcript((100, 200), exon_cls=Hooked)
        with hooked(lambda e: str(t)), self.assertRaises(RecursionError):
            str(t)
        self.assertEqual(str(t).split("\n")[1], "chr1:100-200(+)\tg\tsA.1.1\t1")


class BookkeepingTest(unittest.TestCase):
    """sample_ls holds only what add_sample accepted, but the collector hands
    the list itself to any code; its elements' == runs during add_sample."""

    def test_membership_test_that_changes_the_list(self):
        t = transcript((100, 200))
        samples = own_lists(t)[2]

        class Clearing(object):
            def __eq__(self, other):
                samples.clear()
                return False

        class Equal(object):
            def __eq__(self, other):
                samples[:] = ["kept"]
                return True

        samples.append(Clearing())
        t.add_sample("x")
        self.assertEqual(samples, ["x"])
        samples[:] = [Equal()]
        t.add_sample("y")
        self.assertEqual(samples, ["kept"])
        self.assertEqual(t.to_list()[8], "kept")


class Decoder(codecs.getincrementaldecoder("utf-8")):
    """UTF-8, running `hook` before each piece it decodes."""
    hook = None

    def decode(self, data, final=False):
        if Decoder.hook:
            Decoder.hook()
        return codecs.getincrementaldecoder("utf-8").decode(self, data, final)


def hostile_codec(name):
    if name == "quorvel_hostile":
        return codecs.CodecInfo(codecs.utf_8_encode, codecs.utf_8_decode,
                                incrementaldecoder=Decoder, name="quorvel_hostile")
    return None


@unittest.skipIf(_bootlocale is None, "open() takes its default encoding from C")
class DecodingTest(unittest.TestCase):
    """A text file whose default encoding is decoded by Python code: it runs
    while the reader reads, between the reader's look at the tables and its
    use of them, whichever way it reads. Both ways give the same outcome."""

    @classmethod
    def setUpClass(cls):
        codecs.register(hostile_codec)
        cls.folder = tempfile.mkdtemp()
        cls.path = os.path.join(cls.folder, "decoded.gtf")
        attributes = 'gene_id "g"; transcript_id "sA.1.1";'
        with open(cls.path, "w", encoding="utf-8") as gtf:
            gtf.write(gtf_line(chrom="chr1", feature="transcript", start=100, end=400,
                               strand="+", attributes=attributes) + line(100, 200) + line(300, 400))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder)

    def setUp(self):
        self.saved = _bootlocale.getpreferredencoding
        _bootlocale.getpreferredencoding = lambda do_setlocale=True: "quorvel_hostile"

    def tearDown(self):
        _bootlocale.getpreferredencoding = self.saved
        Decoder.hook = None

    def test_tables_changed_while_decoding(self):
        def put(value):
            return lambda: brisden._CHR2NUM.__setitem__("chr1", value)

        self.check_both_ways([("another code", put(7), "chr7"), ("a str", put("x"), TypeError),
                                  ("emptied", lambda: brisden._CHR2NUM.clear(), KeyError)])

    def test_table_rebound_while_decoding(self):
        self.check_both_ways([("rebound", lambda: setattr(brisden, "_CHR2NUM", {}), KeyError)])

    def test_profiler_set_while_decoding(self):
        """Set by the decoder, a profiler sees every record being made, the
        same whichever way the file is read."""
        events = []

        def profile(frame, event, arg):
            if frame.f_code.co_filename == "quorvel/brisden":
                events.append((event, frame.f_code.co_name))

        seen = []
        for route in (contextlib.ExitStack, literal_tables):
            del events[:]
            with route():
                Decoder.hook = lambda: sys.setprofile(profile)
                try:
                    result = outcome(lambda: brisden.get_transcr_from_gtf(self.path))
                finally:
                    Decoder.hook = None
                    sys.setprofile(None)
            seen.append((result, list(events)))
        self.assertEqual(seen[0], seen[1])
        self.assertEqual(seen[0][0][0], "returned")
        self.assertEqual(seen[0][1].count(("call", "__iadd__")), 2)

    def check_both_ways(self, cases):
        """Reading gives the expected outcome, the same directly and line by
        line, when the decoder runs `hook` (name, hook, expected)."""
        for name, hook, expected in cases:
            with self.subTest(name):
                results = []
                for route in (contextlib.ExitStack, literal_tables):
                    with rebound("_CHR2NUM", dict(brisden._CHR2NUM)), route():
                        Decoder.hook = hook
                        results.append(outcome(lambda: brisden.get_transcr_from_gtf(self.path)))
                        Decoder.hook = None
                self.assertEqual(results[0], results[1])
                if isinstance(expected, str):
                    self.assertEqual(results[0][0], "returned")
                    self.assertIn(expected, str(results[0][1]))
                else:
                    self.assertEqual(results[0][:2], ("raised", expected))


if __name__ == "__main__":
    unittest.main()
