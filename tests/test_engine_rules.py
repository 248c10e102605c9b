"""Matching rules of quorvel.count and the command line: ends (the
module's, with a choice of shift) and introns (the same intron chain, outer
ends free; single-exon transcripts by overlap), at their edges and on
generated files against every pair compared plainly."""

import decimal
import random
import sys
import unittest
from fractions import Fraction

import quorvel
from quorvel import counting
from tests import engine_support
from tests.engine_support import Folder, run_command, table_text, transcript
from tests.test_engine_parallel import ShardRows


def strand_kind(strand):
    return strand if strand in "+-" else "unknown"


def rule_match(a, b, rule, shift, overlap):
    """Whether transcripts a and b (as read_reference gives them) match."""
    ea, eb = a["exons"], b["exons"]
    if len(ea) != len(eb):
        return False
    if rule == "ends":
        return all(x[0] == y[0] and abs(x[1] - y[1]) <= shift and abs(x[2] - y[2]) <= shift
                   for x, y in zip(ea, eb))
    if strand_kind(a["strand"]) != strand_kind(b["strand"]):
        return False
    if any(x[0] != y[0] for x, y in zip(ea, eb)):
        return False
    if len(ea) == 1:
        (_, start_a, end_a), (_, start_b, end_b) = ea[0], eb[0]
        bases = min(end_a, end_b) - max(start_a, start_b) + 1
        longer = max(end_a - start_a + 1, end_b - start_b + 1)
        return bases > 0 and bases >= Fraction(overlap) * longer
    return all(abs(ea[i][2] - eb[i][2]) <= shift and abs(ea[i + 1][1] - eb[i + 1][1]) <= shift
               for i in range(len(ea) - 1))


def reference_rows(files, rule="ends", shift=None, overlap="0.8"):
    """The rows for [(sample or None, text)] under the rule, every pair
    compared."""
    if shift is None:
        shift = 9 if rule == "ends" else 0
    return engine_support.reference_rows(
        files, lambda a, b: rule_match(a, b, rule, shift, overlap))


