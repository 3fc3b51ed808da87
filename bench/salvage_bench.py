"""Salvage of an archive damaged every 4 KiB, beside salvage of the same archive undamaged.

One bit is flipped in every 4 KiB of the archive past its header, at an offset that moves
within each block, so that sizes, path lengths, paths, contents and digests are all hit. The
work of salvage is linear in the archive whatever the damage, so the damaged run should cost
about what the undamaged one does, at every size. The runs are interleaved and the medians
quoted, with their ratio; the machine may be shared, so absolute times drift.

Run from bench.py (`--only salvage`) or alone: python3 bench/salvage_bench.py [--sizes 128 1024]
"""
import argparse, os, random, shutil, statistics, subprocess, sys, time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MIB = 1024 * 1024


def write_tree(folder, total):
    """Files from 256 bytes to 64 KiB, sizes spread evenly on a log scale, in folders of 100:
    small enough that a flip every 4 KiB hits hundreds of size and path-length fields."""
    rng = random.Random(total)
    made, n = 0, 0
    while made < total:
        size = min(int(256 * 2 ** rng.uniform(0, 8)), total - made)
        path = os.path.join(folder, f"d{n // 100:04d}", f"f{n:06d}.bin")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(rng.randbytes(size))
        made += size
        n += 1
    return n


def damage(src, dst, every=4096):
    shutil.copyfile(src, dst)
    rng = random.Random(7)
    size = os.path.getsize(dst)
    with open(dst, "r+b") as f:
        for block in range(8, size, every):
            at = min(block + rng.randrange(every), size - 1)
            f.seek(at)
            byte = f.read(1)[0]
            f.seek(at)
            f.write(bytes([byte ^ (1 << rng.randrange(8))]))


def salvage(ostr, archive, out):
    shutil.rmtree(out, ignore_errors=True)
    start = time.perf_counter()
    done = subprocess.run([ostr, "salvage", "--no-sync", archive, out], capture_output=True, text=True)
    seconds = time.perf_counter() - start
    if done.returncode not in (0, 1):
        sys.exit(f"salvage failed: {done.stderr}")
    summary = done.stdout.strip().splitlines()[-1] if done.stdout.strip() else ""
    shutil.rmtree(out, ignore_errors=True)
    return seconds, summary


def bench(ostr, data, sizes, runs):
    rows = []
    for mib in sizes:
        work = os.path.join(data, f"salvage-{mib}")
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        try:
            files = write_tree(os.path.join(work, "tree"), mib * MIB)
            whole = os.path.join(work, "whole.ostr")
            subprocess.run([ostr, "pack", os.path.join(work, "tree"), whole], check=True)
            shutil.rmtree(os.path.join(work, "tree"))
            damaged = os.path.join(work, "damaged.ostr")
            damage(whole, damaged)
            times = {"whole": [], "damaged": []}
            summaries = {}
            for _ in range(runs):
                for key, archive in (("whole", whole), ("damaged", damaged)):
                    seconds, summary = salvage(ostr, archive, os.path.join(work, "out"))
                    times[key].append(seconds)
                    summaries[key] = summary
            whole_s, damaged_s = (statistics.median(times[k]) for k in ("whole", "damaged"))
            rows.append((mib, files, whole_s, damaged_s, summaries["damaged"]))
            print(f"  {mib} MiB, {files} files: undamaged {whole_s:.2f} s, damaged {damaged_s:.2f} s",
                  flush=True)
        finally:
            shutil.rmtree(work, ignore_errors=True)
    print("\n| archive | salvage, undamaged | salvage, a bit flipped every 4 KiB | ratio | what came back |")
    print("|---|---|---|---|---|")
    for mib, files, whole_s, damaged_s, summary in rows:
        print(f"| {mib} MiB, {files} files | {whole_s:.2f} s | {damaged_s:.2f} s | "
              f"{damaged_s / whole_s:.2f} | {summary} |")
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ostr", default=os.path.join(ROOT, "build", "cli", "ostr"))
    parser.add_argument("--data", default="/tmp/ostrel-bench-salvage",
                        help="where the archives are written: on disk, as 1 GiB is too much for a shared /dev/shm")
    parser.add_argument("--sizes", type=int, nargs="+", default=[128, 1024], help="archive sizes in MiB")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    bench(args.ostr, args.data, args.sizes, args.runs)


if __name__ == "__main__":
    main()
