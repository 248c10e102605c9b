"""Counting takes a shortcut on plain input: only pairs that can match are
compared. Every test here runs the same input once as it comes and once in
a form that makes counting compare all pairs, and expects the same rows,
the same records, or the same failure."""

import contextlib
import gc
import os
import random
import re
import signal
import sys
import tempfile
import unittest

from quorvel import brisden
from tests import support

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "bench"))
import gen_gtf  # noqa: E402

SAMPLE_TEXT = r"(.*)\.\d+\.\d+"


class SubTranscript(brisden.Transcript):
    pass


class SubExon(brisden.Exon):
    pass


class SubList(list):
    pass


class Input(object):
    """How the input reaches counting: as it comes, or, in the subclasses,
    in a form that makes it compare every pair."""

    transcript_type = brisden.Transcript
    exon_type = brisden.Exon

    def sequence(self, transcripts):
        return transcripts

    @contextlib.contextmanager
    def active(self):
        yield


class AsListSubclass(Input):
    def sequence(self, transcripts):
        return SubList(transcripts)


class UnderProfiler(Input):
    @contextlib.contextmanager
    def active(self):
        sys.setprofile(lambda frame, event, arg: None)
        try:
            yield
        finally:
            sys.setprofile(None)


class OfSubclassedTranscripts(Input):
    transcript_type = SubTranscript


class OfSubclassedExons(Input):
    exon_type = SubExon


class WithOtherSamplePattern(Input):
    """An equivalent pattern, but not the module's own."""

    @contextlib.contextmanager
    def active(self):
        with rebound("SAMPLE_REG", re.compile(SAMPLE_TEXT, re.IGNORECASE)):
            yield


class WithProbingKey(Input):
    """A namespace key that Python code compares with SAMPLE_REG at every
    lookup of that name (it hashes alike and comes first)."""

    def __init__(self, calls=None):
        self.calls = [] if calls is None else calls

    @contextlib.contextmanager
    def active(self):
        calls = self.calls

        class Key(str):
            def __hash__(self):
                return hash("SAMPLE_REG")

            def __eq__(self, other):
                calls.append(other)
                return str.__eq__(self, other)

        namespace = vars(brisden)
        saved = list(namespace.items())
        pattern = namespace.pop("SAMPLE_REG")
        namespace[Key("probe")] = None
        namespace["SAMPLE_REG"] = pattern
        try:
            yield
        finally:
            namespace.clear()
            namespace.update(saved)


LITERAL_FORMS = [AsListSubclass(), UnderProfiler(), OfSubclassedTranscripts(),
                 OfSubclassedExons(), WithOtherSamplePattern(), WithProbingKey()]


@contextlib.contextmanager
def rebound(name, value):
    saved = getattr(brisden, name)
    setattr(brisden, name, value)
    try:
        yield
    finally:
        setattr(brisden, name, saved)


def logging_types(log):
    """A Transcript and an Exon type whose == logs before comparing as usual."""
    class LoggingTranscript(brisden.Transcript):
        def __eq__(self, other):
            log.append(("transcripts", self.get_tid(), other.get_tid()))
            return brisden.Transcript.__eq__(self, other)

    class LoggingExon(brisden.Exon):
        def __eq__(self, other):
            log.append(("exons", self.get_start(), other.get_start()))
            return brisden.Exon.__eq__(self, other)
    return LoggingTranscript, LoggingExon


class LoggingList(list):
    def __init__(self, items, log):
        list.__init__(self, items)
        self.log = log

    def __getitem__(self, position):
        self.log.append(("item", position))
        return list.__getitem__(self, position)


def transcript(tid, exons, form=Input()):
    """exons: (start, end) or (chrom, start, end) each."""
    t = form.transcript_type()
    for number, exon in enumerate(exons, 1):
        chrom, start, end = exon if len(exon) == 3 else ("chr1",) + tuple(exon)
        attributes = 'gene_id "g"; transcript_id "%s"; exon_number "%d";' % (tid, number)
        t += form.exon_type(support.gtf_line(chrom=chrom, start=start, end=end, strand="+",
                                             attributes=attributes))
    return t


