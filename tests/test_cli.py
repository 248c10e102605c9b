"""The command line: python -m quorvel FILE.gtf [-o OUT], and the installed
`quorvel` command's entry point."""

import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

from tests import support

SAMPLE = os.path.join("tests", "all_chim.gtf")

SAMPLE_TABLE = """\
chrom	start	end	transcript_id	exons	strand	found	similar	samples
chr1	11874	14409	brain.1.1	3	+	3	brain.1.1|liver.2.1|lung.1.1	brain|liver|lung
chr1	11874	14409	brain.1.2	3	+	1	brain.1.2	brain
chr1	14404	17055	brain.2.1	5	-	2	brain.2.1|liver.1.1	brain|liver
chr2	38814	41732	brain.3.1	2	+	2	brain.3.1|liver.3.1	brain|liver
chrX	100627	103023	brain.4.1	1	-	1	brain.4.1	brain
chr1	14407	17051	liver.1.1	5	-	2	brain.2.1|liver.1.1	brain|liver
chr1	11869	14413	liver.2.1	3	+	3	brain.1.1|liver.2.1|lung.1.1	brain|liver|lung
chr2	38821	41739	liver.3.1	2	+	3	brain.3.1|liver.3.1|lung.2.1	brain|liver|lung
chr3	5601	7893	liver.4.1	1	.	1	liver.4.1	liver
chr1	11874	14409	lung.1.1	3	+	3	brain.1.1|liver.2.1|lung.1.1	brain|liver|lung
chr1	11874	14421	lung.1.2	3	+	1	lung.1.2	lung
chr2	38829	41747	lung.2.1	2	+	2	liver.3.1|lung.2.1	liver|lung
chr1	14404	17055	lung.3.1	4	-	1	lung.3.1	lung
"""


# Bounds one run, so that a command line waiting for input fails the test.
RUN_TIMEOUT = 30


def run_cli(*args, **kwargs):
    env = dict(os.environ, PYTHONPATH=support.ROOT, LC_ALL="C.UTF-8")
    return subprocess.run([sys.executable, "-m", "quorvel"] + list(args),
                          cwd=kwargs.get("cwd", support.ROOT), env=env,
                          input=kwargs.get("input"), timeout=RUN_TIMEOUT,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True)


class FifoWriter(object):
    """Writes `content` into a new FIFO from a thread once a reader opens it."""

    def __init__(self, directory, content):
        self.path = os.path.join(directory, "in.fifo")
        os.mkfifo(self.path)
        self.thread = threading.Thread(target=self.feed, args=(content.encode("ascii"),))
        self.thread.daemon = True
        self.thread.start()

    def feed(self, data):
        try:
            with open(self.path, "wb") as fifo:
                fifo.write(data)
        except BrokenPipeError:
            pass  # the reader gave up early; its output tells what happened

    def close(self):
        if self.thread.is_alive():
            # Nobody opened the FIFO for reading: open it here to free the writer.
            reader = os.open(self.path, os.O_RDONLY | os.O_NONBLOCK)
            self.thread.join(10)
            os.close(reader)
        self.thread.join(10)


def gtf(feature, start, attributes, chrom="chr1"):
    return support.gtf_line(chrom=chrom, feature=feature, start=start, end=500, strand="+",
                            attributes=attributes)


def transcript_line(tid, start=100):
    return gtf("transcript", start, 'gene_id "g"; transcript_id "%s";' % tid)


def exon_line(tid, start=100, chrom="chr1"):
    return gtf("exon", start, 'gene_id "g"; transcript_id "%s"; exon_number "1";' % tid, chrom)


