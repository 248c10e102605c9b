"""The cycle collector and the two records: cycles through every object
field are reclaimed, finalizers run once even when they resurrect, a
cleared record is still a valid object, and a collection that starts in
the middle of an operation cannot pull a field from under it."""

import ctypes
import gc
import os
import re
import sys
import tempfile
import unittest
import weakref

from quorvel import brisden
from tests import support
from tests.support import gtf_line, rebound, transcript_lists

try:
    import _testcapi
except ImportError:
    _testcapi = None

Exon = brisden.Exon
Transcript = brisden.Transcript


def line(start=100, end=200, tid="sA.1.1"):
    attributes = 'gene_id "g"; transcript_id "%s"; exon_number "1";' % tid
    return gtf_line(chrom="chr1", start=start, end=end, strand="+", attributes=attributes)


def transcript(*spans, cls=Transcript, exon_cls=Exon, tid="sA.1.1"):
    t = cls()
    for start, end in spans:
        t += exon_cls(line(start, end, tid))
    return t


class Marker(object):
    """Weakly referenceable, holding whatever it is given."""

    def __init__(self, held=None):
        self.held = held


class Pattern(object):
    def __init__(self, value):
        self.value = value

    def search(self, text):
        return self

    def group(self, n):
        return self.value


def reclaimed(make):
    """True when the cycle `make()` builds is freed by a collection: `make`
    returns a marker that only the cycle keeps alive."""
    gc.collect()
    marker = weakref.ref(make())
    gc.collect()
    return marker() is None


class CycleTest(unittest.TestCase):

    def test_cycles_through_every_object_field(self):
        def through_similar_ls():
            t = transcript((100, 200))
            marker = Marker(t)
            t.get_similar().append(marker)
            return marker

        def between_two_transcripts():
            a, b = transcript((100, 200)), transcript((300, 400))
            a.get_similar().append(b)
            b.get_similar().append(a)
            marker = Marker()
            a.get_similar().append(marker)
            return marker

        def through_sample_ls():
            # add_sample takes only str and None, but the collector hands the
            # list itself to any code.
            t = transcript((100, 200))
            samples = transcript_lists(t)[2]
            marker = Marker(t)
            samples.append(marker)
            return marker

        def through_an_exon_subclass():
            class Owned(Exon):
                pass

            t = Transcript()
            e = Owned(line())
            e.owner = t
            t += e
            return e

        def through_the_identifiers():
            # Patterns can give any object; the first exon's become the
            # transcript's, and both records hold them.
            marker = Marker()
            with rebound("TRANSCRIPT_ID_REG", Pattern(marker)), \
                    rebound("GENE_ID_REG", Pattern(marker)):
                e = Exon(line())
            t = Transcript()
            t += e
            marker.held = (t, e)
            return marker

        def through_the_transcript_subclass():
            class Watched(Transcript):
                pass

            t = Watched()
            t.me = t
            t += Exon(line())
            return t

        for make in (through_similar_ls, between_two_transcripts, through_sample_ls,
                     through_an_exon_subclass, through_the_identifiers,
                     through_the_transcript_subclass):
            with self.subTest(make.__name__):
                self.assertTrue(reclaimed(make))

    def test_resurrecting_finalizers_run_once(self):
        for base in (Exon, Transcript):
            with self.subTest(base.__name__):
                runs = []
                kept = []

                class Phoenix(base):
                    def __del__(self):
                        runs.append(1)
                        kept.append(self)  # back to life from inside the collection

                made = Phoenix(line()) if base is Exon else transcript((100, 200), cls=Phoenix)
                made.me = made
                del made
                gc.collect()
                self.assertEqual(len(kept), 1)
                revived = kept.pop()
                self.assertIn("chr1:100-200(+)", str(revived if base is Exon else revived[0]))
                marker = Marker(revived)
                revived.marker = marker
                marker = weakref.ref(marker)
                del revived
                gc.collect()
                self.assertIsNone(marker())  # collected again, without a second run
                self.assertEqual(runs, [1])


