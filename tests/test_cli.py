"""The command line as `python -m quorvel FILE...` and as the installed
`quorvel` command's entry point: the sample's table, usage errors, refusals
of bad input, and inputs that can be read only once."""

import gzip
import importlib
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import unittest

from quorvel import __version__
from tests import support

SAMPLE = os.path.join("tests", "all_chim.gtf")

# The table's first line says what it was counted with.
HEADING = "# quorvel %s rule=ends max_shift=9\n" % __version__

SAMPLE_TABLE = HEADING + """\
chrom	start	end	transcript_id	exons	strand	found	similar	samples	sample	n_samples
chr1	11874	14409	brain.1.1	3	+	3	brain.1.1|liver.2.1|lung.1.1	brain|liver|lung	brain	3
chr1	11874	14409	brain.1.2	3	+	1	brain.1.2	brain	brain	1
chr1	14404	17055	brain.2.1	5	-	2	brain.2.1|liver.1.1	brain|liver	brain	2
chr2	38814	41732	brain.3.1	2	+	2	brain.3.1|liver.3.1	brain|liver	brain	2
chrX	100627	103023	brain.4.1	1	-	1	brain.4.1	brain	brain	1
chr1	14407	17051	liver.1.1	5	-	2	brain.2.1|liver.1.1	brain|liver	liver	2
chr1	11869	14413	liver.2.1	3	+	3	brain.1.1|liver.2.1|lung.1.1	brain|liver|lung	liver	3
chr2	38821	41739	liver.3.1	2	+	3	brain.3.1|liver.3.1|lung.2.1	brain|liver|lung	liver	3
chr3	5601	7893	liver.4.1	1	.	1	liver.4.1	liver	liver	1
chr1	11874	14409	lung.1.1	3	+	3	brain.1.1|liver.2.1|lung.1.1	brain|liver|lung	lung	3
chr1	11874	14421	lung.1.2	3	+	1	lung.1.2	lung	lung	1
chr2	38829	41747	lung.2.1	2	+	2	liver.3.1|lung.2.1	liver|lung	lung	2
chr1	14404	17055	lung.3.1	4	-	1	lung.3.1	lung	lung	1
"""

# The summary on standard error after the sample's table.
SAMPLE_SUMMARY = """\
quorvel: 13 transcripts read from 3 samples: brain 5, liver 4, lung 4
quorvel: matched by rule=ends max_shift=9
quorvel: transcripts found in 1 sample: 5, 2 samples: 4, 3 samples: 4
"""

NO_SAMPLE = ("names no sample; give each sample's file separately (or NAME=PATH), or give "
             "--sample-pattern REGEX whose group 1 is the sample")

# Bounds one run, so that a command line waiting for input fails the test.
RUN_TIMEOUT = 30

ENV = dict(os.environ, PYTHONPATH=support.ROOT, LC_ALL="C.UTF-8")


def run_python(args, cwd=support.ROOT, input=None, binary=False):
    return subprocess.run([sys.executable] + list(args), cwd=cwd, env=ENV, input=input,
                          timeout=RUN_TIMEOUT, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=not binary)


def run_cli(*args, **kwargs):
    """python -m quorvel ARGS."""
    return run_python(["-m", "quorvel"] + list(args), **kwargs)


def console_script():
    """(module, function) of the `quorvel` command that setup.py installs."""
    with open(os.path.join(support.ROOT, "setup.py")) as f:
        found = re.search(r'"quorvel = ([\w.]+):(\w+)"', f.read())
    return found.group(1), found.group(2)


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


def gtf(feature, start, attributes, chrom="chr1", strand="+"):
    return support.gtf_line(chrom=chrom, feature=feature, start=start, end=500, strand=strand,
                            attributes=attributes)


def transcript_line(tid, start=100):
    return gtf("transcript", start, 'gene_id "g"; transcript_id "%s";' % tid)


