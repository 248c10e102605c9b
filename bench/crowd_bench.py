"""Counting transcripts that crowd on what the index sorts by, none of
them matching another, beside as many ordinary transcripts, on one core.

    python bench/crowd_bench.py                                  # 10^6 each
    python bench/crowd_bench.py --sizes 20000,40000 --tree OTHER_CHECKOUT

Run from the repository root with the interpreter to measure, after the
engine is built for it. Each crowded set is one file of four samples
(identifiers <sample>.<n>.1), generated once into bench/data/, every
transcript on chr1, strand +, apart from all others by 20 bases on one
exon end, in an order shuffled once (so that the rows' exons lie apart):

  first exon    two exons, the first shared, the second moved
  first two     three exons, the first two shared, the third moved
  first intron  three exons, the first exon and the second's start
                shared (so the first intron), the second's end moved
  last of ten   ten exons, all shared but the last one's end (under
                introns, where that end is free, all of them match:
                leave it out there with --shapes)

"ordinary" is bench/rules_bench.py's file of as many transcripts. Every
figure is the counting stage (from the end of reading to the start of
writing, as bench/counting_bench.py times it) of a fresh process pinned
to one core, best and median of --repeat; `--tree` measures another
checkout's engine on the same files, alternating with this one.
"""

import argparse
import os
import random
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)

import counting_bench  # noqa: E402
import rules_bench  # noqa: E402

SAMPLES = 4
SHAPES = ("first exon", "first two", "first intron", "last of ten")


def exons_of(shape, place):
    """The exons of the transcript at `place` of a crowded set: (start,
    end) pairs."""
    moved = 20 * place
    if shape == "first exon":
        return [(1000, 1100), (5000 + moved, 5100 + moved)]
    if shape == "last of ten":
        exons = [(1000 * k, 1000 * k + 100) for k in range(1, 10)]
        return exons + [(10000, 10100 + moved)]
    if shape == "first two":
        return [(1000, 1100), (2000, 2100), (5000 + moved, 5100 + moved)]
    return [(1000, 1100), (2000, 2100 + moved), (30000000 + moved, 30000100 + moved)]


def crowded(shape, transcripts):
    path = os.path.join(HERE, "data", "crowd-%s-%d.gtf" % (shape.replace(" ", "-"), transcripts))
    if os.path.exists(path):
        return path
    os.makedirs(os.path.dirname(path), exist_ok=True)
    places = list(range(transcripts))
    random.Random(transcripts).shuffle(places)
    with open(path + ".part", "w") as out:
        lines = []
        for i, place in enumerate(places):
            ident = 'transcript_id "sample%s.%d.1";' % (chr(ord("A") + i % SAMPLES), i)
            for start, end in exons_of(shape, place):
                lines.append("chr1\tbench\texon\t%d\t%d\t.\t+\t.\t%s" % (start, end, ident))
            if len(lines) > 100000:
                out.write("\n".join(lines) + "\n")
                lines = []
        if lines:
            out.write("\n".join(lines) + "\n")
    os.rename(path + ".part", path)
    return path


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default="1000000", help="transcripts per set, comma-separated")
    parser.add_argument("--rules", default="ends,introns")
    parser.add_argument("--shapes", default=",".join(SHAPES[:3]),
                        help="the crowded sets, comma-separated, of: %s" % ", ".join(SHAPES))
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--cpu", type=int, help="the core to pin to (default: the last one)")
    parser.add_argument("--tree", help="another checkout whose engine to measure alongside")
    parser.add_argument("--no-ordinary", action="store_true",
                        help="leave out the ordinary set")
    args = parser.parse_args(argv)
    cores = {args.cpu if args.cpu is not None else max(os.sched_getaffinity(0))}
    trees = [("this tree", ROOT)] + ([("other tree", os.path.abspath(args.tree))]
                                     if args.tree else [])
    print("%9s %-8s %-13s %-10s %11s %11s %9s" % ("n", "rule", "set", "tree", "best", "median",
                                                   "/ ordinary"))
    for n in (int(text) for text in args.sizes.split(",")):
        sets = [(shape, crowded(shape, n)) for shape in args.shapes.split(",")]
        if not args.no_ordinary:
            sets.insert(0, ("ordinary", rules_bench.generate(n, 13)))
        for rule in args.rules.split(","):
            ordinary = {}
            for name, path in sets:
                figures = {tree: [] for tree, _ in trees}
                for _ in range(args.repeat):
                    for tree, root in trees:
                        figures[tree].append(counting_bench.stages(
                            root, path, rule, None, 1, cores)["counting"])
                for tree, _ in trees:
                    seconds = sorted(figures[tree])
                    if name == "ordinary":
                        ordinary[tree] = seconds[0]
                    ratio = ("%9.2f" % (seconds[0] / ordinary[tree]) if tree in ordinary
                             else "%9s" % "-")
                    print("%9d %-8s %-13s %-10s %10.4fs %10.4fs %s" % (
                        n, rule, name, tree, seconds[0], seconds[len(seconds) // 2], ratio))
                sys.stdout.flush()


if __name__ == "__main__":
    main()
