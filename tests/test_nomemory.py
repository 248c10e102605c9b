"""Allocation failure: for every k, the k-th allocation of an operation
fails; each attempt raises MemoryError or succeeds, never crashes, and
leaves the objects it touched usable and as they were (or as the success
made them).

Every sweep runs in a fresh interpreter, so a crash fails one test instead
of ending the run. Allocation numbers are counted by _testcapi's hooks,
which see every allocator domain; only one allocation fails per attempt.
"""

import gc
import operator
import os
import shutil
import signal
import sys
import tempfile
import traceback
import unittest

from tests import support

try:
    import _testcapi
except ImportError:
    _testcapi = None

HAVE_HOOKS = hasattr(_testcapi, "set_nomemory") and hasattr(_testcapi, "remove_mem_hooks")
# Far above what any operation here allocates: reaching it means the sweep
# never got past the operation.
MAX_ATTEMPTS = 20000
# Fixed string hashes keep the allocation count of an attempt the same from
# one run to the next.
SWEEP_ENV = {"PYTHONHASHSEED": "0"}
# A forked import attempt takes milliseconds; one still running after this
# is stuck.
ATTEMPT_SECONDS = 5

EXON_LINE = support.gtf_line(chrom="chr2", start=1500, end=1620, strand="-",
                             attributes='gene_id "G1"; transcript_id "sA.4.1"; exon_number "2";')


def exon_lines(tid, spans, chrom="chr1", strand="+"):
    gene = tid.rsplit(".", 1)[0]
    attributes = 'gene_id "%s"; transcript_id "%s";' % (gene, tid)
    lines = [support.gtf_line(chrom=chrom, feature="transcript", start=spans[0][0],
                              end=spans[-1][1], strand=strand, attributes=attributes)]
    for number, (start, end) in enumerate(spans, 1):
        lines.append(support.gtf_line(chrom=chrom, start=start, end=end, strand=strand,
                                      attributes=attributes + ' exon_number "%d";' % number))
    return "".join(lines)


SMALL_GTF = ("# two samples, two matching transcripts\n"
             + exon_lines("sA.1.1", [(100, 200), (300, 400)])
             + exon_lines("sB.1.1", [(104, 198), (305, 400)])
             + exon_lines("sB.2.1", [(900, 1000)], chrom="chrX", strand="-"))


# What runs inside the fresh interpreter.

PATTERNS = ('gene_id "(.*?)"', 'transcript_id "(.*?)"', 'exon_number "(.*?)"', r"(.*)\.\d+\.\d+")


class SweepFailure(Exception):
    pass


def from_the_interpreter(exc):
    """True for what the interpreter raises when one of its own allocations
    fails: its locks, or the Python code of its library and import system
    (which reports some failures as SystemError)."""
    if isinstance(exc, RuntimeError) and str(exc) in ("can't allocate lock",
                                                      "can't allocate read lock"):
        return True
    if isinstance(exc, SystemError):
        entries = traceback.extract_tb(exc.__traceback__)
        return str(exc).startswith("<function ") or bool(
            entries and entries[-1][0] != support.FILE_LABEL)
    return False


def sweep(name, prepare, act, verify, report):
    """Fails the k-th allocation of `act(state)` for k = 1, 2, ... until an
    attempt ends without reaching it. `verify(state, result)` runs after each
    attempt with the hooks removed; `result` is None when MemoryError was
    raised."""
    memory_errors = successes = 0
    for k in range(1, MAX_ATTEMPTS):
        state = prepare()
        result = error = None
        reached = True
        _testcapi.set_nomemory(k - 1, k)
        try:
            result = act(state)
            reached = False
            bytearray(64)  # fails here when act() made fewer than k allocations
            reached = True
        except BaseException as exc:
            error = exc
        finally:
            _testcapi.remove_mem_hooks()
        if not reached:
            verify(state, result)
            report("%s attempts=%d memory_errors=%d successes=%d"
                   % (name, k, memory_errors, successes))
            return
        if error is not None and not isinstance(error, MemoryError):
            if not from_the_interpreter(error):
                raise SweepFailure("%s: allocation %d failed with %r" % (name, k, error))
        try:
            verify(state, result if error is None else None)
        except Exception as exc:
            raise SweepFailure("%s: after allocation %d failed (%s): %r"
                               % (name, k, "MemoryError" if error else "absorbed", exc))
        if error is None:
            successes += 1
        else:
            memory_errors += 1
        del state, result, error
    raise SweepFailure("%s: still allocating after %d attempts" % (name, MAX_ATTEMPTS))


