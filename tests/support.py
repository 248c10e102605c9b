"""Helpers shared by the test modules (standard library only, 3.6 syntax)."""

import contextlib
import gc
import os
import subprocess
import sys
import traceback

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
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