def attempt(action):
    try:
        return "returned", action()
    except Exception as exc:
        return "raised", type(exc), str(exc), support.module_entries(exc)


def state(t):
    """What counting may have changed on a transcript, as its methods show it."""
    return (t.get_found(), list(t.get_similar()), attempt(lambda: repr(t)),
            attempt(lambda: str(t)), attempt(t.to_list))


def count(sequence, n):
    with rebound("get_transcr_from_gtf", lambda _path: (sequence, n)):
        return brisden.get_transc_counts_from_gtf("unused")


def outcome(build, form=Input(), n=None):
    """build(form) gives the transcripts; counts the first n (all by default)."""
    with form.active():
        transcripts = build(form)
        members = list(transcripts)  # counting may append to the list itself
        sequence = form.sequence(transcripts)
        result = attempt(lambda: count(sequence, len(members) if n is None else n))
    return result, [state(t) for t in members]


def crowded(seed, size=150):
    """Transcripts whose first exons mostly lie within each other's
    tolerance: matching, drifting apart and differing further on. Some
    appear twice in the list, some sit at the extremes of the coordinates."""
    rng = random.Random(seed)

    def build(form):
        transcripts = []
        for i in range(size):
            if transcripts and rng.random() < 0.05:
                transcripts.append(rng.choice(transcripts))  # the same object again
                continue
            chrom = rng.choice(["chr1", "chr2"])
            position = rng.randint(1000, 1030)
            exons = []
            for _ in range(rng.randint(1, 3)):
                length = rng.randint(100, 112)
                exon_chrom = chrom if rng.random() < 0.9 else "chr3"
                exons.append((exon_chrom, position, position + length))
                position += length + 200 + rng.randint(0, 12)
            transcripts.append(transcript("s%d.%d.1" % (rng.randint(0, 3), i), exons, form))
        transcripts.append(transcript("edge.1.1", [(0, 5)], form))
        transcripts.append(transcript("edge.2.1", [(2 ** 64 - 1, 2 ** 64 - 1)], form))
        transcripts.append(transcript("edge.3.1", [(9, 2 ** 64 - 10)], form))
        return transcripts

    def fresh(form):
        rng.seed(seed)
        return build(form)
    return fresh


def fixed(*specs):
    """Transcripts from (tid, exons) pairs."""
    return lambda form: [transcript(tid, exons, form) for tid, exons in specs]


TWO = [(100, 200), (300, 400)]
NEAR = [(105, 195), (309, 391)]     # within the tolerance of TWO
NEARER = [(114, 186), (318, 382)]   # within it of NEAR, not of TWO

EDGE_CASES = [
    ("one transcript", fixed(("a.1.1", TWO))),
    ("two equal", fixed(("a.1.1", TWO), ("b.2.1", NEAR))),
    ("same identifier twice", fixed(("a.1.1", TWO), ("a.1.1", TWO))),
    ("drift", fixed(("a.1.1", TWO), ("b.1.1", NEAR), ("c.1.1", NEARER))),
    ("other exon count", fixed(("a.1.1", TWO), ("b.1.1", TWO[:1]))),
    ("exons in another order", fixed(("a.1.1", TWO), ("b.1.1", TWO[::-1]))),
    ("sample pattern fails first", fixed(("tx1", TWO), ("a.1.1", TWO), ("b.1.1", NEAR))),
    ("sample pattern fails later", fixed(("a.1.1", TWO), ("b.1.1", [(1, 2)]),
                                         ("tx2", [(1, 2)]), ("c.1.1", NEAR))),
    ("transcripts without exons", fixed(("a.1.1", TWO), ("", []), ("b.1.1", NEAR), ("", []))),
]
CASES = dict(EDGE_CASES)