@unittest.skipIf(sys.version_info < (3, 10), "PyType_GetSlot takes static types from 3.10 on")
class ClearedRecordTest(unittest.TestCase):
    """What the collector's clearing leaves, reached through the type's own
    clear slot: object fields None, numbers kept, every operation answering
    with a result or an exception."""

    @classmethod
    def setUpClass(cls):
        get_slot = ctypes.pythonapi.PyType_GetSlot
        get_slot.restype = ctypes.c_void_p
        get_slot.argtypes = [ctypes.py_object, ctypes.c_int]
        clear_type = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)
        cls.clear = {t: clear_type(get_slot(t, 51)) for t in (Exon, Transcript)}  # Py_tp_clear

    def test_cleared_transcript(self):
        t = transcript((100, 200), (300, 400))
        t.add_similar("sA.1.1")
        t.set_found(2)
        self.assertEqual(self.clear[Transcript](t), 0)
        self.assertEqual([type(o) for o in gc.get_referents(t) if o is not Transcript],
                         [type(None)] * 5)
        self.assertEqual((len(t), t.get_found(), t.get_end(), t.get_tss(), t.get_strand()),
                         (2, 2, 400, 100, "+"))
        self.assertIsNone(t.get_tid())
        self.assertIsNone(t.get_similar())
        failing = [lambda: t[0], lambda: list(t), lambda: str(t), lambda: repr(t), t.to_bed,
                   t.to_list, t.get_sample, lambda: t.add_similar("x"),
                   lambda: t.add_sample("x"), lambda: t == transcript((1, 2), (3, 4))]
        for action in failing:
            with self.subTest(action=action):
                self.assertRaises((TypeError, AttributeError), action)
        with self.assertRaises(AttributeError):
            t += Exon(line())
        self.assertIs(t == Transcript(), False)  # exon counts differ: nothing fetched
        del t
        gc.collect()

    def test_cleared_exon(self):
        e = Exon(line())
        self.assertEqual(self.clear[Exon](e), 0)
        self.assertEqual(str(e), "chr1:100-200(+)\tNone\tNone\t1")
        self.assertRaises(TypeError, e.to_bed)
        self.assertIs(e == Exon(line()), True)
        t = Transcript()
        t += e
        self.assertEqual((t.get_tid(), len(t)), (None, 1))
        self.assertRaises(TypeError, t.to_bed)


class CollectionDuringAnOperationTest(unittest.TestCase):
    """An allocation inside an operation may start a collection, whose
    finalizers run Python code then and there (up to 3.11; later lines run
    them at the next bytecode boundary). The finalizer here empties the exon
    list and adds a new exon, so the transcript's identifier is replaced and
    the old one freed unless the operation already owns it. Each operation
    is called straight from the test body, so that nothing allocates
    between the arming of the collector and the operation itself."""

    def setUp(self):
        self.threshold = gc.get_threshold()
        self.swapped = []

    def tearDown(self):
        gc.enable()
        gc.set_threshold(*self.threshold)

    def armed(self):
        """A transcript whose identifier nothing else holds, and a collector
        that starts at the next allocation of a tracked object."""
        t = Transcript()
        tid = "old%d.1.1" % id(t)
        t += Exon(line(tid=tid))  # the exon's identifier is another str, equal to tid

        swapped = self.swapped

        class Swapper(object):
            def __del__(self):
                exons = [o for o in gc.get_referents(t) if type(o) is list][0]
                exons.clear()
                t.__iadd__(Exon(line(tid="new.1.1")))
                swapped.append(True)

        gc.collect()
        gc.disable()
        swapper = Swapper()
        swapper.me = swapper
        del swapper
        gc.set_threshold(1)
        return t, tid

    def check(self, text, old, new):
        gc.collect()
        self.assertEqual(self.swapped, [True])
        self.assertIn(text, (old, new))

    def test_to_bed(self):
        t, tid = self.armed()
        gc.enable()
        text = t.to_bed()
        self.check(text, "chr1\t100\t200\t%s\t1\t+" % tid, "chr1\t100\t200\tnew.1.1\t1\t+")
        self.assertEqual(t.to_bed(), "chr1\t100\t200\tnew.1.1\t1\t+")

    def test_repr(self):
        t, tid = self.armed()
        gc.enable()
        text = repr(t)
        self.check(text, "%s 0 " % tid, "new.1.1 0 ")

    def test_to_list(self):
        t, tid = self.armed()
        gc.enable()
        text = t.to_list()[3]
        self.check(text, tid, "new.1.1")


COUNTING_ROUTES = """
import gc, os, re
from quorvel import brisden
from tests.support import gtf_line

def fresh(count=3):
    transcripts = []
    for i in range(count):
        t = brisden.Transcript()
        for start, end in [(100, 200), (300, 400)]:
            t += brisden.Exon(gtf_line(chrom="chr1", start=start + i, end=end, strand="+",
                                       attributes='gene_id "g"; transcript_id "s%d.1.%d"; '
                                                  'exon_number "1";' % (i, i)))
        transcripts.append(t)
    return transcripts

held = []

def reader(path):
    held[:] = [fresh()]
    return held[0], len(held[0])

brisden.get_transcr_from_gtf = reader
if os.environ.get("ROUTE") == "all pairs":  # an equal pattern, not the module's own
    brisden.SAMPLE_REG = re.compile(brisden.SAMPLE_REG.pattern, re.IGNORECASE)

def rows():
    return [row[6:] for row in brisden.get_transc_counts_from_gtf("unused")]
"""


class Stop(Exception):
    pass


class ReachingPattern(object):
    """A sample pattern in Python: at each match it looks for the transcripts
    holding the identifier through the collector, as any code could, keeps
    the first it finds and, if told to, raises at its tenth call."""

    def __init__(self, fail=False):
        self.fail = fail
        self.reached, self.kept = [], []
        self.real = re.compile(brisden.SAMPLE_REG.pattern)

    def match(self, text):
        holders = [o for o in gc.get_referrers(text) if type(o) is Transcript]
        self.reached.append(bool(holders) and all(gc.is_tracked(t) for t in holders))
        if holders and not self.kept:
            self.kept.append(holders[0])
        if self.fail and len(self.reached) == 10:
            raise Stop()
        return self.real.match(text)


