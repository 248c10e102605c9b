"""The engine against a plain reader and counter written here, on seeded
random GTF text made to reach its shortcuts: attribute columns of every
shape, identifiers that share long prefixes, many similar chromosomes,
CRLF, lines across block edges, refused lines; read on one thread, in
small byte ranges on several, spilled after reading and while reading,
under every rule."""

import gzip
import os
import random
import re
import unittest

import quorvel
from tests import engine_support
from tests.engine_support import Folder, run_command, table_text
from tests.test_engine_rules import rule_match


# ---------------------------------------------------------------- reference

class Refused(Exception):
    """The reference refuses the file at `line` (1-based), for `why`."""

    def __init__(self, line, why):
        Exception.__init__(self, line, why)
        self.line = line
        self.why = why


def walk_attribute(column, key):
    """(found, unterminated, value) of `key` in an attribute column read as
    `key value;` pairs: keys run to a blank or ';', values are quoted or
    run to ';' (trailing blanks dropped); the first pair of `key` wins."""
    at, size = 0, len(column)
    while at < size:
        while at < size and column[at] in " ;":
            at += 1
        if at == size:
            break
        begin = at
        while at < size and column[at] not in " ;":
            at += 1
        name = column[begin:at]
        while at < size and column[at] == " ":
            at += 1
        unterminated = False
        if at < size and column[at] == '"':
            close = column.find('"', at + 1)
            if close < 0:
                unterminated, close = True, size
            value = column[at + 1:close]
            at = close + 1
        else:
            end = column.find(";", at)
            end = size if end < 0 else end
            value = column[at:end].rstrip(" ")
            at = end
        if name == key:
            return True, unterminated, value
        if unterminated:
            break
        end = column.find(";", at)
        at = size if end < 0 else end
    return False, False, ""


def whole_number(text):
    """The value of plain decimal digits (at most 20) below 2**64, or None."""
    if not 0 < len(text) <= 20 or not all("0" <= c <= "9" for c in text):
        return None
    value = int(text)
    return value if value < 2 ** 64 else None


SAMPLE_IN_ID = re.compile(r"(.*)\.[0-9]+\.[0-9]")


def read_text(data, sample):
    """Transcripts of one file's bytes, as engine_support.read_reference
    gives them (exons with the same ends ordered by chromosome name), or
    Refused."""
    text = data.decode("latin-1")
    lines = text.split("\n")
    if text.endswith("\n"):
        lines.pop()
    by_id, order = {}, []
    for number, line in enumerate(lines, 1):
        if line.endswith("\r"):
            line = line[:-1]
        if not line or line.startswith("#"):
            continue
        columns = line.split("\t")
        if len(columns) < 9:
            raise Refused(number, "columns")
        if columns[2] not in ("exon", "transcript"):
            continue
        start, end = whole_number(columns[3]), whole_number(columns[4])
        if (not columns[0] or start is None or end is None or start > end or
                columns[6] not in ("+", "-", ".", "?")):
            raise Refused(number, "fields")
        found, unterminated, tid = walk_attribute(columns[8], "transcript_id")
        if not found or unterminated or not tid:
            raise Refused(number, "transcript_id")
        if tid not in by_id:
            by_id[tid] = {"id": tid, "strand": columns[6], "exons": [], "sample": sample,
                          "first_line": number, "transcript_line": None}
            order.append(tid)
        item = by_id[tid]
        if columns[6] != item["strand"]:
            raise Refused(number, "another strand")
        if columns[2] == "transcript":
            if item["transcript_line"] is not None:
                raise Refused(number, "second transcript line")
            item["transcript_line"] = number
            continue
        for chrom, a, b in item["exons"]:
            if chrom == columns[0] and a <= end and start <= b:
                raise Refused(number, "overlapping exons")
        item["exons"].append((columns[0], start, end))
    found = [by_id[tid] for tid in order]
    for item in found:
        if not item["exons"]:
            raise Refused(item["transcript_line"], "no exons of %r" % item["id"])
    for item in found:
        item["exons"].sort(key=lambda exon: (exon[1], exon[2], exon[0]))
        if item["sample"] is None:
            named = SAMPLE_IN_ID.match(item["id"])
            if not named or not named.group(1):
                raise Refused(item["first_line"], "no sample")
            item["sample"] = named.group(1)
    return found