class TwinCase(unittest.TestCase):

    def assert_same_both_ways(self, build, forms=LITERAL_FORMS, n=None):
        expected = outcome(build, n=n)
        for form in forms:
            with self.subTest(form=type(form).__name__):
                self.assertEqual(outcome(build, form, n=n), expected)
        return expected


class EdgeCaseTest(TwinCase):

    def test_edge_cases(self):
        for label, build in EDGE_CASES:
            with self.subTest(label):
                self.assert_same_both_ways(build)

    def test_failures_keep_what_was_recorded(self):
        result, states = self.assert_same_both_ways(CASES["sample pattern fails first"])
        self.assertEqual(result[:3], ("raised", AttributeError,
                                      "'NoneType' object has no attribute 'group'"))
        self.assertEqual(result[3][:2], [("quorvel.brisden.get_transc_counts_from_gtf", 266),
                                         ("quorvel.brisden.brisden", 259)])
        self.assertEqual([s[:2] for s in states], [(0, ["tx1"]), (0, []), (0, [])])
        result, states = self.assert_same_both_ways(CASES["transcripts without exons"])
        self.assertEqual(result[:2], ("raised", AttributeError))
        self.assertEqual([s[:2] for s in states],
                         [(2, ["a.1.1", "b.1.1"]), (0, [""]), (0, []), (0, [])])

    def test_count_other_than_the_length(self):
        build = crowded(1, size=30)
        for n in [5, 33, 34, 40]:  # the list holds 33
            with self.subTest(n=n):
                result, _states = self.assert_same_both_ways(build, [AsListSubclass()], n=n)
                self.assertEqual(result[0], "raised" if n > 33 else "returned")

    def test_crowded_starts(self):
        for seed in range(3):
            with self.subTest(seed=seed):
                result, states = self.assert_same_both_ways(crowded(seed))
                self.assertGreater(sum(s[0] for s in states), len(states))  # some matches

    def test_list_that_counting_appends_to(self):
        def build(form):
            first = transcript("a.1.1", TWO, form)
            others = [transcript("b.1.1", NEAR, form), transcript("c.1.1", NEARER, form)]
            sequence = first.get_similar()
            sequence.extend([first] + others)
            return sequence
        # The list counted is the first transcript's similar_ls, so a copy
        # would not do: only forms that keep the list itself.
        result, states = self.assert_same_both_ways(build, [UnderProfiler(), OfSubclassedExons()])
        self.assertEqual([s[0] for s in states], [2, 3, 2])

    def test_code_run_by_a_sample_comparison_is_seen_by_later_pairs(self):
        class Spy(str):
            def __eq__(self, other):
                if victim:
                    changed = victim.pop()
                    changed += extra  # one more exon: it matches nothing now
                return str.__eq__(self, other)
            __hash__ = str.__hash__

        def build(form):
            transcripts = [transcript("a.1.1", TWO, form), transcript("b.1.1", NEAR, form),
                           transcript("c.1.1", NEAR, form)]
            samples = support.transcript_lists(transcripts[0])[2]
            samples.append(Spy("other"))
            victim[:] = [transcripts[2]]
            return transcripts

        victim = []
        extra = transcript("x.1.1", [(900, 950)])[0]
        result, states = outcome(build)
        self.assertEqual((result, states), outcome(build, AsListSubclass()))
        self.assertEqual([s[0] for s in states], [2, 2, 1])

    def test_exon_list_changed_behind_the_count(self):
        def build(form):
            transcripts = [transcript("a.1.1", TWO, form), transcript("b.1.1", NEAR, form)]
            exons = [r for r in gc.get_referents(transcripts[1]) if isinstance(r, list)][0]
            exons.pop()
            return transcripts
        result, _states = self.assert_same_both_ways(build, [AsListSubclass()])
        self.assertEqual(result[:2], ("raised", IndexError))

    def test_python_code_sees_the_same_steps(self):
        """Whatever Python code could watch counting (a profiler, a namespace
        key, a comparison, a subscript) sees the all-pairs loop's steps."""
        def watched(watch, forced):
            log, recorder, probe = [], support.ProfileRecorder(), WithProbingKey()
            form = Input()
            if watch == "transcript ==":
                form.transcript_type = logging_types(log)[0]
            elif watch == "exon ==":
                form.exon_type = logging_types(log)[1]
            transcripts = CASES["drift"](form)
            sequence = LoggingList(transcripts, log) if watch == "subscript" else transcripts
            observing = {"profiler": recorder.active(), "namespace key": probe.active()}
            forcing = UnderProfiler() if watch == "subscript" else AsListSubclass()
            with observing.get(watch, Input().active()):
                if forced:
                    with forcing.active():
                        count(forcing.sequence(sequence), len(transcripts))
                else:
                    count(sequence, len(transcripts))
            return recorder.events + probe.calls + log

        for watch in ["profiler", "namespace key", "transcript ==", "exon ==", "subscript"]:
            with self.subTest(watch):
                seen = watched(watch, forced=False)
                self.assertEqual(seen, watched(watch, forced=True))
                self.assertGreaterEqual(len(seen), 7)  # at least one per match

    def test_collection_callback_that_empties_the_list(self):
        """A collection's callback is Python code: had one run while counting
        planned over borrowed transcripts, emptying the list would free them
        under it. Collections run as they would anyway (up to 3.11 while
        counting, later at the next point the interpreter looks), and counting
        ends as the all-pairs loop ends: with every row if the list was
        emptied only after it, with the IndexError of the emptied list if
        before."""
        code = "\n".join([
            "import gc, os",
            "from quorvel import brisden",
            "from tests.support import gtf_line",
            "held, calls = [], []",
            "class Sequence(list):",
            "    pass",
            "def reader(path):",
            "    transcripts = []",
            "    for i in range(50):",
            "        t = brisden.Transcript()",
            "        t += brisden.Exon(gtf_line(attributes='gene_id \"g\"; '",
            "                                  'transcript_id \"sA.1.%d\"; exon_number \"1\";' % i))",
            "        transcripts.append(t)",
            "    if os.environ['ROUTE'] == 'all pairs':",
            "        transcripts = Sequence(transcripts)",
            "    held.append(transcripts)",
            "    return transcripts, len(transcripts)",
            "def counting_has_begun():",  # it made the first transcript's lists
            "    first = held[0][0]",
            "    return sum(type(o) is list for o in gc.get_referents(first)) > 1",
            "def callback(phase, info):",
            "    if phase == 'start' and held and counting_has_begun():",
            "        calls.append(phase)",
            "        held.pop().clear()",
            "brisden.get_transcr_from_gtf = reader",
            "gc.set_threshold(1)",
            "gc.callbacks.append(callback)",
            "try:",
            "    rows = brisden.get_transc_counts_from_gtf('unused')",
            "    outcome = (len(rows), [row[6] for row in rows] == [50] * 50)",  # all alike
            "except IndexError as exc:",
            "    outcome = (type(exc).__name__, str(exc))",
            "gc.callbacks.remove(callback)",
            "gc.collect()",
            "print(outcome, bool(calls))",
        ])
        outcomes = {}
        for route in ["planned", "all pairs"]:
            with self.subTest(route):
                result = support.run_python(code, env={"ROUTE": route})
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn(result.stdout, ["(50, True) True\n",
                                              "('IndexError', 'list index out of range') True\n"])
                outcomes[route] = result.stdout
        self.assertEqual(outcomes["planned"], outcomes["all pairs"])

    def test_python_code_run_by_the_export_sees_the_collector_on(self):
        """The rows are made with the collector held back only where no Python
        code can run; code that does run (an overriding to_list, a table
        key's ==, a profiler) sees it as it was, and the rows are the same."""
        seen = []

        class Exported(brisden.Transcript):
            def to_list(self):
                seen.append(gc.isenabled())
                return brisden.Transcript.to_list(self)

        class WatchingCode(int):
            def __eq__(self, other):
                seen.append(gc.isenabled())
                return int(self) == other

            __hash__ = int.__hash__

        def watched_table():
            table = dict(brisden._NUM2CHR)
            code = brisden._CHR2NUM["chr1"]
            del table[code]
            table[WatchingCode(code)] = "chr1"
            return rebound("_NUM2CHR", table)

        @contextlib.contextmanager
        def profiled():
            sys.setprofile(lambda frame, event, arg: seen.append(gc.isenabled()))
            try:
                yield
            finally:
                sys.setprofile(None)

        plain = Input()
        subclassed = Input()
        subclassed.transcript_type = Exported
        expected = count(CASES["drift"](plain), 3)
        for name, form, watching in [("to_list overridden", subclassed, contextlib.suppress()),
                                     ("table key", plain, watched_table()),
                                     ("profiler", plain, profiled())]:
            with self.subTest(name):
                del seen[:]
                transcripts = CASES["drift"](form)
                with watching:
                    rows = count(transcripts, 3)
                self.assertEqual(rows, expected)
                self.assertTrue(seen)
                self.assertTrue(all(seen), seen)

    def test_export_of_a_list_that_changes_meanwhile(self):
        """A row made by Python code may change the list being exported: the
        rows are those iterating it gives, read anew at every step."""
        class Changing(brisden.Transcript):
            def to_list(self):
                change(self.sequence)
                return brisden.Transcript.to_list(self)

        def grow(sequence):
            if len(sequence) < 7:
                sequence.append(transcript("g%d.1.1" % len(sequence), TWO))

        def shrink(sequence):
            del sequence[3:]

        def swap(sequence):
            sequence[-1] = transcript("w.1.1", NEAR)

        def fresh(kind):
            sequence = kind(transcript("a%d.1.1" % i, TWO) for i in range(5))
            changing = transcript("c.1.1", NEAR, OfSubclassedTranscripts())
            changing.__class__ = Changing
            changing.sequence = sequence
            sequence[1] = changing
            return sequence

        for change, size, last in [(grow, 6, "g5.1.1"), (shrink, 3, "a2.1.1"),
                                   (swap, 5, "w.1.1")]:
            with self.subTest(change.__name__):
                rows = count(fresh(list), 5)
                self.assertEqual(rows, count(fresh(SubList), 5))  # iterated as Python does
                self.assertEqual((len(rows), rows[-1][3]), (size, last))

    def test_near_the_recursion_limit(self):
        def deep(levels, form):
            transcripts = crowded(0, size=10)(form)
            sequence = form.sequence(transcripts)
            failed = []

            def probe():
                try:
                    brisden.get_transc_counts_from_gtf("unused")
                except RecursionError as exc:
                    failed.append(("counting", str(exc)))

            limit = sys.getrecursionlimit()
            with rebound("get_transcr_from_gtf", lambda _path: (sequence, len(transcripts))):
                sys.setrecursionlimit(frame_depth() + 100)
                try:
                    dive(levels, probe)
                except RecursionError:
                    failed.append(("before counting",))
                finally:
                    sys.setrecursionlimit(limit)
            return failed, [state(t)[:2] for t in transcripts]

        seen = set()
        for levels in range(40, 110):
            with self.subTest(levels=levels):
                expected = deep(levels, AsListSubclass())
                self.assertEqual(deep(levels, Input()), expected)
                seen.add(expected[0][0][0] if expected[0] else "none")
        self.assertIn("none", seen)  # the levels went from room enough to too deep
        self.assertIn("before counting", seen)


