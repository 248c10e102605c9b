"""Exon: construction from a GTF line, text forms, comparison, lifetime."""

import abc
import builtins
import contextlib
import copy
import gc
import io
import operator
import pickle
import re
import unittest
import weakref

from quorvel import brisden
from quorvel.brisden import Exon
from tests.support import ProfileRecorder, gtf_line

WARNING = "WARNING: ONLY USE == WHAT YOU DO IS WRONG\n"
NO_REDUCE = "no default __reduce__ due to non-trivial __cinit__"
MODULE_NAMES = ("_CHR2NUM", "_NUM2CHR", "_STANRD2NUM", "_NUM2STRAND",
                "GENE_ID_REG", "TRANSCRIPT_ID_REG", "EXON_NUMBER_REG", "SAMPLE_REG")


def attributes(gene='"G1"', transcript='"G1.4"', number='"2"'):
    return "gene_id %s; transcript_id %s; exon_number %s;" % (gene, transcript, number)


def exon(**columns):
    return Exon(gtf_line(**columns))


def at(start, end, chrom="chr2"):
    return exon(chrom=chrom, start=start, end=end)


@contextlib.contextmanager
def captured_stdout():
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        yield out


class PicklableExon(Exon):
    def __reduce__(self):
        return (PicklableExon, (gtf_line(),))


class StateOnlyExon(Exon):
    def __getstate__(self):
        return {}


class ModuleStateTest(unittest.TestCase):
    """Tests that rebind or change module attributes get them back afterwards."""

    def setUp(self):
        self.saved = {name: getattr(brisden, name) for name in MODULE_NAMES}
        self.contents = {name: dict(value) for name, value in self.saved.items()
                         if isinstance(value, dict)}

    def tearDown(self):
        for name, value in self.saved.items():
            setattr(brisden, name, value)
        for name, contents in self.contents.items():
            self.assertEqual(self.saved[name], contents, "%s was changed in place" % name)

    def rebind_copy(self, name):
        """A fresh copy of the table, bound in the module; safe to change."""
        table = dict(self.saved[name])
        setattr(brisden, name, table)
        return table


class WorkedExampleTest(unittest.TestCase):

    def test_text_forms_and_accessors(self):
        for end_of_line in ("\n", "\r\n", ""):
            with self.subTest(end_of_line=end_of_line):
                e = exon(strand="-", end_of_line=end_of_line)
                self.assertEqual(str(e), "chr2:1500-1620(-)\tG1\tG1.4\t2")
                self.assertEqual(repr(e), "chr2:1500-1620(-) G1 G1.4 2")
                self.assertEqual(e.to_bed(), "chr2\t1500\t1620\tG1.4\t2\t-")
                self.assertEqual((e.get_start(), e.get_end()), (1500, 1620))

    def test_type_identity(self):
        self.assertEqual(Exon.__doc__, "Contains GTF infos about xons")
        self.assertEqual((Exon.__module__, Exon.__name__), ("quorvel.brisden", "Exon"))

    def test_columns_read_as_documented(self):
        cases = [
            ("strand dot", dict(strand="."), "chr2:1500-1620(.)\tG1\tG1.4\t2"),
            ("strand plus", dict(strand="+"), "chr2:1500-1620(+)\tG1\tG1.4\t2"),
            ("chrX", dict(chrom="chrX"), "chrX:1500-1620(-)\tG1\tG1.4\t2"),
            ("chrM", dict(chrom="chrM"), "chrM:1500-1620(-)\tG1\tG1.4\t2"),
            ("any feature", dict(feature="CDS"), "chr2:1500-1620(-)\tG1\tG1.4\t2"),
            ("attributes reordered",
             dict(attributes='exon_number "3"; transcript_id "T"; gene_id "G";'),
             "chr2:1500-1620(-)\tG\tT\t3"),
            ("empty identifiers", dict(attributes=attributes('""', '""')),
             "chr2:1500-1620(-)\t\t\t2"),
            ("other attributes ignored",
             dict(attributes='gene_name "N"; ' + attributes() + ' tag "x";'),
             "chr2:1500-1620(-)\tG1\tG1.4\t2"),
            ("start after end", dict(start="900", end="100"), "chr2:900-100(-)\tG1\tG1.4\t2"),
            ("start zero", dict(start="0"), "chr2:0-1620(-)\tG1\tG1.4\t2"),
        ]
        for label, columns, text in cases:
            with self.subTest(label):
                self.assertEqual(str(exon(**columns)), text)

    def test_columns_after_the_ninth_are_ignored(self):
        line = gtf_line(end_of_line="") + "\tchrZ\tjunk\n"
        self.assertEqual(str(Exon(line)), str(exon()))

    def test_keyword_argument(self):
        self.assertEqual(str(Exon(gtf_line=gtf_line())), str(exon()))
        self.assertEqual(str(Exon.__new__(Exon, gtf_line())), str(exon()))

    def test_bed_line_keeps_gtf_start_and_repr_has_no_tab(self):
        e = exon(start="1", strand=".")
        self.assertEqual(e.to_bed().split("\t")[1], str(e.get_start()))
        self.assertEqual(e.to_bed(), "chr2\t1\t1620\tG1.4\t2\t.")
        self.assertNotIn("\t", repr(e))

    def test_the_line_own_split_is_used(self):
        calls = []

        class Line(str):
            def split(self, sep):
                calls.append(sep)
                return str.split(self.replace("chr2", "chr3"), sep)

        class Columns(object):
            def split(self, sep):
                return gtf_line(chrom="chr4").split(sep)

        self.assertEqual(str(Exon(Line(gtf_line()))).split(":")[0], "chr3")
        self.assertEqual(calls, ["\t"])
        self.assertEqual(str(Exon(Columns())).split(":")[0], "chr4")

    def test_methods_take_no_arguments(self):
        e = exon()
        for name in ("get_start", "get_end", "to_bed"):
            with self.subTest(name):
                with self.assertRaises(TypeError):
                    getattr(e, name)(1)


