"""The engine's counting alone: from the end of reading to the start of
writing, per rule, on one core (or --jobs threads).

    python bench/counting_bench.py                           # the 4 x 100000 set
    python bench/counting_bench.py --file F --rules ends --repeat 9 --max-shift 30
    python bench/counting_bench.py --tree /elsewhere         # another build

Run from the repository root with the interpreter to measure, after the
engine is built for it; the data set is bench/engine_bench.py's (generated
there if missing). Every figure is one fresh subprocess pinned to the
cores, best and median of --repeat: a fresh process, as the command is,
so that first touches of memory count as they do there. `--tree` measures
the engine of another checkout (a build before a change) on the same
file, alternating with this one, so that a passing load weighs on both
alike.
"""

import argparse
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)

STAGES = r"""
import json, os, sys, time
from quorvel import counting
path, rule, jobs = sys.argv[1], sys.argv[2], int(sys.argv[3])
shift = int(sys.argv[4]) if sys.argv[4] != "-" else None
marks = {}
def progress(stage, done):
    marks.setdefault(stage, time.perf_counter())
fd = os.open(os.devnull, os.O_WRONLY)
started = time.perf_counter()
counting.run([counting.Input(path)], None, fd, False, progress, counting.make_rule(rule, shift),
             jobs)
print(json.dumps({"reading": marks["counting"] - started,
                  "counting": marks["writing"] - marks["counting"]}))
"""


def stages(tree, path, rule, shift, jobs, cores):
    env = dict(os.environ, PYTHONPATH=tree)
    out = subprocess.run([sys.executable, "-c", STAGES, path, rule, str(jobs),
                          "-" if shift is None else str(shift)], env=env,
                         cwd=tree, stdout=subprocess.PIPE, check=True, universal_newlines=True,
                         preexec_fn=lambda: os.sched_setaffinity(0, cores)).stdout
    return json.loads(out)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--file", help="a GTF file (default: the 4 x 100000 set, joined)")
    parser.add_argument("--rules", default="ends,introns")
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--jobs", type=int, default=1)
    parser.add_argument("--max-shift", type=int, help="the rules' shift (default: theirs)")
    parser.add_argument("--cpu", type=int,
                        help="the first core to pin to (default: the last --jobs cores)")
    parser.add_argument("--tree", help="another checkout whose engine to measure alongside")
    args = parser.parse_args(argv)
    path = args.file
    if path is None:
        import engine_bench
        path = engine_bench.data_set(4, 100000)[2]
    available = sorted(os.sched_getaffinity(0))
    cores = (set(range(args.cpu, args.cpu + args.jobs)) if args.cpu is not None
             else set(available[-args.jobs:]))
    trees = [("this tree", ROOT)] + ([("other tree", os.path.abspath(args.tree))]
                                     if args.tree else [])
    print("%s, %d job(s)%s" % (path, args.jobs, "" if args.max_shift is None
                                else ", shift %d" % args.max_shift))
    for rule in args.rules.split(","):
        figures = {name: [] for name, _ in trees}
        for _ in range(args.repeat):
            for name, tree in trees:
                figures[name].append(
                    stages(tree, path, rule, args.max_shift, args.jobs, cores)["counting"])
        for name, _ in trees:
            seconds = sorted(figures[name])
            print("  %-8s %-10s counting best %.6f s, median %.6f s"
                  % (rule, name, seconds[0], seconds[len(seconds) // 2]))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