# Two transcripts a.1.1 and b.1.1: (name, options, a, b, match), where a
# and b are (strand, exons) on chr1 unless a third item names the chromosome.
TWO_EXONS = [(100, 200), (300, 400)]
EDGE_CASES = [
    # ends
    ("ends: both ends 9 apart", {}, ("+", [(100, 200), (300, 400)]),
     ("+", [(109, 191), (291, 409)]), True),
    ("ends: a start 10 apart", {}, ("+", TWO_EXONS), ("+", [(110, 200), (300, 400)]), False),
    ("ends: an end 10 apart", {}, ("+", TWO_EXONS), ("+", [(100, 200), (300, 410)]), False),
    ("ends: D apart, D = 3", {"max_shift": 3}, ("+", TWO_EXONS),
     ("+", [(97, 203), (303, 397)]), True),
    ("ends: D + 1 apart, D = 3", {"max_shift": 3}, ("+", TWO_EXONS),
     ("+", [(100, 200), (304, 400)]), False),
    ("ends: D = 0, equal", {"max_shift": 0}, ("+", TWO_EXONS), ("+", TWO_EXONS), True),
    ("ends: D = 0, 1 apart", {"max_shift": 0}, ("+", TWO_EXONS),
     ("+", [(100, 201), (300, 400)]), False),
    ("ends: any shift", {"max_shift": 2 ** 64 - 1}, ("+", TWO_EXONS),
     ("-", [(1, 2), (10 ** 12, 10 ** 15)]), True),
    ("ends: strands not compared", {}, ("+", TWO_EXONS), ("?", TWO_EXONS), True),
    ("ends: one exon against two", {}, ("+", [(100, 400)]), ("+", TWO_EXONS), False),
    ("ends: another chromosome", {}, ("+", TWO_EXONS), ("+", TWO_EXONS, "chr2"), False),
    ("ends: single exons 9 apart", {}, ("+", [(100, 200)]), ("+", [(109, 209)]), True),
    ("ends: outer ends far apart", {}, ("+", TWO_EXONS), ("+", [(1, 200), (300, 900)]),
     False),
    # introns, multi-exon
    ("introns: outer ends far apart", {"rule": "introns"}, ("+", TWO_EXONS),
     ("+", [(1, 200), (300, 100000)]), True),
    ("introns: 5' ends 466 apart", {"rule": "introns"}, ("-", [(1000, 1200), (1500, 1600)]),
     ("-", [(1000, 1200), (1500, 2066)]), True),
    ("introns: intron start 1 apart", {"rule": "introns"}, ("+", TWO_EXONS),
     ("+", [(100, 201), (300, 400)]), False),
    ("introns: intron end 1 apart", {"rule": "introns"}, ("+", TWO_EXONS),
     ("+", [(100, 200), (299, 400)]), False),
    ("introns: D apart, D = 2", {"rule": "introns", "max_shift": 2}, ("+", TWO_EXONS),
     ("+", [(50, 202), (298, 450)]), True),
    ("introns: D + 1 apart, D = 2", {"rule": "introns", "max_shift": 2}, ("+", TWO_EXONS),
     ("+", [(50, 203), (300, 450)]), False),
    ("introns: a later intron D + 1 apart", {"rule": "introns", "max_shift": 1},
     ("+", [(100, 200), (300, 400), (500, 600)]), ("+", [(100, 200), (300, 401), (502, 600)]),
     False),
    ("introns: every intron D apart", {"rule": "introns", "max_shift": 2},
     ("+", [(100, 200), (300, 400), (500, 600)]), ("+", [(90, 202), (298, 402), (502, 700)]),
     True),
    ("introns: + against -", {"rule": "introns"}, ("+", TWO_EXONS), ("-", TWO_EXONS), False),
    ("introns: + against .", {"rule": "introns"}, ("+", TWO_EXONS), (".", TWO_EXONS), False),
    ("introns: - against ?", {"rule": "introns"}, ("-", TWO_EXONS), ("?", TWO_EXONS), False),
    ("introns: . against ?", {"rule": "introns"}, (".", TWO_EXONS), ("?", TWO_EXONS), True),
    ("introns: - against -", {"rule": "introns"}, ("-", TWO_EXONS), ("-", TWO_EXONS), True),
    ("introns: one exon against two", {"rule": "introns"}, ("+", [(100, 400)]),
     ("+", TWO_EXONS), False),
    ("introns: another chromosome", {"rule": "introns"}, ("+", TWO_EXONS),
     ("+", TWO_EXONS, "chr2"), False),
    # introns, single exons: [100, 199] is 100 bases
    ("single: overlap at 0.8", {"rule": "introns"}, ("+", [(100, 199)]),
     ("+", [(120, 199)]), True),
    ("single: overlap just under 0.8", {"rule": "introns"}, ("+", [(100, 199)]),
     ("+", [(121, 199)]), False),
    ("single: shifted, 80 of 100 shared", {"rule": "introns"}, ("+", [(100, 199)]),
     ("+", [(120, 219)]), True),
    ("single: shifted, 79 of 100 shared", {"rule": "introns"}, ("+", [(100, 199)]),
     ("+", [(121, 220)]), False),
    ("single: the longer one counts", {"rule": "introns"}, ("+", [(100, 199)]),
     ("+", [(75, 199)]), True),
    ("single: the longer one counts, 1 more", {"rule": "introns"}, ("+", [(100, 199)]),
     ("+", [(74, 199)]), False),
    ("single: 79 of 100 at 0.79", {"rule": "introns", "single_exon_overlap": "0.79"},
     ("+", [(100, 199)]), ("+", [(121, 199)]), True),
    ("single: 0.80 reads as 0.8", {"rule": "introns", "single_exon_overlap": "0.80"},
     ("+", [(100, 199)]), ("+", [(120, 199)]), True),
    ("single: whole overlap, equal", {"rule": "introns", "single_exon_overlap": 1},
     ("+", [(100, 199)]), ("+", [(100, 199)]), True),
    ("single: whole overlap, 1 base more", {"rule": "introns", "single_exon_overlap": 1},
     ("+", [(100, 199)]), ("+", [(100, 200)]), False),
    ("single: touching is no overlap", {"rule": "introns", "single_exon_overlap": "0.001"},
     ("+", [(100, 199)]), ("+", [(200, 299)]), False),
    ("single: one base shared of 100", {"rule": "introns", "single_exon_overlap": "0.01"},
     ("+", [(100, 199)]), ("+", [(199, 298)]), True),
    ("single: + against -", {"rule": "introns"}, ("+", [(100, 199)]), ("-", [(100, 199)]),
     False),
    ("single: . against ?", {"rule": "introns"}, (".", [(100, 199)]), ("?", [(100, 199)]),
     True),
    ("single: another chromosome", {"rule": "introns"}, ("+", [(100, 199)]),
     ("+", [(100, 199)], "chr2"), False),
    ("single: max_shift does not apply", {"rule": "introns", "max_shift": 1000},
     ("+", [(100, 199)]), ("+", [(150, 249)]), False),
]


