"""The command line's engine against today's route, side by side, on one core.

    python bench/engine_bench.py                     # 4 x 100000 and 20 x 20000
    python bench/engine_bench.py --sets 4x20000      # a quicker look
    python bench/engine_bench.py --rows "read+count,cat joined"

Run from the repository root with the interpreter to measure, after both
modules are built for it. For each data set (per-sample assembler-style
files, generated once into bench/data/), every row is one subprocess pinned
to one core; its wall time (best of --repeat rounds) and its peak memory (maximum
resident size, from wait4) are reported:

  module route   brisden.get_transc_counts_from_gtf on the samples
                 concatenated, and its rows written as `python -m quorvel`
                 wrote them
  command        quorvel FILE... -o OUT on the plain files
  command gzip   the same on the gzip files
  zcat           zcat over the gzip files > /dev/null
  cat            cat over the plain files > /dev/null
  read+count     the engine on the concatenated file (quorvel.count's
                 engine, no rows made), to compare with cat of that file
"""

import argparse
import gzip
import os
import stat
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)

import gen_gtf  # noqa: E402

CPU = [os.sched_getaffinity(0) and max(os.sched_getaffinity(0))]  # --cpu: the core of every row

MODULE_ROUTE = r"""
import sys
from quorvel import brisden
rows = brisden.get_transc_counts_from_gtf(sys.argv[1])
COLUMNS = ("chrom", "start", "end", "transcript_id", "exons", "strand",
           "found", "similar", "samples")
with open(sys.argv[2], "w") as out:
    out.write("\t".join(COLUMNS) + "\n")
    for row in rows:
        out.write("\t".join(str(value) for value in row) + "\n")
"""

READ_COUNT = r"""
import sys
from quorvel import counting
inputs = [counting.Input(sys.argv[1])]
counting.run(inputs, None, -1, False, None)
"""


def data_set(samples, transcripts, seed=7):
    """Per-sample files (plain and gzip) and their concatenation, generated
    by a process of its own: a child forked from a large parent would
    count the parent's pages in its peak."""
    paths = data_paths(samples, transcripts, seed)
    if not os.path.exists(paths[2]):
        subprocess.check_call([sys.executable, os.path.abspath(__file__), "--generate",
                               "%dx%d" % (samples, transcripts), "--seed", str(seed)])
    return paths


def data_paths(samples, transcripts, seed):
    folder = os.path.join(HERE, "data", "engine-%dx%d-%d" % (samples, transcripts, seed))
    plain = [os.path.join(folder, "sample%s.gtf" % chr(ord("A") + i)) for i in range(samples)]
    return plain, [path + ".gz" for path in plain], os.path.join(folder, "all.gtf")


def generate(samples, transcripts, seed):
    plain, packed, joined = data_paths(samples, transcripts, seed)
    folder = os.path.dirname(joined)
    if not os.path.exists(joined):
        os.makedirs(folder, exist_ok=True)
        lines = int(samples * transcripts * gen_gtf_lines_per_transcript())
        # Each file written in one go, as a tool writing large blocks would.
        texts = [[] for _ in plain]
        index = -1
        for line in gen_gtf.generate(lines, samples, seed, 0.4):
            if line.startswith("# stringtie"):
                index += 1
            texts[index].append(line + "\n")
        for path, text in zip(plain, texts):
            with open(path, "w") as out:
                out.write("".join(text))
        for source, target in zip(plain, packed):
            with open(source, "rb") as data, gzip.open(target, "wb", compresslevel=6) as out:
                out.write(data.read())
        with open(joined + ".part", "wb") as out:
            for source in plain:
                with open(source, "rb") as data:
                    out.write(data.read())
        os.rename(joined + ".part", joined)


def gen_gtf_lines_per_transcript():
    return 9.6  # what the generator writes on average


NULL = [os.devnull]  # --null: where the rows' output goes