def exon_line(tid, start=100, chrom="chr1"):
    return gtf("exon", start, 'gene_id "g"; transcript_id "%s"; exon_number "1";' % tid, chrom)


GOOD = transcript_line("s.1.1") + exon_line("s.1.1")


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
        self.assertEqual((done.returncode, done.stderr), (0, SAMPLE_SUMMARY))
        self.assertEqual(done.stdout, SAMPLE_TABLE)

    def test_usage_errors(self):
        """A forgotten or unknown argument is a usage error: exit status 2,
        nothing on the output, and nothing is read from anywhere."""
        cases = [
            ("no FILE", [], "the following arguments are required: FILE"),
            ("-o without FILE", ["-o", os.path.join(self.dir, "out.tsv")],
             "the following arguments are required: FILE"),
            ("unknown option", ["--bogus", SAMPLE], "unrecognized arguments: --bogus"),
        ]
        for label, args, reason in cases:
            with self.subTest(label):
                # Run where there is nothing to read, so that no sample can be found.
                done = run_cli(*args, cwd=support.ROOT if SAMPLE in args else self.dir)
                self.assertEqual((done.returncode, done.stdout), (2, ""))
                self.assertTrue(done.stderr.startswith("usage: quorvel "), done.stderr)
                self.assertTrue(done.stderr.endswith("quorvel: error: %s\n" % reason),
                                done.stderr)
        self.assertEqual(os.listdir(self.dir), [])

    def test_installed_command_entry_point(self):
        """The `quorvel` command that setup.py installs runs what
        `python -m quorvel` runs, named `quorvel` in both."""
        module, function = console_script()
        self.assertTrue(callable(getattr(importlib.import_module(module), function)))
        code = ("import sys; from %s import %s as entry; sys.argv[0] = 'quorvel'; "
                "sys.exit(entry())" % (module, function))
        cases = [
            ([SAMPLE], 0, SAMPLE_TABLE, SAMPLE_SUMMARY),
            ([], 2, "", "quorvel: error: the following arguments are required: FILE\n"),
        ]
        for args, status, out, err_end in cases:
            with self.subTest(args=args):
                done = run_python(["-c", code] + args)
                self.assertEqual((done.returncode, done.stdout), (status, out))
                self.assertTrue(done.stderr.endswith(err_end), done.stderr)
                as_module = run_cli(*args)
                self.assertEqual((as_module.returncode, as_module.stdout, as_module.stderr),
                                 (done.returncode, done.stdout, done.stderr))

    def test_output_file(self):
        """-o writes the table there, in place of an earlier one too."""
        out = os.path.join(self.dir, "counts.tsv")
        for earlier in (None, "earlier table\n"):
            with self.subTest(earlier=earlier):
                if earlier is not None:
                    self.write(earlier, "counts.tsv")
                done = run_cli("-o", out, SAMPLE)
                self.assertEqual((done.returncode, done.stdout, done.stderr),
                                 (0, "", SAMPLE_SUMMARY))
                with open(out) as f:
                    self.assertEqual(f.read(), SAMPLE_TABLE)
                self.assertEqual(os.listdir(self.dir), ["counts.tsv"])

    def test_output_that_is_no_regular_file(self):
        """A device, a FIFO or /dev/stdout is written in place, never replaced
        by a file; a link to a file stays a link, and its file gets the table."""
        with self.subTest(output="/dev/null"):
            done = run_cli("-q", "-o", os.devnull, SAMPLE)
            self.assertEqual((done.returncode, done.stderr), (0, ""))
            self.assertTrue(stat.S_ISCHR(os.stat(os.devnull).st_mode))
            self.assertEqual(os.listdir(self.dir), [])
        with self.subTest(output="/dev/stdout"):
            done = run_cli("-q", "-o", "/dev/stdout", SAMPLE)
            self.assertEqual((done.returncode, done.stdout, done.stderr), (0, SAMPLE_TABLE, ""))
        with self.subTest(output="FIFO"):
            fifo = os.path.join(self.dir, "table.fifo")
            os.mkfifo(fifo)
            got = []
            reader = threading.Thread(target=lambda: got.append(open(fifo).read()))
            reader.daemon = True  # were the FIFO replaced, it would wait for ever
            reader.start()
            done = run_cli("-q", "-o", fifo, SAMPLE)
            reader.join(RUN_TIMEOUT)
            self.assertEqual((done.returncode, done.stderr, got), (0, "", [SAMPLE_TABLE]))
            self.assertTrue(stat.S_ISFIFO(os.stat(fifo).st_mode))
            os.unlink(fifo)
        with self.subTest(output="link to a file"):
            target = self.write("earlier table\n", "counts.tsv")
            link = os.path.join(self.dir, "link.tsv")
            os.symlink("counts.tsv", link)
            done = run_cli("-q", "-o", link, SAMPLE)
            self.assertEqual((done.returncode, done.stderr), (0, ""))
            self.assertEqual(os.readlink(link), "counts.tsv")
            with open(target) as f:
                self.assertEqual(f.read(), SAMPLE_TABLE)
            self.assertEqual(sorted(os.listdir(self.dir)), ["counts.tsv", "link.tsv"])

    def test_help(self):
        done = run_cli("--help")
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.assertTrue(done.stdout.startswith("usage: quorvel [-h] [-o OUT]"), done.stdout)
        usage = " ".join(done.stdout.split("\n\n")[0].split())
        self.assertTrue(usage.endswith(" FILE [FILE ...]"), usage)
        self.assertIn("  " + "  ".join(SAMPLE_TABLE.split("\n")[1].split("\t")) + "\n",
                      done.stdout)
        self.assertIn("quorvel: FILE: line N:", done.stdout)

    def test_bad_input(self):
        """Each refusal is one line naming the file, the line and what is
        wrong there; exit status 1 and nothing on the output."""
        cut_gzip = gzip.compress(GOOD.encode() * 40)
        cases = [
            ("too few columns", GOOD + "chr1\tsrc\n",
             "line 3: expected 9 tab-separated columns, found 2"),
            ("start not a number", "#\n" + gtf("exon", "1x", 'transcript_id "s.1.1";'),
             'line 2: start "1x" is not a whole number'),
            ("no transcript_id", GOOD + gtf("exon", 300, 'gene_id "g"; exon_number "1";'),
             'line 3: no transcript_id attribute in "gene_id "g"; exon_number "1";"'),
            ("no exons", GOOD + transcript_line("s.1.2") + transcript_line("s.1.3") +
             exon_line("s.1.3"), 'line 3: transcript "s.1.2" has no exon lines'),
            ("no sample name", GOOD + transcript_line("tx1") + exon_line("tx1"),
             'line 3: transcript_id "tx1" ' + NO_SAMPLE),
            ("transcript line twice", GOOD + transcript_line("s.2.1") + exon_line("s.2.1") +
             transcript_line("s.1.1"),
             'line 5: transcript_id "s.1.1" has a second transcript line; its first is '
             'line 1'),
            ("cut-off gzip", cut_gzip[:len(cut_gzip) // 2],
             "the compressed data ends early (cut-off file?)"),
        ]
        for label, content, message in cases:
            with self.subTest(label):
                path = self.write(content)
                self.assert_refused(run_cli(path), "quorvel: %s: %s" % (path, message))

    def test_input_that_cannot_be_read_twice(self):
        """A FIFO or a pipe on standard input is read once, through the
        engine; a bad line is still named, also one known only at the end
        of the input, and a good input counted."""
        with open(os.path.join(support.ROOT, SAMPLE)) as f:
            sample = f.read()
        contents = [
            ("sample", sample, None),
            ("too few columns", GOOD + "chr1\tsrc\n",
             "line 3: expected 9 tab-separated columns, found 2"),
            ("no sample name", GOOD + transcript_line("tx1") + exon_line("tx1"),
             'line 3: transcript_id "tx1" ' + NO_SAMPLE),
            ("no exons", GOOD + transcript_line("s.1.2"),
             'line 3: transcript "s.1.2" has no exon lines'),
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
            for name, shown in (("/dev/stdin", "/dev/stdin"), ("-", "<stdin>")):
                with self.subTest(label, kind="pipe on standard input", name=name):
                    self.assert_outcome(run_cli(name, input=content), shown, message)

    def assert_outcome(self, done, path, message):
        if message is None:
            self.assertEqual((done.returncode, done.stderr), (0, SAMPLE_SUMMARY))
            self.assertEqual(done.stdout, SAMPLE_TABLE)
        else:
            self.assert_refused(done, "quorvel: %s: %s" % (path, message))

    def test_undecodable_file(self):
        """Bytes that are not UTF-8 are text like any other: written as the
        file has them, and a refusal that quotes them is still one line."""
        line = (b"chr\xe91\tsrc\texon\t100\t500\t.\t+\t.\t"
                b"gene_id \"g\"; transcript_id \"s\xff.1.1\";\n")
        done = run_cli("-q", self.write(line), binary=True)
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        self.assertEqual(done.stdout.split(b"\n")[2:],
                         [b"chr\xe91\t100\t500\ts\xff.1.1\t1\t+\t1\ts\xff.1.1\ts\xff\ts\xff\t1",
                          b""])
        path = self.write(transcript_line("s.1.1").encode() + line.replace(b"\t+\t", b"\t\xff\t"))
        done = run_cli(path)
        self.assertEqual((done.returncode, done.stdout), (1, ""))
        self.assertTrue(done.stderr.startswith('quorvel: %s: line 2: strand "' % path),
                        done.stderr)
        self.assertTrue(done.stderr.endswith('" is not one of + - . ?\n'), done.stderr)
        self.assertEqual(done.stderr.count("\n"), 1)

    def test_unreadable_paths(self):
        missing = os.path.join(self.dir, "missing.gtf")
        out_in_missing = os.path.join(self.dir, "none", "out.tsv")
        cases = [
            ([missing], "quorvel: %s: No such file or directory" % missing),
            ([self.dir], "quorvel: %s: Is a directory" % self.dir),
            ([SAMPLE, missing], "quorvel: %s: No such file or directory" % missing),
            (["-o", out_in_missing, SAMPLE],
             "quorvel: %s: No such file or directory" % out_in_missing),
        ]
        for args, line in cases:
            with self.subTest(args=args):
                self.assert_refused(run_cli(*args), line)
                self.assertEqual(os.listdir(self.dir), [])

    def output_into_directory(self):
        out = os.path.join(self.dir, "out")
        os.mkdir(out)
        return out, run_cli("-o", out, SAMPLE)

    def test_output_is_a_directory(self):
        """Refused once the table is made; no temporary file is left beside it."""
        _, done = self.output_into_directory()
        self.assertEqual((done.returncode, done.stdout), (1, ""))
        self.assertTrue(done.stderr.endswith(": Is a directory\n"), done.stderr)
        self.assertEqual(done.stderr.count("\n"), 1)
        self.assertEqual(os.listdir(self.dir), ["out"])

    def test_output_is_a_directory_named(self):
        out, done = self.output_into_directory()
        self.assert_refused(done, "quorvel: %s: Is a directory" % out)

    def test_nothing_is_written_on_bad_input(self):
        """No output file appears, nor a temporary one beside it."""
        out = os.path.join(self.dir, "counts.tsv")
        bad = self.write(GOOD + transcript_line("tx1") + exon_line("tx1"))
        done = run_cli("-o", out, bad)
        self.assertEqual(done.returncode, 1)
        self.assertEqual(os.listdir(self.dir), ["in.gtf"])


if __name__ == "__main__":
    unittest.main()