class NumbersTest(unittest.TestCase):

    def test_accepted_as_int_accepts_them(self):
        cases = [("blanks", " 7 ", 7), ("plus sign", "+5", 5), ("underscore", "1_000", 1000),
                 ("arabic-indic digits", "\u0661\u0662", 12), ("leading zeros", "007", 7),
                 ("negative zero", "-0", 0)]
        for label, text, value in cases:
            with self.subTest(label, column="start"):
                self.assertEqual(exon(start=text).get_start(), value)
            with self.subTest(label, column="end"):
                self.assertEqual(exon(end=text).get_end(), value)
            with self.subTest(label, column="exon_number"):
                e = exon(attributes=attributes(number='"%s"' % text))
                self.assertEqual(e.to_bed().split("\t")[4], str(value))

    def test_field_limits(self):
        u64, u32 = 2 ** 64 - 1, 2 ** 32 - 1
        self.assertEqual(exon(start=u64).get_start(), u64)
        self.assertEqual(exon(end=u64).get_end(), u64)
        self.assertEqual(str(exon(start=u64)), "chr2:%d-1620(-)\tG1\tG1.4\t2" % u64)
        e = exon(attributes=attributes(number='"%d"' % u32))
        self.assertEqual(str(e), "chr2:1500-1620(-)\tG1\tG1.4\t%d" % u32)
        self.assertEqual(e.to_bed(), "chr2\t1500\t1620\tG1.4\t%d\t-" % u32)