def reference(files, rule="ends", shift=None, overlap="0.8"):
    """('rows', rows) or ('refused', file index, line) for [(sample, bytes)]."""
    if shift is None:
        shift = 9 if rule == "ends" else 0
    for index, (sample, data) in enumerate(files):
        try:
            read_text(data, sample)
        except Refused as refusal:
            return ("refused", index, refusal.line, refusal.why)
    texts = [(sample, data) for sample, data in files]
    rows = engine_support.reference_rows(
        texts, lambda a, b: rule_match(a, b, rule, shift, overlap),
        read=read_text)
    return ("rows", rows)


# ---------------------------------------------------------------- generator

TOP = 2 ** 64 - 1  # the largest coordinate

BASES = ["", "STRG.", "s1.", "x" * 40, "ENST000000000000000000000000000000000000000000000000000.",
         "a b;c ", "id.with.many.dots.and.some.length.to.reach.past.sixty.four.bytes.."]
CHROMOSOMES = (["chr%d" % i for i in range(1, 40)] + ["chr%d_" % i for i in range(1, 12)] +
               ["chr1_random", "chrUn_0001", "chrUn_0002", "chrX", "chrY", "chrM", "c", "ch",
                "chr", "X"] + ["c" * n for n in range(4, 21)] +
               ["chrA%sZ" % ("0" * n) for n in range(0, 16)])


def make_ids(rng, count):
    """Distinct identifiers of 1 to 70 bytes, many alike: long shared
    prefixes, differing only in the last byte or only in length."""
    ids = []
    while len(ids) < count:
        base = rng.choice(BASES)
        kind = rng.random()
        if kind < 0.3 and ids:
            tid = ids[-1][:-1] + rng.choice("0123456789AB")
        elif kind < 0.45 and ids:
            tid = ids[-1] + rng.choice("0.1")
        elif kind < 0.55 and ids and len(ids[-1]) > 1:
            tid = ids[-1][:-1]
        else:
            tid = base + "%d.%d" % (rng.randint(1, 30), rng.randint(1, 3))
        tid = tid[:70].lstrip(" ")
        if tid and tid not in ids:
            ids.append(tid)
    return ids


def attributes(rng, tid, gene_width, walked=False):
    """An attribute column naming `tid`, in one of many shapes (`walked`:
    one that names another identifier)."""
    q = '"%s"' % tid
    plain = not any(c in tid for c in ' ;"') and tid
    gene = '"%s"' % ("g" * gene_width)
    shapes = [
        'transcript_id %s; gene_id "g";' % q,
        'gene_id %s; transcript_id %s;' % (gene, q),
        'gene_id %s; transcript_id %s; exon_number "1";' % (gene, q),
        'gene_id "g"; transcript_idx "no"; xtranscript_id "no"; transcript_id %s;' % q,
        'transcript_idx "no"; transcript_id %s;' % q,
        'xtranscript_id "no"; transcript_id %s' % q,
        'transcript_id_ %s; transcript_id %s;' % (gene, q),
        '  transcript_id   %s ;  gene_id "g" ;' % q,
        'gene_id "a;b c"; transcript_id %s;' % q,
        'gene_id "a"x; transcript_id %s' % q,
        'gene_id "g" ; transcript_id %s;' % q,
        'gene_id "g";transcript_id %s;' % q,
        ' "v"; transcript_id %s;' % q,
        'k "x; transcript_id "; transcript_id %s;' % q,
        'transcript_id %s; transcript_id "other";' % q,
        'transcript_id %s' % q,
    ]
    if walked:  # walked from the quote on: another identifier
        return ' "x; transcript_id "; transcript_id %s;' % q
    if plain:
        shapes += ['transcript_id %s; gene_id g;' % tid, 'gene_id g; transcript_id %s  ;' % tid,
                   'transcript_id %s' % tid, '%s %s; transcript_id %s;' % ("k" * gene_width,
                                                                          gene, tid)]
    return rng.choice(shapes)


