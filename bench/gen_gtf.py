"""Writes a deterministic, assembler-style multi-sample GTF file.

Each sample is one assembler run: a comment header, then per transcript a
"transcript" line followed by its "exon" lines, with the odd other feature in
between. Identifiers are <sample>.<gene>.<isoform>. A share of transcripts is
the same structure seen again in another sample, with both ends of every exon
drifting by 0 to 15 bases, so counting finds real matches across samples.

    python bench/gen_gtf.py --lines 2000000 -o bench/data/2M.gtf
"""

import argparse
import random
import sys

CHROMOSOMES = ["chr%d" % i for i in range(1, 23)] + ["chrX", "chrY", "chrM"]


def make_structure(rng):
    """A transcript structure: chromosome, strand and 1 to 15 exons."""
    chrom = rng.choice(CHROMOSOMES)
    strand = rng.choice("+-")
    position = rng.randrange(10000, 200000000)
    exons = []
    for _ in range(rng.randint(1, 15)):
        length = rng.randint(50, 400)
        exons.append((position, position + length))
        position += length + rng.randint(80, 5000)
    return chrom, strand, exons


def drifted(structure, rng):
    chrom, strand, exons = structure
    moved = [(start + rng.randint(-15, 15), end + rng.randint(-15, 15)) for start, end in exons]
    return chrom, strand, moved


def transcript_lines(sample, gene, isoform, structure, rng):
    chrom, strand, exons = structure
    gene_id = "%s.%d" % (sample, gene)
    transcript_id = "%s.%d.%d" % (sample, gene, isoform)
    coverage = rng.uniform(1, 200)
    common = 'gene_id "%s"; transcript_id "%s";' % (gene_id, transcript_id)
    yield "\t".join([chrom, "StringTie", "transcript", str(exons[0][0]), str(exons[-1][1]),
                     "1000", strand, ".",
                     '%s cov "%.6f"; FPKM "%.6f"; TPM "%.6f";'
                     % (common, coverage, coverage / 3, coverage / 2)])
    # Minus-strand transcripts are listed in transcription order, as
    # reference annotations do.
    order = list(enumerate(exons, 1))
    if strand == "-":
        order.reverse()
    for number, (start, end) in order:
        yield "\t".join([chrom, "StringTie", "exon", str(start), str(end), "1000", strand, ".",
                         '%s exon_number "%d"; cov "%.6f";' % (common, number, coverage)])
    if rng.random() < 0.05:
        yield "\t".join([chrom, "StringTie", "CDS", str(exons[0][0]), str(exons[0][1]), ".",
                         strand, "0", common])


def generate(lines, samples, seed, shared):
    rng = random.Random(seed)
    names = ["sample%s" % chr(ord("A") + i) for i in range(samples)]
    pool = []  # structures that later samples may see again
    written = 0
    for index, sample in enumerate(names):
        yield "# %s -p 4 -o %s.gtf (assembler run %d)" % ("stringtie", sample, index + 1)
        yield "# quorvel benchmark data, seed %d" % seed
        written += 2
        gene = 0
        budget = lines * (index + 1) // samples
        while written < budget:
            gene += 1
            for isoform in range(1, rng.randint(1, 3) + 1):
                if pool and rng.random() < shared:
                    structure = drifted(rng.choice(pool), rng)
                else:
                    structure = make_structure(rng)
                    pool.append(structure)
                for line in transcript_lines(sample, gene, isoform, structure, rng):
                    yield line
                    written += 1


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--lines", type=int, default=100000, help="about this many lines")
    parser.add_argument("--samples", type=int, default=4)
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--shared", type=float, default=0.4,
                        help="share of transcripts repeated from an earlier one")
    parser.add_argument("-o", "--output", default="-")
    args = parser.parse_args(argv)
    out = sys.stdout if args.output == "-" else open(args.output, "w")
    try:
        for line in generate(args.lines, args.samples, args.seed, args.shared):
            out.write(line + "\n")
    finally:
        if out is not sys.stdout:
            out.close()


if __name__ == "__main__":
    main()
