"""--jobs 1 against --jobs N on one large generated file, side by side.

    python bench/parallel_bench.py                       # 2e7 lines: jobs 1, 15, 15 within 1G
    python bench/parallel_bench.py --lines 2000000 --jobs 1 4 15 --memory 512M 256M
    python bench/parallel_bench.py --set one-position:8000 --row "--jobs 1" \
        --row "--memory 64M" --before /path/to/build-before
    python bench/parallel_bench.py --set cohort:40x10000 --row "--jobs 1 --memory 100M" \
        --row "--jobs 8 --memory 100M"

Run from the repository root with the interpreter to measure, after the
engine is built for it. The file (assembler style, 8 samples, from
bench/gen_gtf.py) is generated once into bench/data/; `--set` names another
input: `one-position:N`, N transcripts that all match each other (N^2
matches), `cohort:FxT`, F per-sample files of T transcripts each
(bench/engine_bench.py's), or `shared-cohort:FxT`, F samples of the same T
transcripts, each in nine files of ten. Each row is one run of the command line under
GNU time (/usr/bin/time -v; Debian's `time`): wall clock (best of
--repeat) and maximum resident size; every table is compared byte for byte
with that of the first row. `--row OPTIONS` gives the rows' options
instead of --jobs and --memory (an empty one: the defaults); `--before
ROOT` runs each row again with the engine of another checkout, built for
the same interpreter, beside it. The tables go to a folder of the run's
own beside the file, removed at the end.
"""

import argparse
import filecmp
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
GNU_TIME = "/usr/bin/time"


def data_file(lines):
    folder = os.path.join(HERE, "data")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "parallel-%d.gtf" % lines)
    if not os.path.exists(path):
        part = path + ".part"
        subprocess.check_call([sys.executable, os.path.join(HERE, "gen_gtf.py"), "--lines",
                               str(lines), "--samples", "8", "-o", part])
        os.replace(part, path)
    return path


def one_position_file(count):
    """`count` transcripts of 8 samples that all match each other."""
    folder = os.path.join(HERE, "data")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "one-position-%d.gtf" % count)
    if not os.path.exists(path):
        line = "chr1\tbench\t%s\t%d\t%d\t.\t+\t.\ttranscript_id \"s%d.%d.1\";\n"
        with open(path + ".part", "w") as out:
            for n in range(count):
                sample = n % 8
                out.write(line % ("transcript", 1000 + n % 7, 3000 - n % 5, sample, n))
                out.write(line % ("exon", 1000 + n % 7, 1200, sample, n))
                out.write(line % ("exon", 2000, 3000 - n % 5, sample, n))
        os.replace(path + ".part", path)
    return [path]


def shared_cohort_files(files, transcripts, seed=1):
    """`files` samples of the same `transcripts` structures, each seen in
    nine samples of ten with its exons' ends drifting up to 3 bases: most
    transcripts match one in nearly every other file."""
    import random
    folder = os.path.join(HERE, "data", "shared-cohort-%dx%d" % (files, transcripts))
    paths = [os.path.join(folder, "s%02d.gtf" % k) for k in range(files)]
    if os.path.exists(paths[-1]):
        return paths
    os.makedirs(folder, exist_ok=True)
    rng = random.Random(seed)
    structures = []
    for _ in range(transcripts):
        at, exons = rng.randrange(10000, 100000000), []
        for _ in range(rng.randint(1, 10)):
            length = rng.randint(50, 400)
            exons.append((at, at + length))
            at += length + rng.randint(80, 3000)
        structures.append(("chr%d" % rng.randint(1, 25), rng.choice("+-"), exons))
    line = '%s\tStringTie\t%s\t%d\t%d\t1000\t%s\t.\tgene_id "G%d"; transcript_id "T%d.1";\n'
    for path in paths:
        with open(path + ".part", "w") as out:
            for number, (chrom, strand, exons) in enumerate(structures):
                if rng.random() < 0.1:
                    continue
                moved = [(a + rng.randint(-3, 3), b + rng.randint(-3, 3)) for a, b in exons]
                out.write(line % (chrom, "transcript", moved[0][0], moved[-1][1], strand, number,
                                  number))
                for start, end in moved:
                    out.write(line % (chrom, "exon", start, end, strand, number, number))
        os.replace(path + ".part", path)
    return paths


