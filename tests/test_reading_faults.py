"""Faults of get_transcr_from_gtf's direct route found from outside: it must
change nothing another thread or Python code can see (the collector's
switch), run no import while it reads, let a signal handler's exception
through at once, gather a line of any length in time linear in it, and take
only the interpreter's own text file for one."""

import builtins
import contextlib
import gc
import os
import signal
import subprocess
import sys
import textwrap
import unittest

from quorvel import brisden
from tests import support
from tests.test_reading_fast import BLOCK, TempDirCase, exons_share_identifiers

line = support.gtf_line

# Run first in a fresh interpreter: the module captures `open` at import, so
# it is bound there to one that decodes with a codec written in Python, whose
# decoder calls Probe.hook (when set) each time it decodes a piece. Then
# read(literal) reads FILE directly, or line by line when `literal`.
PROBE_PRELUDE = r'''
import builtins, codecs, gc, os, signal, sys, threading

class Probe(codecs.getincrementaldecoder("utf-8")):
    hook = None
    calls = 0

    def decode(self, data, final=False):
        Probe.calls += 1
        if Probe.hook:
            Probe.hook()
        return codecs.getincrementaldecoder("utf-8").decode(self, data, final)

def search(name):
    if name == "quorvel_probe":
        return codecs.CodecInfo(codecs.utf_8_encode, codecs.utf_8_decode,
                                incrementaldecoder=Probe, name="quorvel_probe")
    return None

codecs.register(search)
real_open = builtins.open
builtins.open = lambda name: real_open(name, encoding="quorvel_probe")
from quorvel import brisden
builtins.open = real_open

class Table(dict):
    pass

def shares(transcripts):
    for t in transcripts:
        fields = [gc.get_referents(exon) for exon in t]
        if any(a[1] is b[1] for a, b in zip(fields, fields[1:])):
            return True
    return False

def read(literal):
    """("returned", direct route taken) or ("raised", type name, entries)."""
    saved = brisden._CHR2NUM
    if literal:
        brisden._CHR2NUM = Table(saved)
    Probe.calls = 0
    try:
        transcripts, n = brisden.get_transcr_from_gtf(os.environ["QUORVEL_TEST_FILE"])
    except BaseException as exc:
        import traceback
        entries = [(e[2], e[1]) for e in traceback.extract_tb(exc.__traceback__)
                   if e[0] == "quorvel/brisden"]
        return ("raised", type(exc).__name__, entries)
    finally:
        brisden._CHR2NUM = saved
    return ("returned", shares(transcripts))
'''


def run_probe(testcase, path, body):
    """Runs the prelude and then `body` in a fresh interpreter, with FILE the
    GTF file at `path`; the value of the last line `body` prints."""
    code = PROBE_PRELUDE + textwrap.dedent(body)
    done = support.run_python(code, env={"QUORVEL_TEST_FILE": path})
    testcase.assertEqual(done.returncode, 0, done.stderr)
    return eval(done.stdout.strip().splitlines()[-1])


class ProbeCase(TempDirCase):

    @classmethod
    def setUpClass(cls):
        cls.text = support.generated_gtf(4000)  # several blocks

    def setUp(self):
        super(ProbeCase, self).setUp()
        self.path = self.write(self.text)


