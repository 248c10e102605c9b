"""The command line: quorvel FILE... (also python -m quorvel)."""

import argparse
import errno
import os
import re
import signal
import stat
import sys
import tempfile
import threading
import time

from quorvel import ClusterError, __version__
from quorvel.counting import (COLUMNS, DEFAULT_MAX_SHIFT, DEFAULT_SINGLE_EXON_OVERLAP, RULES,
                              SIZE_UNITS, STDIN, Input, InputError, cluster_unavailable,
                              default_jobs, make_rule, parse_size, run, sample_from_path)

DESCRIPTION = """\
Counts, for every transcript of the inputs, the transcripts that match it
under the rule (--rule) and in how many samples they are found; writes one
tab-separated row per transcript, in input order, after a comment line
naming the program, its version and the rule with its parameters, such as

  # quorvel %s rule=introns max_shift=0 single_exon_overlap=0.8

and a header line:

  %s

Rules (every transcript matches itself; a match is always checked
directly, never inferred from other matches):

  ends     (the default) the same exon count; exons pairwise on the same
           chromosome, both ends of every pair at most --max-shift D bases
           apart (default D = %d: less than 10); strands not compared.
  introns  the same chromosome, strand and exon count; the start and the
           end of every intron at most D bases apart (default D = %d: the
           same intron chain); the outer start and end are free. Strand +
           matches +, - matches -, and unknown (. or ?) only unknown.
           Single-exon transcripts match when they overlap by at least
           --single-exon-overlap F of the longer one (default %s; lengths
           count the bases from start to end inclusive, and are compared
           exactly). F is a decimal, more than 0 and at most 1.

One FILE: the transcript identifiers name the samples, as <sample>.<n>.<n>
(assembler style) or as group 1 of --sample-pattern. Several FILEs: each
file is one sample, named after the file without its folder and its
.gtf/.gff/.gz endings, or as NAME in NAME=PATH; "similar" then reads
sample:transcript_id. Files may be gzip-compressed; - is standard input.
Exons belong to the transcript their transcript_id names, wherever they
stand in the file.""" % (__version__, "  ".join(COLUMNS), DEFAULT_MAX_SHIFT["ends"],
                         DEFAULT_MAX_SHIFT["introns"], DEFAULT_SINGLE_EXON_OVERLAP)

EPILOG = """\
Bad input ends the run with exit status 1 and one line on standard error:

  quorvel: FILE: line N: what is wrong with that line
  quorvel: FILE: what is wrong   (when no single line is to blame)

as does a file that cannot be read or written, or running out of memory
(quorvel: out of memory (...)). An existing output file is then left as
it was. Other exit statuses: 2 for a usage error (-o naming one of the
inputs is one), 130 for Ctrl-C, 141 when the reader of standard output
stopped early (| head), 143 for SIGTERM."""

PROGRESS_AFTER = 1.5  # seconds of quiet work before a progress line shows


