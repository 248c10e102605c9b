"""quorvel FILE (or python -m quorvel FILE): count the matching transcripts
of a GTF file."""

import argparse
import contextlib
import errno
import os
import stat
import sys
import tempfile

COLUMNS = ("chrom", "start", "end", "transcript_id", "exons", "strand",
           "found", "similar", "samples")

DESCRIPTION = """\
Counts, for every transcript of a GTF file, how many transcripts of the same
file match it (same exon count, exons pairwise on the same chromosome with
both ends less than 10 bases apart), and writes one tab-separated row per
transcript, in file order, after a header line:

  %s

"similar" holds the identifiers of the matching transcripts and "samples" the
distinct sample names taken from them (identifiers read <sample>.<n>.<n>),
each joined with "|". Every transcript matches itself.""" % "  ".join(COLUMNS)

EPILOG = """\
Bad input ends the run with exit status 1 and one line on standard error:

  quorvel: FILE: line N: what is wrong with that line
  quorvel: FILE: what is wrong   (when no single line is to blame)

Nothing is written to the output in that case."""


class Refused(Exception):
    """Input the tool refuses, with the file and, where known, the line."""

    def __init__(self, name, message, line=None):
        where = "%s: line %d" % (name, line) if line else name
        Exception.__init__(self, "quorvel: %s: %s" % (where, message))


def parse_args(argv, prog):
    parser = argparse.ArgumentParser(
        prog=prog, description=DESCRIPTION, epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("file", metavar="FILE", help="GTF file to count")
    parser.add_argument("-o", "--output", metavar="OUT",
                        help="write the table to OUT instead of standard output")
    return parser.parse_args(argv)


def error_text(exc):
    return "%s: %s" % (type(exc).__name__, exc)


def line_refused(brisden, fd):
    """(line number, reason) of the first line that reading refuses, found by
    reading the input again from its start, through the open descriptor `fd`,
    the way the reader does; None if all lines read."""
    transcript = None
    transcripts = []
    os.lseek(fd, 0, os.SEEK_SET)
    with open(fd, closefd=False) as gtf:
        for number, line in enumerate(gtf, 1):
            if line.startswith("#"):
                continue
            columns = line.split("\t")
            if len(columns) < 4:
                return number, "expected at least 4 tab-separated columns, found %d" % len(columns)
            try:
                int(columns[3])
            except ValueError:
                return number, "start column %r is not an integer" % columns[3]
            if columns[2] == "transcript":
                transcript = brisden.Transcript()
                transcripts.append((number, transcript))
            elif columns[2] == "exon":
                if transcript is None:
                    return number, "exon line before any transcript line"
                try:
                    transcript += brisden.Exon(line)
                except Exception as exc:
                    return number, "exon line not understood: " + error_text(exc)
    # Counting asks every transcript for its sample name.
    for number, transcript in transcripts:
        if len(transcript) == 0:
            return number, "transcript without exon lines"
        try:
            transcript.get_sample()
        except Exception:
            return number, ("transcript_id %r does not read <sample>.<n>.<n>"
                            % transcript.get_tid())
    return None


COPY_BLOCK = 1 << 16


def copy_to_temporary(fd, path):
    """A temporary file holding everything read from `fd`, rewound."""
    try:
        copy = tempfile.TemporaryFile()
    except OSError as exc:
        raise Refused(path, "cannot make a temporary copy: %s" % (exc.strerror or exc))
    try:
        while True:
            try:
                block = os.read(fd, COPY_BLOCK)
            except OSError as exc:
                raise Refused(path, exc.strerror or str(exc))
            if not block:
                break
            try:
                copy.write(block)
            except OSError as exc:
                raise Refused(path, "cannot make a temporary copy: %s"
                              % (exc.strerror or exc))
        copy.flush()
        copy.seek(0)
    except BaseException:
        copy.close()
        raise
    return copy


@contextlib.contextmanager
def opened_once(path):
    """A descriptor of the input that can be read from its start again.

    The input is opened exactly once: opening a FIFO or /dev/stdin anew
    would wait for a writer or find nothing left. What cannot be rewound
    (FIFOs, pipes, sockets, terminals) is first copied to a temporary file.
    """
    try:
        fd = os.open(path, os.O_RDONLY)
    except OSError as exc:
        raise Refused(path, exc.strerror or str(exc))
    try:
        if stat.S_ISDIR(os.fstat(fd).st_mode):
            raise Refused(path, os.strerror(errno.EISDIR))
        if can_rewind(fd):
            yield fd
            return
        with copy_to_temporary(fd, path) as copy:
            yield copy.fileno()
    finally:
        os.close(fd)


def can_rewind(fd):
    try:
        os.lseek(fd, 0, os.SEEK_CUR)
    except OSError:
        return False
    return True


def count(brisden, path):
    with opened_once(path) as fd:
        try:
            # The reader opens whatever it is given with `open`, which takes
            # a descriptor too; it closes the duplicate, ours stays open.
            return brisden.get_transc_counts_from_gtf(os.dup(fd))
        except OSError as exc:
            raise Refused(path, exc.strerror or str(exc))
        except Exception as exc:
            try:
                found = line_refused(brisden, fd)
            except Exception:
                found = None
            if found is None:
                raise Refused(path, error_text(exc))
            raise Refused(path, found[1], found[0])


def write_table(rows, out):
    out.write("\t".join(COLUMNS) + "\n")
    for row in rows:
        out.write("\t".join(str(value) for value in row) + "\n")


def write(rows, output):
    try:
        if output is None:
            write_table(rows, sys.stdout)
            sys.stdout.flush()
        else:
            with open(output, "w") as out:
                write_table(rows, out)
    except BrokenPipeError:
        raise
    except OSError as exc:
        raise Refused(output or "<stdout>", exc.strerror or str(exc))


def main(argv=None, prog="python -m quorvel"):
    args = parse_args(argv, prog)
    try:
        from quorvel import brisden
    except ImportError as exc:
        sys.stderr.write("quorvel: cannot load the brisden module: %s\n" % exc)
        return 1
    try:
        write(count(brisden, args.file), args.output)
    except Refused as refused:
        sys.stderr.write("%s\n" % refused)
        return 1
    except BrokenPipeError:
        # Whoever read our output stopped early (`| head`); say nothing more.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    return 0


def console():
    """The installed `quorvel` command."""
    return main(prog="quorvel")


if __name__ == "__main__":
    sys.exit(main())