class CollectorTest(ProbeCase):
    """The reader never switches the collector: what Python code and other
    threads see of it during a read is what they would see without one."""

    def test_seen_while_the_file_is_decoded(self):
        seen = run_probe(self, self.path, r'''
            callback = lambda phase, info: None
            gc.callbacks.append(callback)
            gc.set_threshold(321, 9, 8)
            looks = []
            Probe.hook = lambda: looks.append(
                (gc.isenabled(), gc.get_threshold(), gc.callbacks == [callback]))
            results = {}
            for enabled in (True, False):
                for literal in (False, True):
                    (gc.enable if enabled else gc.disable)()
                    del looks[:]
                    outcome = read(literal)
                    results[enabled, literal] = (outcome, sorted(set(looks)),
                                                 gc.isenabled(), gc.get_threshold())
            print(results)
        ''')
        for (enabled, literal), (outcome, looks, after, threshold) in sorted(seen.items()):
            with self.subTest(enabled=enabled, literal=literal):
                self.assertEqual(outcome, ("returned", not literal))
                self.assertEqual(looks, [(enabled, (321, 9, 8), True)])
                self.assertIs(after, enabled)
                self.assertEqual(threshold, (321, 9, 8))

    def test_another_thread_switching_it_during_a_read(self):
        seen = run_probe(self, self.path, r'''
            results = {}
            for enabled in (True, False):
                for literal in (False, True):
                    (gc.enable if enabled else gc.disable)()
                    switch = gc.disable if enabled else gc.enable

                    def hook():
                        Probe.hook = None
                        thread = threading.Thread(target=switch)
                        thread.start()
                        thread.join()
                    Probe.hook = hook
                    outcome = read(literal)
                    results[enabled, literal] = (outcome, gc.isenabled())
            print(results)
        ''')
        for (enabled, literal), (outcome, after) in sorted(seen.items()):
            with self.subTest(enabled=enabled, literal=literal):
                self.assertEqual(outcome, ("returned", not literal))
                self.assertIs(after, not enabled)  # the other thread's switch stands

    def test_collections_go_on_during_a_read(self):
        seen = run_probe(self, self.path, r'''
            gc.enable()
            made = []

            def hook():
                Probe.hook = None
                before = gc.get_stats()[0]["collections"]
                for _ in range(5 * gc.get_threshold()[0]):
                    cycle = []
                    cycle.append(cycle)
                made.append(gc.get_stats()[0]["collections"] - before)
            results = {}
            for literal in (False, True):
                Probe.hook = hook
                del made[:]
                results[literal] = (read(literal), made[0] > 0)
            print(results)
        ''')
        for literal, (outcome, collected) in sorted(seen.items()):
            with self.subTest(literal=literal):
                self.assertEqual(outcome, ("returned", not literal))
                self.assertTrue(collected)

    def test_no_import_while_reading(self):
        names = []
        real_import = builtins.__import__

        def recording_import(name, *args, **kwargs):
            names.append(name)
            return real_import(name, *args, **kwargs)
        for route in ("direct", "literal"):
            with self.subTest(route):
                tables = support.literal_tables() if route == "literal" else contextlib.ExitStack()
                with tables:
                    del names[:]
                    builtins.__import__ = recording_import
                    try:
                        transcripts, _ = brisden.get_transcr_from_gtf(self.path)
                    finally:
                        builtins.__import__ = real_import
                self.assertEqual(names, [])
                self.assertIs(exons_share_identifiers(transcripts), route == "direct")

    def test_every_record_that_can_hold_a_cycle_is_tracked(self):
        for route in ("direct", "literal", "restarted"):
            with self.subTest(route):
                path = self.path
                if route == "restarted":  # a line the direct route leaves after many
                    path = self.write(self.text + line(start="+5"), "restarted.gtf")
                if route == "literal":
                    with support.literal_tables():
                        transcripts, _ = brisden.get_transcr_from_gtf(path)
                else:
                    transcripts, _ = brisden.get_transcr_from_gtf(path)
                self.assertTrue(gc.is_tracked(transcripts))
                exon_lists = [o for t in transcripts for o in gc.get_referents(t)
                              if type(o) is list]
                self.assertEqual(len(exon_lists), len(transcripts))
                self.assertTrue(all(gc.is_tracked(t) for t in transcripts))
                self.assertTrue(all(gc.is_tracked(exons) for exons in exon_lists))

    def test_cycles_through_what_was_read_are_collected(self):
        enabled = gc.isenabled()
        gc.disable()  # so that only the collection below finds them
        try:
            for route in ("direct", "literal"):
                with self.subTest(route):
                    if route == "literal":
                        with support.literal_tables():
                            transcripts, _ = brisden.get_transcr_from_gtf(self.path)
                    else:
                        transcripts, _ = brisden.get_transcr_from_gtf(self.path)
                    gc.collect()
                    first, last = transcripts[0], transcripts[-1]
                    exons = [o for o in gc.get_referents(first) if type(o) is list][0]
                    exons.append(first)  # transcript -> its exon list -> transcript
                    transcripts.append(transcripts)  # the result list holds itself
                    del first, last, exons, transcripts
                    self.assertGreaterEqual(gc.collect(), 3)
                    self.assertEqual(gc.collect(), 0)
        finally:
            if enabled:
                gc.enable()


