"""What a transcript may be: lines of one transcript that contradict each
other are refused at the line where a reader reading top to bottom knows,
naming the earlier line, the same on every route through the engine."""

import unittest

import quorvel
from tests.engine_support import Folder, gtf, run_command, transcript
from tests.test_engine_differential import WAYS, outcome

# Seven exons, as an assembler writes them; a second sample's, drifted.
EXONS = [(1000 + 300 * i, 1100 + 300 * i) for i in range(7)]
DRIFTED = [(start + 3, end + 2) for start, end in EXONS]


def exon(start, end, tid="STRG.1.1", chrom="chr1", strand="+"):
    return gtf(chrom, "exon", start, end, strand, tid)


def exons_only(exons, tid="STRG.1.1", strand="+"):
    return "".join(exon(start, end, tid, strand=strand) for start, end in exons)


# (name, text, line, reason): each refused the same way on every route.
REFUSED = [
    ("a block written twice in a row",
     transcript("STRG.1.1", EXONS) * 2, 9,
     'transcript_id "STRG.1.1" has a second transcript line; its first is line 1'),
    ("exon-only samples concatenated",
     exons_only(EXONS) + exons_only(DRIFTED), 8,
     'exon 1003-1102 overlaps exon 1000-1100 of line 1 in transcript "STRG.1.1"'),
    ("an exon line repeated",
     exon(100, 200) + exon(300, 400) + exon(300, 400), 3,
     'exon 300-400 repeats the exon of line 2 in transcript "STRG.1.1"'),
    ("exons sharing their last base",
     exon(100, 200) + exon(200, 300), 2,
     'exon 200-300 overlaps exon 100-200 of line 1 in transcript "STRG.1.1"'),
    ("an exon inside another, listed out of order",
     exon(600, 700) + exon(100, 500) + exon(900, 950) + exon(300, 310), 4,
     'exon 300-310 overlaps exon 100-500 of line 2 in transcript "STRG.1.1"'),
    # By position 100-500 lies next to 200-300, but 400-600 is known first.
    ("the first overlap read, not the first by position",
     exon(100, 500) + exon(400, 600) + exon(200, 300), 2,
     'exon 400-600 overlaps exon 100-500 of line 1 in transcript "STRG.1.1"'),
    ("the earliest line an exon overlaps is named",
     exon(100, 150) + exon(160, 200) + exon(140, 170), 3,
     'exon 140-170 overlaps exon 100-150 of line 1 in transcript "STRG.1.1"'),
    ("the transcript that overlaps first, though named later",
     exon(100, 200, "T1") + exon(100, 200, "T2") + exon(300, 400, "T1") +
     exon(150, 160, "T2") + exon(350, 360, "T1"), 4,
     'exon 150-160 overlaps exon 100-200 of line 2 in transcript "T2"'),
    ("an overlap before a refused line",
     exon(100, 200) + exon(150, 250) + "chr1\tsrc\texon\t1\n", 2,
     'exon 150-250 overlaps exon 100-200 of line 1 in transcript "STRG.1.1"'),
    ("a refused line before an overlap",
     exon(100, 200) + "chr1\tsrc\texon\t1\n" + exon(150, 250), 2,
     "expected 9 tab-separated columns, found 4"),
    ("an overlap before a second transcript line",
     transcript("T1", [(100, 200)]) + exon(150, 250, "T1") + transcript("T1", [(900, 950)]),
     3, 'exon 150-250 overlaps exon 100-200 of line 2 in transcript "T1"'),
    ("a transcript line on another strand than its exons",
     gtf("chr1", "transcript", 100, 400, "+", "T1") + exon(100, 200, "T1", strand="-") +
     exon(300, 400, "T1", strand="-"), 2,
     'strand "-" differs from strand "+" of line 1 in transcript "T1"'),
    ("an unknown strand beside a known one",
     gtf("chr1", "transcript", 100, 400, ".", "T1") + exon(100, 200, "T1"), 2,
     'strand "+" differs from strand "." of line 1 in transcript "T1"'),
    ("exons on two strands, the transcript line after them",
     exon(100, 200, "T1") + exon(100, 200, "T2") + exon(300, 400, "T1", strand="-") +
     gtf("chr1", "transcript", 100, 400, "+", "T1"), 3,
     'strand "-" differs from strand "+" of line 1 in transcript "T1"'),
    ("a second transcript line on another strand",
     transcript("T1", [(100, 200)]) + transcript("T1", [(300, 400)], strand="-"), 3,
     'strand "-" differs from strand "+" of line 1 in transcript "T1"'),
]

