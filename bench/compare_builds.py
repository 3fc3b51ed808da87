#!/usr/bin/env python3
"""Packing and extraction by two or more builds of the codec, interleaved on the same data.

    bench/compare_builds.py [--runs N] [--sets small tiny large] NAME=DRIVER NAME=DRIVER ...

DRIVER is a build's bench/ostrel_bench. Each round runs every build once, in an order that
turns from round to round, on the data sets that bench/bench.py made in --data (run it
first); each build packs the set and then extracts what it packed. One warm-up round is
not counted. Prints the medians, in seconds, and each build's over the first's: where a
change is meant to leave the speed as it was, this compares the code itself, with no
reference loop whose own spread moves the ratios.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

FOLDERS = {"large": "large-1024m", "small": "small-50000", "wide": "wide-50000", "tiny": "tiny-200000",
           "real": "real-1"}


def timed(argv):
    start = time.perf_counter()
    subprocess.run(argv, check=True)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--sets", nargs="+", default=["small", "tiny", "large"], choices=sorted(FOLDERS))
    parser.add_argument("--data", default="/dev/shm/ostrel-bench")
    parser.add_argument("builds", nargs="+", metavar="NAME=DRIVER")
    args = parser.parse_args()
    builds = dict(b.split("=", 1) for b in args.builds)
    if len(builds) < 2:
        sys.exit("name two builds or more")
    work = os.path.join(args.data, "compare")
    os.makedirs(work, exist_ok=True)
    names = list(builds)
    times = {}
    for key in args.sets:
        src = os.path.join(args.data, FOLDERS[key])
        if not os.path.isdir(src):
            sys.exit(f"no {src}: bench/bench.py --only {key} makes it")
        for round_ in range(args.runs + 1):
            turn = round_ % len(names)
            for name in names[turn:] + names[:turn]:
                archive, out = os.path.join(work, f"{name}.ostr"), os.path.join(work, f"{name}-out")
                packed = timed([builds[name], "pack", src, archive])
                extracted = timed([builds[name], "extract", archive, out])
                shutil.rmtree(out)
                os.remove(archive)
                if round_ > 0:
                    times.setdefault((key, "pack", name), []).append(packed)
                    times.setdefault((key, "extract", name), []).append(extracted)
    shutil.rmtree(work, ignore_errors=True)
    print(f"medians of {args.runs} interleaved runs, s; ratios over {names[0]}")
    print("| set | operation | " + " | ".join(names) + " | " +
          " | ".join(f"{n}/{names[0]}" for n in names[1:]) + " |")
    print("|---|---|" + "---|" * (2 * len(names) - 1))
    for key in args.sets:
        for op in ("pack", "extract"):
            m = [statistics.median(times[(key, op, n)]) for n in names]
            print(f"| {key} | {op} | " + " | ".join(f"{x:.3f}" for x in m) + " | " +
                  " | ".join(f"{x / m[0]:.2f}" for x in m[1:]) + " |")


if __name__ == "__main__":
    main()