class CountedFileTest(unittest.TestCase):
    """Counting a file through the module's own reader: the records read,
    the rows and the result are the collector's again before any Python code
    can reach them, however counting ends."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cls.path = os.path.join(cls.folder.name, "counted.gtf")
        with open(cls.path, "w") as out:
            out.write(support.generated_gtf(120))

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def test_rows_are_tracked(self):
        rows = {}
        equal_pattern = re.compile(brisden.SAMPLE_REG.pattern, re.IGNORECASE)  # not the module's
        for route, pattern in [("planned", brisden.SAMPLE_REG), ("all pairs", equal_pattern)]:
            with self.subTest(route), rebound("SAMPLE_REG", pattern):
                rows[route] = brisden.get_transc_counts_from_gtf(self.path)
                self.assertTrue(gc.is_tracked(rows[route]))
                self.assertTrue(all(gc.is_tracked(row) for row in rows[route]))
        self.assertGreater(len(rows["planned"]), 10)
        self.assertEqual(rows["planned"], rows["all pairs"])

    def test_code_run_while_counting_reaches_the_records(self):
        for fail in (False, True):
            with self.subTest(fail=fail):
                pattern = ReachingPattern(fail)
                with rebound("SAMPLE_REG", pattern):
                    if fail:
                        self.assertIsInstance(
                            support.raised(lambda: brisden.get_transc_counts_from_gtf(self.path)),
                            Stop)
                    else:
                        brisden.get_transc_counts_from_gtf(self.path)
                self.assertGreaterEqual(len(pattern.reached), 10)
                self.assertTrue(all(pattern.reached))
                kept = pattern.kept[0]
                self.assertTrue(all(gc.is_tracked(o) for o in gc.get_referents(kept)
                                    if type(o) is list))
                del kept

                def through_the_kept_transcript():
                    t = pattern.kept.pop()
                    marker = Marker(t)
                    t.get_similar().append(marker)
                    return marker
                self.assertTrue(reclaimed(through_the_kept_transcript))


class ProcessWideStateTest(unittest.TestCase):
    """Counting and exporting leave the collector's switch alone: Python code
    and other threads see it as the caller left it, whatever happens."""

    ROUTES = ["planned", "all pairs"]  # the second exports the rows directly too

    def run_routes(self, code, env=None):
        outputs = {}
        for route in self.ROUTES:
            with self.subTest(route):
                full_env = {"ROUTE": route, "PYTHONMALLOC": "debug"}
                full_env.update(env or {})
                done = support.run_python(COUNTING_ROUTES + code, env=full_env)
                self.assertEqual(done.returncode, 0, done.stderr[-3000:])
                outputs[route] = done.stdout
        return outputs

    def test_no_import_while_counting(self):
        """An import hook is Python code: run while counting held borrowed
        transcripts, replacing the list's items would free them under it."""
        code = "\n".join([
            "import builtins",
            "imports, real_import = [], builtins.__import__",
            "def hook(name, *args, **kwargs):",
            "    if held:",
            "        imports.append(name)",
            "        held[0][:] = [brisden.Transcript() for _ in held[0]]",
            "    return real_import(name, *args, **kwargs)",
            "expected = rows()",
            "builtins.__import__ = hook",
            "try:",
            "    counted = rows()",
            "finally:",
            "    builtins.__import__ = real_import",
            "print(imports, counted == expected, expected[0])",
        ])
        for route, output in self.run_routes(code).items():
            self.assertEqual(output, "[] True [3, 's0.1.0|s1.1.1|s2.1.2', 's0|s1|s2']\n", route)

    @unittest.skipUnless(hasattr(_testcapi, "set_nomemory"), "needs _testcapi's memory hooks")
    def test_memory_errors_leave_the_switch_alone(self):
        code = "\n".join([
            "import _testcapi",
            "def attempt(k):",
            "    _testcapi.set_nomemory(k, k + 1)",  # the k-th allocation fails
            "    try:",
            "        return rows()",
            "    except MemoryError:",
            "        return None",
            "    finally:",
            "        _testcapi.remove_mem_hooks()",
            "switched, failed = [], 0",
            "for enabled in [True, False]:",
            "    (gc.enable if enabled else gc.disable)()",
            "    for k in range(1, 5000):",
            "        result = attempt(k)",
            "        if gc.isenabled() != enabled:",
            "            switched.append(k)",
            "            (gc.enable if enabled else gc.disable)()",
            "        if result is None:",
            "            failed += 1",
            "        elif k > 50:",  # past every allocation of the call
            "            break",
            "gc.enable()",
            "print(switched, failed > 0)",
        ])
        for route, output in self.run_routes(code, env={"PYTHONMALLOC": "malloc"}).items():
            self.assertEqual(output, "[] True\n", route)


if __name__ == "__main__":
    unittest.main()