# (name, text, rows as (chrom, start, end, id, exons, strand)): accepted.
ACCEPTED = [
    ("exons that touch", exon(100, 200) + exon(201, 300) + exon(301, 301),
     [("chr1", 100, 301, "STRG.1.1", 3, "+")]),
    ("the same span on two chromosomes",
     exon(100, 200, chrom="chr2") + exon(100, 200, chrom="chr1"),
     [("chr1", 100, 200, "STRG.1.1", 2, "+")]),
    # The first exon in ascending order (start, end, then chromosome name)
    # gives the chromosome, whichever line comes first.
    ("exons on several chromosomes",
     exon(500, 600, chrom="chr1") + exon(100, 200, chrom="chrX") + exon(300, 400, chrom="chr1"),
     [("chrX", 100, 600, "STRG.1.1", 3, "+")]),
    ("the same exons in two transcripts",
     exon(100, 200, "T1") + exon(100, 200, "T2") + exon(300, 400, "T1") + exon(300, 400, "T2"),
     [("chr1", 100, 400, "T1", 2, "+"), ("chr1", 100, 400, "T2", 2, "+")]),
    ("exons of a minus-strand transcript listed descending",
     transcript("T1", EXONS, strand="-", descending=True),
     [("chr1", 1000, 2900, "T1", 7, "-")]),
]

# Every route, and with many threads ranges so small that each line is
# one (transcripts gathered from several ranges).
ROUTES = WAYS + [("one range a line", {"jobs": 8}, {"range_bytes": 1}),
                 ("spilled while reading, small bound", {"jobs": 2, "memory": "1M"},
                  {"spill_exons": 1})]


class Records(unittest.TestCase):

    def setUp(self):
        self.folder = Folder()
        self.addCleanup(self.folder.remove)

    def each_route(self, text, rule="ends"):
        path = self.folder.write("in.gtf", text)
        for name, options, knobs in ROUTES:
            options = dict(options, rule=rule)
            yield name, path, outcome({"s": path}, options, knobs)

    def test_refused_on_every_route(self):
        for case, text, line, reason in REFUSED:
            for rule in ("ends", "introns"):
                for route, path, got in self.each_route(text, rule):
                    with self.subTest(case, route=route, rule=rule):
                        self.assertEqual(got, ("refused", path, line, reason))

    def test_accepted_on_every_route(self):
        for case, text, rows in ACCEPTED:
            for route, _, got in self.each_route(text):
                with self.subTest(case, route=route):
                    self.assertEqual(got[0], "rows", got)
                    self.assertEqual([row[:6] for row in got[1]], rows)

    def test_refusal_far_into_a_file(self):
        # The repeat lies past the first blocks and byte ranges of the file.
        good = "".join(transcript("s.%d.1" % n, [(100, 200), (300, 400)]) for n in range(3000))
        text = good + exon(300, 400, "s.1500.1") + good.replace("s.", "r.")
        for route, path, got in self.each_route(text):
            with self.subTest(route=route):
                self.assertEqual(got, ("refused", path, 9001,
                                       'exon 300-400 repeats the exon of line 4503 '
                                       'in transcript "s.1500.1"'))

    def test_command_line_names_both_lines(self):
        a = self.folder.write("a.gtf", exons_only(EXONS))
        b = self.folder.write("b.gtf", exons_only(DRIFTED))
        joined = self.folder.write("joined.gtf", exons_only(EXONS) + exons_only(DRIFTED))
        done = run_command(a, b)
        self.assertEqual(done.returncode, 0, done.stderr)
        done = run_command("s=" + joined)
        self.assertEqual((done.returncode, done.stdout), (1, ""))
        self.assertEqual(done.stderr, "quorvel: %s: line 8: exon 1003-1102 overlaps exon "
                         "1000-1100 of line 1 in transcript \"STRG.1.1\"\n" % joined)


if __name__ == "__main__":
    unittest.main()