class ConstructionFailureTest(ModuleStateTest):

    def test_failure_rows(self):
        def number(text):
            return dict(attributes=attributes(number=text))
        eight_columns = "\t".join(gtf_line(chrom="nochr").split("\t")[:8])
        cases = [
            ("no split", 5, AttributeError),
            ("bytes line", gtf_line().encode(), TypeError),
            ("eight columns", gtf_line(end_of_line="").rsplit("\t", 1)[0], IndexError),
            ("eight columns, bad chromosome", eight_columns, IndexError),
            ("no gene_id", dict(attributes='transcript_id "T"; exon_number "1";'), AttributeError),
            ("no transcript_id", dict(attributes='gene_id "G"; exon_number "1";'), AttributeError),
            ("no exon_number", dict(attributes='gene_id "G"; transcript_id "T";'), AttributeError),
            ("exon_number unquoted", number("2"), AttributeError),
            ("exon_number not a number", number('"two"'), ValueError),
            ("exon_number empty", number('""'), ValueError),
            ("exon_number negative", number('"-1"'), OverflowError),
            ("exon_number 2**32", number('"4294967296"'), OverflowError),
            ("exon_number 2**64", number('"18446744073709551616"'), OverflowError),
            ("chromosome lower case", dict(chrom="chrx"), KeyError),
            ("chromosome without prefix", dict(chrom="2"), KeyError),
            ("chromosome with blank", dict(chrom="chr1 "), KeyError),
            ("strand unknown", dict(strand="*"), KeyError),
            ("strand empty", dict(strand=""), KeyError),
            ("start not a number", dict(start="1e3"), ValueError),
            ("start hexadecimal", dict(start="0x10"), ValueError),
            ("start empty", dict(start=""), ValueError),
            ("start negative", dict(start="-1"), OverflowError),
            ("start far below zero", dict(start=-2 ** 70), OverflowError),
            ("start 2**64", dict(start=2 ** 64), OverflowError),
            ("end not a number", dict(end="x"), ValueError),
            ("end negative", dict(end="-5"), OverflowError),
            ("end 2**64", dict(end=2 ** 64), OverflowError),
        ]
        for label, line, error in cases:
            if isinstance(line, dict):
                line = gtf_line(**line)
            with self.subTest(label):
                with self.assertRaises(error):
                    Exon(line)

    def test_first_failing_step_wins(self):
        cases = [
            ("exon_number before chromosome",
             dict(chrom="chrx", attributes=attributes(number='"x"')), ValueError, None),
            ("gene_id before tables", dict(chrom="chrx", attributes='exon_number "1";'),
             AttributeError, None),
            ("chromosome before strand", dict(chrom="chrx", strand="*"), KeyError, ("chrx",)),
            ("strand before start", dict(strand="*", start="x"), KeyError, ("*",)),
            ("start before end", dict(start="x", end="-1"), ValueError, None),
            ("start overflow before end", dict(start="-1", end="x"), OverflowError, None),
        ]
        for label, columns, error, args in cases:
            with self.subTest(label):
                with self.assertRaises(error) as caught:
                    exon(**columns)
                if args is not None:
                    self.assertEqual(caught.exception.args, args)

    def test_key_error_carries_the_column_text(self):
        for columns, key in ((dict(chrom="chr1 "), "chr1 "), (dict(strand="x"), "x")):
            with self.subTest(key=key):
                with self.assertRaises(KeyError) as caught:
                    exon(**columns)
                self.assertEqual(caught.exception.args, (key,))

    def test_argument_messages(self):
        line = gtf_line()
        count = "__cinit__() takes exactly 1 positional argument (%d given)"
        cases = [
            ("none", (), {}, count % 0),
            ("two", (line, line), {}, count % 2),
            ("keyword without gtf_line", (), {"x": 1}, count % 0),
            ("both ways", (line,), {"gtf_line": line},
             "__cinit__() got multiple values for keyword argument 'gtf_line'"),
            ("unexpected keyword", (), {"gtf_line": line, "x": 1},
             "__cinit__() got an unexpected keyword argument 'x'"),
            ("positional and other keyword", (line,), {"x": 1},
             "__cinit__() got an unexpected keyword argument 'x'"),
            ("keyword not a str", (line,), {1: 2}, "__cinit__() keywords must be strings"),
            ("keyword not a str beside gtf_line", (), {"gtf_line": line, 1: 2},
             "__cinit__() keywords must be strings"),
        ]
        for label, args, kwargs, message in cases:
            with self.subTest(label):
                with self.assertRaises(TypeError) as caught:
                    Exon(*args, **kwargs)
                self.assertEqual(str(caught.exception), message)

    def test_removed_table_or_pattern(self):
        for name in ("_CHR2NUM", "_STANRD2NUM", "GENE_ID_REG", "TRANSCRIPT_ID_REG",
                     "EXON_NUMBER_REG"):
            with self.subTest(name):
                delattr(brisden, name)
                try:
                    with self.assertRaises(NameError) as caught:
                        exon()
                    self.assertEqual(str(caught.exception), "name '%s' is not defined" % name)
                finally:
                    setattr(brisden, name, self.saved[name])

    def test_builtins_stand_in_for_a_removed_table(self):
        del brisden._CHR2NUM
        builtins._CHR2NUM = {"chr2": 7}
        try:
            self.assertEqual(str(exon()).split(":")[0], "chr7")
        finally:
            del builtins._CHR2NUM

    def test_rebound_tables_and_patterns_are_seen(self):
        self.rebind_copy("_CHR2NUM")["chrZ"] = 27
        e = exon(chrom="chrZ")
        for form in (str, repr, operator.methodcaller("to_bed")):
            with self.subTest(form=form):
                with self.assertRaises(KeyError) as caught:
                    form(e)
                self.assertEqual(caught.exception.args, (27,))
        self.rebind_copy("_NUM2CHR")[27] = "chrZ"
        self.assertEqual(str(e), "chrZ:1500-1620(-)\tG1\tG1.4\t2")
        self.assertEqual(e.to_bed().split("\t")[0], "chrZ")
        brisden.GENE_ID_REG = re.compile('gene_name "(.*?)"')
        named = exon(attributes='gene_name "N"; ' + attributes())
        self.assertEqual(str(named).split("\t")[1], "N")

    def test_chromosome_looked_up_before_strand(self):
        e = exon(chrom="chr5", strand="+")
        del self.rebind_copy("_NUM2CHR")[5]
        del self.rebind_copy("_NUM2STRAND")[1]
        for form in (str, operator.methodcaller("to_bed")):
            with self.subTest(form=form):
                with self.assertRaises(KeyError) as caught:
                    form(e)
                self.assertEqual(caught.exception.args, (5,))
        brisden._NUM2CHR = self.saved["_NUM2CHR"]
        for form in (str, operator.methodcaller("to_bed")):
            with self.subTest(form=form, missing="strand"):
                with self.assertRaises(KeyError) as caught:
                    form(e)
                self.assertEqual(caught.exception.args, (1,))