def records_alive(brisden):
    return sum(isinstance(o, (brisden.Exon, brisden.Transcript)) for o in gc.get_objects())


def sweep_twice_without_growth(brisden, case, report):
    """A last sweep must leave no more records alive than it found and,
    unless the operation opens files (the interpreter's io keeps a block
    now and then when its own allocations fail), no more allocated blocks:
    no failure path keeps memory. The first sweep fills the caches."""
    name, prepare, act, verify, opens_files = case
    # Failures land on other allocations from one sweep to the next (the
    # collector moves them), so one warm-up sweep may leave caches of
    # traceback codes unfilled: two fill them.
    for _warm_up in range(2):
        sweep(name, prepare, act, verify, lambda line: None)
    gc.collect()
    records, blocks = records_alive(brisden), sys.getallocatedblocks()
    sweep(name, prepare, act, verify, report)
    gc.collect()
    grown = records_alive(brisden) - records
    if grown:
        raise SweepFailure("%s: %d records more alive after a second sweep" % (name, grown))
    grown = sys.getallocatedblocks() - blocks
    if grown > 20 and not opens_files:
        raise SweepFailure("%s: %d blocks more after a second sweep" % (name, grown))


def expect(condition, what):
    if not condition:
        raise AssertionError(what)


def transcript_is_consistent(t):
    """Its count matches its exon list, and every form still works."""
    exons = t[:]
    expect(len(t) == len(exons), "len %d, %d exons" % (len(t), len(exons)))
    expect(all(isinstance(e, type(exons[0])) for e in exons), "odd exon list")
    str(t)
    repr(t)
    if exons:
        t.to_bed()
        t.to_list()
    expect(t == t, "not equal to itself")


