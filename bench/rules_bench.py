"""The matching rules side by side: reading against counting, introns
against ends, and growth from 10^3 to 10^6 transcripts, on one core.

    python bench/rules_bench.py                          # 1e3, 1e4, 1e5, 1e6
    python bench/rules_bench.py --sizes 1000,100000      # a quicker look

Run from the repository root with the interpreter to measure, after the
engine is built for it. Each data set is one assembler-style file of four
samples (identifiers <sample>.<gene>.<isoform>, 1 to 15 exons), generated
once into bench/data/: 40 % of transcripts repeat an earlier structure,
half of those with the same introns and outer ends moved by up to 300
bases (the same isoform assembled again), half with every exon end moved
by up to 15 bases.

Every figure is one subprocess pinned to one core, best of --repeat:

  reading    from the call until the engine starts counting (told at once
             by the engine's progress report)
  counting   from then until it starts writing the table (to /dev/null)
  command    the whole `python -m quorvel.command -q -o /dev/null FILE`

and, from one more run writing the table, the matches: the sum of the
`found` column, every transcript's own match included.
"""

import argparse
import json
import math
import os
import random
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)

import gen_gtf  # noqa: E402

CPU = [max(os.sched_getaffinity(0))]

STAGES = r"""
import json, os, sys, time
from quorvel import counting
path, rule = sys.argv[1], sys.argv[2]
marks = {}
def progress(stage, done):
    marks.setdefault(stage, time.perf_counter())
fd = os.open(os.devnull, os.O_WRONLY)
started = time.perf_counter()
counting.run([counting.Input(path)], None, fd, False, progress, counting.make_rule(rule))
print(json.dumps({"reading": marks["counting"] - started,
                  "counting": marks["writing"] - marks["counting"]}))
"""


def data_path(transcripts, seed):
    return os.path.join(HERE, "data", "rules-%d-%d.gtf" % (transcripts, seed))


def generate(transcripts, seed, samples=4, shared=0.4):
    """One file of `samples` assembler runs, `transcripts` in all."""
    path = data_path(transcripts, seed)
    if os.path.exists(path):
        return path
    os.makedirs(os.path.dirname(path), exist_ok=True)
    rng = random.Random(seed)
    pool = []
    with open(path + ".part", "w") as out:
        for index in range(samples):
            sample = "sample%s" % chr(ord("A") + index)
            out.write("# stringtie run %d, quorvel rules benchmark, seed %d\n" % (index, seed))
            lines = []
            gene = 0
            made = 0
            budget = transcripts * (index + 1) // samples - transcripts * index // samples
            while made < budget:
                gene += 1
                for isoform in range(1, rng.randint(1, 3) + 1):
                    if made == budget:
                        break
                    if pool and rng.random() < shared:
                        structure = again(rng.choice(pool), rng)
                    else:
                        structure = gen_gtf.make_structure(rng)
                        pool.append(structure)
                    lines.extend(gen_gtf.transcript_lines(sample, gene, isoform, structure, rng))
                    made += 1
                if len(lines) > 100000:
                    out.write("\n".join(lines) + "\n")
                    lines = []
            if lines:
                out.write("\n".join(lines) + "\n")
    os.rename(path + ".part", path)
    return path


def again(structure, rng):
    """A structure seen again: the same introns with the outer ends moved,
    or every end moved a little."""
    if rng.random() < 0.5:
        return gen_gtf.drifted(structure, rng)
    chrom, strand, exons = structure
    exons = list(exons)
    first_start, first_end = exons[0]
    exons[0] = (max(1, first_start + rng.randint(-300, min(300, first_end - first_start - 1))),
                first_end)
    last_start, last_end = exons[-1]
    exons[-1] = (last_start, last_end + rng.randint(-min(300, last_end - last_start - 1), 300))
    return chrom, strand, exons


def pinned(command, output=None):
    env = dict(os.environ, PYTHONPATH=ROOT)
    return subprocess.run(command, env=env, cwd=ROOT, stdout=output or subprocess.PIPE,
                          check=True, universal_newlines=True,
                          preexec_fn=lambda: os.sched_setaffinity(0, {CPU[0]}))


def stages(path, rule, repeat):
    """Best reading and counting seconds over `repeat` runs."""
    best = {}
    for _ in range(repeat):
        figures = json.loads(pinned([sys.executable, "-c", STAGES, path, rule]).stdout)
        for stage, seconds in figures.items():
            best[stage] = min(seconds, best.get(stage, seconds))
    return best


def command_seconds(path, rule, repeat):
    best = None
    for _ in range(repeat):
        started = time.perf_counter()
        pinned([sys.executable, "-m", "quorvel.command", "-q", "--rule", rule, "-o",
                os.devnull, path])
        elapsed = time.perf_counter() - started
        best = elapsed if best is None else min(best, elapsed)
    return best


def matches(path, rule):
    """The sum of the found column, from one run writing the table."""
    # One name per process: another checkout may run beside this one.
    table = os.path.join(HERE, "data", "rules-out-%d.tsv" % os.getpid())
    pinned([sys.executable, "-m", "quorvel.command", "-q", "--rule", rule, "-o", table, path])
    total = 0
    with open(table) as rows:
        next(rows)
        next(rows)
        for row in rows:
            total += int(row.split("\t", 7)[6])
    os.unlink(table)
    return total


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default="1000,10000,100000,1000000",
                        help="transcripts per data set, comma-separated")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--seed", type=int, default=13)
    parser.add_argument("--cpu", type=int, help="the core to pin to (default: the last one)")
    args = parser.parse_args(argv)
    if args.cpu is not None:
        CPU[0] = args.cpu
    sizes = [int(text) for text in args.sizes.split(",")]
    growth = {"ends": [], "introns": []}
    print("%9s %-8s %9s %9s %10s %9s %12s" % ("n", "rule", "reading", "counting", "count/read",
                                             "command", "matches"))
    for n in sizes:
        path = generate(n, args.seed)
        repeat = args.repeat if n >= 100000 else max(args.repeat, 7)
        figures = {}
        for rule in ("ends", "introns"):
            seconds = stages(path, rule, repeat)
            # Under 10^5 transcripts the interpreter's start-up is all one sees.
            whole = ("%8.3fs" % command_seconds(path, rule, args.repeat)
                     if n >= 100000 else "%9s" % "-")
            found = matches(path, rule)
            figures[rule] = seconds
            growth[rule].append((n, seconds["counting"], found))
            print("%9d %-8s %8.4fs %8.4fs %10.2f %s %12d" % (
                n, rule, seconds["reading"], seconds["counting"],
                seconds["counting"] / seconds["reading"], whole, found))
        print("%9s introns / ends counting: %.2f (target <= 1.5); introns counting / "
              "reading: %.2f (target < 1)" % (
                  "", figures["introns"]["counting"] / figures["ends"]["counting"],
                  figures["introns"]["counting"] / figures["introns"]["reading"]))
        sys.stdout.flush()
    print("\ngrowth: counting seconds per (n log2 n + matches), in ns")
    for rule, points in growth.items():
        print("  %-8s %s" % (rule, "  ".join(
            "%d: %.1f" % (n, 1e9 * seconds / (n * math.log2(n) + found))
            for n, seconds, found in points)))


if __name__ == "__main__":
    main()