def line(chrom, feature, start, end, strand, column):
    return "\t".join([chrom, "src", feature, str(start), str(end), ".", strand, ".", column])


def structures(rng, count, chromosomes, huge):
    """(chrom, strand, exons) for `count` transcripts, a share of them
    drifted copies of earlier ones."""
    pool = []
    for _ in range(count):
        if pool and rng.random() < 0.5:
            chrom, strand, exons = rng.choice(pool)
            drift = rng.choice((0, 3, 12))
            exons = [(c, max(0, a + rng.randint(-drift, drift)), b + rng.randint(0, drift))
                     for c, a, b in exons]
            exons = [(c, min(a, TOP), min(max(a, b), TOP)) for c, a, b in exons]
            if rng.random() < 0.2:
                strand = rng.choice("+-.?")
        else:
            chrom = rng.choice(chromosomes)
            strand = rng.choice("+-.?")
            position = rng.randrange(TOP - 600, TOP - 200) if huge else rng.randrange(0, 3000)
            exons = []
            for _ in range(rng.choice((1, 1, 2, 3, 4))):
                length = rng.randint(0, 60)
                other = rng.choice(chromosomes) if rng.random() < 0.05 else chrom
                end = min(position + length, TOP)
                exons.append((other, position, end))
                others = [c for c in chromosomes if c != other]
                if others and rng.random() < 0.03:  # the same ends on another chromosome
                    exons.append((rng.choice(others), position, end))
                position = min(end + rng.randint(1, 40) + 2 * 12, TOP)  # drift keeps them apart
        pool.append((chrom, strand, exons))
    return pool


def noise(rng):
    """A line the reader passes over."""
    return rng.choice([
        "# a comment\twith\ttabs", "", "#", "\r",
        line("chr1", "gene", 1, 100, "+", 'gene_id "g";'),
        line("chr1", "CDS", 5, 10, "-", 'transcript_id "cds";'),
        line("chr1", "start_codon", 5, 7, "x", "no attributes at all"),
        line("", "UTR", "a", "b", "", ""),
    ])


def sample_text(rng, name, transcripts, chromosomes, huge=False):
    """One sample's lines as a list (without line ends)."""
    ids = ["%s.%s" % (name, tid) if rng.random() < 0.9 else tid
           for tid in make_ids(rng, transcripts)]
    shapes = structures(rng, transcripts, chromosomes, huge)
    gene_width = rng.randint(0, 60)  # moves the identifier across byte 64
    walked = rng.choice(ids) if rng.random() < 0.3 else None  # its lines all name another
    blocks = []
    for tid, (chrom, strand, exons) in zip(ids, shapes):
        block = []
        if rng.random() < 0.8:
            block.append(line(chrom, "transcript", exons[0][1], exons[-1][2], strand,
                              attributes(rng, tid, gene_width, tid == walked)))
            if rng.random() < 0.01:
                block.append(block[-1])  # a second transcript line, right after the first
        ordered = list(reversed(exons)) if rng.random() < 0.3 else list(exons)
        fault = rng.random()
        if fault < 0.01:
            ordered.append(rng.choice(ordered))  # an exon repeated
        strands = [strand] * len(ordered)
        if 0.01 <= fault < 0.02:
            strands[rng.randrange(len(strands))] = "?" if strand != "?" else "+"
        for (c, a, b), exon_strand in zip(ordered, strands):
            block.append(line(c, "exon", a, b, exon_strand,
                              attributes(rng, tid, gene_width, tid == walked)))
        blocks.append(block)
    lines = []
    if rng.random() < 0.3:  # exons of several transcripts interleaved
        exons = [l for block in blocks for l in block if "\texon\t" in l]
        heads = [l for block in blocks for l in block if "\ttranscript\t" in l]
        rng.shuffle(exons)
        lines = heads + exons if rng.random() < 0.5 else exons + heads
    else:
        for block in blocks:
            lines.extend(block)
    for _ in range(rng.randint(0, 4)):
        lines.insert(rng.randint(0, len(lines)), noise(rng))
    return lines