def frame_depth():
    depth, frame = 0, sys._getframe(1)
    while frame is not None:
        depth, frame = depth + 1, frame.f_back
    return depth


def dive(levels, action):
    if levels == 0:
        return action()
    return dive(levels - 1, action)


class SampleNameTest(TwinCase):
    """The sample name is worked out without the pattern on the shortcut;
    the pattern's own answers, and failures, are the reference."""

    TIDS = ["sampleA.12.3", "run.7.12.3", "sampleA.12.3.extra", "tx1", "", ".1.2", "a..1.2",
            "a.1..2", "a.1.2.", "a.1.", "a.1.1.1.1", "a.1.x.2.3", "...1.1", "a.1.2\nb.3.4",
            "a\nb.1.2", "\n.1.2", "a.1.2\n", "a.\u0661\u0662.\u0663", "a.\u00b2.\u00b3",
            "a.\U0001d7d8.\U0001d7d9", "\u00e9t\u00e9.1.2", "a.1.\u0665x", "a.\uff11.\uff12"]

    def tids(self):
        rng = random.Random(5)
        alphabet = [".", ".", "1", "9", "\u0663", "\u00b2", "a", "\n", "\u00e9", "\U0001d7d8"]
        randoms = ["".join(rng.choice(alphabet) for _ in range(rng.randint(0, 9)))
                   for _ in range(300)]
        return self.TIDS + randoms

    def test_sample_names(self):
        for tid, build in self.builds():
            with self.subTest(tid=tid):
                result, _states = self.assert_same_both_ways(build, [AsListSubclass()])
                match = re.match(SAMPLE_TEXT, tid)
                if match:
                    self.assertEqual(result[1][0][8], match.group(1))
                else:
                    self.assertEqual(result[:2], ("raised", AttributeError))


    def test_other_sample_patterns(self):
        class Searching(object):
            """Not a compiled pattern: its match runs Python code."""
            def match(self, text):
                return re.search(SAMPLE_TEXT, text)

        patterns = [re.compile(SAMPLE_TEXT, re.ASCII), re.compile(SAMPLE_TEXT, re.DOTALL),
                    re.compile(r"(.*?)\.\d+"), Searching()]
        builds = self.builds()
        for pattern in patterns:
            with self.subTest(pattern=pattern), rebound("SAMPLE_REG", pattern):
                for tid, build in builds:
                    self.assertEqual(outcome(build), outcome(build, AsListSubclass()), tid)

    def test_a_pattern_that_only_looks_compiled(self):
        """A class made in Python can take the compiled pattern type's name,
        text and flags; it is called as any other object is."""
        pattern_type = type(re.compile(""))
        calls = []

        class Forged(object):
            pattern = SAMPLE_TEXT
            flags = int(re.UNICODE)  # what a compiled pattern gives

            def match(self, text):
                calls.append(text)
                return self

            def group(self, number):
                return "FAKE"

        Forged.__name__ = "%s.%s" % (pattern_type.__module__, pattern_type.__name__)
        with rebound("SAMPLE_REG", Forged()):
            result, _states = self.assert_same_both_ways(CASES["drift"], [AsListSubclass()])
        self.assertEqual([row[8] for row in result[1]], ["FAKE"] * 3)
        self.assertEqual(len(calls), 2 * 7)  # both routes, once per match

    def test_a_pattern_that_unbinds_itself_when_looked_at(self):
        """Looking at an attribute of SAMPLE_REG may run code that removes it
        from the module, and with it the last reference: nothing goes on
        using it (a freed object would crash under the debug allocator)."""
        code = "\n".join([
            "import re",
            "from quorvel import brisden",
            "from tests.test_counting_fast import CASES, AsListSubclass, SAMPLE_TEXT, outcome",
            "pattern_type = type(re.compile(''))",
            "class Forged(object):",
            "    def __getattribute__(self, name):",
            "        vars(brisden).pop('SAMPLE_REG', None)",
            "        if name == 'pattern':",
            "            return SAMPLE_TEXT",
            "        if name == 'flags':",
            "            return int(re.UNICODE)",
            "        if name == 'match':",
            "            return lambda text: re.match(SAMPLE_TEXT, text)",
            "        return object.__getattribute__(self, name)",
            "Forged.__name__ = '%s.%s' % (pattern_type.__module__, pattern_type.__name__)",
            "pattern = brisden.SAMPLE_REG",
            "for form in [None, AsListSubclass()]:",
            "    brisden.SAMPLE_REG = Forged()",  # held by the module alone
            "    result = outcome(CASES['drift']) if form is None else outcome(CASES['drift'], form)",
            "    print(result[0][:3])",
            "    brisden.SAMPLE_REG = pattern",
        ])
        done = support.run_python(code, env={"PYTHONMALLOC": "debug"})
        self.assertEqual(done.returncode, 0, done.stderr[-3000:])
        lines = done.stdout.splitlines()
        self.assertEqual(len(lines), 2, done.stdout)
        self.assertEqual(lines[0], lines[1])
        self.assertIn("NameError", lines[0])

    def builds(self):
        dotall = re.compile('transcript_id "(.*?)"', re.DOTALL)  # lets a line feed in

        def build(form, tid):
            with rebound("TRANSCRIPT_ID_REG", dotall):
                return [transcript(tid, TWO, form)]
        return [(tid, lambda form, tid=tid: build(form, tid)) for tid in self.tids()]