def build_cases(brisden, path):
    """(name, prepare, act, verify, opens_files) for each swept operation."""
    Exon, Transcript = brisden.Exon, brisden.Transcript

    class Line(str):
        pass

    class SubExon(Exon):
        pass

    def make_exon(line=EXON_LINE, cls=Exon):
        return cls(line)

    model = make_exon()
    model_forms = (str(model), repr(model), model.to_bed())

    def exon_is_model(e):
        expect((str(e), repr(e), e.to_bed()) == model_forms, "exon differs: %r" % (e,))
        expect(e == model, "exon unequal to its model")

    def constructed(state, result):
        expect(state == EXON_LINE, "line changed")
        if result is not None:
            exon_is_model(result)

    cases = [
        ("Exon(line)", lambda: EXON_LINE, lambda line: Exon(line), constructed, False),
        ("Exon(gtf_line=line)", lambda: EXON_LINE, lambda line: Exon(gtf_line=line), constructed,
         False),
        ("Exon(str subclass)", lambda: Line(EXON_LINE), lambda line: Exon(line), constructed,
         False),
        ("Exon subclass", lambda: EXON_LINE, lambda line: SubExon(line), constructed, False),
    ]

    def transcript_of(*spans, **kwargs):
        t = Transcript()
        for number, (start, end) in enumerate(spans, 1):
            attributes = 'gene_id "g"; transcript_id "sA.7.1"; exon_number "%d";' % number
            t += Exon(support.gtf_line(chrom="chr1", start=start, end=end, strand="+",
                                       attributes=attributes))
        for name in kwargs.get("similar", ()):
            t.add_similar(name)
        for name in kwargs.get("samples", ()):
            t.add_sample(name)
        return t

    def adding(exons_before):
        spans = [(100 + 200 * i, 200 + 200 * i) for i in range(exons_before)]

        def prepare():
            t = transcript_of(*spans)
            return t, make_exon(), t.to_list() if spans else None

        def act(state):
            return operator.iadd(state[0], state[1])

        def verify(state, result):
            t, e, old_list = state
            transcript_is_consistent(t)
            if result is not None:
                expect(result is t, "+= gave another object")
            if len(t) == exons_before:
                expect(result is None, "success without the exon")
                expect((t.to_list() if spans else None) == old_list, "changed by a failure")
            else:
                expect(len(t) == exons_before + 1 and t[-1] is e, "exon not last")
                expect(t.to_list()[3] == ("sA.7.1" if spans else "sA.4.1"), "identifier")
        return verify, prepare, act

    # The first exon places the transcript; the fifth makes its list grow.
    for exons_before in (0, 4):
        verify, prepare, act = adding(exons_before)
        cases.append(("+= (%d exons before)" % exons_before, prepare, act, verify, False))

    t = transcript_of((1000, 1200), (1500, 1650), similar=["sA.7.1", "sB.3.2"],
                      samples=["sA", "sB"])
    same = transcript_of((1003, 1199), (1500, 1652))
    e = make_exon()

    def text(name, obj, form):
        expected = form(obj)

        def verify(state, result):
            expect(result is None or result == expected, "%s gave %r" % (name, result))
            expect(form(obj) == expected, "%s changed" % name)
            if isinstance(obj, Transcript):
                transcript_is_consistent(obj)
            else:
                exon_is_model(obj)
        cases.append((name, lambda: obj, form, verify, False))

    for form_name, form in (("str", str), ("repr", repr), ("to_bed", operator.methodcaller("to_bed")),
                            ("to_list", operator.methodcaller("to_list"))):
        if form_name != "to_list":
            text("%s(exon)" % form_name, e, form)
        text("%s(transcript)" % form_name, t, form)
    text("transcript == transcript", t, lambda obj: obj == same)
    text("exon == exon", e, lambda obj: obj == model)

    with open(path) as gtf:
        text_of_file = gtf.read()

    def exported(pair):
        transcripts, count = pair
        return [x.to_list() for x in transcripts], count

    expected_read = exported(brisden.get_transcr_from_gtf(path))

    def read_verify(state, result):
        expect(result is None or exported(result) == expected_read, "read %r" % (result,))
        with open(path) as gtf:
            expect(gtf.read() == text_of_file, "file changed")

    cases.append(("get_transcr_from_gtf", lambda: path, brisden.get_transcr_from_gtf, read_verify,
                  True))

    expected_counts = brisden.get_transc_counts_from_gtf(path)

    def counts_verify(state, result):
        expect(result is None or result == expected_counts, "counted %r" % (result,))

    cases.append(("get_transc_counts_from_gtf", lambda: path, brisden.get_transc_counts_from_gtf,
                  counts_verify, True))

    # The counting alone, on transcripts read beforehand.
    own_reader = brisden.get_transcr_from_gtf

    def counting_prepare():
        transcripts, count = own_reader(path)
        brisden.get_transcr_from_gtf = lambda _: (transcripts, count)
        return transcripts

    def counting_verify(transcripts, result):
        brisden.get_transcr_from_gtf = own_reader
        expect(result is None or result == expected_counts, "counted %r" % (result,))
        for x in transcripts:
            transcript_is_consistent(x)
            expect(all(type(name) is str for name in x.get_similar()), "odd similar_ls")
            expect(x.get_found() <= len(x.get_similar()), "found above the matches")

    cases.append(("counting (replaced reader)", counting_prepare,
                  lambda _: brisden.get_transc_counts_from_gtf(path), counting_verify, False))
    return cases


def run_sweeps(path, names):
    """Runs the named sweeps and prints one line each; exits 1 on the first
    one that fails."""
    from quorvel import brisden
    cases = dict((case[0], case) for case in build_cases(brisden, path))
    for name in names:
        try:
            sweep_twice_without_growth(brisden, cases[name], print)
        except SweepFailure as failure:
            print("FAILED", failure)
            sys.exit(1)
    sys.stdout.flush()