BAD_NUMBERS = ["", "12a", "-5", "+5", " 5", "5 ", "1_0", "0x10", "18446744073709551616",
               "99999999999999999999", "000000000000000000001", "\u0661".encode("utf-8").decode(
                   "latin-1")]


def spoil(rng, lines):
    """`lines` with one line made refusable (or an exon taken away)."""
    candidates = [i for i, l in enumerate(lines) if l.count("\t") >= 8]
    if not candidates:
        return lines
    i = rng.choice(candidates)
    columns = lines[i].split("\t")
    kind = rng.randrange(9)
    if kind == 0:
        columns = columns[:rng.randint(1, 8)]
    elif kind == 1:
        columns[rng.choice((3, 4))] = rng.choice(BAD_NUMBERS)
    elif kind == 2:
        columns[3], columns[4] = "20", "19"
    elif kind == 3:
        columns[6] = rng.choice(["", "++", "x", "*", "+ "])
    elif kind == 4:
        columns[8] = rng.choice(['gene_id "g";', 'transcript_id "";', 'transcript_id "abc',
                                 'gene_id "g"; transcript_id "abc', 'transcript_id ;',
                                 'transcript_id', "", 'xtranscript_id "a"; transcript_idx "b";',
                                 'gene_id "g; transcript_id "t";'])
    elif kind == 5:
        columns[0] = ""
    elif kind == 6:
        columns[2] = "transcript"  # perhaps a second one, or one without exons
        lines = lines + ["\t".join(columns)]
        return lines
    elif kind == 7:
        columns[2] = "transcript"
        columns[8] = 'transcript_id "lonely"; gene_id "g";'
    else:
        columns[2] = "exon"
    lines = list(lines)
    lines[i] = "\t".join(columns)
    return lines


def file_bytes(rng, lines):
    """The lines joined with "\\n", "\\r\\n" or both, perhaps without a final
    line end."""
    ending = rng.choice(["\n", "\n", "\r\n", "mixed"])
    parts = []
    for l in lines:
        parts.append(l + (rng.choice(["\n", "\r\n"]) if ending == "mixed" else ending))
    text = "".join(parts)
    if rng.random() < 0.25:
        text = text.rstrip("\r\n")
    return text.encode("latin-1")


# ---------------------------------------------------------------- running

class Knobs(object):
    """The engine's test knobs set in the environment for a block."""

    def __init__(self, **values):
        self.values = {"QUORVEL_" + key.upper(): str(value) for key, value in values.items()}

    def __enter__(self):
        self.saved = {key: os.environ.get(key) for key in self.values}
        os.environ.update(self.values)

    def __exit__(self, *exc):
        for key, value in self.saved.items():
            if value is None:
                os.environ.pop(key, None)
            else:
                os.environ[key] = value


# How each run reads and counts: (name, keyword arguments, knobs).
WAYS = [
    ("one thread", {"jobs": 1}, {}),
    ("ranges", {"jobs": 4}, {"range_bytes": 97, "shard_rows": 2}),
    ("tiny ranges", {"jobs": 3}, {"range_bytes": 7}),
    ("spilled", {"jobs": 4, "memory": "1G"}, {"spill_rows": 3, "shard_rows": 2,
                                              "range_bytes": 131}),
    ("spilled, one thread", {"jobs": 1, "memory": "1G"}, {"spill_rows": 1}),
    ("spilled while reading", {"jobs": 3, "memory": "1G"}, {"spill_exons": 1,
                                                            "range_bytes": 89}),
]


