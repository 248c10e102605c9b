"""Reading and counting speed, and memory held per exon, side by side.

    python bench/bench.py                      # 2e6-line file, all figures
    python bench/bench.py --lines 200000 --count-sizes 1000,10000
    python bench/bench.py --lines 1000000 --tree /elsewhere --rounds 5   # beside another build

Run from the repository root with the interpreter to measure, after the
module is built for it. Files are generated once into bench/data/.
"""

import argparse
import gc
import json
import os
import subprocess
import sys
import time
import tracemalloc

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
sys.path.insert(0, HERE)

import gen_gtf  # noqa: E402
from quorvel import brisden  # noqa: E402

LINES_PER_TRANSCRIPT = 9.6  # what the generator writes on average


def data_file(lines, seed=7):
    os.makedirs(os.path.join(HERE, "data"), exist_ok=True)
    path = os.path.join(HERE, "data", "%d-%d.gtf" % (lines, seed))
    if not os.path.exists(path):
        gen_gtf.main(["--lines", str(lines), "--seed", str(seed), "-o", path])
    return path


def best_of(repeat, function):
    best = None
    for _ in range(repeat):
        gc.collect()
        started = time.perf_counter()
        result = function()
        elapsed = time.perf_counter() - started
        del result  # releasing what the call returned is not part of it
        best = elapsed if best is None else min(best, elapsed)
    return best


def floor(path):
    for _line in open(path):
        pass


class LiteralTables(object):
    """Rebinds _CHR2NUM to an equal dict subclass: the reader then takes the
    literal path on every line."""

    class Table(dict):
        pass

    def __enter__(self):
        self.saved = brisden._CHR2NUM
        brisden._CHR2NUM = self.Table(self.saved)

    def __exit__(self, *exc):
        brisden._CHR2NUM = self.saved


class ListCopy(list):
    """A list subclass: counting falls back to the literal all-pairs loop."""


def counting_seconds(path, literal):
    transcripts, n = brisden.get_transcr_from_gtf(path)
    if literal:
        transcripts = ListCopy(transcripts)
    saved = brisden.get_transcr_from_gtf
    brisden.get_transcr_from_gtf = lambda _path: (transcripts, n)
    try:
        gc.collect()
        started = time.perf_counter()
        brisden.get_transc_counts_from_gtf(path)
        return n, time.perf_counter() - started
    finally:
        brisden.get_transcr_from_gtf = saved


def identifier_bytes(transcripts):
    """The size of the distinct identifier texts the records hold (shared
    ones once), as the collector sees the records' references."""
    seen = {}
    for t in transcripts:
        for record in [t] + list(t):
            for referent in gc.get_referents(record):
                if type(referent) is str:
                    seen[id(referent)] = referent
    return sum(sys.getsizeof(text) for text in seen.values())


def first_touch_seconds(size):
    """Writing once into each page of `size` bytes of fresh memory: what any
    reader that keeps that much in new objects pays at least."""
    import mmap
    area = mmap.mmap(-1, size)
    try:
        started = time.perf_counter()
        for offset in range(0, size, mmap.PAGESIZE):
            area[offset] = 1
        return time.perf_counter() - started
    finally:
        area.close()


def memory_per_exon(path):
    gc.collect()
    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    transcripts, _n = brisden.get_transcr_from_gtf(path)
    gc.collect()
    held = tracemalloc.get_traced_memory()[0] - before
    tracemalloc.stop()
    exons = sum(len(t) for t in transcripts)
    identifiers = identifier_bytes(transcripts)
    return exons, held, (held - identifiers) / exons


# One fresh process per build, function and round: the whole call, best of
# `repeat`, alone and with the young collection that follows it (the
# collector's part of the call's work, which may fall just after the clock
# stops).
CALLS = r"""
import gc, json, sys, time
from quorvel import brisden
path, name, repeat = sys.argv[1], sys.argv[2], int(sys.argv[3])
function = getattr(brisden, name)
alone, collected = [], []
for _ in range(repeat):
    gc.collect()
    started = time.perf_counter()
    result = function(path)
    returned = time.perf_counter()
    gc.collect(0)
    alone.append(returned - started)
    collected.append(time.perf_counter() - started)
    del result
print(json.dumps([min(alone), min(collected)]))
"""

