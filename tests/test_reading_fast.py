"""The direct routes of Exon construction and of get_transcr_from_gtf change
nothing that can be seen: each case runs once on the direct route and once
with the literal route forced (a str subclass line, a dict subclass table, an
active profiler, a file that cannot seek), and both give the same result, or
the same exception type, message and traceback entries."""

import gc
import locale
import os
import re
import shutil
import tempfile
import unittest

from quorvel import brisden
from tests import support

BLOCK = 1 << 20  # characters the reader asks the file for at a time
ATTRIBUTES = 'gene_id "G1"; transcript_id "G1.4"; exon_number "2";'
UTF8 = locale.getpreferredencoding(False).lower().replace("-", "") == "utf8"


def attributes(gene='"G1"', transcript='"G1.4"', number='"2"'):
    return "gene_id %s; transcript_id %s; exon_number %s;" % (gene, transcript, number)


line = support.gtf_line


# (name, line): lines the direct route must leave to the literal one, or read
# exactly as it would.
HOSTILE = [
    ("ordinary", line()),
    ("no line end", line(end_of_line="")),
    ("crlf", line(end_of_line="\r\n")),
    ("lone cr", line(end_of_line="\r")),
    ("arabic-indic start", line(start="\u0661\u0665\u0660\u0660")),
    ("devanagari end", line(end="\u0967\u096c\u0968\u0966")),
    ("fullwidth exon number", line(attributes=attributes(number='"\uff12"'))),
    ("mathematical digit", line(start="\U0001d7d5")),
    ("plus sign", line(start="+5")),
    ("plus exon number", line(attributes=attributes(number='"+2"'))),
    ("underscores", line(start="1_000")),
    ("trailing underscore", line(start="1000_")),
    ("blanks", line(start=" 7 ")),
    ("unicode blanks", line(end="\u20037\u3000")),
    ("leading zeros", line(start="0001500", end="00")),
    ("zero start", line(start="0")),
    ("start above end", line(start="9000", end="10")),
    ("minus zero", line(start="-0")),
    ("negative", line(start="-1")),
    ("2**64 - 1", line(end=str(2 ** 64 - 1))),
    ("2**64", line(start=str(2 ** 64))),
    ("2**70", line(end=str(2 ** 70))),
    ("twenty nines", line(end="9" * 20)),
    ("twenty digits with a leading zero", line(start="0" + "9" * 19)),
    ("leading zeros past twenty digits", line(start="0" * 25 + "7", end="0" * 30 + str(2 ** 64 - 1))),
    ("leading zeros past 2**64", line(end="0" * 5 + str(2 ** 64))),
    ("many digits", line(start="9" * 5000)),
    ("exon number 2**32 - 1", line(attributes=attributes(number='"%d"' % (2 ** 32 - 1)))),
    ("exon number 2**32", line(attributes=attributes(number='"%d"' % 2 ** 32))),
    ("exon number negative", line(attributes=attributes(number='"-1"'))),
    ("exon number empty", line(attributes=attributes(number='""'))),
    ("exon number unquoted", line(attributes=attributes(number="2"))),
    ("empty identifiers", line(attributes=attributes(gene='""', transcript='""'))),
    ("missing closing quote", line(attributes='gene_id "G1; transcript_id "G1.4"; '
                                              'exon_number "2";')),
    ("last quote missing", line(attributes='gene_id "G1"; transcript_id "G1.4"; '
                                           'exon_number "2;')),
    ("newline inside a value", line(attributes=attributes(gene='"G\n1"'))),
    ("newline, then a later value", line(attributes='gene_id "G\n1"; gene_id "G2"; '
                                                    'transcript_id "T"; exon_number "1";')),
    ("newline ending the ninth column", line(attributes=ATTRIBUTES + "\n", end_of_line="\tx\n")),
    ("newline between attributes", line(attributes=ATTRIBUTES.replace("; ", ";\n ", 1))),
    ("cr inside a value", line(attributes=attributes(gene='"G\r1"'))),
    ("tab inside the attributes", line(attributes=ATTRIBUTES.replace("; ", ";\t", 1))),
    ("tab inside a value", line(attributes=attributes(transcript='"G1\t4"'))),
    ("key without blank", line(attributes=ATTRIBUTES.replace('gene_id "', 'gene_id"'))),
    ("key with two blanks", line(attributes=ATTRIBUTES.replace('gene_id "', 'gene_id  "'))),
    ("key inside a longer key", line(attributes='xgene_id "A"; gene_id "B"; '
                                                'transcript_id "T"; exon_number "1";')),
    ("key repeated", line(attributes=ATTRIBUTES + ' gene_id "G2";')),
    ("other order", line(attributes='exon_number "3"; transcript_id "T"; gene_id "G";')),
    ("value holding a key", line(attributes='gene_id "exon_number "; transcript_id "T"; '
                                            'exon_number "4";')),
    ("no attributes", line(attributes="")),
    ("eight columns", "\t".join(["chrZ", "s", "exon", "1", "2", ".", "+", "."]) + "\n"),
    ("extra columns", line(attributes=ATTRIBUTES + "\textra\t\tmore")),
    ("empty chromosome", line(chrom="")),
    ("empty start", line(start="")),
    ("empty strand", line(strand="")),
    ("upper-case chromosome", line(chrom="CHR1")),
    ("chromosome without prefix", line(chrom="1")),
    ("chromosome with a blank", line(chrom="chr1 ")),
    ("strand question mark", line(strand="?")),
    ("strand dot", line(strand=".")),
    ("surrogate in the chromosome", line(chrom="chr1\udcff")),
    ("surrogate in an identifier", line(attributes=attributes(gene='"G\udcff"'))),
    ("two-byte identifiers", line(attributes=attributes(gene='"\u0416\u0435\u043d"',
                                                        transcript='"\u0416.1.1"'))),
    ("four-byte identifiers", line(attributes=attributes(gene='"\U0001f600"',
                                                         transcript='"G\U0001f9ec.1"'))),
    ("nul character", line(attributes=attributes(gene='"G\x001"'))),
    ("latin-1 letters", line(source="s\xe9", attributes=attributes(gene='"G\xe91"'))),
]