def outcome(inputs, options, knobs):
    """('rows', rows) or ('refused', path, line, reason) of quorvel.count."""
    with Knobs(**knobs):
        try:
            return ("rows", quorvel.count(inputs, **options))
        except quorvel.InputError as error:
            return ("refused", error.path, error.line, error.reason)


class Checks(unittest.TestCase):
    """Runs the engine every way and compares with the reference."""

    def setUp(self):
        self.folder = Folder()
        self.addCleanup(self.folder.remove)

    def inputs(self, files, compressed=()):
        """quorvel.count's inputs for [(sample, bytes)]: a dict of named
        files, or one path whose identifiers name the samples; the files of
        the indexes in `compressed` gzipped."""
        paths = []
        for index, (sample, data) in enumerate(files):
            if index in compressed:
                data = gzip.compress(data, compresslevel=1)
            paths.append(self.folder.write("f%d.gtf" % index, data, mode="wb"))
        if len(files) == 1 and files[0][0] is None:
            return paths[0]
        return dict((sample, path) for (sample, _), path in zip(files, paths))

    def check(self, files, rule="ends", shift=None, overlap="0.8", ways=WAYS, label="",
              compressed=()):
        """Every way of running the engine on `files` against the reference."""
        inputs = self.inputs(files, compressed)
        expected = reference(files, rule, shift, overlap)
        options = {"rule": rule}
        if shift is not None:
            options["max_shift"] = shift
        if rule == "introns":
            options["single_exon_overlap"] = overlap
        first = None
        for name, extra, knobs in ways:
            options.update(extra)
            got = outcome(inputs, options, knobs)
            with self.subTest(label, way=name, rule=rule, shift=shift, overlap=overlap):
                if expected[0] == "rows":
                    self.assertEqual(got[0], "rows", got)
                    self.assertEqual(got[1], expected[1])
                else:
                    self.assertEqual(got[0], "refused", "the reference refuses %r" %
                                     (expected,))
                    index = expected[1]
                    sample = files[index][0]
                    path = inputs if isinstance(inputs, str) else inputs[sample]
                    self.assertEqual((got[1], got[2]), (path, expected[2]), (got, expected))
                    if first is None:
                        first = got
                    self.assertEqual(got, first)  # the message of one thread
            for key in extra:
                del options[key]
        return expected