def parse_args(argv):
    parser = argparse.ArgumentParser(
        prog="quorvel", description=DESCRIPTION, epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("files", metavar="FILE", nargs="+",
                        help="GTF file, plain or gzip; NAME=PATH names its sample; - reads "
                             "standard input")
    parser.add_argument("-o", "--output", metavar="OUT",
                        help="write the table to OUT instead of standard output")
    parser.add_argument("--sample-pattern", metavar="REGEX",
                        help="with one FILE: the sample is group 1 of REGEX, searched in "
                             "each transcript_id")
    parser.add_argument("--rule", choices=RULES, default="ends",
                        help="how transcripts match: ends (default) or introns, see above")
    parser.add_argument("--max-shift", metavar="D", type=int,
                        help="the largest distance of matching exon ends (ends, default %d) "
                             "or intron ends (introns, default %d), in bases"
                             % (DEFAULT_MAX_SHIFT["ends"], DEFAULT_MAX_SHIFT["introns"]))
    parser.add_argument("--single-exon-overlap", metavar="F",
                        help="under introns: the share of the longer one that single-exon "
                             "transcripts must overlap to match (default %s)"
                             % DEFAULT_SINGLE_EXON_OVERLAP)
    parser.add_argument("-j", "--jobs", metavar="N", type=positive_int, default=None,
                        help="threads to read and count with (default: one per core, "
                             "here %d); the table is the same for any N" % default_jobs())
    parser.add_argument("--memory", metavar="SIZE", type=size_argument, default=None,
                        help="bound the run's memory by SIZE (e.g. 2G, 512M): fewer "
                             "threads read at once, large keys are counted in pieces, and "
                             "counting that does not fit beside the transcripts read is "
                             "spilled to a folder of the run's own inside --tmp; the table "
                             "is the same")
    parser.add_argument("--cluster", metavar="ADDRESS",
                        help="count on the Dask distributed cluster whose scheduler is at "
                             "ADDRESS (e.g. tcp://host:8786); quorvel must be installed on "
                             "its workers, and --tmp must be a folder they all see")
    parser.add_argument("--tmp", metavar="DIR",
                        help="an existing folder for the run's own temporary folder "
                             "(with --memory or --cluster; removed at the end, however the "
                             "run ends; default: the system's)")
    parser.add_argument("-q", "--quiet", action="store_true",
                        help="no summary on standard error")
    parser.add_argument("--version", action="version", version="quorvel " + __version__)
    args = parser.parse_args(argv)
    if args.tmp is not None and not os.path.isdir(args.tmp):
        parser.error("--tmp %s: not a folder" % args.tmp)
    try:
        args.inputs = inputs_of(args.files)
        args.rule = make_rule(args.rule, args.max_shift, args.single_exon_overlap, OPTION_NAMES)
    except ValueError as error:
        parser.error(str(error))
    replaced = input_named_by(args.output, args.inputs)
    if replaced is not None:
        parser.error("-o %s is the input %s: the table would replace it"
                     % (args.output, replaced.shown))
    return parser, args


def input_named_by(output, inputs):
    """The input that `output` is the same file as (device and inode), or
    None; standard input aside, read before the table is written."""
    if output is None:
        return None
    try:
        target = os.stat(output)
    except OSError:
        return None
    if not stat.S_ISREG(target.st_mode):
        return None  # a device or a pipe is written in place, not replaced
    for item in inputs:
        if item.path == STDIN:
            continue
        try:
            source = os.stat(item.path)
        except OSError:
            continue
        if (source.st_dev, source.st_ino) == (target.st_dev, target.st_ino):
            return item
    return None


OPTION_NAMES = {"rule": "--rule", "max_shift": "--max-shift",
                "single_exon_overlap": "--single-exon-overlap", "introns": "--rule introns"}


def positive_int(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("%r is not a whole number" % text)
    if value < 1:
        raise argparse.ArgumentTypeError("%r: give at least 1" % text)
    return value


def size_argument(text):
    try:
        return parse_size(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error))


def inputs_of(files):
    """FILE arguments as inputs; NAME=PATH unless the whole text is a file."""
    named = []
    for text in files:
        name = None
        path = text
        if text != STDIN and "=" in text and not os.path.exists(text):
            name, path = text.split("=", 1)
            if not name:
                raise ValueError("%r: NAME=PATH needs a name before the =" % text)
            if not path:
                raise ValueError("%r: NAME=PATH needs a path after the =" % text)
        named.append((name, path))
    if len(named) == 1 and named[0][0] is None:
        return [Input(named[0][1])]
    return [Input(path, name if name is not None else sample_from_path(path))
            for name, path in named]


class Progress(object):
    """A progress line on a terminal, once the work has taken a while."""

    def __init__(self, stream):
        self.stream = stream
        self.started = time.monotonic()
        self.shown = ""

    def __call__(self, stage, done):
        if time.monotonic() - self.started < PROGRESS_AFTER:
            return
        text = "quorvel: %s" % stage
        if done is not None:
            text += " %d%%" % min(100, int(done * 100))
        if text != self.shown:
            self.stream.write("\r\033[K" + text)
            self.stream.flush()
            self.shown = text

    def clear(self):
        if self.shown:
            self.stream.write("\r\033[K")
            self.stream.flush()
            self.shown = ""


def summary_lines(per_sample, by_sample_count, rule):
    total = sum(count for _, count in per_sample)
    if not per_sample:  # one input without transcripts
        return ["quorvel: no transcripts read"]
    lines = ["quorvel: %d transcripts read from %d sample%s: %s" % (
        total, len(per_sample), "" if len(per_sample) == 1 else "s",
        ", ".join("%s %d" % pair for pair in per_sample))]
    lines.append("quorvel: matched by " + rule.text)
    found = ["%d sample%s: %d" % (k, "" if k == 1 else "s", by_sample_count[k])
             for k in range(1, len(by_sample_count))]
    lines.append("quorvel: transcripts found in " + ", ".join(found))
    return lines


def names_descriptor(path):
    """Whether `path` leads, link by link, to /proc/PID/fd/N (as /dev/stdout
    and /dev/fd/N do)."""
    for _ in range(40):  # as many links as the system follows
        path = os.path.abspath(path)
        folder = os.path.realpath(os.path.dirname(path))
        if re.match(r"^/proc/[^/]+/fd$", folder):
            return True
        if not os.path.islink(path):
            return False
        path = os.path.join(folder, os.readlink(path))
    return False


def peak_bytes():
    """The largest resident size of this process image so far, or None
    where the system does not tell. /proc's VmHWM, not getrusage: its
    maximum carries over an exec from the parent that forked us."""
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    return None


def size_text(size):
    """A size the way --memory takes it: 512M, 1.5G, 900K, 12B."""
    for unit in "TGMK":
        scale = SIZE_UNITS[unit]
        if size >= scale:
            return "%s%s" % (("%.1f" % (size / scale)).rstrip("0").rstrip("."), unit)
    return "%dB" % size


# Bytes each transcript read keeps in memory whatever the bound (its
# identifier, sample, strand and span), as the README states.
TRANSCRIPT_BYTES = 120


def bound_passed(memory, interpreter, transcripts):
    """A line saying that the run went above `memory`, or None, naming what
    went over: the interpreter (its peak before the run) with the
    transcripts read, when those alone pass the bound; the interpreter,
    when the run kept the bound beside it; else the counting."""
    peak = peak_bytes()
    if memory is None or peak is None or peak <= memory:
        return None
    interpreter = interpreter or 0
    held = transcripts * TRANSCRIPT_BYTES
    if interpreter + held > memory:
        what = ("the interpreter, and the transcripts read: each keeps its identifier, sample "
                "and span in memory; %s and %s" % (size_text(interpreter), size_text(held)))
    elif peak - interpreter <= memory:
        what = "the interpreter, %s before the run, which kept the bound beside it" % (
            size_text(interpreter))
    else:
        what = ("the counting, beside the interpreter's %s and the transcripts' %s"
                % (size_text(interpreter), size_text(held)))
    return "quorvel: peak memory %s, above --memory %s (%s)" % (size_text(peak), size_text(memory),
                                                              what)


def standard_output_open():
    """Whether descriptor 1 is open (`>&-` closes it: sys.stdout is then
    None, and a file the run opens could take its number)."""
    if sys.stdout is None:
        return False
    try:
        os.fstat(sys.stdout.fileno())
    except (OSError, ValueError, AttributeError):
        return False
    return True


class Output(object):
    """The table's destination: standard output, or a temporary file beside
    OUT that takes OUT's place only when the run succeeds. OUT that exists
    and is no regular file or folder (/dev/null, a FIFO, a terminal) is
    written in place: putting a file in its place would replace the device
    itself; so is an open descriptor's name (/dev/stdout), whose file the
    caller opened. A symbolic link stays: the file it points to is replaced."""

    def __init__(self, path):
        self.path = path
        self.temporary = None
        self.target = path
        if path is None:
            sys.stdout.flush()
            self.fd = sys.stdout.fileno()
            return
        try:
            mode = os.stat(path).st_mode
        except OSError:
            mode = None
        if mode is not None and (not (stat.S_ISREG(mode) or stat.S_ISDIR(mode)) or
                                 names_descriptor(path)):
            self.fd = os.open(path, os.O_WRONLY | getattr(os, "O_CLOEXEC", 0))
            return
        if mode is not None:
            self.target = os.path.realpath(path)
        folder = os.path.dirname(os.path.abspath(self.target))
        self.fd, self.temporary = tempfile.mkstemp(
            prefix="." + os.path.basename(self.target) + ".", suffix=".part", dir=folder)
        mask = os.umask(0)
        os.umask(mask)
        os.fchmod(self.fd, 0o666 & ~mask)

    @property
    def shown(self):
        return "<stdout>" if self.path is None else self.path

    def commit(self):
        if self.path is None:
            return
        fd, self.fd = self.fd, None
        if self.temporary is None:
            if fd is not None:
                os.close(fd)
            return
        os.close(fd)
        try:
            os.replace(self.temporary, self.target)
        except OSError as error:  # named after OUT, not the file beside it
            raise OSError(error.errno, error.strerror, self.path)
        self.temporary = None

    def discard(self):
        if self.path is None:
            return
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None
        if self.temporary is not None:
            os.unlink(self.temporary)
            self.temporary = None


class Terminated(Exception):
    """SIGTERM came (kill, timeout, a batch system's time limit): the run
    stops as for Ctrl-C, its temporary folder and partial output removed."""


def terminate(signum, frame):
    raise Terminated()


class TermAsStop(object):
    """SIGTERM raises Terminated for the block (in the main thread only,
    where handlers can be set); the handler before is put back."""

    def __enter__(self):
        self.installed = threading.current_thread() is threading.main_thread()
        if self.installed:
            self.previous = signal.signal(signal.SIGTERM, terminate)
        return self

    def __exit__(self, *exc):
        if self.installed:  # None: set outside Python, most likely the default
            signal.signal(signal.SIGTERM,
                          signal.SIG_DFL if self.previous is None else self.previous)


def refuse(text):
    sys.stderr.write("quorvel: %s\n" % text)
    return 1


# 128 + the signal, as a shell reports a command the signal ended.
PIPE_CLOSED = 128 + signal.SIGPIPE

OUT_OF_MEMORY = ("out of memory (the run needs more than this process may have; "
                 "--memory SIZE bounds what it keeps, --jobs 1 uses the least)")


def pipe_closed():
    """Whoever read our output stopped early (`| head`): end quietly, as a
    command that SIGPIPE ended, with nothing left for the exit to flush."""
    try:
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
    except (OSError, AttributeError, ValueError):
        pass
    return PIPE_CLOSED


def main(argv=None):
    with TermAsStop():
        try:
            return counted(argv)
        except Terminated:  # before the run began
            return terminated()
        except MemoryError:  # outside the run, whose output is then discarded
            return refuse(OUT_OF_MEMORY)


# Descriptors a run holds beside one per input: the standard streams, the
# output, the run's folder and its files, the interpreter's own.
DESCRIPTORS_BESIDE_INPUTS = 64


def room_for_inputs(inputs):
    """A run holds every input open from its start to its end, so a cohort
    of more files than the soft limit on open files allows (often 1024)
    would fail; this process is the command's own, so the soft limit is
    raised towards the hard one as far as the inputs need."""
    try:
        import resource
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        wanted = inputs + DESCRIPTORS_BESIDE_INPUTS
        if soft == resource.RLIM_INFINITY or soft >= wanted:
            return
        if hard != resource.RLIM_INFINITY:
            wanted = min(wanted, hard)
        if wanted > soft:
            resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
    except (ImportError, ValueError, OSError):
        pass  # the run then says which input could not be opened


def terminated():
    sys.stderr.write("quorvel: terminated\n")
    return 128 + signal.SIGTERM


def counted(argv):
    parser, args = parse_args(argv)
    if args.cluster is not None:
        unavailable = cluster_unavailable()
        if unavailable:
            sys.stderr.write("quorvel: %s\n" % unavailable)
            return 2
    room_for_inputs(len(args.inputs))
    progress = Progress(sys.stderr) if sys.stderr is not None and sys.stderr.isatty() else None
    if args.output is None and not standard_output_open():
        return refuse("<stdout>: standard output is closed; give -o OUT")
    try:
        output = Output(args.output)
    except OSError as error:
        return refuse("%s: %s" % (args.output, error.strerror or error))
    before = peak_bytes()
    try:
        try:
            _, per_sample, by_sample_count = run(
                args.inputs, args.sample_pattern, output.fd, False, progress, args.rule,
                args.jobs, args.memory, args.cluster, args.tmp)
        finally:
            if progress is not None:
                progress.clear()
        output.commit()
    except InputError as error:
        output.discard()
        return refuse(str(error))
    except ClusterError as error:  # an OSError, but not the output's
        output.discard()
        return refuse(str(error))
    except ValueError as error:  # a sample pattern that cannot be used
        output.discard()
        parser.error(str(error))
    except OSError as error:
        output.discard()
        if error.filename is None and error.errno == errno.EPIPE:
            return pipe_closed()
        where = error.filename if error.filename is not None else output.shown
        return refuse("%s: %s" % (where, error.strerror or error))
    except KeyboardInterrupt:
        output.discard()
        sys.stderr.write("quorvel: interrupted\n")
        return 130
    except Terminated:
        output.discard()
        return terminated()
    except MemoryError:
        output.discard()
        return refuse(OUT_OF_MEMORY)
    except BaseException:
        output.discard()
        raise
    if not args.quiet:
        for line in summary_lines(per_sample, by_sample_count, args.rule):
            sys.stderr.write(line + "\n")
        above = bound_passed(args.memory, before, sum(n for _, n in per_sample))
        if above:
            sys.stderr.write(above + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