# Exit statuses of one import attempt.
IMPORT_FAILED, IMPORT_ABSORBED, IMPORT_NOT_REACHED, IMPORT_LOCK_STUCK, HUNG = 10, 11, 12, 13, 14
# An attempt after which the module's namespaces hold objects of no type:
# freed or never-written memory, a crash in the making.
IMPORT_CORRUPTED = 15
# Outcomes of the probe of the interpreter's own dicts (dict_growth_probe).
DICT_GROWTH_SOUND, DICT_GROWTH_CORRUPTS = 20, 21
# An attempt that AddressSanitizer stopped (see import_sweep_env); a crash.
SANITIZER_STOPPED = 86


def import_sweep_env():
    """Under AddressSanitizer, an import attempt that it stops ends with its
    own status and reports on standard error, like a crash the sweep tells
    apart from the interpreter's own ones."""
    env = dict(SWEEP_ENV)
    for name in ("ASAN_OPTIONS", "LSAN_OPTIONS"):  # the last exit code given wins
        if os.environ.get(name):
            env[name] = "%s:log_path=stderr:exitcode=%d" % (os.environ[name], SANITIZER_STOPPED)
    return env


def failing_import(name, k):
    """Imports `name` with allocation k failing; (reached, exception)."""
    reached = True
    error = None
    _testcapi.set_nomemory(k - 1, k)
    try:
        __import__(name)
        reached = False
        bytearray(64)  # fails here when the import made fewer than k allocations
        reached = True
    except BaseException as exc:
        error = exc
    finally:
        _testcapi.remove_mem_hooks()
    return reached, error


def known_types():
    """The ids of every type the interpreter has readied: object and its
    subclasses, all the way down."""
    ids = set([id(object)])
    todo = [object]
    while todo:
        for sub in type.__subclasses__(todo.pop()):
            if id(sub) not in ids:
                ids.add(id(sub))
                todo.append(sub)
    return ids


def objects_of_no_type():
    """Where the module's namespace or its record types' namespaces hold a
    key or value whose type the interpreter does not know. Only ids are
    compared: such an object is freed memory or memory never written."""
    module = sys.modules.get("quorvel.brisden")
    if module is None:
        return []
    types = known_types()
    found = []
    owners = [("quorvel.brisden", module)]
    for name in ("Exon", "Transcript"):
        record = vars(module).get(name)
        if isinstance(record, type):
            owners.append((name, record))
    for owner_name, owner in owners:
        for key, value in list(vars(owner).items()):
            if id(type(key)) not in types:
                found.append("a key of %s.__dict__" % owner_name)
            elif id(type(value)) not in types:
                found.append("%s.__dict__[%r]" % (owner_name, key))
    return found


def import_attempt(k, path, expected_counts):
    """Fails allocation k of the first `import quorvel.brisden`, then imports
    again without failure and uses the module; the outcome as exit status,
    1 and a traceback when something is wrong."""
    reached, error = failing_import("quorvel.brisden", k)
    if error is not None and not isinstance(error, (MemoryError, ImportError)):
        if not from_the_interpreter(error):
            traceback.print_exception(type(error), error, error.__traceback__)
            return 1
    try:
        return use_after_import(reached, error, path, expected_counts)
    except Exception:
        corrupted = objects_of_no_type()
        if not corrupted:
            raise
        traceback.print_exc()
        print("objects of no type: %s" % ", ".join(corrupted), file=sys.stderr)
        return IMPORT_CORRUPTED


def use_after_import(reached, error, path, expected_counts):
    if error is not None:
        sys.modules.pop("quorvel.brisden", None)  # 3.6 leaves the partial module there
        import quorvel.brisden
    from quorvel import brisden
    e = brisden.Exon(EXON_LINE)
    t = brisden.Transcript()
    t += e
    expect(str(t).endswith(str(e)) and t.to_list()[:5] == ["chr2", 1500, 1620, "sA.4.1", 1],
           "records after the import")
    for record in (brisden.Exon, brisden.Transcript):
        names = sorted(name for name in vars(record) if "reduce" in name or "setstate" in name)
        expect(names == ["__reduce__", "__setstate__"], "pickling refusal of %s: %s"
               % (record.__name__, names))
    expect(brisden.get_transc_counts_from_gtf(path) == expected_counts, "counts")
    if not reached:
        return IMPORT_NOT_REACHED
    return IMPORT_FAILED if error else IMPORT_ABSORBED