def measure(command, repeat, stdout=None):
    """(best wall seconds, peak resident KiB) of `command`, pinned to one core."""
    best = None
    peak = 0
    env = dict(os.environ, PYTHONPATH=ROOT)
    for _ in range(repeat):
        out = open(stdout or NULL[0], "wb")
        started = time.perf_counter()
        process = subprocess.Popen(command, stdout=out, env=env, cwd=ROOT,
                                   preexec_fn=lambda: os.sched_setaffinity(0, {CPU[0]}))
        _, status, usage = os.wait4(process.pid, 0)
        elapsed = time.perf_counter() - started
        out.close()
        process.returncode = status
        if status != 0:
            raise SystemExit("failed (%d): %s" % (status, " ".join(command)))
        best = elapsed if best is None else min(best, elapsed)
        peak = max(peak, usage.ru_maxrss)
    return best, peak


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sets", default="4x100000,20x20000",
                        help="SAMPLESxTRANSCRIPTS per sample, comma-separated")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--cpu", type=int, help="the core to pin to (default: the last one)")
    parser.add_argument("--rows", help="only these rows, comma-separated (e.g. 'read+count,cat joined')")
    parser.add_argument("--null", help="the null device to write the rows' output to "
                        "(default: %s)" % os.devnull)
    parser.add_argument("--generate", metavar="SET", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.generate:
        generate(*[int(part) for part in args.generate.split("x")], seed=args.seed)
        return
    python = sys.executable
    if args.cpu is not None:
        CPU[0] = args.cpu
    if args.null:
        NULL[0] = args.null
    if not stat.S_ISCHR(os.stat(NULL[0]).st_mode):
        # Then cat and zcat write every byte into a file: their rows measure that too.
        print("warning: %s is not a device; give --null a null device" % NULL[0])
    out = os.path.join(HERE, "data", "engine-out.tsv")
    for text in args.sets.split(","):
        samples, transcripts = (int(part) for part in text.split("x"))
        plain, packed, joined = data_set(samples, transcripts, args.seed)
        size = sum(os.path.getsize(path) for path in plain)
        print("%d samples x %d transcripts: %.0f MB plain, %.0f MB gzip"
              % (samples, transcripts, size / 1e6,
                 sum(os.path.getsize(path) for path in packed) / 1e6))
        rows = [
            ("module route", [python, "-c", MODULE_ROUTE, joined, out]),
            ("command", [python, "-m", "quorvel.command", "-q", "-o", out] + plain),
            ("command gzip", [python, "-m", "quorvel.command", "-q", "-o", out] + packed),
            ("zcat", ["zcat"] + packed),
            ("cat", ["cat"] + plain),
            ("read+count", [python, "-c", READ_COUNT, joined]),
            ("cat joined", ["cat", joined]),
        ]
        if args.rows:
            wanted = args.rows.split(",")
            unknown = [name for name in wanted if name not in dict(rows)]
            if unknown:
                parser.error("no such row: %s" % ", ".join(unknown))
            rows = [row for row in rows if row[0] in wanted]
        # Round after round, each row once: a passing load on the machine
        # then weighs on every row alike, and the best of each is kept.
        figures = {}
        for _ in range(args.repeat):
            for name, command in rows:
                seconds, peak = measure(command, 1)
                best, top = figures.get(name, (seconds, peak))
                figures[name] = (min(best, seconds), max(top, peak))
        for name, _ in rows:
            seconds, peak = figures[name]
            print("  %-13s %7.3f s  %8.1f MB peak" % (name, seconds, peak / 1024.0))
        if "module route" in figures and "command" in figures:
            route, route_peak = figures["module route"]
            command, command_peak = figures["command"]
            print("  command / module route: %.3f (target <= 0.35)" % (command / route))
            print("  peak memory command / module route: %.3f (target <= 0.5)"
                  % (command_peak / float(route_peak)))
        if "command" in figures and "command gzip" in figures and "zcat" in figures:
            print("  command gzip - command: %.3f s, zcat %.3f s (target: no more than zcat)"
                  % (figures["command gzip"][0] - figures["command"][0], figures["zcat"][0]))
        if "read+count" in figures and "cat joined" in figures:
            print("  read+count / cat: %.1f (target <= 10)"
                  % (figures["read+count"][0] / figures["cat joined"][0]))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