def shared_start(size, form=Input()):
    """Transcripts that all start at the same place and end far apart: the
    planned count looks at every pair, and none matches but itself."""
    return [transcript("s%d.%d.1" % (i % 3, i), [(1000, 2000 + 20 * i)], form)
            for i in range(size)]


class Stop(Exception):
    pass


@contextlib.contextmanager
def alarm_handler(handler, seconds, interval=0.0):
    previous = signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, seconds, interval)
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


@unittest.skipUnless(hasattr(signal, "setitimer"), "needs interval timers")
class SignalTest(unittest.TestCase):
    """Counting looks at pending signals as it goes, on both routes."""

    # Sizes at which counting takes a second or more on either route.
    ROUTES = [("planned", Input(), 30000), ("all pairs", OfSubclassedTranscripts(), 3000)]

    def test_a_handler_exception_stops_counting_at_once(self):
        for route, form, size in self.ROUTES:
            transcripts = shared_start(size, form)
            for collector_on in [True, False]:
                with self.subTest(route=route, collector_on=collector_on):
                    for t in transcripts:
                        t.set_found(0)
                    stop, seen = Stop(), []

                    def handler(signum, frame):
                        seen.append(gc.isenabled())
                        raise stop

                    was_enabled = gc.isenabled()
                    (gc.enable if collector_on else gc.disable)()
                    try:
                        with alarm_handler(handler, 0.02):
                            raised = support.raised(lambda: count(transcripts, size))
                        after = gc.isenabled()
                    finally:
                        (gc.enable if was_enabled else gc.disable)()
                    self.assertIs(raised, stop)
                    self.assertEqual(support.module_entries(raised),
                                     [("quorvel.brisden.get_transc_counts_from_gtf", 266),
                                      ("quorvel.brisden.brisden", 256)])
                    # The handler saw the collector as the caller left it.
                    self.assertEqual((seen, after), ([collector_on], collector_on))
                    self.assertEqual(transcripts[0].get_found(), 1)
                    self.assertEqual(transcripts[-1].get_found(), 0)  # never reached

    def test_what_a_handler_changes_is_seen_by_later_pairs(self):
        """A handler that returns has run Python code; whatever it changed,
        the pairs compared afterwards see it, as in the all-pairs loop."""
        def replace_last(transcripts):
            transcripts[-1] = transcript("new.1.1", [(1000, 2000)])  # equal to the first

        def move_last(transcripts):
            exons = [o for o in gc.get_referents(transcripts[-1]) if type(o) is list][0]
            exons[0] = transcripts[0][0]

        class Forged(object):
            def match(self, text):
                return self

            def group(self, number):
                return "FAKE"

        def rebind_pattern(transcripts):
            brisden.SAMPLE_REG = Forged()

        cases = [
            ("item replaced", replace_last, (2, "s0.0.1|new.1.1", "s0|new")),
            ("exon list changed", move_last, (2, "s0.0.1|s2.2999.1", "s0|s2")),
            ("SAMPLE_REG rebound", rebind_pattern, (1, "s2.2999.1", "FAKE")),
        ]
        for label, change, last_row in cases:
            with self.subTest(label), rebound("SAMPLE_REG", brisden.SAMPLE_REG):
                transcripts = shared_start(3000)
                changed = []

                def handler(signum, frame):
                    if not changed and transcripts[0].get_found() == 1:
                        changed.append(True)
                        change(transcripts)

                with alarm_handler(handler, 0.001, 0.001):
                    rows = count(transcripts, len(transcripts))
                self.assertEqual(changed, [True])
                self.assertEqual(tuple(rows[0][6:]), (1, "s0.0.1", "s0"))
                self.assertEqual(tuple(rows[-1][6:]), last_row)
                if label == "SAMPLE_REG rebound":
                    samples = [row[8] for row in rows]
                    renamed = samples.index("FAKE")
                    self.assertEqual(samples[renamed:], ["FAKE"] * (len(rows) - renamed))
                    self.assertNotIn("FAKE", samples[:renamed])
                else:
                    self.assertEqual([row[6] for row in rows[:-1]], [1] * (len(rows) - 1))