class Differential(Checks):

    def random_files(self, rng, huge=False):
        count = rng.choice((1, 1, 2, 3))
        chromosomes = rng.choice((CHROMOSOMES, CHROMOSOMES[:3], CHROMOSOMES[-30:], ["chr1"]))
        files = []
        for s in range(count):
            lines = sample_text(rng, "s%d" % s, rng.randint(1, 25), chromosomes, huge)
            if rng.random() < 0.2:
                lines = spoil(rng, lines)
            files.append(("s%d" % s, file_bytes(rng, lines)))
        if count == 1 and rng.random() < 0.3:
            files = [(None, files[0][1])]  # samples from the identifiers
        return files

    def test_random_files_under_each_rule(self):
        rng = random.Random(20261225)
        rules = [("ends", None, "0.8"), ("ends", 0, "0.8"), ("ends", 15, "0.8"),
                 ("introns", None, "0.8"), ("introns", 3, "0.5"), ("introns", 0, "1"),
                 ("introns", 12, ".75")]
        refused = counted = 0
        for case in range(int(os.environ.get("QUORVEL_FUZZ_ITERATIONS", "0")) or 80):
            files = self.random_files(rng, huge=rng.random() < 0.1)
            rule, shift, overlap = rules[case % len(rules)]
            compressed = [i for i in range(len(files)) if rng.random() < 0.2]
            got = self.check(files, rule, shift, overlap, label="case %d" % case,
                             compressed=compressed)
            refused += got[0] == "refused"
            counted += got[0] == "rows"
        self.assertGreater(refused, 5)
        self.assertGreater(counted, 15)

    def test_table_bytes_of_the_command(self):
        rng = random.Random(7)
        for options in [(), ("--rule", "introns", "--max-shift", "2"),
                        ("--max-shift", "4", "--jobs", "3")]:
            rule = "introns" if "introns" in options else "ends"
            shift = int(options[options.index("--max-shift") + 1]) if "--max-shift" in \
                options else 9
            expected = ("refused",)
            while expected[0] != "rows":  # files that the reference counts
                files = [(name, file_bytes(rng, sample_text(rng, name, 20, CHROMOSOMES[:5])))
                         for name in ("a", "b")]
                expected = reference(files, rule, shift)
            inputs = self.inputs(files)
            heading = ("rule=introns max_shift=%d single_exon_overlap=0.8" % shift
                       if rule == "introns" else "rule=ends max_shift=%d" % shift)
            with Knobs(range_bytes=61):
                done = run_command("-q", *options + tuple("%s=%s" % item
                                                          for item in sorted(inputs.items())))
            with self.subTest(options=options):
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(done.stdout, table_text(expected[1], heading))

    def test_refusal_of_the_command(self):
        # The one line the command says is that of quorvel.count on one
        # thread, however the file is read.
        rng = random.Random(11)
        lines = sample_text(rng, "a", 30, CHROMOSOMES[:4])
        lines.insert(len(lines) // 2, line("chr1", "exon", 5, 9, "+", 'transcript_id "x'))
        files = [("a", file_bytes(rng, lines))]
        expected = reference(files)
        inputs = self.inputs(files)
        refused = outcome(inputs, {"jobs": 1}, {})
        self.assertEqual(refused[:3], ("refused", inputs["a"], expected[2]))
        message = "quorvel: %s: line %d: %s\n" % refused[1:]
        for options, knobs in ((("--jobs", "1"), {}), (("--jobs", "4"), {"range_bytes": 53}),
                               (("--jobs", "4", "--memory", "1G"), {"spill_rows": 2})):
            with self.subTest(options=options), Knobs(**knobs):
                done = run_command("-q", *options + ("a=" + inputs["a"],))
                self.assertEqual((done.returncode, done.stdout, done.stderr), (1, "", message))


BLOCK = 1 << 20  # the bytes the engine reads at once

# Ways for files of a few MiB: ranges of some KiB, not of some bytes.
LARGE_WAYS = [
    ("one thread", {"jobs": 1}, {}),
    ("ranges", {"jobs": 4}, {"range_bytes": 65521}),
    ("spilled", {"jobs": 3, "memory": "1G"}, {"spill_rows": 2, "range_bytes": 300007}),
    ("spilled while reading", {"jobs": 1, "memory": "1G"}, {"spill_exons": 5}),
]


class BlockEdges(Checks):

    def exons(self, name, count, start=100):
        return "".join(line("chr%d" % (n % 3), "exon", start + 50 * n, start + 50 * n + 20, "+",
                            'gene_id "g"; transcript_id "%s.%d";' % (name, n // 2)) + "\n"
                       for n in range(count))

    def padded(self, before, at):
        """`before`, then a comment that makes the next line start at `at`."""
        width = at - len(before) - 2
        return before + "#" + "p" * width + "\n"

    def test_lines_at_the_block_edge(self):
        # A line that starts just before, at or after the edge, and one of
        # the edges of a 64-byte mask.
        head = self.exons("a", 6)
        tail = self.exons("b", 6) + self.exons("a", 2, start=1000)
        for shift in (-130, -65, -64, -63, -9, -2, -1, 0, 1, 2, 63, 64, 65, 200):
            text = self.padded(head, BLOCK + shift) + tail
            self.check([("a", text.encode())], ways=LARGE_WAYS, label="shift %d" % shift)
            unended = text.rstrip("\n")
            self.check([("a", unended.encode()), ("b", text.replace("\n", "\r\n").encode())],
                       ways=LARGE_WAYS[:2], label="unended, shift %d" % shift)

    def test_lines_longer_than_a_block(self):
        huge = "v" * (BLOCK + 77)
        cases = [
            ("a long comment", "#" + huge + "\n"),
            ("a long gene line", line("chr1", "gene", 1, 9, "+", 'gene_id "%s";' % huge) + "\n"),
            ("an exon line with its identifier after a long value",
             line("chr2", "exon", 1, 9, "+", 'gene_id "%s"; transcript_id "a.1";' % huge) + "\n"),
            ("an identifier of two blocks",
             line("chr2", "exon", 1, 9, "+", 'transcript_id "%s";' % (huge * 2)) + "\n"),
            ("a long line without its line end",
             line("chr2", "exon", 1, 9, "+", 'gene_id "%s"; transcript_id "a.1";' % huge)),
            ("a long refused line", line("chr2", "exon", 1, "9x", "+", huge) + "\n"),
            ("a refused line after a long one",
             "#" + huge + "\n" + line("chr2", "exon", 1, 9, "+", 'transcript_id "";') + "\n"),
        ]
        for name, long_line in cases:
            text = self.exons("a", 5) + long_line + self.exons("b", 4)
            if not long_line.endswith("\n"):
                text = self.exons("a", 5) + long_line
            self.check([("a", text.encode())], ways=LARGE_WAYS, label=name)
            self.check([("a", text.encode())], ways=LARGE_WAYS[:1], label=name + ", gzipped",
                       compressed=(0,))


class Identifiers(Checks):

    def test_same_attribute_start_other_identifier(self):
        # Runs of lines whose attributes start alike, the identifier's
        # closing quote on either side of byte 64, identifiers that differ
        # in one byte (the first, one near 64, the last) or only in length.
        for width in range(40, 70, 3):
            for gene in (0, 5, 20):
                stem = "t" * width
                ids = [stem, stem + "1", stem + "2", stem[:-1] + "u", "u" + stem[1:],
                       stem[:-1], stem[:60] + "v" + stem[61:]]
                lines = []
                for n, tid in enumerate(ids * 2):
                    for e in range(2):
                        column = 'gene_id "%s"; transcript_id "%s"; exon_number "%d";' % (
                            "g" * gene, tid, e)
                        lines.append(line("chr1", "exon", 100 + 300 * e + n % 3, 200 + 300 * e,
                                          "+", column) + "\n")
                self.check([("a", "".join(lines).encode())], ways=WAYS[:3],
                           label="width %d, gene %d" % (width, gene))

    def test_many_transcripts_interleaved(self):
        # More transcripts than the identifier index first holds, named by
        # identifiers that share 60 bytes, their exons out of order; each
        # transcript matches only itself, so the rows are known without
        # comparing every pair.
        rng = random.Random(3)
        stem = "x" * 60
        count = 1500
        exons = []
        for t in range(count):
            tid = "%s%d" % (stem, t)
            chrom = CHROMOSOMES[t % len(CHROMOSOMES)]
            start = 1000 * (t // len(CHROMOSOMES)) + 1
            for e in range(t % 3 + 1):
                exons.append(line(chrom, "exon", start + 100 * e, start + 100 * e + 50,
                                  "+-.?"[t % 4], 'transcript_id "%s";' % tid) + "\n")
        order = list(range(len(exons)))
        rng.shuffle(order)
        order = sorted(order[:count // 2]) + order[count // 2:]  # ordered, then not
        data = "".join(exons[i] for i in order).encode()
        rows = []
        for item in read_text(data, "a"):
            rows.append((item["exons"][0][0], item["exons"][0][1], item["exons"][-1][2],
                         item["id"], len(item["exons"]), item["strand"], 1, [item["id"]],
                         ["a"], "a", 1))
        inputs = self.inputs([("a", data)])
        for name, options, knobs in WAYS[:2] + LARGE_WAYS[1:]:
            with self.subTest(way=name):
                self.assertEqual(outcome(inputs, options, knobs), ("rows", rows))


def exon_line(tid_column, start=100, end=200, chrom="chr1", feature="exon"):
    return line(chrom, feature, start, end, "+", tid_column) + "\n"


# Faults the differential test found, shrunk: (name, [(sample, text)]).
REGRESSIONS = [
    # The shortcut for a first quoted attribute took a column that starts
    # with a blank as one whose first key is empty; walked, the quote starts
    # the key and the next quoted value is the identifier.
    ("column starting with a blank and a quote",
     [("a", exon_line(' "x; transcript_id "; transcript_id "T1";') +
       exon_line('transcript_id "T1";', 300, 400))]),
    # Exons with the same ends on two chromosomes were ordered by the
    # chromosomes' numbers, which a range read apart (or a file read beside
    # others) gives in the order it meets them: t2's first exon was on chrB
    # read in ranges and on chrA read whole. Now by name.
    ("same ends on two chromosomes, in a later range",
     [("a", exon_line('transcript_id "t1";', 1, 5, "chrA") + "#" + "x" * 200 + "\n" +
       exon_line('transcript_id "t2";', chrom="chrB") + exon_line('transcript_id "t2";'))]),
    ("same ends on two chromosomes, in a second file",
     [("a", exon_line('transcript_id "t1";', 1, 5, "chrA")),
      ("b", exon_line('transcript_id "t2";', chrom="chrB") +
       exon_line('transcript_id "t2";', chrom="chrA"))]),
    ("same ends on two chromosomes, first seen after",
     [("a", exon_line('transcript_id "t1";', 1, 5, "chrZ") +
       exon_line('transcript_id "t2";', chrom="chrZ") + exon_line('transcript_id "t2";'))]),
    ("the same after a line that sets the shortcut's memory",
     [("a", exon_line('k "x; transcript_id "; transcript_id "T1";') +
       exon_line(' "x; transcript_id "; transcript_id "T1";', 300, 400) +
       exon_line(' "x; transcript_id "; transcript_id "T1";', 500, 600))]),
]


# Coordinates at both ends of their range, under shifts up to the largest.
EXTREMES = [
    # A key cut into pieces by position lost the rows at the top position:
    # pieces answered for [from, to) and the last one's `to` was the top.
    ("a transcript at the top position, among others",
     exon_line('transcript_id "b";', TOP, TOP) + exon_line('transcript_id "c";', 0, TOP) +
     exon_line('transcript_id "d";', 1, TOP - 1)),
    ("ends at the top and at 0",
     exon_line('transcript_id "a";', TOP - 5, TOP) + exon_line('transcript_id "b";', TOP - 1, TOP) +
     exon_line('transcript_id "c";', 0, 3) + exon_line('transcript_id "d";', 9, TOP) +
     exon_line('transcript_id "e";', 0, TOP)),
    ("two exons, both ends far apart",
     exon_line('transcript_id "a";', 0, 10) + exon_line('transcript_id "a";', TOP - 10, TOP) +
     exon_line('transcript_id "b";', 5, 12) + exon_line('transcript_id "b";', TOP - 3, TOP) +
     exon_line('transcript_id "c";', 0, 0) + exon_line('transcript_id "c";', TOP, TOP)),
]
EXTREME_RULES = [("ends", None, "0.8"), ("ends", 0, "0.8"), ("ends", 2 ** 63, "0.8"),
                 ("ends", TOP - 1, "0.8"), ("ends", TOP, "0.8"), ("introns", TOP, "0.8"),
                 ("introns", 0, "1"), ("introns", 2 ** 63, ".5"),
                 ("introns", None, "0.000000000000000001")]


class Regressions(Checks):

    def test_each_case(self):
        for name, files in REGRESSIONS:
            self.check([(sample, text.encode("latin-1")) for sample, text in files], label=name)

    def test_extreme_coordinates(self):
        for name, text in EXTREMES:
            for rule, shift, overlap in EXTREME_RULES:
                self.check([("a", text.encode())], rule, shift, overlap, label=name)


if __name__ == "__main__":
    unittest.main()
