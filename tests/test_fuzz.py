"""Deterministic fuzzing of Exon construction, the GTF reader and the counter.

Realistic GTF lines (from tests/all_chim.gtf and bench/gen_gtf.py) and small
files made of them are mutated with a fixed seed: bytes flipped, tabs,
quotes, line ends and "#" inserted or removed, numbers made huge, negative or
odd, non-ASCII digits and letters and surrogate escapes put in, columns
emptied, dropped or added; a few lines of several megabytes, and files read
in two blocks, are mutated too. Each case runs on the direct route and with the
literal route forced; both must give the same result, or the same exception
type, message and traceback entries, and every exception must be of a type
that the functions document.

The default run takes a few seconds. For a longer local run:

    QUORVEL_FUZZ_ITERATIONS=50 python -m unittest tests.test_fuzz

multiplies the number of cases by 50; QUORVEL_FUZZ_SEED (an integer) picks
another seed. A failure names the seed, the case's number and its text.
"""

import os
import random
import shutil
import tempfile
import unittest

from quorvel import brisden
from tests import support

ITERATIONS = int(os.environ.get("QUORVEL_FUZZ_ITERATIONS", "1"))
SEED = int(os.environ.get("QUORVEL_FUZZ_SEED", "20261222"))
LINES_PER_ITERATION = 4000
FILES_PER_ITERATION = 150

# The documented failures of Exon(str) and of the two file functions.
EXON_ERRORS = {IndexError, AttributeError, ValueError, OverflowError, KeyError}
FILE_ERRORS = EXON_ERRORS | {UnicodeDecodeError, UnboundLocalError}

ODD_NUMBERS = [str(2 ** 64), str(2 ** 64 - 1), str(2 ** 32), str(2 ** 32 - 1), str(10 ** 30),
               "-1", "-0", "+5", "1_000", "1__0", " 7 ", "\t", "007", "0", "", "12a", "1e3",
               "\u0663\u0664", "\u096b", "\uff17", "\U0001d7d5", "\u20037", "0x1f"]
ODD_CHARACTERS = ['"', "\n", "\r", "#", "\t", " ", ";", "\x00", "\xe9", "\u0436", "\u4e2d",
                  "\U0001f600", "\u0663", "\u096b", "\uff17", "\udcff", "\udc80", "\u2028",
                  "\x85", "\xa0", "\x0b", "\x1c"]
BYTE_INSERTIONS = [b"\n", b"\r", b"\t", b"#", b'"', b"\xff", b"\xc3", b"\xe2\x82\xac", b"\r\n",
                   b"\n\n", b"\n#", b"\xf0\x9f\x98\x80", b"\xd0\xb6", b"\t\t", b" "]
BLOCK = 1 << 20  # characters the reader asks the file for at a time
ODD_TEXTS = ["", "chrZ", "CHR1", "chr1 ", "?", "exon", "transcript", "Exon", 'gene_id "',
             'transcript_id "x"', 'exon_number "1"', 'exon_number ""', "#", "\r\n",
             "\t\t", '""']


def seed_lines():
    """Realistic lines: the test file's records and some generated ones."""
    with open(os.path.join(support.ROOT, "tests", "all_chim.gtf")) as stream:
        lines = [line for line in stream if line.strip()]
    lines += [line + "\n" for line in support.generated_gtf(80, seed=3).splitlines()]
    return lines


# Mutations of one line (str in, str out); every one keeps some of the line.

def flip_byte(rng, text):
    data = bytearray(text.encode("utf-8", "surrogateescape"))
    if data:
        data[rng.randrange(len(data))] ^= 1 << rng.randrange(8)
    return bytes(data).decode("utf-8", "surrogateescape")


def insert_character(rng, text):
    at = rng.randrange(len(text) + 1)
    return text[:at] + rng.choice(ODD_CHARACTERS) + text[at:]


def remove_character(rng, text):
    targets = [i for i, c in enumerate(text) if c in '\t"\n#; '] or [0]
    at = rng.choice(targets)
    return text[:at] + text[at + 1:]


def replace_character(rng, text):
    if not text:
        return text
    at = rng.randrange(len(text))
    return text[:at] + rng.choice(ODD_CHARACTERS) + text[at + 1:]


def odd_number(rng, text):
    """A number column, or a number between quotes, made odd."""
    columns = text.split("\t")
    if rng.random() < 0.5 and len(columns) > 4:
        columns[rng.choice([3, 4])] = rng.choice(ODD_NUMBERS + ["9" * rng.randint(19, 600)])
        return "\t".join(columns)
    head, quote, tail = text.rpartition('exon_number "')
    if not quote:
        return text
    return head + quote + rng.choice(ODD_NUMBERS) + tail[tail.find('"'):]


def odd_column(rng, text):
    columns = text.split("\t")
    at = rng.randrange(len(columns))
    columns[at] = rng.choice(ODD_TEXTS + [columns[at] * 2, columns[at][::-1]])
    return "\t".join(columns)


def change_columns(rng, text):
    """Columns dropped, or added after the ninth."""
    columns = text.rstrip("\n").split("\t")
    if rng.random() < 0.5:
        columns = columns[:rng.randrange(len(columns))]
    else:
        columns += [rng.choice(ODD_TEXTS) for _ in range(rng.randint(1, 3))]
    return "\t".join(columns) + rng.choice(["\n", "", "\r\n"])


def shuffle_attributes(rng, text):
    head, tab, attributes = text.rpartition("\t")
    parts = [part for part in attributes.rstrip("\n").split(";") if part.strip()]
    action = rng.randrange(3)
    if action == 0:
        rng.shuffle(parts)
    elif action == 1 and parts:
        del parts[rng.randrange(len(parts))]
    elif parts:
        parts.insert(rng.randrange(len(parts) + 1), rng.choice(parts))
    return head + tab + ";".join(parts) + ";" + ("\n" if text.endswith("\n") else "")


