"""--jobs 1 against --jobs N on one large generated file, side by side.

    python bench/parallel_bench.py                       # 2e7 lines: jobs 1, 15, 15 within 1G
    python bench/parallel_bench.py --lines 2000000 --jobs 1 4 15 --memory 512M 256M

Run from the repository root with the interpreter to measure, after the
engine is built for it. The file (assembler style, 8 samples, from
bench/gen_gtf.py) is generated once into bench/data/. Each row is one run
of the command line under GNU time (/usr/bin/time -v; Debian's `time`):
wall clock (best of --repeat) and maximum resident size; every table is
compared byte for byte with that of the first row. The tables go to a
folder of the run's own beside the file, removed at the end.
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


def measure(options, path, out, repeat):
    """(best wall seconds, largest maximum resident size in bytes)."""
    best = None
    peak = 0
    command = ([GNU_TIME, "-v", sys.executable, "-m", "quorvel.command", "-q"] + options +
               [path, "-o", out])
    env = dict(os.environ, PYTHONPATH=ROOT)
    for _ in range(repeat):
        done = subprocess.run(command, env=env, stdout=subprocess.PIPE,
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
    parser.add_argument("--jobs", type=int, nargs="+", default=[1, 15])
    parser.add_argument("--memory", nargs="*", default=["1G"],
                        help="last rows: the most jobs within each bound (none: no such row)")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args(argv)
    if not os.path.exists(GNU_TIME):
        sys.exit("needs GNU time: apt-get install time")
    path = data_file(args.lines)
    print("%s: %d bytes, %s" % (path, os.path.getsize(path), sys.version.split()[0]))
    print("%-26s %8s %9s %11s  %s" % ("options", "wall s", "speed-up", "max RSS MB", "table"))
    rows = [["--jobs", str(jobs)] for jobs in args.jobs]
    for memory in args.memory:
        rows.append(["--jobs", str(max(args.jobs)), "--memory", memory])
    # Tables of this run only, beside the input (each repeat replaces the
    # one before, as a run again into the same file does).
    tables = tempfile.mkdtemp(prefix="parallel-out-", dir=os.path.dirname(path))
    try:
        compare(rows, path, tables, args.repeat)
    finally:
        shutil.rmtree(tables, ignore_errors=True)


def compare(rows, path, tables, repeat):
    first = None
    base = None
    for options in rows:
        out = os.path.join(tables, "%s.tsv" % "".join(options[1::2]))
        wall, peak = measure(options, path, out, repeat)
        if first is None:
            first, base = out, wall
            same = "reference"
        else:
            same = "identical" if filecmp.cmp(first, out, shallow=False) else "DIFFERENT"
        print("%-26s %8.2f %8.1fx %11.0f  %s" % (" ".join(options), wall, base / wall,
                                                peak / 1e6, same))


if __name__ == "__main__":
    main()