class ComparisonTest(unittest.TestCase):

    def test_tolerance_edges(self):
        base = at(1000, 2000)
        cases = [
            ("same", 1000, 2000, True),
            ("start +9", 1009, 2000, True), ("start -9", 991, 2000, True),
            ("start +10", 1010, 2000, False), ("start -10", 990, 2000, False),
            ("end +9", 1000, 2009, True), ("end -9", 1000, 1991, True),
            ("end +10", 1000, 2010, False), ("end -10", 1000, 1990, False),
            ("both 9", 1009, 1991, True),
        ]
        for label, start, end, equal in cases:
            with self.subTest(label):
                self.assertIs(base == at(start, end), equal)
                self.assertIs(at(start, end) == base, equal)

    def test_no_wrap_around_at_the_field_ends(self):
        top = 2 ** 64 - 1
        self.assertIs(at(0, 0) == at(top, 0), False)
        self.assertIs(at(0, top) == at(0, 0), False)
        self.assertIs(at(top - 9, top) == at(top, top - 9), True)

    def test_other_chromosome_never_equal(self):
        self.assertIs(at(1000, 2000) == at(1000, 2000, chrom="chr3"), False)

    def test_strand_and_identifiers_ignored(self):
        other = exon(strand="+", attributes=attributes('"X"', '"Y"', '"9"'))
        self.assertIs(exon() == other, True)

    def test_subclass_instances_compare(self):
        class Sub(Exon):
            pass
        self.assertIs(Sub(gtf_line()) == exon(), True)
        self.assertIs(exon() == Sub(gtf_line()), True)

    def test_other_operators_warn_once_and_give_none(self):
        e = exon()
        for name in ("ne", "lt", "le", "gt", "ge"):
            for other in (e, exon(), at(1, 2), None):
                with self.subTest(name, other=other):
                    with captured_stdout() as out:
                        result = getattr(operator, name)(e, other)
                    self.assertIsNone(result)
                    self.assertEqual(out.getvalue(), WARNING)

    def test_equal_to_none_is_false(self):
        with captured_stdout() as out:
            self.assertIs(exon() == None, False)  # noqa: E711
            self.assertIs(None == exon(), False)  # noqa: E711
        self.assertEqual(out.getvalue(), "")

    def test_int_refused_in_either_order(self):
        e = exon()
        message = ("Argument 'other' has incorrect type "
                   "(expected quorvel.brisden.Exon, got int)")
        for name in ("eq", "ne", "lt", "le", "gt", "ge"):
            for left, right in ((e, 5), (5, e)):
                with self.subTest(name, left=left):
                    with captured_stdout() as out:
                        with self.assertRaises(TypeError) as caught:
                            getattr(operator, name)(left, right)
                    self.assertEqual(str(caught.exception), message)
                    self.assertEqual(out.getvalue(), "")

    def test_failing_print_propagates(self):
        class Broken(object):
            def write(self, text):
                raise OSError("closed")
        e = exon()
        with contextlib.redirect_stdout(Broken()):
            with self.assertRaises(OSError):
                e < e

    def test_unhashable(self):
        e = exon()
        with self.assertRaises(TypeError):
            hash(e)
        with self.assertRaises(TypeError):
            {e}