class TempDirCase(unittest.TestCase):

    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)

    def write(self, data, name="in.gtf"):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as stream:
            stream.write(data.encode("utf-8", "surrogateescape") if isinstance(data, str) else data)
        return path


class ExonTwinTest(unittest.TestCase):

    def outcomes(self, text):
        results = {"direct": support.outcome(lambda: brisden.Exon(text)),
                   "str subclass": support.outcome(lambda: brisden.Exon(support.LiteralStr(text)))}
        with support.literal_tables():
            results["dict subclass"] = support.outcome(lambda: brisden.Exon(text))
        return results

    def test_hostile_lines(self):
        for name, text in HOSTILE:
            with self.subTest(name):
                support.assert_routes_agree(self, self.outcomes(text), name)

    def test_hostile_lines_read_as_documented(self):
        expected = {"ordinary": None, "plus sign": None, "blanks": None, "crlf": None,
                    "arabic-indic start": None, "2**64 - 1": None, "four-byte identifiers": None,
                    "2**64": OverflowError, "exon number 2**32": OverflowError,
                    "underscores": None, "trailing underscore": ValueError,
                    "newline inside a value": AttributeError, "eight columns": IndexError,
                    "tab inside the attributes": AttributeError, "strand question mark": KeyError}
        for name, text in HOSTILE:
            if name in expected:
                with self.subTest(name):
                    result = support.outcome(lambda: brisden.Exon(text))
                    self.assertIs(support.error_type(result), expected[name], result)

    def test_rebound_tables_and_patterns(self):
        chroms = dict(brisden._CHR2NUM)
        strands = dict(brisden._STANRD2NUM)
        cases = [
            ("_CHR2NUM", dict(chroms, chrA=7)),
            ("_CHR2NUM", dict(chroms, chr2=2 ** 31 - 1)),
            ("_CHR2NUM", dict(chroms, chr2=-2 ** 31)),
            ("_CHR2NUM", dict(chroms, chr2=2 ** 31)),
            ("_CHR2NUM", dict(chroms, chr2=-2 ** 31 - 1)),
            ("_CHR2NUM", dict(chroms, chr2=2 ** 70)),
            ("_CHR2NUM", dict(chroms, chr2=True)),
            ("_CHR2NUM", dict(chroms, chr2="2")),
            ("_CHR2NUM", dict(chroms, chr2=2.0)),
            ("_CHR2NUM", dict(chroms, chr2=None)),
            ("_CHR2NUM", {support.LiteralStr("chr2"): 2}),
            ("_CHR2NUM", {}),
            ("_CHR2NUM", None),
            ("_STANRD2NUM", dict(strands, **{"-": -1})),
            ("_STANRD2NUM", dict(strands, **{"-": 2 ** 32 - 1})),
            ("_STANRD2NUM", dict(strands, **{"-": 2 ** 32})),
            ("_STANRD2NUM", dict(strands, **{"-": False})),
            ("_STANRD2NUM", support.LiteralDict(strands)),
            ("_STANRD2NUM", None),
            ("GENE_ID_REG", re.compile('gene_id "(.*?)"')),
            ("GENE_ID_REG", re.compile('gene_id "(.*?)"', re.IGNORECASE)),
            ("GENE_ID_REG", re.compile('gene_id "(.*?)"', re.DOTALL)),
            ("GENE_ID_REG", re.compile('gene_id "(.*?)"', re.ASCII)),
            ("GENE_ID_REG", re.compile('gene_id "([^"]+)"')),
            ("TRANSCRIPT_ID_REG", re.compile("transcript_id (.)")),
            ("EXON_NUMBER_REG", re.compile(b'exon_number "(.*?)"')),
            ("EXON_NUMBER_REG", None),
        ]
        texts = [line(), line(chrom="chrA"), line(end_of_line="\r\n"),
                 line(attributes='gene_id "g"; transcript_id "T"; exon_number "1"; '
                                 'GENE_ID "G"; gene_id "\n";')]
        for name, value in cases:
            with self.subTest(name=name, value=value):
                with (support.rebound(name) if value is None else support.rebound(name, value)):
                    for text in texts:
                        direct = support.outcome(lambda: brisden.Exon(text))
                        literal = support.outcome(
                            lambda: brisden.Exon(support.LiteralStr(text)))
                        support.assert_routes_agree(
                            self, {"direct": direct, "str subclass": literal}, repr(text))

    def test_subclass_instances(self):
        class Sub(brisden.Exon):
            pass
        for name, text in HOSTILE:
            with self.subTest(name):
                sub = support.outcome(lambda: Sub(text))
                literal = support.outcome(lambda: brisden.Exon(support.LiteralStr(text)))
                if sub[0] == "returned":  # the same but for the type's name
                    self.assertEqual(sub[1][1], "Sub")
                    sub = ("returned", sub[1][:1] + ("Exon",) + sub[1][2:])
                support.assert_routes_agree(self, {"direct": sub, "literal": literal}, name)

    def test_collector_tracks_only_subclass_instances(self):
        class Sub(brisden.Exon):
            pass
        text = line()
        self.assertFalse(gc.is_tracked(brisden.Exon(text)))
        self.assertFalse(gc.is_tracked(brisden.Exon(support.LiteralStr(text))))
        with support.literal_tables():
            self.assertFalse(gc.is_tracked(brisden.Exon(text)))
        self.assertTrue(gc.is_tracked(Sub(text)))
        self.assertTrue(gc.is_tracked(Sub(support.LiteralStr(text))))

    def test_no_leaks(self):
        for name in ["ordinary", "four-byte identifiers", "plus sign", "2**64",
                     "missing closing quote", "strand question mark"]:
            text = dict(HOSTILE)[name]
            with self.subTest(name):
                support.assert_no_leak(self, lambda: brisden.Exon(text))