WHOLE_CALLS = ["get_transc_counts_from_gtf", "get_transcr_from_gtf"]


def call_in(tree, path, name, repeat):
    env = dict(os.environ, PYTHONPATH=tree)
    out = subprocess.run([sys.executable, "-c", CALLS, path, name, str(repeat)], env=env,
                         cwd=tree, stdout=subprocess.PIPE, check=True,
                         universal_newlines=True).stdout
    return json.loads(out)


def side_by_side(path, trees, rounds, repeat):
    """Rounds alternate between the builds, so that a passing load weighs
    on all alike, each build first in turn; prints each build's best round
    and its ratio to the first build named by --tree."""
    for name in WHOLE_CALLS:
        figures = {tree: [] for tree in trees}
        for number in range(rounds):
            shift = number % len(trees)
            for tree in trees[shift:] + trees[:shift]:
                figures[tree].append(call_in(tree, path, name, repeat))
        baseline = trees[1]
        for what, column in [("call", 0), ("call + gc.collect(0)", 1)]:
            best = {tree: min(figure[column] for figure in figures[tree]) for tree in trees}
            print("%s, %s:" % (name, what))
            for tree in trees:
                rounds_text = " ".join("%.3f" % figure[column] for figure in figures[tree])
                print("  %-28s best %.3f s  ratio %.2f   (rounds: %s)"
                      % (tree, best[tree], best[tree] / best[baseline], rounds_text))
        sys.stdout.flush()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--lines", type=int, default=2000000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--count-sizes", default="1000,10000,100000,1000000",
                        help="numbers of transcripts to count")
    parser.add_argument("--literal-max", type=int, default=10000,
                        help="largest count for the literal all-pairs loop")
    parser.add_argument("--skip-literal-reader", action="store_true")
    parser.add_argument("--tree", action="append", default=[],
                        help="another checkout whose module to time beside this one's whole "
                             "calls, in fresh processes (may be given more than once)")
    parser.add_argument("--rounds", type=int, default=5, help="rounds of --tree timings")
    args = parser.parse_args(argv)

    if args.tree:
        path = data_file(args.lines)
        print("Python %s, %s (%d lines)" % (sys.version.split()[0], os.path.relpath(path),
                                            args.lines))
        trees = [os.path.dirname(HERE)] + [os.path.abspath(tree) for tree in args.tree]
        side_by_side(path, trees, args.rounds, args.repeat)
        return

    print("Python %s" % sys.version.split()[0])
    path = data_file(args.lines)
    print("file: %s (%d lines, %.1f MB)" % (os.path.relpath(path), args.lines,
                                           os.path.getsize(path) / 1e6))

    bare = best_of(args.repeat, lambda: floor(path))
    print("%-44s %8.3f s" % ("floor: for line in open(f): pass", bare))
    fast = best_of(args.repeat, lambda: brisden.get_transcr_from_gtf(path))
    print("%-44s %8.3f s  ratio %.2f" % ("get_transcr_from_gtf", fast, fast / bare))
    if not args.skip_literal_reader:
        with LiteralTables():
            literal = best_of(1, lambda: brisden.get_transcr_from_gtf(path))
        print("%-44s %8.3f s  ratio %.2f" % ("get_transcr_from_gtf, literal path", literal,
                                              literal / bare))

    exons, held, beyond_ids = memory_per_exon(path)
    print("%-44s %8.1f B  (%.1f B beyond identifier texts; %d exons)"
          % ("memory held per exon after reading", held / exons, beyond_ids, exons))
    print("%-44s %8.3f s  (%.0f MB)" % ("first touch of as much fresh memory",
                                        first_touch_seconds(held), held / 1e6))

    print("counting alone (get_transc_counts_from_gtf minus reading):")
    for size in [int(s) for s in args.count_sizes.split(",") if s]:
        size_path = data_file(int(size * LINES_PER_TRANSCRIPT))
        n, seconds = counting_seconds(size_path, literal=False)
        row = "  n = %-9d %10.3f s" % (n, seconds)
        if size <= args.literal_max:
            _n, literal_seconds = counting_seconds(size_path, literal=True)
            row += "   literal all pairs %10.3f s" % literal_seconds
        print(row)


if __name__ == "__main__":
    main()