class InstanceTest(unittest.TestCase):

    def test_no_attributes_and_no_weakref(self):
        e = exon()
        with self.assertRaises(AttributeError):
            e.start
        for name in ("x", "start"):
            with self.subTest(name):
                with self.assertRaises(AttributeError):
                    setattr(e, name, 1)
        with self.assertRaises(TypeError):
            weakref.ref(e)

    def test_traversal_visits_the_identifiers(self):
        e = exon()
        self.assertEqual(gc.get_referents(e), ["G1", "G1.4"])

    def test_cycle_through_subclass_instance_is_reclaimed(self):
        class Sub(Exon):
            pass
        e = Sub(gtf_line())
        e.me = e
        alive = weakref.ref(e)
        del e
        gc.collect()
        self.assertIsNone(alive())

    def test_finalizer_runs_once(self):
        seen = []

        class Mortal(Exon):
            def __del__(self):
                seen.append(str(self))
                if len(seen) == 1:
                    keep.append(self)
        keep = []
        Mortal(gtf_line())
        self.assertEqual(len(keep), 1)
        self.assertEqual(str(keep[0]), str(exon()))
        keep.clear()
        gc.collect()
        self.assertEqual(seen, [str(exon())])

    def test_subclass_init_does_not_change_the_arguments(self):
        ran = []

        class Pair(Exon):
            def __init__(self, a, b):
                ran.append((a, b))
        with self.assertRaises(TypeError) as caught:
            Pair(gtf_line(), gtf_line())
        self.assertEqual(str(caught.exception),
                         "__cinit__() takes exactly 1 positional argument (2 given)")
        self.assertEqual(ran, [])

    def test_subclass_str_changes_repr(self):
        class Named(Exon):
            def __str__(self):
                return "named\t" + Exon.__str__(self)
        self.assertEqual(repr(Named(gtf_line())), "named chr2:1500-1620(-) G1 G1.4 2")

    def test_abstract_subclass_refused(self):
        def abstract(base):
            class Abstract(base, metaclass=abc.ABCMeta):
                @abc.abstractmethod
                def area(self):
                    pass
            return Abstract

        with self.assertRaises(TypeError) as expected:
            abstract(object)()
        recorder = ProfileRecorder()
        with recorder.active():
            with self.assertRaises(TypeError) as caught:
                abstract(Exon)(gtf_line())
        self.assertEqual(str(caught.exception), str(expected.exception))
        self.assertEqual(recorder.events, [])


class PicklingTest(unittest.TestCase):

    def assert_refused(self, action):
        with self.assertRaises(TypeError) as caught:
            action()
        self.assertEqual(caught.exception.args, (NO_REDUCE,))

    def test_pickle_and_copy_refused(self):
        e = exon()
        actions = [("pickle %d" % p, lambda p=p: pickle.dumps(e, protocol=p))
                   for p in range(pickle.HIGHEST_PROTOCOL + 1)]
        actions += [("copy", lambda: copy.copy(e)), ("deepcopy", lambda: copy.deepcopy(e)),
                    ("__reduce__", e.__reduce__), ("__setstate__", lambda: e.__setstate__(None)),
                    ("state-only subclass", lambda: pickle.dumps(StateOnlyExon(gtf_line())))]
        for label, action in actions:
            with self.subTest(label):
                self.assert_refused(action)

    def test_refusal_installed_under_public_names(self):
        self.assertIn("__reduce__", Exon.__dict__)
        self.assertIn("__setstate__", Exon.__dict__)
        for name in Exon.__dict__:
            self.assertNotIn("refused", name)

    def test_refusing_methods_check_their_arguments(self):
        e = exon()
        for label, action in (("reduce with argument", lambda: e.__reduce__(1)),
                              ("setstate without argument", lambda: e.__setstate__()),
                              ("setstate with two", lambda: e.__setstate__(1, 2)),
                              ("setstate by keyword", lambda: e.__setstate__(state=1))):
            with self.subTest(label):
                with self.assertRaises(TypeError) as caught:
                    action()
                self.assertNotEqual(caught.exception.args, (NO_REDUCE,))

    def test_subclass_with_own_reduce_pickles(self):
        copied = pickle.loads(pickle.dumps(PicklableExon(gtf_line())))
        self.assertIs(type(copied), PicklableExon)
        self.assertEqual(str(copied), str(exon()))


if __name__ == "__main__":
    unittest.main()