class SignalTest(ProbeCase):
    """A signal handler's exception during a read goes to the caller at once,
    unchanged, whichever way the file is read; the file is not read again."""

    def test_handler_exception_during_the_read(self):
        seen = run_probe(self, self.path, r'''
            class Late(Exception):
                pass

            def raising(kind):
                def handler(signum, frame):
                    signal.signal(signum, signal.SIG_DFL)
                    raise kind("from the handler")
                return handler
            cases = [("SIGALRM", TimeoutError), ("SIGALRM", ValueError),
                     ("SIGALRM", Late), ("SIGINT", None)]
            results = {}
            for name, kind in cases:
                for literal in (False, True):
                    signum = getattr(signal, name)
                    signal.signal(signum, raising(kind) if kind else signal.default_int_handler)

                    def hook():
                        if Probe.calls == 3:
                            os.kill(os.getpid(), signum)
                            for _ in range(100):  # the handler runs here
                                pass
                    Probe.hook = hook
                    outcome = read(literal)
                    results[name, kind.__name__ if kind else None, literal] = (
                        outcome, Probe.calls)
                    signal.signal(signum, signal.SIG_DFL if kind else signal.default_int_handler)
            print(results)
        ''')
        for (name, kind, literal), (outcome, calls) in sorted(seen.items(), key=repr):
            with self.subTest(name, kind=kind, literal=literal):
                self.assertEqual(outcome[:2], ("raised", kind or "KeyboardInterrupt"))
                self.assertIn(("quorvel.brisden.get_transcr_from_gtf", 233), outcome[2])
                if not literal:
                    self.assertEqual(calls, 3)  # no decoding after it: not read again

    @unittest.skipUnless(hasattr(signal, "setitimer"), "no interval timer")
    def test_alarm_idiom(self):
        path = self.write(support.generated_gtf(20000), "big.gtf")
        fired = []

        def handler(signum, frame):
            signal.setitimer(signal.ITIMER_REAL, 0)
            fired.append(True)
            raise TimeoutError("too slow")
        saved = signal.signal(signal.SIGALRM, handler)
        try:
            for route in ("direct", "literal"):
                with self.subTest(route):
                    del fired[:]
                    signal.setitimer(signal.ITIMER_REAL, 0.0005, 0.0005)
                    with self.assertRaises(TimeoutError):
                        if route == "literal":
                            with support.literal_tables():
                                brisden.get_transcr_from_gtf(path)
                        else:
                            brisden.get_transcr_from_gtf(path)
                    self.assertEqual(fired, [True])
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, saved)


