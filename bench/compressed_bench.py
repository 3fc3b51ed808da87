#!/usr/bin/env python3
"""Compressed archives (.ostr.zst) beside their peers, on the same tree, interleaved runs.

    bench/compressed_bench.py OSTR TREE [SCRATCH] [--runs N]

TREE is packed as it stands (a text-heavy tree of 100-300 MB is what the figures in the
README were taken on); SCRATCH (default: a new folder in /tmp) holds the archives and the
extracted copies, removed as each run ends and all of it at the end. Every figure is the
median of N interleaved runs (default 3), and each ratio is of two medians. Peak RSS is
GNU time's maximum resident set, on every core and on one (taskset -c 0).
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def run(command, **kwargs):
    subprocess.run(command, shell=True, check=True, **kwargs)


def timed(command):
    start = time.perf_counter()
    run(command)
    return time.perf_counter() - start


def peak_rss_kib(command):
    out = subprocess.run(f"/usr/bin/time -f %M sh -c {shlex_quote(command)} 2>&1 >/dev/null | tail -1",
                         shell=True, check=True, capture_output=True, text=True).stdout
    return int(out.strip().splitlines()[-1])


def shlex_quote(text):
    import shlex
    return shlex.quote(text)


def medians(pairs, runs, before=None):
    """Runs each (name, command) in turn, `runs` times, interleaved; their median times."""
    times = {name: [] for name, _ in pairs}
    for _ in range(runs):
        for name, command in pairs:
            if before:
                before()
            times[name].append(timed(command))
    return {name: statistics.median(values) for name, values in times.items()}


def row(label, ours, peer, peer_name, limit=None):
    ratio = ours / peer if peer else float("nan")
    verdict = "" if limit is None else ("  (within %.2fx)" % limit if ratio <= limit else "  (OVER %.2fx)" % limit)
    print(f"{label:<44} {ours:9.3f} s   {peer_name} {peer:9.3f} s   {ratio:5.2f}x{verdict}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("ostr")
    parser.add_argument("tree")
    parser.add_argument("scratch", nargs="?")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    ostr = os.path.realpath(args.ostr)
    tree = os.path.realpath(args.tree)
    scratch = tempfile.mkdtemp(prefix="ostr-zstd-bench-", dir=args.scratch or "/tmp")
    q = shlex_quote
    parent, name = os.path.dirname(tree), os.path.basename(tree)
    try:
        z = os.path.join(scratch, "t.ostr.zst")
        plain = os.path.join(scratch, "t.ostr")
        tarzst = os.path.join(scratch, "t.tar.zst")
        stream = os.path.join(scratch, "t.ostr.stream.zst")
        out = os.path.join(scratch, "out")
        print(f"tree: {tree}, {os.cpu_count()} cores on the machine, median of {args.runs} interleaved runs;"
              " the machine was shared with other builds, so times are noisy, ratios less so\n")

        # Size.
        run(f"{q(ostr)} -q pack --no-sync {q(tree)} {q(z)}")
        run(f"{q(ostr)} -q pack --no-sync {q(tree)} {q(plain)}")
        run(f"tar -cf - -C {q(parent)} {q(name)} | zstd -q -3 -T0 > {q(tarzst)}")
        run(f"zstd -q -3 -T0 < {q(plain)} > {q(stream)}")
        sizes = {
            ".ostr": os.path.getsize(plain),
            ".ostr.zst (level 3)": os.path.getsize(z),
            "tar | zstd -3": os.path.getsize(tarzst),
            ".ostr | zstd -3 (one stream)": os.path.getsize(stream),
        }
        if shutil.which("zip"):
            zipped = os.path.join(scratch, "t.zip")
            run(f"cd {q(parent)} && zip -q -r {q(zipped)} {q(name)}")
            sizes["zip -r"] = os.path.getsize(zipped)
            os.remove(zipped)
        if shutil.which("7zz"):
            seven = os.path.join(scratch, "t.7z")
            run(f"cd {q(parent)} && 7zz a -bd -bso0 {q(seven)} {q(name)}")
            sizes["7zz a"] = os.path.getsize(seven)
            os.remove(seven)
        base = sizes["tar | zstd -3"]
        print("size")
        for label, size in sizes.items():
            print(f"  {label:<32} {size / 1e6:9.1f} MB   {size / base:5.3f}x tar | zstd -3")
        print(f"  limit: .ostr.zst <= 1.03x tar | zstd -3: {'yes' if sizes['.ostr.zst (level 3)'] <= 1.03 * base else 'NO'}\n")

        # Pack on every core.
        t = medians([("ostr", f"{q(ostr)} -q pack --no-sync {q(tree)} {q(z)}"),
                     ("tar", f"tar -cf - -C {q(parent)} {q(name)} | zstd -q -3 -T0 > {q(tarzst)}")], args.runs)
        row("pack, every core", t["ostr"], t["tar"], "tar | zstd -3 -T0", 1.0)
        t1 = medians([("ostr", f"taskset -c 0 {q(ostr)} -q pack --no-sync {q(tree)} {q(z)}"),
                      ("tar", f"taskset -c 0 sh -c 'tar -cf - -C {q(parent)} {q(name)} | zstd -q -3 > {q(tarzst)}'")],
                     args.runs)
        row("pack, one core", t1["ostr"], t1["tar"], "tar | zstd -3    ")

        # Extract.
        clear = lambda: shutil.rmtree(out, ignore_errors=True)
        t = medians([("ostr", f"{q(ostr)} extract --no-sync {q(z)} {q(out)}"),
                     ("tar", f"mkdir -p {q(out)} && zstd -dc {q(tarzst)} | tar -x -C {q(out)}")], args.runs, clear)
        clear()
        row("extract, every core", t["ostr"], t["tar"], "zstd -dc | tar -x", 0.6)
        t1 = medians([("ostr", f"taskset -c 0 {q(ostr)} extract --no-sync {q(z)} {q(out)}"),
                      ("tar", f"mkdir -p {q(out)} && taskset -c 0 sh -c 'zstd -dc {q(tarzst)} | tar -x -C {q(out)}'")],
                     args.runs, clear)
        clear()
        row("extract, one core", t1["ostr"], t1["tar"], "zstd -dc | tar -x")

        # Verify against zstd -t of the archive as one plain stream.
        t = medians([("ostr", f"{q(ostr)} -q verify {q(z)}"), ("zstd", f"zstd -q -t {q(stream)}")], args.runs)
        row("verify, every core", t["ostr"], t["zstd"], "zstd -t          ", 0.5)
        t1 = medians([("ostr", f"taskset -c 0 {q(ostr)} -q verify {q(z)}"),
                      ("zstd", f"taskset -c 0 zstd -q -t {q(stream)}")], args.runs)
        row("verify, one core", t1["ostr"], t1["zstd"], "zstd -t          ")

        # Listing, on the tree's archive.
        t = medians([("ostr", f"{q(ostr)} list {q(z)} > /dev/null"), ("zstd", f"zstd -dc {q(z)} > /dev/null")], args.runs)
        row("list", t["ostr"], t["zstd"], "zstd -dc          ", 0.1)

        # One entry: the last of 600 entries of 1 MiB.
        many = os.path.join(scratch, "many")
        os.makedirs(many)
        with open("/dev/urandom", "rb") as random:
            seed = random.read(1 << 16)
        for i in range(600):
            with open(os.path.join(many, f"{i:03}.bin"), "wb") as f:
                # Text-like: compressible, and each file its own.
                f.write((seed.hex().encode() * 9)[: 1 << 20][:-4] + f"{i:04}".encode())
        manyz = os.path.join(scratch, "many.ostr.zst")
        run(f"{q(ostr)} -q pack --no-sync {q(many)} {q(manyz)}")
        shutil.rmtree(many)
        t = medians([("ostr", f"{q(ostr)} cat {q(manyz)} 599.bin > /dev/null"),
                     ("zstd", f"zstd -dc {q(manyz)} > /dev/null")], args.runs)
        row("cat, the last of 600 entries of 1 MiB", t["ostr"], t["zstd"], "zstd -dc          ", 0.1)
        t = medians([("ostr", f"{q(ostr)} list {q(manyz)} > /dev/null"),
                     ("zstd", f"zstd -dc {q(manyz)} > /dev/null")], args.runs)
        row("list, 600 entries of 1 MiB", t["ostr"], t["zstd"], "zstd -dc          ", 0.1)
        os.remove(manyz)

        # Peak RSS, every core and one.
        print("\npeak RSS (MiB)             every core   one core")
        for label, command in [("pack", f"{q(ostr)} -q pack --no-sync {q(tree)} {q(z)}"),
                               ("extract", f"{q(ostr)} extract --no-sync {q(z)} {q(out)}"),
                               ("verify", f"{q(ostr)} -q verify {q(z)}")]:
            clear()
            every = peak_rss_kib(command) / 1024
            clear()
            one = peak_rss_kib("taskset -c 0 " + command) / 1024
            clear()
            print(f"  {label:<24} {every:9.1f}   {one:9.1f}   {'within 256 MiB' if max(every, one) <= 256 else 'OVER 256 MiB'}")

        # The mount: find and cp -r from the compressed archive and from the plain one.
        mnt = os.path.join(scratch, "mnt")
        os.makedirs(mnt)
        times = {"zst find": [], "ostr find": [], "zst cp": [], "ostr cp": []}
        for _ in range(args.runs):
            for kind, archive in (("zst", z), ("ostr", plain)):
                run(f"{q(ostr)} mount {q(archive)} {q(mnt)}")
                try:
                    times[f"{kind} find"].append(timed(f"find {q(mnt)} > /dev/null"))
                    times[f"{kind} cp"].append(timed(f"cp -r {q(mnt)} {q(out)}"))
                finally:
                    run(f"{q(ostr)} unmount {q(mnt)}")
                    clear()
        m = {k: statistics.median(v) for k, v in times.items()}
        print()
        row("mount, find (each mounted afresh)", m["zst find"], m["ostr find"], "from .ostr       ", 1.3)
        row("mount, cp -r", m["zst cp"], m["ostr cp"], "from .ostr       ", 1.3)
    finally:
        subprocess.run(f"fusermount3 -u -q {q(os.path.join(scratch, 'mnt'))}", shell=True)
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
