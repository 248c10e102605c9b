"""Runs the whole unittest suite and ends with one machine-readable line:

    QUORVEL-RESULT passed=N failed=N skipped=N

Run from the repository root: `python tests/run.py [-v]`. A test counts
once: failed if it or any of its subtests failed or raised, skipped if it was
skipped as a whole, passed otherwise. An error outside any test (a class or
module fixture) counts as one failed test. Exit status 0 when nothing failed.
QUORVEL_GC_THRESHOLD=N sets the collector's threshold for the run.
"""

import gc
import os
import sys
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class CountingResult(unittest.TextTestResult):
    """A text result that also keeps one outcome per test."""

    def __init__(self, *args, **kwargs):
        super(CountingResult, self).__init__(*args, **kwargs)
        self.counts = {"passed": 0, "failed": 0, "skipped": 0}
        self._outcome = None

    def startTest(self, test):
        super(CountingResult, self).startTest(test)
        self._outcome = "passed"

    def stopTest(self, test):
        super(CountingResult, self).stopTest(test)
        if self._outcome is not None:
            self.counts[self._outcome] += 1
        self._outcome = None

    def _mark_failed(self):
        if self._outcome is None:  # a fixture outside any test
            self.counts["failed"] += 1
        else:
            self._outcome = "failed"

    def addError(self, test, err):
        super(CountingResult, self).addError(test, err)
        self._mark_failed()

    def addFailure(self, test, err):
        super(CountingResult, self).addFailure(test, err)
        self._mark_failed()

    def addUnexpectedSuccess(self, test):
        super(CountingResult, self).addUnexpectedSuccess(test)
        self._mark_failed()

    def addSubTest(self, test, subtest, err):
        super(CountingResult, self).addSubTest(test, subtest, err)
        if err is not None:
            self._mark_failed()

    def addSkip(self, test, reason):
        super(CountingResult, self).addSkip(test, reason)
        if self._outcome == "passed" and not isinstance(test, unittest.case._SubTest):
            self._outcome = "skipped"


def main(argv):
    if sys.path and os.path.abspath(sys.path[0]) == os.path.join(ROOT, "tests"):
        sys.path[0] = ROOT  # run as a script: import the tests as a package
    verbosity = 2 if "-v" in argv[1:] else 1
    suite = unittest.defaultTestLoader.discover(os.path.join(ROOT, "tests"), top_level_dir=ROOT)
    runner = unittest.TextTestRunner(verbosity=verbosity, resultclass=CountingResult)
    apply_gc_threshold()
    result = runner.run(suite)
    sys.stderr.flush()
    counts = result.counts
    print("QUORVEL-RESULT passed=%d failed=%d skipped=%d"
          % (counts["passed"], counts["failed"], counts["skipped"]))
    sys.stdout.flush()
    return 1 if counts["failed"] else 0


def apply_gc_threshold():
    """QUORVEL_GC_THRESHOLD=N runs the tests under gc.set_threshold(N); 1
    starts a collection at almost every allocation of a tracked object."""
    value = os.environ.get("QUORVEL_GC_THRESHOLD")
    if value:
        gc.set_threshold(int(value))


if __name__ == "__main__":
    sys.exit(main(sys.argv))
