"""Helpers shared by the test modules (standard library only, 3.6 syntax)."""

import contextlib
import gc
import os
import subprocess
import sys
import traceback
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Under AddressSanitizer (tools/test-sanitized) a process reserves
# terabytes of address space for its shadow and keeps freed memory in
# quarantine, so caps on the address space and peaks of resident memory
# say nothing of the engine's own use there.
UNDER_SANITIZER = any(os.environ.get(name) for name in ("ASAN_OPTIONS", "LSAN_OPTIONS"))
skip_under_sanitizer = unittest.skipIf(
    UNDER_SANITIZER, "AddressSanitizer's own address space and quarantine")
FILE_LABEL = "quorvel/brisden"


def gtf_line(chrom="chr2", feature="exon", start="1500", end="1620", strand="-",
             attributes='gene_id "G1"; transcript_id "G1.4"; exon_number "2";',
             source="src", score=".", frame=".", end_of_line="\n"):
    """One GTF line from its columns; every column may be any text."""
    columns = [chrom, source, feature, str(start), str(end), score, strand, frame, attributes]
    return "\t".join(columns) + end_of_line


def assert_no_leak(testcase, function, loops=200, slack=10):
    """Calls `function` repeatedly and fails if allocated blocks keep growing.

    Exceptions raised by `function` are swallowed, so failing paths can be
    checked too; a warm-up round fills caches first.
    """
    def run(n):
        for _ in range(n):
            try:
                function()
            except Exception:
                pass
    run(loops // 4 or 1)
    gc.collect()
    before = sys.getallocatedblocks()
    run(loops)
    gc.collect()
    after = sys.getallocatedblocks()
    testcase.assertLess(after - before, slack,
                        "allocated blocks grew by %d over %d calls" % (after - before, loops))


class ProfileRecorder(object):
    """Records (event, name, filename, line) of every profile event whose
    code object carries the module's file label."""

    def __init__(self, all_events=False):
        self.events = []
        self.args = []
        self.all_events = all_events

    def __call__(self, frame, event, arg):
        code = frame.f_code
        if self.all_events or code.co_filename == FILE_LABEL:
            self.events.append((event, code.co_name, code.co_filename, frame.f_lineno))
            self.args.append(arg)

    @contextlib.contextmanager
    def active(self):
        sys.setprofile(self)
        try:
            yield self
        finally:
            sys.setprofile(None)


def module_entries(exc):
    """(name, line) of the traceback entries with the module's file label."""
    return [(entry[2], entry[1]) for entry in traceback.extract_tb(exc.__traceback__)
            if entry[0] == FILE_LABEL]


def run_python(code, cwd=None, env=None, args=()):
    """Runs `code` in a fresh interpreter like this one, with the repository
    root on the path; returns the CompletedProcess (text mode)."""
    full_env = dict(os.environ)
    full_env["PYTHONPATH"] = ROOT + os.pathsep + full_env.get("PYTHONPATH", "")
    if env:
        full_env.update(env)
    return subprocess.run([sys.executable] + list(args) + ["-c", code], cwd=cwd or ROOT,
                          env=full_env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True)


def raised(action):
    """The exception that `action()` raises, traceback included (assertRaises
    strips it); AssertionError when nothing is raised."""
    try:
        action()
    except Exception as exc:
        return exc
    raise AssertionError("nothing raised by %r" % (action,))


_MISSING = object()


@contextlib.contextmanager
def rebound(name, value=_MISSING):
    """Rebinds (or, without a value, deletes) an attribute of quorvel.brisden
    for a while; the namespace keeps its order afterwards."""
    from quorvel import brisden
    namespace = vars(brisden)
    order = list(namespace)
    saved = namespace.get(name, _MISSING)
    if value is _MISSING:
        namespace.pop(name, None)
    else:
        namespace[name] = value
    try:
        yield
    finally:
        if saved is _MISSING:
            namespace.pop(name, None)
        else:
            namespace[name] = saved
            for later in order[order.index(name) + 1:]:
                namespace[later] = namespace.pop(later)


def package_copy(folder, files=()):
    """A copy of the package in `folder`: __init__.py, the module built for
    this interpreter and the extra (name, source) `files`; returns the path
    of the copied module."""
    import importlib.machinery
    import shutil
    package = os.path.join(folder, "quorvel")
    os.mkdir(package)
    shutil.copy(os.path.join(ROOT, "quorvel", "__init__.py"), package)
    for suffix in importlib.machinery.EXTENSION_SUFFIXES:
        built = os.path.join(ROOT, "quorvel", "brisden" + suffix)
        if os.path.isfile(built):
            break
    else:
        raise AssertionError("no built module for this interpreter in quorvel/")
    shutil.copy(built, package)
    for name, source in files:
        with open(os.path.join(package, name), "w") as stream:
            stream.write(source)
    return os.path.join(package, os.path.basename(built))


# Twins: one call on the direct route and on the literal one, compared by
# value. The direct route takes only exact str lines and plain dict tables,
# and the reader only seekable text files read without a profiler.

class LiteralStr(str):
    """A line that Exon construction reads the literal way (split, search, int)."""


class LiteralDict(dict):
    """A table that makes construction and reading take the literal route."""


@contextlib.contextmanager
def literal_tables():
    """_CHR2NUM rebound for a while to an equal dict of a subclass."""
    from quorvel import brisden
    with rebound("_CHR2NUM", LiteralDict(brisden._CHR2NUM)):
        yield


def _ignore_profile_event(frame, event, arg):
    pass


@contextlib.contextmanager
def profiler_installed():
    """A profiler that records nothing, active for a while."""
    previous = sys.getprofile()
    sys.setprofile(_ignore_profile_event)
    try:
        yield
    finally:
        sys.setprofile(previous)


def attempt(action):
    """What `action()` returns, or ("raised", type, message) if it fails."""
    try:
        return action()
    except Exception as exc:
        return ("raised", type(exc), str(exc))


def described(value):
    """A record, or a structure of records, as plain values: everything its
    text forms and accessors show, failures included."""
    from quorvel import brisden
    if isinstance(value, brisden.Exon):
        return ("Exon", type(value).__name__, attempt(lambda: str(value)),
                attempt(lambda: repr(value)), attempt(value.to_bed), value.get_start(),
                value.get_end(), [(type(f), f) for f in gc.get_referents(value)
                                   if not isinstance(f, (type, dict))])
    if isinstance(value, brisden.Transcript):
        return ("Transcript", attempt(value.to_list), attempt(lambda: str(value)),
                attempt(lambda: repr(value)), len(value),
                [(attempt(lambda: str(exon)), [type(f) for f in gc.get_referents(exon)])
                 for exon in value])
    if isinstance(value, (list, tuple)):
        return (type(value).__name__, [described(item) for item in value])
    return (type(value), value)


def outcome(action):
    """("returned", described result) or ("raised", type, message, entries)."""
    try:
        value = action()
    except Exception as exc:
        return ("raised", type(exc), str(exc), module_entries(exc))
    return ("returned", described(value))


def error_type(result):
    """The exception type of an `outcome`, or None for a result."""
    return result[1] if result[0] == "raised" else None


PIPE_CAPACITY = 65536  # what a pipe holds before its writer waits (Linux default)


def read_routes(function, data, directory, routes=("tables",)):
    """Outcomes of `function` given a GTF file that holds the bytes `data`,
    as {"direct": outcome, route: outcome}. Routes that force the literal
    reader: "tables" (a dict subclass bound), "profiler" (one installed) and
    "pipe" (the descriptor of a pipe, which cannot seek; small data only).
    Standard error is captured and compared as part of each outcome."""
    import io
    path = os.path.join(directory, "twin.gtf")
    with open(path, "wb") as stream:
        stream.write(data)

    def run(action):
        err = io.StringIO()
        with contextlib.redirect_stderr(err):
            result = outcome(action)
        return result, err.getvalue()

    results = {"direct": run(lambda: function(path))}
    for route in routes:
        if route == "tables":
            with literal_tables():
                results[route] = run(lambda: function(path))
        elif route == "profiler":
            with profiler_installed():
                results[route] = run(lambda: function(path))
        elif route == "pipe":
            if len(data) > PIPE_CAPACITY:
                raise ValueError("too much data for the pipe route: %d bytes" % len(data))
            reader, writer = os.pipe()
            try:
                written = 0
                while written < len(data):
                    written += os.write(writer, data[written:])
            finally:
                os.close(writer)
            results[route] = run(lambda: function(reader))  # open(reader) closes it
        else:
            raise ValueError("no such route: %r" % (route,))
    return results


def first_difference(a, b, where="outcome"):
    """Where two nested values first differ, with both sides shortened; None
    when they are equal."""
    if type(a) is type(b) and a == b:
        return None
    if isinstance(a, (list, tuple)) and isinstance(b, (list, tuple)) and type(a) is type(b):
        for index, (x, y) in enumerate(zip(a, b)):
            found = first_difference(x, y, "%s[%d]" % (where, index))
            if found:
                return found
        if len(a) != len(b):
            return "%s: length %d != %d" % (where, len(a), len(b))
        return None
    return "%s: %.300r != %.300r" % (where, a, b)


def assert_routes_agree(testcase, results, context=""):
    """Every route of `read_routes` (or any {name: outcome}) equals "direct"."""
    for route, result in results.items():
        if route != "direct":
            found = first_difference(results["direct"], result)
            if found:
                testcase.fail("%s: direct and %s routes differ at %s" % (context, route, found))


def generated_gtf(lines, seed=11, samples=3):
    """A deterministic multi-sample GTF text of about `lines` lines, written
    by bench/gen_gtf.py (imported from its file, the path left alone)."""
    import importlib.util
    path = os.path.join(ROOT, "bench", "gen_gtf.py")
    spec = importlib.util.spec_from_file_location("gen_gtf", path)
    generator = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(generator)
    return "\n".join(generator.generate(lines, samples, seed, 0.4)) + "\n"


def transcript_lists(t):
    """A transcript's exon list, similar_ls and sample_ls themselves, as any
    Python code reaches them: through the collector. The two bookkeeping
    lists are made on first use, so those not made yet are made here, empty
    (get_similar makes one, an add_sample taken back the other)."""
    t.get_similar()
    lists = [o for o in gc.get_referents(t) if type(o) is list]
    if len(lists) == 2:
        t.add_sample("made")
        lists = [o for o in gc.get_referents(t) if type(o) is list]
        del lists[2][:]
    exons, similar, samples = lists
    return exons, similar, samples
