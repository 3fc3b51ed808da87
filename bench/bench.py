#!/usr/bin/env python3
"""Times Ostrel's packing and extraction against reference points on the same data.

    bench/bench.py [--data DIR] [--runs N] [--driver PATH]

Generates its data sets in DIR (default /dev/shm/ostrel-bench), then for each set times,
as medians of N runs (wall clock) with each process's peak resident memory:
  pack:    ostrel pack | limit (openssl dgst -sha256 + plain 1 MiB copy) | tar -cf | zip -0 -r
  extract: ostrel extract | limit over the archive's bytes | tar -xf | unzip -q
and prints every figure with the ratio of ostrel's time to it. Build the driver first:
    scripts/build.sh build && bench/bench.py
"""
import argparse, os, random, shutil, statistics, subprocess, sys, time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MIB = 1024 * 1024


def run(cmd, cwd=None, stdin=None):
    """Runs cmd, returns (seconds, peak RSS in KiB).

    GNU time reports the peak memory: a child forked straight from this script would
    count the Python interpreter it was copied from."""
    rss_file = os.path.join("/tmp", f"ostrel-bench-rss-{os.getpid()}")
    start = time.perf_counter()
    proc = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", rss_file, *cmd], cwd=cwd, input=stdin,
                          stdin=None if stdin is not None else subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    elapsed = time.perf_counter() - start
    if proc.returncode != 0:
        sys.exit(f"failed: {' '.join(cmd)}")
    with open(rss_file) as f:
        rss = int(f.read().split()[-1])
    os.remove(rss_file)
    return elapsed, rss


def shell(script, cwd=None):
    return run(["bash", "-c", script], cwd=cwd)


def make_large(path, total, files):
    if os.path.isdir(path):
        return
    os.makedirs(path)
    rng = random.Random(1)
    block = rng.randbytes(MIB)
    for i in range(files):
        with open(os.path.join(path, f"part{i}.bin"), "wb") as f:
            for k in range(total // files // MIB):
                # a fresh first word per block, so that no block repeats
                f.write(k.to_bytes(8, "big") + block[8:])


def make_small(path, count):
    if os.path.isdir(path):
        return
    rng = random.Random(2)
    pool = rng.randbytes(8192 * 4)
    for i in range(count):
        folder = os.path.join(path, f"d{i // 1000:02d}", f"s{i // 100 % 10}")
        os.makedirs(folder, exist_ok=True)
        size = rng.randint(0, 8192)
        offset = rng.randint(0, len(pool) - 8192)
        with open(os.path.join(folder, f"file{i:05d}.dat"), "wb") as f:
            f.write(pool[offset:offset + size])


def files_of(folder):
    out = []
    for root, _, names in os.walk(folder):
        out.extend(os.path.join(root, n) for n in names)
    return out


def limit(driver, work, files):
    """openssl dgst -sha256 over the bytes, then a plain 1 MiB-block copy of them."""
    listing = "\n".join(files).encode() + b"\n"
    t1 = run(["bash", "-c", "xargs -d '\\n' openssl dgst -sha256 >/dev/null"], stdin=listing)[0]
    t2 = run([driver, "copy", os.path.join(work, "copy.bin")], stdin=listing)[0]
    os.remove(os.path.join(work, "copy.bin"))
    return t1 + t2, 0


def median(samples):
    return statistics.median(s[0] for s in samples), max(s[1] for s in samples)


def measure(tools, runs):
    """tools: (name, action, reset) triples. The runs take turns, one of each tool per
    round, so that drift in the machine (here chiefly the cost of memory the virtual
    machine touches for the first time) falls on every tool alike."""
    samples = {name: [] for name, _, _ in tools}
    for _ in range(runs):
        for name, action, reset in tools:
            reset()
            samples[name].append(action())
    return [(name, *median(samples[name])) for name, _, _ in tools]


def report(title, rows):
    base = rows[0][1]
    print(f"\n{title}")
    print(f"  {'':34} {'median s':>9} {'ostrel/this':>12} {'peak RSS':>10}")
    for name, seconds, rss in rows:
        memory = f"{rss / 1024:7.1f} MiB" if rss else ""
        print(f"  {name:34} {seconds:9.3f} {base / seconds:12.2f} {memory:>10}")


def bench_set(label, src, driver, work, runs):
    archive, tarball, zipfile = (os.path.join(work, n) for n in ("a.ostr", "a.tar", "a.zip"))
    out = os.path.join(work, "out")
    clear = lambda: shutil.rmtree(out, ignore_errors=True)
    nothing = lambda: None
    files = files_of(src)

    rows = measure([
        ("ostrel pack", lambda: run([driver, "pack", src, archive]), nothing),
        ("limit: sha256 + 1 MiB copy", lambda: limit(driver, work, files), nothing),
        ("tar -cf", lambda: run(["tar", "-cf", tarball, "."], cwd=src), nothing),
        ("zip -0 -r", lambda: run(["zip", "-0", "-r", "-q", zipfile, "."], cwd=src),
         lambda: os.path.exists(zipfile) and os.remove(zipfile)),
    ], runs)
    report(f"{label}: pack", rows)

    rows = measure([
        ("ostrel extract", lambda: run([driver, "extract", archive, out]), clear),
        ("limit: sha256 + 1 MiB copy", lambda: limit(driver, work, [archive]), clear),
        ("tar -xf", lambda: (os.makedirs(out), run(["tar", "-xf", tarball], cwd=out))[1], clear),
        ("unzip -q", lambda: run(["unzip", "-q", zipfile, "-d", out]), clear),
    ], runs)
    report(f"{label}: extract", rows)
    clear()
    for f in (archive, tarball, zipfile):
        os.remove(f)


def memory_growth(driver, data, work, runs):
    """Peak memory for ten times the data should not grow."""
    small, large = os.path.join(data, "growth-100m"), os.path.join(data, "large")
    make_large(small, 100 * MIB, 1)
    archive, out = os.path.join(work, "g.ostr"), os.path.join(work, "gout")
    print("\npeak memory, 100 MiB against 1 GiB of data")
    for label, src in (("100 MiB", small), ("1 GiB", large)):
        pack = max(run([driver, "pack", src, archive])[1] for _ in range(runs))
        extract = []
        for _ in range(runs):
            shutil.rmtree(out, ignore_errors=True)
            extract.append(run([driver, "extract", archive, out])[1])
        print(f"  {label:8} pack {pack / 1024:6.1f} MiB   extract {max(extract) / 1024:6.1f} MiB")
        shutil.rmtree(out, ignore_errors=True)
        os.remove(archive)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data", default="/dev/shm/ostrel-bench")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--driver", default=os.path.join(ROOT, "build", "bench", "ostrel_bench"))
    parser.add_argument("--only", choices=("large", "small", "memory"))
    args = parser.parse_args()

    large, small = os.path.join(args.data, "large"), os.path.join(args.data, "small")
    print("generating data in", args.data, flush=True)
    make_large(large, 1024 * MIB, 4)
    make_small(small, 50_000)
    work = os.path.join(args.data, "work")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    print(f"{args.runs} runs each; ostrel/this is ostrel's median time over this tool's")
    if args.only in (None, "large"):
        bench_set("large files (1 GiB in 4 files)", large, args.driver, work, args.runs)
    if args.only in (None, "small"):
        bench_set("small files (50,000 of 0-8 KiB)", small, args.driver, work, args.runs)
    if args.only in (None, "memory"):
        memory_growth(args.driver, args.data, work, 3)
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