class GeneratedFileTest(TwinCase):

    def test_generated_files(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        for seed, shared in [(1, 0.4), (2, 0.9)]:
            path = os.path.join(folder.name, "%d.gtf" % seed)
            gen_gtf.main(["--lines", "12000", "--seed", str(seed), "--shared", str(shared),
                          "-o", path])
            with self.subTest(seed=seed):
                result, states = self.assert_same_both_ways(
                    lambda form: brisden.get_transcr_from_gtf(path)[0], [AsListSubclass()])
                self.assertEqual(result[0], "returned")
                self.assertGreater(sum(s[0] for s in states), len(states))


class LeakTest(unittest.TestCase):

    def test_no_leaks(self):
        cases = dict(CASES, long_names=fixed(("sampleA.1.1", TWO), ("sampleB.2.1", NEAR),
                                             ("sampleC.3.1", NEARER)))
        for label in ["long_names", "sample pattern fails first", "transcripts without exons"]:
            with self.subTest(label):
                # A leak of one block per call would show as 600; the
                # allocator's own caches wander by a few dozen.
                support.assert_no_leak(self, lambda: outcome(cases[label]), loops=600, slack=60)

    def test_no_leaks_counting_a_file(self):
        """Read by the module's own reader, whose records counting takes over;
        a transcript whose identifier names no sample fails the count last."""
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        attributes = 'gene_id "g"; transcript_id "tx1";'
        unnamed = (support.gtf_line(feature="transcript", attributes=attributes) +
                   support.gtf_line(attributes=attributes + ' exon_number "1";'))
        for label, tail in [("counted", ""), ("sample pattern fails", unnamed)]:
            with self.subTest(label):
                path = os.path.join(folder.name, label + ".gtf")
                with open(path, "w") as out:
                    out.write(support.generated_gtf(120) + tail)
                outcome = attempt(lambda: brisden.get_transc_counts_from_gtf(path))
                self.assertEqual(outcome[0], "returned" if not tail else "raised", outcome)
                # A leak here is a block or more a call (a record, a row);
                # from 3.12 on the interpreter's own caches add a few dozen
                # blocks over a run of calls, whatever is counted.
                support.assert_no_leak(self, lambda: brisden.get_transc_counts_from_gtf(path),
                                       loops=600, slack=300)


if __name__ == "__main__":
    unittest.main()