def input_paths(args):
    """The inputs that --set names (default: the generated file of --lines)."""
    if args.set is None:
        return [data_file(args.lines)]
    kind, _, size = args.set.partition(":")
    if kind == "one-position":
        return one_position_file(int(size))
    if kind == "shared-cohort":
        return shared_cohort_files(*(int(part) for part in size.split("x")))
    if kind == "cohort":
        sys.path.insert(0, HERE)
        import engine_bench
        files, transcripts = (int(part) for part in size.split("x"))
        return engine_bench.data_set(files, transcripts)[0]
    sys.exit("unknown --set %s" % args.set)


def measure(options, paths, out, repeat, root=ROOT):
    """(best wall seconds, largest maximum resident size in bytes)."""
    best = None
    peak = 0
    command = ([GNU_TIME, "-v", sys.executable, "-m", "quorvel.command", "-q"] + options +
               paths + ["-o", out])
    env = dict(os.environ, PYTHONPATH=root)
    for _ in range(repeat):
        done = subprocess.run(command, env=env, cwd=root, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, universal_newlines=True)
        if done.returncode != 0:
            sys.exit("failed: %s\n%s" % (" ".join(command), done.stderr))
        wall = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (\S+)", done.stderr)
        rss = re.search(r"Maximum resident set size \(kbytes\): (\d+)", done.stderr)
        seconds = 0.0
        for part in wall.group(1).split(":"):
            seconds = seconds * 60 + float(part)
        best = seconds if best is None else min(best, seconds)
        peak = max(peak, int(rss.group(1)) * 1024)
    return best, peak


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--lines", type=int, default=20000000)
    parser.add_argument("--set", help="one-position:N, cohort:FxT or shared-cohort:FxT instead "
                                      "of the generated file")
    parser.add_argument("--jobs", type=int, nargs="+", default=[1, 15])
    parser.add_argument("--memory", nargs="*", default=["1G"],
                        help="last rows: the most jobs within each bound (none: no such row)")
    parser.add_argument("--row", action="append", metavar="OPTIONS",
                        help="a row's options, instead of --jobs and --memory (repeatable)")
    parser.add_argument("--before", metavar="ROOT", help="each row also with ROOT's engine")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args(argv)
    if not os.path.exists(GNU_TIME):
        sys.exit("needs GNU time: apt-get install time")
    paths = input_paths(args)
    size = sum(os.path.getsize(path) for path in paths)
    print("%s%s: %d bytes, %s" % (paths[0], " and %d more" % (len(paths) - 1) if paths[1:] else "",
                                  size, sys.version.split()[0]))
    print("%-30s %8s %9s %11s  %s" % ("options", "wall s", "speed-up", "max RSS MB", "table"))
    if args.row is not None:
        rows = [row.split() for row in args.row]
    else:
        rows = [["--jobs", str(jobs)] for jobs in args.jobs]
        for memory in args.memory:
            rows.append(["--jobs", str(max(args.jobs)), "--memory", memory])
    # Tables of this run only, beside the input (each repeat replaces the
    # one before, as a run again into the same file does).
    tables = tempfile.mkdtemp(prefix="parallel-out-", dir=os.path.dirname(paths[0]))
    try:
        compare(rows, paths, tables, args.repeat, args.before)
    finally:
        shutil.rmtree(tables, ignore_errors=True)


def compare(rows, paths, tables, repeat, before=None):
    first = None
    base = None
    roots = [("", ROOT)] + ([("before ", before)] if before else [])
    for number, options in enumerate(rows):
        for label, root in roots:
            out = os.path.join(tables, "%d%s.tsv" % (number, label.strip()))
            wall, peak = measure(options, paths, out, repeat, root)
            if first is None:
                first, base = out, wall
                same = "reference"
            else:
                same = "identical" if filecmp.cmp(first, out, shallow=False) else "DIFFERENT"
            print("%-30s %8.2f %8.1fx %11.0f  %s" % (label + (" ".join(options) or "(defaults)"),
                                                    wall, base / wall, peak / 1e6, same))
            if out != first:
                os.unlink(out)


if __name__ == "__main__":
    main()