def two_transcripts(a, b):
    text = ""
    for tid, spec in (("a.1.1", a), ("b.1.1", b)):
        chrom = spec[2] if len(spec) > 2 else "chr1"
        text += transcript(tid, spec[1], chrom, spec[0])
    return text


def drifting_files(rng, samples, transcripts):
    """Per-sample texts crowded in one region: structures seen again with
    every boundary a few bases off, or with intron boundaries drifting by 0
    to 3 bases and outer ends moving far; strands of every kind; single
    exons of nearby lengths."""
    pool = []
    files = []
    for s in range(samples):
        name = "s%d" % s
        lines = []
        for n in range(transcripts):
            if pool and rng.random() < 0.6:
                chrom, strand, exons = rng.choice(pool)
                if rng.random() < 0.2:
                    strand = rng.choice("+-.?")
                moved = []
                near = rng.random() < 0.4  # every boundary a few bases off
                for i, (start, end) in enumerate(exons):
                    if near:
                        start += rng.randint(-11, 11)
                        end += rng.randint(-11, 11)
                    elif len(exons) == 1:
                        start += rng.randint(-25, 25)
                        end += rng.randint(-25, 25)
                    else:
                        if i > 0:
                            start += rng.choice([0, 0, 0, 1, -1, 2, 3])
                        else:
                            start += rng.randint(-400, 20)
                        if i < len(exons) - 1:
                            end += rng.choice([0, 0, 0, 1, -1, 2, -3])
                        else:
                            end += rng.randint(-20, 400)
                    moved.append((max(start, 1), max(end, start + 1, 2)))
                exons = moved
            else:
                chrom = rng.choice(["chr1", "chr1", "chr2"])
                strand = rng.choice("+-.?")
                position = rng.randrange(1000, 1400)
                exons = []
                for _ in range(rng.choice([1, 1, 2, 2, 3, 4])):
                    exons.append((position, position + rng.randint(40, 120)))
                    position = exons[-1][1] + rng.randint(50, 150)
                pool.append((chrom, strand, exons))
            lines.append(transcript("%s.%d.%d" % (name, n // 2 + 1, n % 2 + 1), exons,
                                    chrom, strand, descending=strand == "-"))
        files.append((name, "".join(lines)))
    return files


def crowded_files(rng, samples, transcripts):
    """Per-sample texts whose transcripts all share their first exon
    within a base, and most their second exon's start: the second exon's
    end (and a third exon, when there is one) in steps of 3 bases, so that
    some match, some just miss and chains form at every shift."""
    files = []
    for s in range(samples):
        name = "c%d" % s
        lines = []
        for n in range(transcripts):
            exons = [(1000 + rng.choice([0, 0, 0, 1]), 1100 + rng.choice([0, 0, 0, 1])),
                     (2000 + rng.choice([0, 0, 0, 1, 5]), 2100 + 3 * rng.randint(0, 40))]
            if rng.random() < 0.5:
                exons.append((3000 + 3 * rng.randint(0, 15), 3100 + rng.randint(0, 2)))
            lines.append(transcript("%s.%d.1" % (name, n), exons, "chr1",
                                    "-" if rng.random() < 0.1 else "+"))
        files.append((name, "".join(lines)))
    return files


RULE_SETTINGS = [
    ("ends", None, None), ("ends", 0, None), ("ends", 3, None), ("ends", 30, None),
    ("introns", None, None), ("introns", 2, "0.9"), ("introns", 0, "0.5"),
    ("introns", 5, "1"), ("introns", 1, "0.05"),
]


class EdgeCases(unittest.TestCase):

    def setUp(self):
        self.folder = Folder()
        self.addCleanup(self.folder.remove)

    def test_each_rule_at_its_edges(self):
        for name, options, a, b, match in EDGE_CASES:
            with self.subTest(name):
                path = self.folder.write("pair.gtf", two_transcripts(a, b))
                rows = quorvel.count(path, **options)
                self.assertEqual([row[6] for row in rows], [2, 2] if match else [1, 1])
                self.assertEqual(rows[0][7], ["a.1.1", "b.1.1"] if match else ["a.1.1"])
                self.assertEqual(rows[1][7], ["a.1.1", "b.1.1"] if match else ["b.1.1"])

    def test_no_transitive_merging(self):
        # Intron starts 200, 201, 202 at D = 1: the middle one matches both
        # others, which do not match each other.
        text = "".join(transcript("s%d.1.1" % i, [(100, 200 + i), (300, 400)])
                       for i in range(3))
        path = self.folder.write("chain.gtf", text)
        rows = quorvel.count(path, rule="introns", max_shift=1)
        self.assertEqual([row[7] for row in rows], [
            ["s0.1.1", "s1.1.1"], ["s0.1.1", "s1.1.1", "s2.1.1"], ["s1.1.1", "s2.1.1"]])
        self.assertEqual(rows, reference_rows([(None, text)], "introns", 1))


class GeneratedFiles(unittest.TestCase):
    """Crowded files with drifting boundaries: every row against all pairs."""

    def setUp(self):
        self.folder = Folder()
        self.addCleanup(self.folder.remove)

    def test_every_row_equals_the_reference(self):
        rng = random.Random(1313)
        for round_ in range(2):
            files = drifting_files(rng, 3, 140)
            paths = {name: self.folder.write("%s-%d.gtf" % (name, round_), text)
                     for name, text in files}
            joined = self.folder.write("joined-%d.gtf" % round_,
                                       "".join(text for _, text in files))
            for rule, shift, overlap in RULE_SETTINGS:
                with self.subTest(round=round_, rule=rule, shift=shift, overlap=overlap):
                    options = {"rule": rule, "max_shift": shift,
                               "single_exon_overlap": overlap}
                    expected = reference_rows(files, rule, shift, overlap or "0.8")
                    self.assertEqual(quorvel.count(paths, **options), expected)
                    one = reference_rows([(None, "".join(t for _, t in files))], rule, shift,
                                         overlap or "0.8")
                    self.assertEqual(quorvel.count(joined, **options), one)
                    for row in expected:
                        self.assertIn("%s:%s" % (row[9], row[3]), row[7])

    def test_crowds_sharing_the_first_exon(self):
        # More than a window's worth of transcripts near one another on the
        # first exon: cut on their later ends, in pieces and on threads.
        files = crowded_files(random.Random(1919), 2, 200)
        paths = {name: self.folder.write("%s.gtf" % name, text) for name, text in files}
        largest = counting.LARGEST_SHIFT
        for rule, shift in (("ends", None), ("ends", 0), ("ends", 3), ("ends", largest),
                            ("introns", None), ("introns", 2), ("introns", 6),
                            ("introns", largest)):
            expected = reference_rows(files, rule, shift)
            for rows, jobs in (("", 1), ("7", 3)):
                with self.subTest(rule=rule, shift=shift, shard_rows=rows, jobs=jobs), \
                        ShardRows(rows):
                    self.assertEqual(quorvel.count(paths, rule=rule, max_shift=shift,
                                                   jobs=jobs), expected)


class Command(unittest.TestCase):

    def setUp(self):
        self.folder = Folder()
        self.addCleanup(self.folder.remove)
        self.files = drifting_files(random.Random(77), 2, 60)
        self.paths = [self.folder.write(name + ".gtf", text) for name, text in self.files]

    def test_table_heading_and_summary_name_the_rule(self):
        cases = [
            ([], "rule=ends max_shift=9", ("ends", None, None)),
            (["--max-shift", "4"], "rule=ends max_shift=4", ("ends", 4, None)),
            (["--rule", "introns"], "rule=introns max_shift=0 single_exon_overlap=0.8",
             ("introns", None, None)),
            (["--rule", "introns", "--max-shift", "2", "--single-exon-overlap", ".750"],
             "rule=introns max_shift=2 single_exon_overlap=0.75", ("introns", 2, "0.75")),
            (["--rule=introns", "--single-exon-overlap=1.0"],
             "rule=introns max_shift=0 single_exon_overlap=1", ("introns", None, "1")),
        ]
        for args, text, (rule, shift, overlap) in cases:
            with self.subTest(args=args):
                done = run_command(*(args + self.paths))
                self.assertEqual(done.returncode, 0, done.stderr)
                expected = reference_rows(self.files, rule, shift, overlap or "0.8")
                self.assertEqual(done.stdout, table_text(expected, text))
                self.assertIn("quorvel: matched by %s\n" % text, done.stderr)

    def test_heading_reads_back(self):
        # The parameters in the first line, given again, give the same table.
        for args in (["--max-shift", "12"], ["--rule", "introns"],
                     ["--rule", "introns", "--max-shift", "3", "--single-exon-overlap",
                      "0.650"]):
            with self.subTest(args=args):
                first = run_command("-q", *(args + self.paths))
                heading = first.stdout.splitlines()[0].split()
                self.assertEqual(heading[:3], ["#", "quorvel", quorvel.__version__])
                again = []
                for pair in heading[3:]:
                    key, value = pair.split("=")
                    again += ["--" + key.replace("_", "-"), value]
                second = run_command("-q", *(again + self.paths))
                self.assertEqual((second.returncode, second.stdout), (0, first.stdout))
                options = dict(pair.split("=") for pair in heading[3:])
                options["max_shift"] = int(options["max_shift"])
                rows = quorvel.count(self.paths, **options)
                self.assertEqual(table_text(rows, " ".join(heading[3:])), first.stdout)

    def test_values_that_cannot_be_meant(self):
        cases = [
            (["--max-shift", "-1"], "--max-shift must be 0 or more bases, not -1"),
            (["--max-shift", "x"], "argument --max-shift: invalid int value: 'x'"),
            (["--max-shift", str(2 ** 64)], "--max-shift must be at most 2**64 - 1"),
            (["--rule", "exons"], "argument --rule: invalid choice: 'exons'"),
            (["--rule", "introns", "--single-exon-overlap", "1.5"],
             "--single-exon-overlap must be more than 0 and at most 1, not 1.5"),
            (["--rule", "introns", "--single-exon-overlap", "0"],
             "--single-exon-overlap must be more than 0 and at most 1, not 0"),
            (["--rule", "introns", "--single-exon-overlap", "0.000"],
             "--single-exon-overlap must be more than 0 and at most 1, not 0.000"),
            (["--rule", "introns", "--single-exon-overlap=-0.5"],
             "--single-exon-overlap must be a decimal fraction such as 0.8, not '-0.5'"),
            (["--rule", "introns", "--single-exon-overlap", "80%"],
             "--single-exon-overlap must be a decimal fraction such as 0.8, not '80%'"),
            (["--rule", "introns", "--single-exon-overlap", "8e-1"],
             "--single-exon-overlap must be a decimal fraction such as 0.8, not '8e-1'"),
            (["--rule", "introns", "--single-exon-overlap", "0." + "1" * 19],
             "--single-exon-overlap may have at most 18 decimals, not 19"),
            (["--single-exon-overlap", "0.5"],
             "--single-exon-overlap applies only under --rule introns"),
        ]
        out = self.folder.write("out.tsv", "earlier\n")
        for args, message in cases:
            with self.subTest(args=args):
                done = run_command("-o", out, *(args + self.paths))
                self.assertEqual((done.returncode, done.stdout), (2, ""), done.stderr)
                self.assertTrue(done.stderr.startswith("usage: quorvel"), done.stderr)
                self.assertIn("quorvel: error: " + message, done.stderr)
                with open(out) as table:
                    self.assertEqual(table.read(), "earlier\n")

    def test_help_tells_the_rules(self):
        done = run_command("--help")
        self.assertEqual(done.returncode, 0)
        for text in ("--rule {ends,introns}", "--max-shift D", "--single-exon-overlap F",
                     "outer start and end are free", "unknown (. or ?) only unknown",
                     "# quorvel %s rule=introns max_shift=0 single_exon_overlap=0.8"
                     % quorvel.__version__):
            self.assertIn(text, " ".join(done.stdout.split()))


class Options(unittest.TestCase):
    """quorvel.count's rule=, max_shift=, single_exon_overlap=."""

    def setUp(self):
        self.folder = Folder()
        self.addCleanup(self.folder.remove)
        self.path = self.folder.write("a.gtf", transcript("a.1.1", TWO_EXONS))

    def test_values_that_cannot_be_meant(self):
        cases = [
            ({"rule": "exons"}, ValueError, "rule must be 'ends' or 'introns', not 'exons'"),
            ({"rule": None}, ValueError, "rule must be 'ends' or 'introns', not None"),
            ({"max_shift": -1}, ValueError, "max_shift must be 0 or more bases, not -1"),
            ({"max_shift": 2 ** 64}, ValueError,
             "max_shift must be at most 2**64 - 1, not 18446744073709551616"),
            ({"max_shift": "3"}, TypeError, "max_shift must be an int, not str"),
            ({"max_shift": 1.0}, TypeError, "max_shift must be an int, not float"),
            ({"max_shift": True}, TypeError, "max_shift must be an int, not bool"),
            ({"rule": "introns", "single_exon_overlap": 1.5}, ValueError,
             "single_exon_overlap must be more than 0 and at most 1, not 1.5"),
            ({"rule": "introns", "single_exon_overlap": 0}, ValueError,
             "single_exon_overlap must be more than 0 and at most 1, not 0"),
            ({"rule": "introns", "single_exon_overlap": -0.1}, ValueError,
             "single_exon_overlap must be more than 0 and at most 1, not -0.1"),
            ({"rule": "introns", "single_exon_overlap": float("nan")}, ValueError,
             "single_exon_overlap must be more than 0 and at most 1, not nan"),
            ({"rule": "introns", "single_exon_overlap": decimal.Decimal("1E-19")}, ValueError,
             "single_exon_overlap may have at most 18 decimals, not 1E-19"),
            ({"rule": "introns", "single_exon_overlap": "0,8"}, ValueError,
             "single_exon_overlap must be a decimal fraction such as 0.8, not '0,8'"),
            ({"rule": "introns", "single_exon_overlap": ""}, ValueError,
             "single_exon_overlap must be a decimal fraction such as 0.8, not ''"),
            ({"rule": "introns", "single_exon_overlap": [0.8]}, TypeError,
             "single_exon_overlap must be a number or a decimal text, not list"),
            ({"rule": "introns", "single_exon_overlap": Fraction(4, 5)}, TypeError,
             "single_exon_overlap must be a number or a decimal text, not Fraction"),
            ({"single_exon_overlap": 0.8}, ValueError,
             "single_exon_overlap applies only under rule='introns'"),
        ]
        for options, error, message in cases:
            with self.subTest(options=options):
                with self.assertRaises(error) as caught:
                    quorvel.count(self.path, **options)
                self.assertEqual(str(caught.exception), message)

    def test_values_read_as_meant(self):
        cases = [
            ({}, "rule=ends max_shift=9"),
            ({"max_shift": 0}, "rule=ends max_shift=0"),
            ({"rule": "introns"}, "rule=introns max_shift=0 single_exon_overlap=0.8"),
            ({"rule": "introns", "single_exon_overlap": 0.8},
             "max_shift=0 single_exon_overlap=0.8"),
            ({"rule": "introns", "single_exon_overlap": 1}, "single_exon_overlap=1"),
            ({"rule": "introns", "single_exon_overlap": "1."}, "single_exon_overlap=1"),
            ({"rule": "introns", "single_exon_overlap": "0.10"}, "single_exon_overlap=0.1"),
            ({"rule": "introns", "single_exon_overlap": "000.5"}, "single_exon_overlap=0.5"),
            ({"rule": "introns", "single_exon_overlap": 1e-05}, "single_exon_overlap=0.00001"),
            ({"rule": "introns", "single_exon_overlap": decimal.Decimal("0.850")},
             "single_exon_overlap=0.85"),
            ({"rule": "introns", "single_exon_overlap": "0." + "0" * 17 + "1"},
             "single_exon_overlap=0." + "0" * 17 + "1"),
            ({"rule": "introns", "max_shift": 2 ** 64 - 1}, "max_shift=18446744073709551615"),
        ]
        for options, text in cases:
            with self.subTest(options=options):
                self.assertIn(text, counting.make_rule(**options).text)
                self.assertEqual(len(quorvel.count(self.path, **options)), 1)

    def test_engine_refuses_what_it_cannot_use(self):
        from quorvel import _engine
        specs = [(self.path.encode(), None)]
        cases = [
            (("exons", 0, 4, 5), ValueError), (("ends", -1, 4, 5), ValueError),
            (("ends", 2 ** 64, 4, 5), ValueError), (("ends", 0, 0, 5), ValueError),
            (("ends", 0, 6, 5), ValueError), (("ends", "0", 4, 5), TypeError),
            (("ends", 0, 4), TypeError), ("ends", TypeError),
        ]
        for rule, error in cases:
            with self.subTest(rule=rule):
                with self.assertRaises(error):
                    _engine.run(specs, None, -1, True, None, rule=rule, heading="")
        with self.assertRaises(ValueError):
            _engine.run(specs, None, -1, True, None, rule=("ends", 9, 4, 5), heading="two\nlines")
        rows, _, _ = _engine.run(specs, None, -1, True, None)  # the defaults: ends, 9
        self.assertEqual(rows[0][6], 1)

    def test_refusals_leak_nothing(self):
        from quorvel import _engine
        specs = [(self.path.encode(), None)]

        def refusals():
            for rule in (("ends", -1, 4, 5), ("ends", 0, 6, 5), ("x", 0, 4, 5)):
                try:
                    _engine.run(specs, None, -1, True, None, rule=rule, heading="")
                except ValueError:
                    pass
            for options in ({"max_shift": -1}, {"rule": "introns", "single_exon_overlap": "2"}):
                try:
                    quorvel.count(self.path, **options)
                except ValueError:
                    pass
            quorvel.count(self.path, rule="introns")

        for _ in range(20):
            refusals()
        before = sys.getallocatedblocks()
        for _ in range(200):
            refusals()
        self.assertLess(sys.getallocatedblocks() - before, 50)


if __name__ == "__main__":
    unittest.main()