def dict_growth_probe():
    """Whether a dict that fails to grow still reports the entry added: it
    then counts an entry it lacks, and its next growth copies memory past
    its last entry into the table. CPython 3.13.0's setdefault does so,
    which PyType_Ready uses to fill a type's namespace and interning to
    record a string."""
    d = {}
    for i in range(5):  # as many as the smallest table holds
        d["key%d" % i] = i
    key = "new_key"
    _testcapi.set_nomemory(0, 1)
    try:
        d.setdefault(key, None)
    except MemoryError:
        return DICT_GROWTH_SOUND
    except SystemError:  # "returned a result with an exception set"
        pass
    finally:
        _testcapi.remove_mem_hooks()
    return DICT_GROWTH_SOUND if key in d else DICT_GROWTH_CORRUPTS


def control_attempt(k, name):
    reached, _ = failing_import(name, k)
    return IMPORT_FAILED if reached else IMPORT_NOT_REACHED


def end_hung_attempt(signum, frame):
    """Ends a stuck attempt, telling apart the one way the interpreter gets
    stuck by itself: a failed import can leave the import system's lock of
    a module held (3.6), and the next import of that module waits forever."""
    while frame is not None:
        code = frame.f_code
        if code.co_name == "acquire" and code.co_filename == "<frozen importlib._bootstrap>":
            os._exit(IMPORT_LOCK_STUCK)
        frame = frame.f_back
    os._exit(HUNG)


def in_child(attempt, *args):
    """Runs `attempt(*args)` in a forked child; its exit status, or minus the
    signal that ended it."""
    sys.stdout.flush()
    sys.stderr.flush()
    child = os.fork()
    if child == 0:
        signal.signal(signal.SIGALRM, end_hung_attempt)
        signal.alarm(ATTEMPT_SECONDS)
        status = 1
        try:
            status = attempt(*args)
        except BaseException:
            traceback.print_exc()
        finally:
            sys.stdout.flush()
            sys.stderr.flush()
            os._exit(status)
    _, status = os.waitpid(child, 0)
    return -os.WTERMSIG(status) if os.WIFSIGNALED(status) else os.WEXITSTATUS(status)


def first_control_crash(name):
    """The first k at which importing the interpreter's own module `name`
    crashes the interpreter, or None."""
    for k in range(1, MAX_ATTEMPTS):
        status = in_child(control_attempt, k, name)
        if status < 0 or status == SANITIZER_STOPPED:
            return k
        if status == IMPORT_NOT_REACHED:
            return None
    return None


