"""The command line quorvel.command: arguments, table, summary, refusals
and exit codes, run as a user runs it."""

import gzip
import os
import signal
import subprocess
import sys
import time
import unittest
from urllib.parse import unquote

import quorvel
from tests import support
from tests.engine_support import (Folder, gtf, reference_rows, run_command, table_text,
                                  transcript)

LIVER = transcript("STRG.1.1", [(100, 200), (300, 400)]) + transcript(
    "STRG.2.1", [(1000, 1100)], "chr2", "-")
BRAIN = transcript("STRG.1.1", [(103, 205), (300, 399)])


class Command(unittest.TestCase):

    def setUp(self):
        self.folder = Folder()
        self.addCleanup(self.folder.remove)
        self.liver = self.folder.write("liver.gtf", LIVER)
        self.brain = self.folder.write("brain.gtf.gz", "")
        with gzip.open(self.brain, "wt") as out:
            out.write(BRAIN)

    def test_several_files_table_and_summary(self):
        done = run_command(self.liver, self.brain)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, table_text(reference_rows([("liver", LIVER),
                                                                 ("brain", BRAIN)])))
        self.assertEqual(done.stdout.splitlines()[2].split("\t"), [
            "chr1", "100", "400", "STRG.1.1", "2", "+", "2", "liver:STRG.1.1|brain:STRG.1.1",
            "liver|brain", "liver", "2"])
        self.assertEqual(done.stderr, (
            "quorvel: 3 transcripts read from 2 samples: liver 2, brain 1\n"
            "quorvel: matched by rule=ends max_shift=9\n"
            "quorvel: transcripts found in 1 sample: 1, 2 samples: 2\n"))

    def test_names_stdin_output_quiet(self):
        out = os.path.join(self.folder.path, "out.tsv")
        done = run_command("-q", "-o", out, "L=" + self.liver, "B=-", input=BRAIN)
        self.assertEqual((done.returncode, done.stdout, done.stderr), (0, "", ""))
        with open(out) as table:
            self.assertEqual(table.read(), table_text(reference_rows([("L", LIVER),
                                                                      ("B", BRAIN)])))
        self.assertEqual(oct(os.stat(out).st_mode & 0o777),
                         oct(0o666 & ~_umask()))

    def test_one_file_samples_from_identifiers(self):
        text = transcript("a.1.1", [(100, 200)]) + transcript("b.1.1", [(101, 201)])
        path = self.folder.write("merged.gtf", text)
        done = run_command("-q", path)
        self.assertEqual(done.stdout, table_text(reference_rows([(None, text)])))
        self.assertEqual(done.stdout, table_text(quorvel.count(path)))
        pattern = self.folder.write("named.gtf", transcript("x_1", [(100, 200)]))
        done = run_command("-q", "--sample-pattern", "^(.*)_", pattern)
        self.assertEqual(done.stdout.splitlines()[2].split("\t")[-3:], ["x", "x", "1"])

    def test_refusals_leave_the_output_alone(self):
        out = self.folder.write("out.tsv", "earlier table\n")
        bad = self.folder.write("bad.gtf", LIVER + gtf("chr1", "exon", 5, 1, "+", "z.1.1"))
        cases = [
            ([self.liver, bad], "quorvel: %s: line 6: start 5 is after end 1\n" % bad),
            (["x=" + bad], "quorvel: %s: line 6: start 5 is after end 1\n" % bad),
            ([os.path.join(self.folder.path, "none.gtf")],
             "quorvel: %s: No such file or directory\n"
             % os.path.join(self.folder.path, "none.gtf")),
            (["-"], "quorvel: <stdin>: line 1: expected 9 tab-separated columns, found 1\n"),
        ]
        for files, message in cases:
            with self.subTest(files=files):
                done = run_command("-o", out, *files, input="nonsense\n")
                self.assertEqual((done.returncode, done.stdout, done.stderr), (1, "", message))
                with open(out) as table:
                    self.assertEqual(table.read(), "earlier table\n")
                self.assertEqual(sorted(os.listdir(self.folder.path)),
                                 ["bad.gtf", "brain.gtf.gz", "liver.gtf", "out.tsv"])

    def test_usage_errors(self):
        cases = [
            ([], "the following arguments are required: FILE"),
            (["--sample-pattern", "(", self.liver], "sample pattern"),
            (["--sample-pattern", "(x)", self.liver, self.brain], "several files"),
            ([self.liver, self.liver], "sample 'liver'"),
            (["-", "-"], "standard input"),
            (["=" + self.liver], "needs a name"),
            (["a|b=" + self.liver, self.brain], "the sample name 'a|b' holds '|'"),
            (["a:b=" + self.liver], "the sample name 'a:b' holds ':'"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                done = run_command(*args)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertEqual(done.stdout, "")
                self.assertIn(text, done.stderr)
                self.assertTrue(done.stderr.startswith("usage: quorvel"), done.stderr)

    def test_inputs_without_transcripts(self):
        empty = self.folder.write("empty.gtf", "# nothing here\n")
        blank = self.folder.write("blank.gtf", "")
        header = table_text([])
        for files, summary in [
                ([empty], "quorvel: no transcripts read\n"),
                ([empty, blank], "quorvel: 0 transcripts read from 2 samples: empty 0, blank 0\n"
                                 "quorvel: matched by rule=ends max_shift=9\n"
                                 "quorvel: transcripts found in 1 sample: 0, 2 samples: 0\n")]:
            with self.subTest(files=files):
                done = run_command(*files)
                self.assertEqual((done.returncode, done.stdout, done.stderr), (0, header, summary))
        self.assertEqual(quorvel.count(empty), [])

    def test_memory_bound_passed_is_said(self):
        """A --memory bound the run went above is told after the summary,
        never passed in silence; one it kept adds nothing."""
        within = run_command(self.liver, self.brain)
        for memory, told in [("1", "1B"), ("1500", "1.5K"), ("64G", None)]:
            with self.subTest(memory=memory):
                done = run_command("--memory", memory, self.liver, self.brain)
                self.assertEqual((done.returncode, done.stdout), (0, within.stdout))
                lines = done.stderr.splitlines()
                self.assertEqual(lines[:3], within.stderr.splitlines())
                if told is None:
                    self.assertEqual(len(lines), 3, done.stderr)
                    continue
                self.assertEqual(len(lines), 4, done.stderr)
                self.assertRegex(lines[3], r"^quorvel: peak memory [0-9.]+M, above --memory %s "
                                           r"\(the interpreter, and the transcripts read: " % told)
                quiet = run_command("-q", "--memory", memory, self.liver, self.brain)
                self.assertEqual((quiet.returncode, quiet.stderr), (0, ""))

    def test_identifiers_written_to_be_split(self):
        ids = ["a|b.1.1", "a%7Cb.1.1", "c:d.1.1", "e%.1.1", "plain.1.1"]
        text = "".join(transcript(tid, [(100 + i, 200 + i)]) for i, tid in enumerate(ids))
        merged = self.folder.write("merged.gtf", text)
        lines = run_command("-q", merged).stdout.splitlines()
        written = ["a%7Cb.1.1", "a%257Cb.1.1", "c%3Ad.1.1", "e%25.1.1", "plain.1.1"]
        self.assertEqual([line.split("\t")[3] for line in lines[2:]], written)
        self.assertEqual(lines[2].split("\t")[7:], [
            "|".join(written), "a%7Cb|a%257Cb|c%3Ad|e%25|plain", "a%7Cb", "5"])
        lines = run_command("-q", "x=" + merged, "y=" + self.liver).stdout.splitlines()
        self.assertEqual(lines[2].split("\t")[7:9], [
            "|".join("x:" + tid for tid in written), "x"])
        for entry in lines[2].split("\t")[7].split("|"):
            sample, _, tid = entry.partition(":")
            self.assertEqual(sample, "x")
            self.assertIn(unquote(tid), ids)

    def test_version_and_help(self):
        done = run_command("--version")
        self.assertEqual((done.returncode, done.stdout.strip()), (0, "quorvel " +
                                                                  quorvel.__version__))
        done = run_command("--help")
        self.assertEqual(done.returncode, 0)
        self.assertIn("sample:transcript_id", done.stdout)

    def test_path_with_equals_sign(self):
        path = self.folder.write("a=b.gtf", transcript("a.1.1", [(100, 200)]))
        done = run_command("-q", path, self.liver)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.splitlines()[2].split("\t")[-2], "a=b")


class Terminal(unittest.TestCase):
    """What a user at a terminal sees: a progress line, and Ctrl-C."""

    def setUp(self):
        self.folder = Folder()
        self.addCleanup(self.folder.remove)

    @unittest.skipUnless(hasattr(os, "openpty"), "needs a pseudo-terminal")
    def test_progress_line_on_a_terminal_only(self):
        fifo = os.path.join(self.folder.path, "slow.gtf")
        os.mkfifo(fifo)
        out = os.path.join(self.folder.path, "out.tsv")
        # Shown from the start here, instead of after a second or two of work.
        code = ("import sys; from quorvel import command; command.PROGRESS_AFTER = 0; "
                "sys.exit(command.main(sys.argv[1:]))")
        leader, follower = os.openpty()
        try:
            child = subprocess.Popen([sys.executable, "-c", code, "-q", "-o", out, fifo],
                                     env=dict(os.environ, PYTHONPATH=support.ROOT),
                                     stderr=follower, stdout=subprocess.PIPE)
            os.close(follower)
            follower = None
            with open(fifo, "w") as feed:  # a slow input: the work takes a while
                for i in range(6):
                    feed.write(transcript("a.%d.1" % i, [(100 + i, 200 + i)]))
                    feed.flush()
                    time.sleep(0.1)
            child.communicate(timeout=10)
            shown = b""
            while True:
                try:
                    data = os.read(leader, 65536)
                except OSError:
                    break
                if not data:
                    break
                shown += data
        finally:
            os.close(leader)
            if follower is not None:
                os.close(follower)
        self.assertEqual(child.returncode, 0)
        self.assertIn(b"\r\x1b[Kquorvel: reading", shown)
        self.assertTrue(shown.endswith(b"\r\x1b[K"), shown[-40:])  # cleared at the end
        path = self.folder.write("a.gtf", transcript("a.1.1", [(100, 200)]))
        done = run_command("-o", out, path)  # standard error not a terminal
        self.assertEqual((done.returncode, done.stderr.count("\r")), (0, 0))

    def test_interrupt_leaves_output_alone(self):
        out = self.folder.write("out.tsv", "earlier table\n")
        fifo = os.path.join(self.folder.path, "fifo.gtf")
        os.mkfifo(fifo)
        child = subprocess.Popen(
            [sys.executable, "-m", "quorvel.command", "-o", out, fifo],
            env=dict(os.environ, PYTHONPATH=support.ROOT), stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, universal_newlines=True)
        with open(fifo, "w") as feed:
            feed.write(transcript("a.1.1", [(100, 200)]))
            feed.flush()
            time.sleep(0.5)  # the engine now waits on the pipe
            started = time.monotonic()
            child.send_signal(signal.SIGINT)
            stdout, stderr = child.communicate(timeout=10)
            stopped = time.monotonic() - started
        self.assertEqual((child.returncode, stdout, stderr), (130, "", "quorvel: interrupted\n"))
        self.assertLess(stopped, 1.0)
        with open(out) as table:
            self.assertEqual(table.read(), "earlier table\n")
        self.assertEqual(sorted(os.listdir(self.folder.path)), ["fifo.gtf", "out.tsv"])


class Endings(unittest.TestCase):
    """How a run ends when its output cannot be what was asked: exit
    statuses and the one line that says why."""

    def setUp(self):
        self.folder = Folder()
        self.addCleanup(self.folder.remove)
        self.liver = self.folder.write("liver.gtf", LIVER)
        self.brain = self.folder.write("brain.gtf", BRAIN)

    def test_output_naming_an_input_is_a_usage_error(self):
        link = os.path.join(self.folder.path, "link.gtf")
        os.symlink(self.liver, link)
        hard = os.path.join(self.folder.path, "hard.gtf")
        os.link(self.brain, hard)
        cases = [
            ([self.liver], self.liver, self.liver),
            ([self.liver, "b=" + self.brain], hard, self.brain),
            ([self.liver, self.brain], link, self.liver),
        ]
        for files, out, named in cases:
            with self.subTest(out=out):
                done = run_command("-o", out, *files)
                self.assertEqual((done.returncode, done.stdout), (2, ""))
                self.assertIn("-o %s is the input %s" % (out, named), done.stderr)
                with open(self.liver) as liver, open(self.brain) as brain:
                    self.assertEqual((liver.read(), brain.read()), (LIVER, BRAIN))

    def test_closed_standard_output(self):
        out = os.path.join(self.folder.path, "out.tsv")
        for args, status, message in [
                ([self.liver], 1, "quorvel: <stdout>: standard output is closed; give -o OUT\n"),
                (["-q", "-o", out, self.liver], 0, "")]:
            with self.subTest(args=args):
                child = subprocess.run(
                    [sys.executable, "-m", "quorvel.command"] + args,
                    env=dict(os.environ, PYTHONPATH=support.ROOT), stdout=subprocess.DEVNULL,
                    stderr=subprocess.PIPE, universal_newlines=True,
                    preexec_fn=lambda: os.close(1))
                self.assertEqual((child.returncode, child.stderr), (status, message))
        with open(out) as table:
            self.assertEqual(table.read(), table_text(reference_rows([(None, LIVER)])))

    def test_reader_that_stops_early_ends_quietly(self):
        many = "".join(transcript("s.%d.1" % i, [(100 + 1000 * i, 200 + 1000 * i)])
                       for i in range(20000))
        path = self.folder.write("many.gtf", many)
        reader, writer = os.pipe()
        child = subprocess.Popen([sys.executable, "-m", "quorvel.command", path],
                                 env=dict(os.environ, PYTHONPATH=support.ROOT), stdout=writer,
                                 stderr=subprocess.PIPE, universal_newlines=True)
        os.close(writer)
        with os.fdopen(reader) as table:
            self.assertTrue(table.readline().startswith("# quorvel"))
        stderr = child.communicate(timeout=60)[1]
        self.assertEqual((child.returncode, stderr), (128 + signal.SIGPIPE, ""))

    # The sanitizers check memory through descriptors of their own, which
    # a process at its limit on open files does not have.
    @support.skip_under_sanitizer
    def test_more_inputs_than_the_soft_limit_on_open_files(self):
        # A cohort holds every input open at once; the command's own
        # process may raise its soft limit, quorvel.count leaves it alone.
        import resource
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        if hard != resource.RLIM_INFINITY and hard < 400:
            self.skipTest("the hard limit on open files is below 400")
        paths = [self.folder.write("s%03d.gtf" % i, transcript("t.%d" % i, [(100, 200)]))
                 for i in range(150)]
        code = ("import resource, sys\n"
                "hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]\n"
                "resource.setrlimit(resource.RLIMIT_NOFILE, (100, hard))\n"
                "import quorvel\n"
                "from quorvel import command\n"
                "if sys.argv[1] == 'count':\n"
                "    try:\n"
                "        quorvel.count(sys.argv[2:])\n"
                "    except OSError as error:\n"
                "        print(error.strerror, error.filename)\n"
                "    print(resource.getrlimit(resource.RLIMIT_NOFILE)[0])\n"
                "else:\n"
                "    sys.exit(command.main(sys.argv[1:]))\n")
        env = dict(os.environ, PYTHONPATH=support.ROOT)
        done = subprocess.run([sys.executable, "-c", code, "-q"] + paths, env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              universal_newlines=True)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.assertEqual(len(done.stdout.splitlines()), 152)
        done = subprocess.run([sys.executable, "-c", code, "count"] + paths, env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              universal_newlines=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        said, limit = done.stdout.splitlines()
        self.assertTrue(said.startswith("Too many open files " + self.folder.path), said)
        self.assertEqual(limit, "100")

    @support.skip_under_sanitizer
    @unittest.skipUnless(sys.platform.startswith("linux"), "needs /proc/self/status")
    def test_out_of_memory_is_one_line(self):
        many = "".join(transcript("s.%d.1" % i, [(100 + 1000 * i, 200 + 1000 * i),
                                                 (300 + 1000 * i, 400 + 1000 * i)])
                       for i in range(60000))
        path = self.folder.write("many.gtf", many)
        out = self.folder.write("out.tsv", "earlier table\n")
        # The address space capped a little above what the loaded program
        # uses, so that the run's first large allocations fail.
        code = ("import resource, sys\n"
                "from quorvel import command, _engine\n"
                "with open('/proc/self/status') as status:\n"
                "    size = [int(line.split()[1]) * 1024 for line in status\n"
                "            if line.startswith('VmSize:')][0]\n"
                "limit = size + (4 << 20)\n"
                "resource.setrlimit(resource.RLIMIT_AS, (limit, limit))\n"
                "sys.exit(command.main(sys.argv[1:]))\n")
        for jobs in ("1", "4"):  # with threads, whose own state needs memory too
            with self.subTest(jobs=jobs):
                done = subprocess.run([sys.executable, "-c", code, "--jobs", jobs, "-o", out,
                                       path],
                                      env=dict(os.environ, PYTHONPATH=support.ROOT),
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      universal_newlines=True, timeout=300)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertTrue(done.stderr.startswith("quorvel: out of memory ("),
                                done.stderr)
                self.assertEqual(done.stderr.count("\n"), 1, done.stderr)
                with open(out) as table:
                    self.assertEqual(table.read(), "earlier table\n")
                self.assertEqual(sorted(os.listdir(self.folder.path)),
                                 ["brain.gtf", "liver.gtf", "many.gtf", "out.tsv"])


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


if __name__ == "__main__":
    unittest.main()