MUTATIONS = [flip_byte, insert_character, remove_character, replace_character, odd_number,
             odd_column, change_columns, shuffle_attributes]


def mutated_line(rng, lines):
    exons = [line for line in lines if "exon_number" in line]
    text = rng.choice(exons if rng.random() < 0.85 else lines)
    for _ in range(rng.randint(1, 3)):
        text = rng.choice(MUTATIONS)(rng, text)
    return text


def mutated_file(rng, lines):
    """A few records around a transcript line, some lines mutated, or the
    bytes of the whole file."""
    records = [line for line in lines if "\ttranscript\t" in line]
    chosen = [rng.choice(records)] + [rng.choice(lines) for _ in range(rng.randint(2, 10))]
    for _ in range(rng.randint(0, 3)):
        at = rng.randrange(len(chosen))
        chosen[at] = rng.choice(MUTATIONS)(rng, chosen[at])
    data = "".join(chosen).encode("utf-8", "surrogateescape")
    if rng.random() < 0.3:
        data = bytearray(data)
        for _ in range(rng.randint(1, 4)):
            at = rng.randrange(len(data) + 1)
            data[at:at] = rng.choice(BYTE_INSERTIONS)
        data = bytes(data)
    return data


class FuzzCase(unittest.TestCase):

    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)
        self.lines = seed_lines()
        self.problems = []

    def check(self, case, results, allowed):
        """Notes a problem when the routes differ or the direct one raised
        an undocumented exception; `results` as from support.read_routes
        (outcome and standard error) or {route: outcome}."""
        found = None
        for route, result in results.items():
            if route != "direct":
                found = found or support.first_difference(results["direct"], result)
        direct = results["direct"]
        kind = support.error_type(direct[0] if isinstance(direct[0], tuple) else direct)
        if found is None and kind is not None and kind not in allowed:
            found = "undocumented %s: %.300r" % (kind.__name__, direct)
        if found:
            self.problems.append("seed %d, %s: %s" % (SEED, case, found))

    def finish(self):
        self.assertEqual(self.problems[:5], [], "%d problems" % len(self.problems))

    def exon_outcomes(self, text, with_tables):
        results = {"direct": support.outcome(lambda: brisden.Exon(text)),
                   "str subclass": support.outcome(
                       lambda: brisden.Exon(support.LiteralStr(text)))}
        if with_tables:
            with support.literal_tables():
                results["dict subclass"] = support.outcome(lambda: brisden.Exon(text))
        return results


class ExonFuzzTest(FuzzCase):

    def test_mutated_lines(self):
        rng = random.Random(SEED)
        for index in range(LINES_PER_ITERATION * ITERATIONS):
            text = mutated_line(rng, self.lines)
            self.check("line %d %.200r" % (index, text),
                       self.exon_outcomes(text, index % 4 == 0), EXON_ERRORS)
        self.finish()

    def test_line_of_several_megabytes(self):
        rng = random.Random(SEED + 1)
        base = self.lines[3].rstrip("\n")
        huge = "".join(rng.choice("ACGT\u0436") for _ in range(1 << 16)) * 48  # 3 MiB
        cases = [base.replace('gene_id "', 'gene_id "' + huge, 1) + "\n",
                 base + "\t" + huge + "\n",
                 base.replace('exon_number "', 'exon_number "' + huge, 1) + "\n"]
        for index, text in enumerate(cases):
            self.assertGreater(len(text), 3 << 20)
            self.check("huge line %d" % index, self.exon_outcomes(text, index == 0), EXON_ERRORS)
            data = (self.lines[2] + text + self.lines[3]).encode("utf-8")
            functions = [brisden.get_transcr_from_gtf]
            if index == 0:
                functions.append(brisden.get_transc_counts_from_gtf)
            for function in functions:
                self.check("huge file %d, %s" % (index, function.__name__),
                           support.read_routes(function, data, self.dir), FILE_ERRORS)
        self.finish()


class FileFuzzTest(FuzzCase):

    def test_mutated_files(self):
        rng = random.Random(SEED + 2)
        for index in range(FILES_PER_ITERATION * ITERATIONS):
            data = mutated_file(rng, self.lines)
            routes = ("tables", "profiler", "pipe") if index % 5 == 0 else ("tables",)
            for function in (brisden.get_transcr_from_gtf, brisden.get_transc_counts_from_gtf):
                self.check("file %d %.300r, %s" % (index, data, function.__name__),
                           support.read_routes(function, data, self.dir, routes), FILE_ERRORS)
        self.finish()

    def test_mutated_files_over_two_blocks(self):
        # Mutations near the end of the reader's first block of 1 MiB, or
        # anywhere, in a file read in two blocks.
        rng = random.Random(SEED + 3)
        data = support.generated_gtf(9000, seed=rng.randrange(1000)).encode("utf-8")
        self.assertGreater(len(data), BLOCK)
        for index in range(2 * ITERATIONS):
            mutated = bytearray(data)
            for _ in range(rng.randint(1, 3)):
                at = rng.choice([BLOCK, rng.randrange(len(mutated))]) + rng.randint(-300, 300)
                action = rng.randrange(3)
                if action == 0:
                    mutated[at:at] = rng.choice(BYTE_INSERTIONS)
                elif action == 1:
                    del mutated[at]
                else:
                    mutated[at] ^= 1 << rng.randrange(8)
            self.check("large file %d" % index,
                       support.read_routes(brisden.get_transcr_from_gtf, bytes(mutated),
                                           self.dir),
                       FILE_ERRORS)
        self.finish()


if __name__ == "__main__":
    unittest.main()