def sweep_import(path, expected_counts):
    """One forked child per k, from an interpreter that has not imported the
    module, until an import no longer reaches allocation k. Prints the
    outcomes; a crash is checked against the same sweep over the
    interpreter's own _pickle, as some lines crash there as well. An attempt
    that leaves objects of no type behind counts as a crash where the
    interpreter's dicts corrupt themselves when they cannot grow."""
    import importlib.util
    import re
    import quorvel
    # Served from re's cache and the finder's cache: re and the import
    # system are not what is swept here.
    for text in PATTERNS:
        re.compile(text)
    importlib.util.find_spec("quorvel.brisden")
    importlib.util.find_spec("_pickle")
    counts = {IMPORT_FAILED: 0, IMPORT_ABSORBED: 0, IMPORT_LOCK_STUCK: 0}
    crashes = []
    corrupted_by_interpreter = []
    dicts_corrupt = None  # probed at the first corrupted attempt
    for k in range(1, MAX_ATTEMPTS):
        status = in_child(import_attempt, k, path, expected_counts)
        if status == IMPORT_NOT_REACHED:
            break
        if status == IMPORT_CORRUPTED:
            # Counted as a crash only where the interpreter's own dicts
            # corrupt themselves when allocations fail; elsewhere it is ours.
            if dicts_corrupt is None:
                dicts_corrupt = in_child(dict_growth_probe) == DICT_GROWTH_CORRUPTS
            if not dicts_corrupt:
                print("FAILED attempt %d left objects of no type" % k)
                return
            corrupted_by_interpreter.append(k)
        if status < 0 or status in (SANITIZER_STOPPED, IMPORT_CORRUPTED):
            crashes.append(k)
        elif status in counts:
            counts[status] += 1
        else:
            print("FAILED attempt %d ended with status %d" % (k, status))
            return
    else:
        print("FAILED still importing after %d attempts" % MAX_ATTEMPTS)
        return
    print("import attempts=%d memory_errors=%d absorbed=%d import_lock_stuck=%d crashed=%s"
          " corrupted_by_interpreter=%s"
          % (k, counts[IMPORT_FAILED], counts[IMPORT_ABSORBED], counts[IMPORT_LOCK_STUCK],
             crashes, corrupted_by_interpreter))
    if crashes:
        print("control crashed at %s" % first_control_crash("_pickle"))


# What runs in the test runner.

@unittest.skipUnless(HAVE_HOOKS, "needs _testcapi.set_nomemory")
class AllocationFailureTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp()
        cls.path = os.path.join(cls.folder, "small.gtf")
        with open(cls.path, "w") as gtf:
            gtf.write(SMALL_GTF)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder)

    def run_sweeps(self, names):
        code = ("from tests.test_nomemory import run_sweeps; run_sweeps(%r, %r)"
                % (self.path, names))
        done = support.run_python(code, env=SWEEP_ENV)
        self.assertEqual(done.returncode, 0, "%s\n%s" % (done.stdout, done.stderr[-3000:]))
        self.assertEqual(done.stderr, "")
        lines = done.stdout.splitlines()
        self.assertEqual([line.split(" attempts=")[0] for line in lines], names)
        errors = [int(line.split("memory_errors=")[1].split()[0]) for line in lines]
        self.assertGreater(sum(errors), 0)  # the hooks did fail allocations

    def test_exon_construction(self):
        self.run_sweeps(["Exon(line)", "Exon(gtf_line=line)", "Exon(str subclass)",
                         "Exon subclass"])

    def test_adding_exons(self):
        self.run_sweeps(["+= (0 exons before)", "+= (4 exons before)"])

    def test_text_forms_exports_and_comparison(self):
        self.run_sweeps(["str(exon)", "str(transcript)", "repr(exon)", "repr(transcript)",
                         "to_bed(exon)", "to_bed(transcript)", "to_list(transcript)",
                         "transcript == transcript", "exon == exon"])

    def test_reading_and_counting(self):
        self.run_sweeps(["get_transcr_from_gtf", "get_transc_counts_from_gtf",
                         "counting (replaced reader)"])

    @unittest.skipUnless(hasattr(os, "fork"), "one forked interpreter per attempt")
    def test_module_import(self):
        code = ("from quorvel import brisden; print(repr(brisden.get_transc_counts_from_gtf(%r)))"
                % self.path)
        expected_counts = support.run_python(code).stdout.strip()
        code = ("from tests.test_nomemory import sweep_import; sweep_import(%r, %s)"
                % (self.path, expected_counts))
        done = support.run_python(code, env=import_sweep_env())
        self.assertEqual(done.returncode, 0, done.stderr[-3000:])
        lines = done.stdout.splitlines()
        self.assertTrue(lines and lines[0].startswith("import attempts="),
                        "%s\n%s" % (done.stdout, done.stderr[-3000:]))
        self.assertNotIn(" memory_errors=0 ", lines[0])
        if "crashed=[]" not in lines[0]:
            self.assertNotEqual(lines[1], "control crashed at None", lines[0])
            self.skipTest("this interpreter crashes by itself when allocations fail during an "
                          "import (%s); %s" % (lines[1], lines[0]))


if __name__ == "__main__":
    unittest.main()