def exons_share_identifiers(transcripts):
    """Whether two consecutive exons of some transcript hold the same
    identifier objects (only the direct reader makes them share)."""
    for transcript in transcripts:
        fields = [gc.get_referents(exon) for exon in transcript]
        for first, second in zip(fields, fields[1:]):
            if first[0] is second[0] and first[1] is second[1]:
                return True
    return False


class ReaderTwinTest(TempDirCase):

    @classmethod
    def setUpClass(cls):
        cls.big = support.generated_gtf(16500)  # about 2.2 MiB: three blocks
        cls.small = support.generated_gtf(300, seed=5)

    def routes(self, data, function=brisden.get_transcr_from_gtf, routes=("tables",)):
        if isinstance(data, str):
            data = data.encode("utf-8", "surrogateescape")
        return support.read_routes(function, data, self.dir, routes)

    def assert_agree(self, data, context, **kwargs):
        results = self.routes(data, **kwargs)
        support.assert_routes_agree(self, results, context)
        return results["direct"][0]

    def test_generated_file_over_several_blocks(self):
        self.assertGreater(len(self.big), 2 * BLOCK)
        result = self.assert_agree(self.big, "generated", routes=("tables", "profiler"))
        self.assertEqual(result[0], "returned")
        direct, _ = brisden.get_transcr_from_gtf(self.write(self.big))
        with support.literal_tables():
            literal, _ = brisden.get_transcr_from_gtf(self.write(self.big))
        self.assertTrue(exons_share_identifiers(direct))  # the direct route did run
        self.assertFalse(exons_share_identifiers(literal))

    def test_line_ends(self):
        cases = [("crlf", self.big.replace("\n", "\r\n")),
                 ("lone cr", self.big.replace("\n", "\r")),
                 ("mixed", self.big.replace("\n", "\r\n", 5000).replace("\n", "\r", 5000)),
                 ("no final line end", self.big[:-1]),
                 ("cr at a block end", self.big[:BLOCK - 1] + "\r" + self.big[BLOCK - 1:]),
                 ("blank line at a block end", self.big[:BLOCK] + "\n" + self.big[BLOCK:])]
        # Lines longer than a block, starting shortly before the first one ends.
        exon_at = self.big.index("\texon\t", BLOCK - 5000)
        exon_end = self.big.index("\n", exon_at) + 1
        exon_line = self.big[self.big.rindex("\n", 0, exon_at) + 1:exon_end]
        padding = "x" * (BLOCK * 3 // 2)
        # A new transcript whose identifier, kept and shown, is that long.
        long_id = re.sub(r'transcript_id "[^"]*"', 'transcript_id "%s"' % padding, exon_line)
        long_transcript = exon_line.replace("\texon\t", "\ttranscript\t") + long_id
        cases += [("comment longer than a block",
                   self.big[:exon_end] + "#" + padding + "\n" + self.big[exon_end:]),
                  ("exon line longer than a block",
                   self.big[:exon_end] + exon_line[:-1] + ' note "%s";\n' % padding
                   + self.big[exon_end:]),
                  ("identifier longer than a block",
                   self.big[:exon_end] + long_transcript + self.big[exon_end:])]
        for name, text in cases:
            with self.subTest(name):
                self.assert_agree(text, name)
        for name, text in [("crlf", self.small.replace("\n", "\r\n")),
                           ("lone cr", self.small.replace("\n", "\r")),
                           ("no final line end", self.small[:-1])]:
            with self.subTest(name, small=True):
                self.assert_agree(text, name, routes=("tables", "profiler", "pipe"))

    def test_undecodable_bytes(self):
        data = self.big.encode("utf-8")
        cut = data.rfind(b"\n", 0, len(data) - 1000) + 1
        cases = [("late", data[:-100] + b"\xff" + data[-100:]),
                 ("at a block end", data[:BLOCK] + b"\xfe" + data[BLOCK:]),
                 ("truncated at the end", data + b"\xe2\x82"),
                 ("bad continuation", data[:cut] + b"\xc3\x28" + data[cut:]),
                 ("surrogate bytes", data[:cut] + b"\xed\xa0\x80" + data[cut:])]
        for name, content in cases:
            with self.subTest(name):
                result = self.assert_agree(content, name)
                if UTF8:
                    self.assertIs(support.error_type(result), UnicodeDecodeError, result)
        small = self.small.encode("utf-8")
        with self.subTest("small"):
            self.assert_agree(small[:-50] + b"\x80" + small[-50:], "small",
                              routes=("tables", "profiler", "pipe"))

    def test_odd_line_after_many_good_ones(self):
        # Every kind of line is read in small files below; here the ones
        # that fail, or leave the direct route, after 1.5 MiB of good lines.
        at = self.big.index("\n", BLOCK + BLOCK // 2) + 1
        after = self.big[at:self.big.index("\n", at + 20000) + 1]
        hostile = dict(HOSTILE)
        cases = [(name, hostile[name]) for name in [
            "plus sign", "2**64", "exon number 2**32", "missing closing quote",
            "tab inside the attributes", "eight columns", "strand question mark",
            "surrogate in the chromosome", "four-byte identifiers", "many digits"]]
        cases += [("empty line", "\n"), ("blank before #", " #\tnot a comment\n"),
                  ("start not a number", line(feature="gene", start="12a")),
                  ("transcript with odd start", line(feature="transcript", start=" 5")),
                  ("comment without line end", "#")]
        for name, text in cases:
            with self.subTest(name):
                self.assert_agree(self.big[:at] + text + after, name)

    def test_exon_before_any_transcript(self):
        comments = "# a comment line of the header, repeated\n" * 40000
        for name, text in [("late", comments + line() + self.small),
                           ("first", line() + self.big)]:
            with self.subTest(name):
                result = self.assert_agree(text, name)
                self.assertIs(support.error_type(result), UnboundLocalError)

    def test_hostile_lines_in_small_files(self):
        for name, text in HOSTILE:
            content = self.small + text
            with self.subTest(name):
                self.assert_agree(content, name, routes=("tables", "pipe"))

    def test_wide_characters(self):
        two = self.big.replace('gene_id "sampleB', 'gene_id "\u0436\u0435\u043dB')
        four = self.big.replace('transcript_id "sampleC.1', 'transcript_id "\U0001f9ecC.1')
        spanning = (self.big[:BLOCK - 2] + "\u0436\U0001f600"
                    + self.big[BLOCK - 2:].replace("StringTie", "Str\xefngT\u0456e\U0001f600"))
        for name, text in [("two-byte", two), ("four-byte", four), ("spanning", spanning)]:
            with self.subTest(name):
                self.assertNotEqual(text, self.big)
                result = self.assert_agree(text, name)
                if UTF8:
                    self.assertEqual(result[0], "returned")

    def test_rebound_tables_and_patterns(self):
        chroms = dict(brisden._CHR2NUM)
        cases = [
            ("_CHR2NUM", dict(chroms, chr5=33)),
            ("_CHR2NUM", dict(chroms, chr5=2 ** 31)),
            ("_CHR2NUM", dict(chroms, chr5=True)),
            ("_CHR2NUM", {"chr%d" % i: i for i in range(1, 5)}),
            ("_CHR2NUM", dict(chroms, **{support.LiteralStr("chrQ"): 1})),
            ("_CHR2NUM", None),
            ("_STANRD2NUM", {"+": 1, "-": -1}),
            ("_STANRD2NUM", support.LiteralDict(brisden._STANRD2NUM)),
            ("GENE_ID_REG", re.compile('gene_id "(.*?)"')),
            ("GENE_ID_REG", re.compile('gene_id "(.*?)"', re.IGNORECASE)),
            ("TRANSCRIPT_ID_REG", re.compile('transcript_id "(.*)"')),
            ("EXON_NUMBER_REG", None),
        ]
        text = self.big[:self.big.index("\n", BLOCK + 1000) + 1]
        for name, value in cases:
            with self.subTest(name=name, value=str(value)[:60]):
                with (support.rebound(name) if value is None else support.rebound(name, value)):
                    self.assert_agree(text, name, routes=("profiler",))

    def test_counts(self):
        with open(os.path.join(support.ROOT, "tests", "all_chim.gtf"), "rb") as stream:
            chim = stream.read()
        for name, data in [("all_chim", chim), ("generated", self.small.encode("utf-8")),
                           ("crlf", self.small.replace("\n", "\r\n").encode("utf-8")),
                           ("empty transcript", (self.small + line(feature="transcript"))
                            .encode("utf-8"))]:
            with self.subTest(name):
                self.assert_agree(data, name, function=brisden.get_transc_counts_from_gtf,
                                  routes=("tables", "profiler", "pipe"))

    def test_descriptor_argument(self):
        for name, text in [("good", self.big), ("bad line", self.big + line(chrom="chrZ")),
                           ("bad byte", self.big.encode("utf-8") + b"\xff\n")]:
            with self.subTest(name):
                path = self.write(text)
                direct = support.outcome(
                    lambda: brisden.get_transcr_from_gtf(os.open(path, os.O_RDONLY)))
                with support.literal_tables():
                    literal = support.outcome(lambda: brisden.get_transcr_from_gtf(path))
                support.assert_routes_agree(self, {"direct": direct, "literal": literal}, name)
        with self.subTest("write-only"):
            path = self.write(self.small)
            unreadable = lambda: brisden.get_transcr_from_gtf(os.open(path, os.O_WRONLY))
            direct = support.outcome(unreadable)
            with support.literal_tables():
                literal = support.outcome(unreadable)
            support.assert_routes_agree(self, {"direct": direct, "literal": literal}, "write-only")
            self.assertTrue(issubclass(support.error_type(direct), OSError))

    def test_descriptor_opened_at_an_offset(self):
        # What stands before the offset fails from its first line on, so a
        # restart from byte 0 would tell.
        prefix = "not\ta GTF line\n".encode("utf-8")
        bad_line = self.big + line(strand="?")
        for name, text in [("good", self.big), ("bad line", bad_line),
                           ("bad byte", self.big.encode("utf-8") + b"\xff\n")]:
            with self.subTest(name):
                data = text.encode("utf-8") if isinstance(text, str) else text
                path = self.write(prefix + data)

                def from_offset():
                    fd = os.open(path, os.O_RDONLY)
                    os.lseek(fd, len(prefix), os.SEEK_SET)
                    return brisden.get_transcr_from_gtf(fd)
                direct = support.outcome(from_offset)
                with support.literal_tables():
                    literal = support.outcome(from_offset)
                support.assert_routes_agree(self, {"direct": direct, "literal": literal}, name)
                plain = support.outcome(
                    lambda: brisden.get_transcr_from_gtf(self.write(data, "plain.gtf")))
                support.assert_routes_agree(self, {"direct": plain, "from offset": literal}, name)
        whole = support.outcome(lambda: brisden.get_transcr_from_gtf(path))
        self.assertIs(support.error_type(whole), IndexError)

    def test_collector_state_is_restored(self):
        cases = [("good", self.big), ("bad line", self.big + line(chrom="chrZ")),
                 ("bad byte", self.big.encode("utf-8") + b"\xff\n"),
                 ("missing", None)]
        enabled = gc.isenabled()
        try:
            for state in (True, False):
                for name, content in cases:
                    with self.subTest(name, enabled=state):
                        path = (os.path.join(self.dir, "missing.gtf") if content is None
                                else self.write(content))
                        (gc.enable if state else gc.disable)()
                        support.outcome(lambda: brisden.get_transcr_from_gtf(path))
                        self.assertIs(gc.isenabled(), state)
        finally:
            (gc.enable if enabled else gc.disable)()

    def test_reader_exons_are_untracked(self):
        path = self.write(self.small)
        for route in ("direct", "tables"):
            with self.subTest(route):
                if route == "tables":
                    with support.literal_tables():
                        transcripts, _ = brisden.get_transcr_from_gtf(path)
                else:
                    transcripts, _ = brisden.get_transcr_from_gtf(path)
                exons = [exon for transcript in transcripts for exon in transcript]
                self.assertTrue(exons)
                self.assertFalse(any(gc.is_tracked(exon) for exon in exons))

    def test_no_leaks(self):
        good = self.small
        cases = [("good", good), ("odd lines", good + line(start="+5") + line(start=" 9")),
                 ("restarted", good + line(chrom="chrZ")),
                 ("undecodable", good.encode("utf-8") + b"\xff\n")]
        for name, content in cases:
            path = self.write(content, name + ".gtf")
            with self.subTest(name):
                # Opening files makes the interpreter's own block count wander
                # a little; a leak per call would still show over the loops.
                support.assert_no_leak(self, lambda: brisden.get_transcr_from_gtf(path),
                                       loops=400, slack=150)

    def test_transcript_identifiers_are_shared_within_a_transcript_only(self):
        # get_tid() hands out a transcript's identifier, so two transcripts
        # never share one; gene identifiers are never handed out and the
        # transcripts of one gene share theirs.
        exons = "".join(line(attributes=attributes(transcript='"T.1.1"', number='"%d"' % n))
                        for n in (1, 2))
        head = line(feature="transcript", attributes='gene_id "G1"; transcript_id "T.1.1";')
        odd_head = line(feature="transcript", start=" 5", attributes="x")
        for name, second_head in [("ordinary", head), ("read the literal way", odd_head)]:
            with self.subTest(name):
                transcripts, _ = brisden.get_transcr_from_gtf(
                    self.write(head + exons + second_head + exons))
                first, second = transcripts
                self.assertEqual(first.get_tid(), second.get_tid())
                self.assertTrue(exons_share_identifiers([first]))
                self.assertIsNot(first.get_tid(), second.get_tid())
                first_gene, second_gene = (gc.get_referents(t[0])[0] for t in transcripts)
                self.assertEqual(first_gene, second_gene)
                self.assertIs(first_gene, second_gene)

if __name__ == "__main__":
    unittest.main()