class CommandLineTest(unittest.TestCase):

    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)

    def write(self, content, name="in.gtf"):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(content if isinstance(content, bytes) else content.encode("ascii"))
        return path

    def assert_refused(self, done, expected_line):
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stdout, "")
        self.assertEqual(done.stderr, expected_line + "\n")

    def test_sample_table(self):
        done = run_cli(SAMPLE)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.assertEqual(done.stdout, SAMPLE_TABLE)

    def test_usage_errors(self):
        """A forgotten or unknown argument is a usage error: exit status 2,
        nothing on the output, and nothing is read from anywhere."""
        cases = [
            ("no FILE", [], "the following arguments are required: FILE"),
            ("-o without FILE", ["-o", os.path.join(self.dir, "out.tsv")],
             "the following arguments are required: FILE"),
            ("unknown option", ["--bogus", SAMPLE], "unrecognized arguments: --bogus"),
            ("two files", [SAMPLE, SAMPLE], "unrecognized arguments: " + SAMPLE),
        ]
        for label, args, reason in cases:
            with self.subTest(label):
                done = run_cli(*args, cwd=self.dir if not args else support.ROOT)
                self.assertEqual((done.returncode, done.stdout), (2, ""))
                self.assertTrue(done.stderr.startswith("usage: python -m quorvel "), done.stderr)
                self.assertTrue(done.stderr.endswith(
                    "python -m quorvel: error: %s\n" % reason), done.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "out.tsv")))

    def test_installed_command_entry_point(self):
        """The `quorvel` script calls `console()`, which names itself so."""
        code = ("import sys; from quorvel.__main__ import console; "
                "sys.argv[0] = 'quorvel'; sys.exit(console())")
        env = dict(os.environ, PYTHONPATH=support.ROOT, LC_ALL="C.UTF-8")
        cases = [
            ([SAMPLE], 0, SAMPLE_TABLE, ""),
            ([], 2, "", "usage: quorvel [-h] [-o OUT] FILE\n"
                        "quorvel: error: the following arguments are required: FILE\n"),
        ]
        for args, status, out, err in cases:
            with self.subTest(args=args):
                done = subprocess.run([sys.executable, "-c", code] + args, cwd=support.ROOT,
                                      env=env, timeout=RUN_TIMEOUT, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, universal_newlines=True)
                self.assertEqual((done.returncode, done.stdout, done.stderr), (status, out, err))

    def test_output_file(self):
        out = os.path.join(self.dir, "counts.tsv")
        done = run_cli("-o", out, SAMPLE)
        self.assertEqual((done.returncode, done.stdout, done.stderr), (0, "", ""))
        with open(out) as f:
            self.assertEqual(f.read(), SAMPLE_TABLE)

    def test_help(self):
        done = run_cli("--help")
        self.assertEqual(done.returncode, 0)
        self.assertIn("usage: python -m quorvel [-h] [-o OUT] FILE", done.stdout)
        self.assertIn("quorvel: FILE: line N:", done.stdout)

    def test_bad_input(self):
        good = transcript_line("s.1.1") + exon_line("s.1.1")
        cases = [
            ("too few columns", good + "chr1\tsrc\n", "line 3: expected at least 4 tab-separated "
                                                      "columns, found 2"),
            ("empty line", good + "\n" + good, "line 3: expected at least 4 tab-separated "
                                               "columns, found 1"),
            ("start not a number", "#\n" + gtf("gene", "1x", ""),
             "line 2: start column '1x' is not an integer"),
            ("exon first", "# head\n" + exon_line("s.1.1") + good,
             "line 2: exon line before any transcript line"),
            ("unknown chromosome", good + exon_line("s.1.1", chrom="chrZ"),
             "line 3: exon line not understood: KeyError: 'chrZ'"),
            ("missing attribute", good + gtf("exon", 300, 'gene_id "g"; transcript_id "s.1.1";'),
             "line 3: exon line not understood: AttributeError: "
             "'NoneType' object has no attribute 'group'"),
            ("no exons", good + transcript_line("s.1.2") + good, "line 3: transcript without exon lines"),
            ("no sample name", good + transcript_line("tx1") + exon_line("tx1"),
             "line 3: transcript_id 'tx1' does not read <sample>.<n>.<n>"),
        ]
        for label, content, message in cases:
            with self.subTest(label):
                path = self.write(content)
                self.assert_refused(run_cli(path), "quorvel: %s: %s" % (path, message))

    def test_input_that_cannot_be_read_twice(self):
        """A FIFO or a pipe is read once; a bad line is still named, a good
        input counted."""
        good = transcript_line("s.1.1") + exon_line("s.1.1")
        with open(os.path.join(support.ROOT, SAMPLE)) as f:
            sample = f.read()
        contents = [
            ("sample", sample, None),
            ("exon first", "# head\n" + exon_line("s.1.1") + good,
             "line 2: exon line before any transcript line"),
            ("no sample name", good + transcript_line("tx1") + exon_line("tx1"),
             "line 3: transcript_id 'tx1' does not read <sample>.<n>.<n>"),
        ]
        for label, content, message in contents:
            with self.subTest(label, kind="fifo"):
                writer = FifoWriter(self.dir, content)
                try:
                    done = run_cli(writer.path)
                finally:
                    writer.close()
                    os.remove(writer.path)
                self.assert_outcome(done, writer.path, message)
            with self.subTest(label, kind="pipe on standard input"):
                self.assert_outcome(run_cli("/dev/stdin", input=content), "/dev/stdin", message)

    def assert_outcome(self, done, path, message):
        if message is None:
            self.assertEqual((done.returncode, done.stderr), (0, ""))
            self.assertEqual(done.stdout, SAMPLE_TABLE)
        else:
            self.assert_refused(done, "quorvel: %s: %s" % (path, message))

    def test_undecodable_file(self):
        path = self.write(transcript_line("s.1.1").encode() + b"\xff\n")
        done = run_cli(path)
        self.assertEqual((done.returncode, done.stdout), (1, ""))
        self.assertTrue(done.stderr.startswith("quorvel: %s: UnicodeDecodeError: " % path))
        self.assertEqual(done.stderr.count("\n"), 1)

    def test_unreadable_paths(self):
        missing = os.path.join(self.dir, "missing.gtf")
        cases = [
            ([missing], "quorvel: %s: No such file or directory" % missing),
            ([self.dir], "quorvel: %s: Is a directory" % self.dir),
            (["-o", self.dir, SAMPLE], "quorvel: %s: Is a directory" % self.dir),
        ]
        for args, line in cases:
            with self.subTest(args=args):
                self.assert_refused(run_cli(*args), line)

    def test_nothing_is_written_on_bad_input(self):
        out = os.path.join(self.dir, "counts.tsv")
        done = run_cli("-o", out, self.write(exon_line("s.1.1")))
        self.assertEqual(done.returncode, 1)
        self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    unittest.main()
