"""Fixtures and a plain reference for the engine's tests (3.6 syntax)."""

import os
import re
import shutil
import subprocess
import sys
import tempfile

from tests import support


def gtf(chrom, feature, start, end, strand, tid, extra=' gene_id "g";'):
    """One GTF line; the attribute column holds transcript_id and `extra`."""
    attributes = 'transcript_id "%s";%s' % (tid, extra) if tid is not None else extra.strip()
    return "\t".join([chrom, "src", feature, str(start), str(end), ".", strand, ".",
                      attributes]) + "\n"


def transcript(tid, exons, chrom="chr1", strand="+", descending=False):
    """A transcript line and its exon lines, assembler style."""
    lines = [gtf(chrom, "transcript", exons[0][0], exons[-1][1], strand, tid)]
    ordered = list(reversed(exons)) if descending else exons
    for number, (start, end) in enumerate(ordered, 1):
        lines.append(gtf(chrom, "exon", start, end, strand, tid,
                         ' gene_id "g"; exon_number "%d";' % number))
    return "".join(lines)


class Folder(object):
    """A temporary folder for fixture files, removed afterwards."""

    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="quorvel-engine-")

    def write(self, name, text, mode="w"):
        path = os.path.join(self.path, name)
        with open(path, mode) as out:
            out.write(text)
        return path

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)


def run_command(*args, **kwargs):
    """python -m quorvel.command ARGS: the CompletedProcess, text mode."""
    env = dict(os.environ, PYTHONPATH=support.ROOT, LC_ALL="C.UTF-8")
    return subprocess.run([sys.executable, "-m", "quorvel.command"] + list(args),
                          cwd=kwargs.get("cwd", support.ROOT), env=env,
                          input=kwargs.get("input"),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True)


SAMPLE_REG = re.compile(r"(.*)\.\d+\.\d+")
TRANSCRIPT_ID = re.compile(r'transcript_id "([^"]*)"')


def read_reference(text, sample):
    """Transcripts of one file as dicts, in the order of the first line
    naming them; exons ascending. `sample` None: from the identifiers."""
    order = []
    by_id = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        columns = line.split("\t")
        if columns[2] not in ("transcript", "exon"):
            continue
        tid = TRANSCRIPT_ID.search(columns[8]).group(1)
        if tid not in by_id:
            by_id[tid] = {"id": tid, "strand": columns[6], "exons": [], "sample": sample}
            order.append(tid)
        if columns[2] == "exon":
            by_id[tid]["exons"].append((columns[0], int(columns[3]), int(columns[4])))
    found = []
    for tid in order:
        item = by_id[tid]
        item["exons"].sort(key=lambda exon: (exon[1], exon[2]))
        if item["sample"] is None:
            item["sample"] = SAMPLE_REG.match(tid).group(1)
        found.append(item)
    return found


def same(a, b):
    return len(a["exons"]) == len(b["exons"]) and all(
        x[0] == y[0] and abs(x[1] - y[1]) < 10 and abs(x[2] - y[2]) < 10
        for x, y in zip(a["exons"], b["exons"]))


def reference_rows(files, match=same, read=read_reference):
    """The rows for [(sample or None, text)], every pair compared with
    `match`; each file's transcripts as `read(text, sample)` gives them."""
    qualified = len(files) > 1
    transcripts = []
    for sample, text in files:
        transcripts.extend(read(text, sample))
    rows = []
    for t in transcripts:
        matches = [u for u in transcripts if match(t, u)]
        similar = [("%s:%s" % (u["sample"], u["id"])) if qualified else u["id"]
                   for u in matches]
        samples = []
        for u in matches:
            if u["sample"] not in samples:
                samples.append(u["sample"])
        rows.append((t["exons"][0][0], t["exons"][0][1], max(e[2] for e in t["exons"]),
                     t["id"], len(t["exons"]), t["strand"], len(matches), similar, samples,
                     t["sample"], len(samples)))
    return rows


def table_text(rows, rule="rule=ends max_shift=9"):
    """The command's output for `rows`, counted under `rule` as written."""
    from quorvel import __version__
    header = ("# quorvel %s %s\n" % (__version__, rule) +
              "chrom\tstart\tend\ttranscript_id\texons\tstrand\tfound\tsimilar\tsamples"
              "\tsample\tn_samples\n")
    lines = []
    for row in rows:
        values = list(row)
        values[7] = "|".join(values[7])
        values[8] = "|".join(values[8])
        lines.append("\t".join(str(value) for value in values) + "\n")
    return header + "".join(lines)


CHROMOSOMES = ["chr%d" % i for i in range(1, 23)] + ["chrX", "chrY", "chrM"]


def assembler_files(rng, samples, transcripts, chromosomes=CHROMOSOMES, strands="+-."):
    """Per-sample texts, assembler style: each transcript line followed by its
    exons ascending; a share of structures seen again with drifting ends."""
    pool = []
    texts = []
    for s in range(samples):
        name = "s%d" % s
        lines = ["# assembler run %d\n" % s]
        for n in range(transcripts):
            if pool and rng.random() < 0.5:
                chrom, strand, exons = rng.choice(pool)
                exons = [(a + rng.randint(-12, 12), b + rng.randint(-12, 12)) for a, b in exons]
            else:
                chrom = rng.choice(chromosomes)
                strand = rng.choice(strands)
                position = rng.randrange(1000, 3000)
                exons = []
                for _ in range(rng.randint(1, 4)):
                    exons.append((position, position + rng.randint(30, 60)))
                    position = exons[-1][1] + rng.randint(25, 45)
                pool.append((chrom, strand, exons))
            lines.append(transcript("%s.%d.%d" % (name, n // 2 + 1, n % 2 + 1), exons,
                                    chrom, strand))
        texts.append((name, "".join(lines)))
    return texts