class LongLineTest(TempDirCase):
    """A line longer than a block is gathered from many blocks, whatever the
    kinds of character each one brings, and read as line by line."""

    def test_lines_over_many_blocks(self):
        good = support.generated_gtf(300, seed=5)
        exon = line(attributes='gene_id "G1"; transcript_id "T.1"; exon_number "1";')
        transcript = line(feature="transcript", attributes='gene_id "G1"; transcript_id "T.1";')
        pieces = ("a" * (BLOCK * 2) + "\u0436" * BLOCK + "b" * (BLOCK // 2)
                  + "\U0001f600" * BLOCK)
        cases = [("comment", "#" + pieces + "\n"),
                 ("exon", exon[:-1] + ' note "%s";\n' % pieces),
                 ("identifier", transcript + exon.replace('"T.1"', '"%s"' % pieces)),
                 ("last line, no line end", exon[:-1] + ' note "%s";' % pieces),
                 ("failing", line(start=pieces))]
        for name, text in cases:
            with self.subTest(name):
                results = support.read_routes(brisden.get_transcr_from_gtf,
                                              (good + text + good).encode("utf-8"), self.dir)
                support.assert_routes_agree(self, results, name)

    @unittest.skipIf(any(os.environ.get(name) for name in ("ASAN_OPTIONS", "LSAN_OPTIONS")),
                     "AddressSanitizer reserves more address space than the cap")
    @unittest.skipUnless(os.path.exists("/dev/zero") and os.path.exists("/proc/self/status"),
                         "no /dev/zero or /proc")
    def test_endless_line_under_a_memory_cap(self):
        # Gathered piece by piece, the line would take minutes to reach the cap.
        code = textwrap.dedent(r'''
            import resource
            from quorvel import brisden
            with open("/proc/self/status") as status:
                size = [l for l in status if l.startswith("VmSize:")][0].split()[1]
            cap = int(size) * 1024 + (1 << 30)
            resource.setrlimit(resource.RLIMIT_AS, (cap, resource.RLIM_INFINITY))
            try:
                brisden.get_transcr_from_gtf("/dev/zero")
            except MemoryError:
                print("MemoryError")
        ''')
        env = dict(os.environ)
        env["PYTHONPATH"] = support.ROOT + os.pathsep + env.get("PYTHONPATH", "")
        try:
            done = subprocess.run([sys.executable, "-c", code], cwd=support.ROOT, env=env,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  universal_newlines=True, timeout=60)
        except subprocess.TimeoutExpired:
            self.fail("the endless line did not reach the memory cap in a minute")
        self.assertEqual(done.stdout.strip(), "MemoryError", done.stderr)


class TextFileGuardTest(unittest.TestCase):
    """Only the interpreter's own text file is read in blocks: an object of a
    class that merely calls itself _io.TextIOWrapper, returned by a rebound
    `open`, is iterated as any other file."""

    def test_named_like_the_text_file(self):
        seen = support.run_python(textwrap.dedent(r'''
            import builtins
            calls = []
            lines = ["chr1\tsrc\ttranscript\t10\t90\t.\t+\t.\tx\n",
                     "chr1\tsrc\texon\t10\t90\t.\t+\t.\t"
                     'gene_id "G"; transcript_id "G.1"; exon_number "1";\n']

            def method(name, value=None):
                def call(self, *args):
                    calls.append(name)
                    return value
                return call
            Fake = type("_io.TextIOWrapper", (object,), {
                "__iter__": lambda self: (calls.append("iter"), iter(lines))[1],
                "read": method("read", ""), "readline": method("readline", ""),
                "seekable": method("seekable", True), "tell": method("tell", 0),
                "seek": method("seek", 0), "close": method("close")})
            real_open = builtins.open
            builtins.open = lambda name: Fake()
            from quorvel import brisden
            builtins.open = real_open
            transcripts, n = brisden.get_transcr_from_gtf("anything")
            print(repr((type(Fake()).__name__, n, len(transcripts[0]), calls)))
        '''))
        self.assertEqual(seen.returncode, 0, seen.stderr)
        name, n, exons, calls = eval(seen.stdout.strip().splitlines()[-1])
        self.assertEqual(name, "_io.TextIOWrapper")
        self.assertEqual((n, exons), (1, 1))
        self.assertEqual(calls, ["iter", "close"])


if __name__ == "__main__":
    unittest.main()
