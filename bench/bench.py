#!/usr/bin/env python3
"""Times Ostrel's packing and extraction against the one-core limit and reference tools.

    scripts/build.sh build -DOSTREL_BUILD_UI=OFF && bench/bench.py --runs 5

For each data set, and for packing and then extraction, every step below runs once per
round, in turns, and each step is one process timed from outside (wall clock) with its peak
resident memory from GNU time. The bench prints the median of each step and ostrel's ratios.

  ostrel   the codec's call (the driver's pack or extract)
  limit    one thread reads each byte once in 1 MiB chunks, hashes it with SHA-256 and
           writes it out: the least work of the operation on one core
  copy     the limit's loop without the hashing
  hash     the hashing alone, on bytes a helper thread reads in; half of copy and hash
           together is the floor of the work on two cores, where packing reads and extraction
           writes files from two threads
  tar      GNU tar -cf / -xf, which hashes nothing
  zip      zip -0 -r / unzip, which stores without compressing

The limit moves the same bytes as ostrel: packing reads the same files and writes an archive
of the same size (the driver writes the .ostr layout itself), and extraction reads that
archive and writes the same files. Every step that writes removes its output right before it
runs, so that each writes into pages freed just then: see fresh_output().

Then, where `ostr` is built (or the driver can stand in for it), the command-line rows:
`ostr verify` of the large, small and tiny archives against `openssl dgst -sha256` of the
same archive, `sha256sum` of the packed files and `unzip -tq` of a zip of them, and `ostr
list` on the large archive and against `tar -tf` on the small one. The pipeline rows
(`--only pipes`, with `ostr` built) set `ostr diff` of the large set beside `sha256sum` of
the same files, extracting one of its files beside extracting all of them, and packing it
through a pipe to `cat` beside packing it to a file. Then ostrel's peak memory for 100 MiB
against 1 GiB of data. Last (`--only entries`), `ostr verify` beside `ostr extract` on
archives of many entries that the bench writes itself: 1,000,000 empty files in one folder
and in 1,000, and 400 files under paths of 4,095 bytes, in folders 2,044 deep. The order rows
(`--only order`) set `ostr pack`, which packs by name, beside `ostr pack --sort=none` on the
small, tiny and real sets and on 50,000 files of 0-8 KiB whose names were created in random
order.

`--only mount` (with `ostr` built and /dev/fuse) times `ostr mount` of the 1,000,000
entries in 1,000 folders and `find MOUNT | wc -l` on each fresh mount, with the peak RSS
of the serving process once the find is through, and `cp -r MOUNT/. out/` of the large and
small sets, each on a fresh mount (so that every file's first open is checked), beside
`ostr --no-sync extract` of the same archive; for the small set also beside the same cp
from the tree on /dev/shm and from a copy of the tree in the --ext4 folder, which shows what cp itself costs where it
has to read and write each file (from /dev/shm to /dev/shm the kernel copies for it). The
serving process's CPU time is printed beside each. With the window built (`--only browse`),
`ostrel-browse` opening the two archives of a million entries: the time until its status
line shows the count, and its peak RSS.

`--only salvage` (bench/salvage_bench.py, with `ostr` built) times `ostr salvage` of an
archive of 128 MiB and of 1 GiB, undamaged and with one bit flipped every 4 KiB, in the
--ext4 folder, and prints the ratio of the two.

Data goes to --data (default /dev/shm/ostrel-bench) and is kept between runs; --quick makes
sets a tenth the size, for trying the bench itself.
"""
import argparse, hashlib, os, random, shlex, shutil, statistics, struct, subprocess, sys, time
from dataclasses import dataclass, field

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MIB = 1024 * 1024
TOOLS = {"tar": "tar", "zip": "zip", "unzip": "unzip", "openssl": "openssl", "/usr/bin/time": "time"}


# --- data sets ------------------------------------------------------------------------

def generate(path, write):
    """Makes a data set once: a set cut short by an interrupted run is never reused."""
    if os.path.isdir(path):
        return
    partial = path + ".partial"
    shutil.rmtree(partial, ignore_errors=True)
    os.makedirs(partial)
    write(partial)
    os.rename(partial, path)


def large_files(total, files):
    def write(path):
        block = random.Random(1).randbytes(MIB)
        for i in range(files):
            with open(os.path.join(path, f"part{i}.bin"), "wb") as f:
                for k in range(total // files // MIB):
                    # a fresh first word per block, so that no block repeats
                    f.write(k.to_bytes(8, "big") + block[8:])
    return write


def many_files(count, max_size, per_folder, folder_of):
    def write(path):
        rng = random.Random(count)
        pool = rng.randbytes(max_size * 4)
        for i in range(count):
            folder = os.path.join(path, folder_of(i // per_folder))
            if i % per_folder == 0:
                os.makedirs(folder, exist_ok=True)
            size = rng.randint(0, max_size)
            offset = rng.randint(0, len(pool) - max_size)
            with open(os.path.join(folder, f"f{i:06d}"), "wb") as f:
                f.write(pool[offset:offset + size])
    return write


def shuffled_files(count, max_size, per_folder):
    """As many_files, but each folder's names are created in random order: the listing
    order follows creation, and so does where the files lie, so packing by name reads them
    out of that order."""
    def write(path):
        rng = random.Random(count + 1)
        pool = rng.randbytes(max_size * 4)
        for k in range(count // per_folder):
            folder = os.path.join(path, f"r{k:03d}")
            os.makedirs(folder)
            names = [f"f{i:06d}" for i in range(per_folder)]
            rng.shuffle(names)
            for name in names:
                size = rng.randint(0, max_size)
                offset = rng.randint(0, len(pool) - max_size)
                with open(os.path.join(folder, name), "wb") as f:
                    f.write(pool[offset:offset + size])
    return write


def copy_of(tree, scale):
    """A copy of a real tree, with its links, less the links that lead nowhere, which no
    packer can take; --quick keeps one file in `scale`."""
    def write(path):
        kept = 0
        for root, folders, names in os.walk(tree):
            into = os.path.join(path, os.path.relpath(root, tree))
            os.makedirs(into, exist_ok=True)
            for name in sorted(names) + [f for f in folders if os.path.islink(os.path.join(root, f))]:
                source, target = os.path.join(root, name), os.path.join(into, name)
                if os.path.islink(source):
                    os.symlink(os.readlink(source), target)
                    continue
                kept += 1
                if kept % scale == 0 and os.access(source, os.R_OK):
                    shutil.copyfile(source, target)
        for root, folders, names in os.walk(path):
            for name in names + folders:
                link = os.path.join(root, name)
                if os.path.islink(link) and not os.path.exists(link):
                    os.remove(link)
    return write


@dataclass
class DataSet:
    key: str
    label: str
    folder: str
    write: object


def data_sets(scale):
    """scale is 1, or 10 for --quick."""
    n_large, n_small, n_tiny = 1024 // scale, 50_000 // scale, 200_000 // scale
    return [
        DataSet("large", f"{n_large / 1024:g} GiB in 4 files" if scale == 1 else f"{n_large} MiB in 4 files",
                f"large-{n_large}m", large_files(n_large * MIB, 4)),
        # 100 files in each of 10 folders inside each of 50: 500 folders two deep
        DataSet("small", f"{n_small:,} files of 0-8 KiB", f"small-{n_small}",
                many_files(n_small, 8192, 100, lambda k: f"d{k // 10:02d}/s{k % 10}")),
        # the same files, 500 in each of 100 folders: where packing small files is measured
        # against tar alone (`--only wide`), on shm and, with sync, on ext4
        DataSet("wide", f"{n_small:,} files of 0-8 KiB in 100 folders", f"wide-{n_small}",
                many_files(n_small, 8192, 500, lambda k: f"w{k:02d}")),
        DataSet("tiny", f"{n_tiny:,} files of 0-63 bytes", f"tiny-{n_tiny}",
                many_files(n_tiny, 63, 500, lambda k: f"t{k:03d}")),
        DataSet("real", "a copy of /usr/share" + ("" if scale == 1 else f", one file in {scale}"),
                f"real-{scale}", copy_of("/usr/share", scale)),
    ]


def write_manifest(src, manifest):
    """One line per file, "SIZE PATH", in a fixed order: what the limit reads and writes."""
    lines = []
    for root, folders, names in os.walk(src):
        folders.sort()
        for name in sorted(names):
            path = os.path.join(root, name)
            lines.append(f"{os.path.getsize(path)} {os.path.relpath(path, src)}\n")
    with open(manifest, "w") as f:
        f.writelines(lines)


# --- timing ---------------------------------------------------------------------------

# On a disk, what a step leaves in the page cache is not yet written: every step there is
# followed by sync, inside its time, so that each pays for its own writes.
SYNC_AFTER = False


def run(argv, cwd=None):
    """Runs argv once and returns (seconds, peak RSS in KiB).

    GNU time reports the peak memory: a child forked straight from this script would
    count the Python interpreter it was copied from. Its own start costs about a
    millisecond, alike for every step."""
    rss_file = f"/tmp/ostrel-bench-rss-{os.getpid()}"
    start = time.perf_counter()
    if SYNC_AFTER:
        argv = ["sh", "-c", '"$@" && exec sync', "sh", *argv]
    proc = subprocess.run(["/usr/bin/time", "-f", "%U %S %M", "-o", rss_file, *argv], cwd=cwd,
                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if proc.returncode != 0:
        sys.exit(f"failed: {' '.join(argv)}\n{proc.stderr.decode(errors='replace')}")
    global LAST_CPU
    with open(rss_file) as f:
        *cpu, rss = f.read().split()[-3:]
    LAST_CPU = float(cpu[0]) + float(cpu[1])
    os.remove(rss_file)
    return elapsed, int(rss)


LAST_CPU = 0.0  # user and system seconds of the last run(), its children included


def remove(path):
    if os.path.isdir(path):
        # rm, not shutil.rmtree, which recurses once a level and fails 1,000 levels down
        subprocess.run(["rm", "-rf", "--", path], check=True)
    elif os.path.lexists(path):
        os.remove(path)


def fresh_output(path):
    """Removes a step's output right before the step runs, whatever the step.

    What a write to /dev/shm costs on this virtual machine depends on the pages it lands
    on: the guest reports the memory it frees to the host, which may take it back. At times
    1 GiB took 1.0-1.7 s to write into pages freed a few seconds before and 0.25-0.5 s into
    pages freed a moment before; pages freed a moment before were cheap every time. So
    every step that writes has its output removed here, immediately before it runs
    (extractions share one output folder, so each removes the one the writer before it
    left), and a warm-up round leaves an old output of the right size for every step's
    first timed run."""
    if path:
        remove(path)


@dataclass
class Step:
    key: str
    name: str
    argv: list
    output: str = None  # removed right before every run
    cwd: str = None
    before: object = None  # untimed set-up after the output is removed
    times: list = field(default_factory=list)
    rss: list = field(default_factory=list)

    def once(self):
        fresh_output(self.output)
        if self.before:
            self.before()
        seconds, rss = run(self.argv, self.cwd)
        self.times.append(seconds)
        self.rss.append(rss)

    @property
    def median(self):
        return statistics.median(self.times)

    @property
    def peak_mib(self):
        return max(self.rss) / 1024


def interleave(steps, runs, warmup=1):
    """Runs every step `runs` times in rounds, one run of each per round, starting each
    round one step further on, so that drift in a shared machine falls on all alike. The
    warm-up round is not counted."""
    for r in range(warmup + runs):
        for i in range(len(steps)):
            steps[(r + i) % len(steps)].once()
        if r < warmup:
            for s in steps:
                s.times.clear()
                s.rss.clear()
    return {s.key: s for s in steps}


# --- reporting ------------------------------------------------------------------------

def print_steps(title, steps, base="ostrel"):
    ref = steps[base]
    print(f"\n{title}; ratio: {ref.name}'s median time over each step's")
    print(f"  {'step':34} {'median s':>9} {'ratio':>6} {'peak RSS':>12}   each run, s")
    for s in steps.values():
        each = " ".join(f"{t:.3f}" for t in s.times)
        print(f"  {s.name:34} {s.median:9.3f} {ref.median / s.median:6.2f} {s.peak_mib:8.1f} MiB   {each}")


@dataclass
class Row:
    data: str
    op: str
    ostrel: float
    limit: float
    floor: float
    tar: float
    zip: float
    rss: float


def check_floor(row):
    """Ostrel below the floor of the work means the measuring is wrong, not ostrel fast.
    The limit does the floor's work and a little more, so on a set where hashing costs
    next to nothing the two are one figure, and noise alone can put either first. The
    margin leaves room for the noise between two medians."""
    if row.ostrel < row.floor * 0.95:
        print("  MEASURING FAULT: ostrel is below the two-core floor; find the fault before quoting these figures")
    if row.limit < row.floor * 0.95:
        print("  too noisy: the limit came out below the floor it contains; rerun with more runs")


def print_summary(rows, cli_rows, memory_rows, entry_rows, runs):
    print(f"\nsummary: medians of {runs} interleaved runs in seconds; ratios are ostrel's time over the other's")
    if rows:
        print("\n| data set | operation | ostrel | limit | floor | tar | zip | ostrel/limit | ostrel/floor "
              "| ostrel/tar | ostrel/zip | ostrel peak RSS |")
        print("|---|---|---|---|---|---|---|---|---|---|---|---|")
        for r in rows:
            print(f"| {r.data} | {r.op} | {r.ostrel:.3f} | {r.limit:.3f} | {r.floor:.3f} | {r.tar:.3f} "
                  f"| {r.zip:.3f} | {r.ostrel / r.limit:.2f} | {r.ostrel / r.floor:.2f} "
                  f"| {r.ostrel / r.tar:.2f} | {r.ostrel / r.zip:.2f} | {r.rss:.1f} MiB |")
    if cli_rows:
        print("\n| command | median s | beside | its median s | ratio | target |")
        print("|---|---|---|---|---|---|")
        for what, seconds, other, other_seconds, target in cli_rows:
            # an absolute target is met by the time itself; its neighbour only shows the start-up
            ratio = "-" if target.endswith(" s") else f"{seconds / other_seconds:.2f}"
            print(f"| {what} | {seconds:.3f} | {other} | {other_seconds:.3f} | {ratio} | {target} |")
    if memory_rows:
        print("\n| ostrel's peak RSS | pack | extract |")
        print("|---|---|---|")
        for label, pack, extract in memory_rows:
            print(f"| {label} | {pack:.1f} MiB | {extract:.1f} MiB |")
    if entry_rows:
        print("\n| archive | ostr verify | its peak RSS | ostr extract | its peak RSS |")
        print("|---|---|---|---|---|")
        for label, vs, vm, es, em in entry_rows:
            print(f"| {label} | {vs:.3f} s | {vm:.1f} MiB | {es:.3f} s | {em:.1f} MiB |")


# --- the benchmark --------------------------------------------------------------------

def bench_set(ds, src, driver, work, runs):
    """Times packing, then extraction, of one data set; returns two summary rows and
    leaves ostrel's and tar's archives in `work` for the command-line rows."""
    manifest = os.path.join(work, "manifest")
    write_manifest(src, manifest)
    a = {k: os.path.join(work, f"{ds.key}.{k}") for k in ("ostr", "limit.ostr", "copy.ostr", "tar", "zip")}
    out = os.path.join(work, "out")
    rows = []

    def report(op, steps):
        print_steps(f"{ds.key} ({ds.label}): {op}, medians of {runs} interleaved runs", steps)
        # Packing reads files and extraction writes them from two threads, so the copy is
        # shared out as well as the hashing, and the least two cores can take is half the
        # whole.
        floor = (steps["hash"].median + steps["copy"].median) / 2
        print(f"  {'two-core floor: (hash + copy) / 2':34} {floor:9.3f} {steps['ostrel'].median / floor:6.2f}")
        row = Row(ds.key, op, steps["ostrel"].median, steps["limit"].median, floor,
                  steps["tar"].median, steps["zip"].median, steps["ostrel"].peak_mib)
        check_floor(row)
        rows.append(row)

    # Hashing alone takes the files' bytes from the limit's archive, in both operations.
    run([driver, "limit", "pack", src, a["limit.ostr"], manifest])
    report("pack", interleave([
        Step("ostrel", "ostrel pack", [driver, "pack", src, a["ostr"]], a["ostr"]),
        Step("limit", "limit: read, hash, write", [driver, "limit", "pack", src, a["limit.ostr"], manifest],
             a["limit.ostr"]),
        Step("hash", "hash alone", [driver, "hash", a["limit.ostr"], manifest]),
        Step("copy", "copy alone", [driver, "copy", "pack", src, a["copy.ostr"], manifest], a["copy.ostr"]),
        Step("tar", "tar -cf", ["tar", "-cf", a["tar"], "."], a["tar"], cwd=src),
        Step("zip", "zip -0 -r", ["zip", "-0", "-r", "-q", a["zip"], "."], a["zip"], cwd=src),
    ], runs))
    remove(a["copy.ostr"])
    sizes = os.path.getsize(a["ostr"]), os.path.getsize(a["limit.ostr"])
    if sizes[0] != sizes[1]:
        print(f"  MEASURING FAULT: the limit wrote {sizes[1]} bytes, ostrel {sizes[0]}")

    # Every step that writes extracts into the same folder and removes what the step
    # before left there; hashing alone writes nothing and leaves it for the next.
    make_out = lambda: os.makedirs(out)
    report("extract", interleave([
        Step("ostrel", "ostrel extract", [driver, "extract", a["ostr"], out], out),
        Step("limit", "limit: read, hash, write", [driver, "limit", "extract", a["limit.ostr"], out, manifest],
             out),
        Step("hash", "hash alone", [driver, "hash", a["limit.ostr"], manifest]),
        Step("copy", "copy alone", [driver, "copy", "extract", a["limit.ostr"], out, manifest], out),
        Step("tar", "tar -xf", ["tar", "-xf", a["tar"], "-C", out], out, before=make_out),
        Step("zip", "unzip -q", ["unzip", "-q", a["zip"], "-d", out], out),
    ], runs))
    remove(out)
    remove(a["limit.ostr"])
    return rows


# --- scaling over cores -------------------------------------------------------------

def allowed_cpus():
    return sorted(os.sched_getaffinity(0))


def core_counts():
    cpus = allowed_cpus()
    return [k for k in (1, 2, 4, 8) if k < len(cpus)] + [len(cpus)]


def shares(lines, k, unit_of):
    """Splits a manifest's lines into k shares, whole units apiece (a unit is a file of the
    large set or a folder of the small one), dealt out in turn; no share is empty."""
    units = {}
    for line in lines:
        units.setdefault(unit_of(line), []).append(line)
    out = [[] for _ in range(min(k, len(units)))]
    for i, unit in enumerate(sorted(units)):
        out[i % len(out)].extend(units[unit])
    return out


def together(commands):
    """One shell that starts every command at once and fails if any fails: the floor on N
    cores is N independent processes, timed from the first start to the last end."""
    script = "set -e\n"
    for i, argv in enumerate(commands):
        script += " ".join(shlex.quote(a) for a in argv) + f" & p{i}=$!\n"
    script += "".join(f"wait $p{i}\n" for i in range(len(commands)))
    return ["sh", "-c", script]


def bench_scaling(driver, sets, data, work, runs):
    """Each operation pinned by taskset to 1, 2, 4, 8 and all cores, beside the floor on as
    many cores and GNU tar, interleaved at each count; returns rows of (set, op, cores,
    ostrel, floor, tar, rss). What a count needs (the shares' archives) is made for it and
    removed after it, and every output right after its rounds: /dev/shm holds about five
    times the set at most."""
    counts = core_counts()
    cpus = allowed_cpus()
    print(f"\nscaling over cores: {counts}, medians of {runs} interleaved runs at each count")
    rows = []
    for ds in [d for d in sets if d.key in ("large", "small")]:
        src = os.path.join(data, ds.folder)
        generate(src, ds.write)
        base = os.path.join(work, f"scaling-{ds.key}")
        remove(base)
        os.makedirs(base)
        manifest = os.path.join(base, "manifest")
        write_manifest(src, manifest)
        with open(manifest) as f:
            lines = f.readlines()
        # a file of the large set, a folder (two levels down) of the small one
        unit_of = (lambda l: l.split(" ", 1)[1].strip()) if ds.key == "large" else \
            (lambda l: "/".join(l.split(" ", 1)[1].split("/")[:2]))
        archive, tarball, out = (os.path.join(base, n) for n in ("a.ostr", "a.tar", "out"))
        run([driver, "pack", src, archive])
        run(["tar", "-cf", tarball, "."], cwd=src)
        for k in counts:
            pin = ["taskset", "-c", ",".join(str(c) for c in cpus[:k])]
            parts = []
            for i, share in enumerate(shares(lines, k, unit_of)):
                part = {n: os.path.join(base, f"share{i}.{n}") for n in ("manifest", "ostr", "tar")}
                with open(part["manifest"], "w") as f:
                    f.writelines(share)
                part["folders"] = sorted({unit_of(l) for l in share})
                parts.append(part)
            n = len(parts)
            packed, unpacked = os.path.join(base, "packed"), os.path.join(base, "unpacked")
            make_packed = lambda: os.makedirs(packed)
            make_outs = lambda: [os.makedirs(os.path.join(unpacked, str(i))) for i in range(n)]
            pack_steps = [
                Step("ostrel", "ostrel pack", pin + [driver, "pack", src, archive + ".again"], archive + ".again"),
                Step("floor", f"floor: {n} x limit pack", pin + together(
                    [[driver, "limit", "pack", src, os.path.join(packed, str(i)), p["manifest"]]
                     for i, p in enumerate(parts)]), packed, before=make_packed),
                Step("tar", "tar -cf", pin + ["tar", "-cf", tarball + ".again", "."], tarball + ".again", cwd=src),
            ]

            def extract_steps():
                if ds.key == "small":
                    for p in parts:
                        run(["tar", "-cf", p["tar"], *p["folders"]], cwd=src)
                    floor = [["tar", "-xf", p["tar"], "-C", os.path.join(unpacked, str(i))]
                             for i, p in enumerate(parts)]
                    name = f"floor: {n} x tar -xf"
                else:
                    for p in parts:
                        run([driver, "limit", "pack", src, p["ostr"], p["manifest"]])
                    floor = [[driver, "limit", "extract", p["ostr"], os.path.join(unpacked, str(i)), p["manifest"]]
                             for i, p in enumerate(parts)]
                    name = f"floor: {n} x limit extract"
                return [
                    Step("ostrel", "ostrel extract", pin + [driver, "extract", archive, out], out),
                    Step("floor", name, pin + together(floor), unpacked, before=make_outs),
                    Step("tar", "tar -xf", pin + ["tar", "-xf", tarball, "-C", out], out,
                         before=lambda: os.makedirs(out)),
                ]

            def verify_steps():
                for p in parts:
                    if not os.path.exists(p["ostr"]):
                        run([driver, "limit", "pack", src, p["ostr"], p["manifest"]])
                return [
                    Step("ostrel", "ostrel verify", pin + [driver, "verify", archive]),
                    Step("floor", f"floor: {n} x openssl dgst", pin + together(
                        [["openssl", "dgst", "-sha256", p["ostr"]] for p in parts])),
                ]

            for op, make_steps in (("pack", lambda: pack_steps), ("extract", extract_steps),
                                   ("verify", verify_steps)):
                done = interleave(make_steps(), runs)
                print_steps(f"{ds.key} ({ds.label}): {op} on {k} cores", done)
                tar = done.get("tar")
                rows.append((ds.key, op, k, done["ostrel"].median, done["floor"].median,
                             tar.median if tar else None, done["ostrel"].peak_mib))
                # Verify's yardstick is `openssl dgst`, which reads 8 KiB at a time and takes
                # longer than the same hash over 1 MiB reads: ostrel may come out below it.
                if op != "verify" and done["ostrel"].median < done["floor"].median * 0.95:
                    print(f"  MEASURING FAULT: ostrel on {k} cores is below its floor; find the fault")
                for path in (archive + ".again", tarball + ".again", packed, unpacked, out):
                    remove(path)
                if op != "extract":
                    continue
                for p in parts:
                    remove(p["tar"])
            for p in parts:
                for key in ("manifest", "ostr", "tar"):
                    remove(p[key])
        remove(base)
    print("\n| set | operation | cores | ostrel | floor | ostrel/floor | tar | ostrel/tar | ostrel peak RSS |")
    print("|---|---|---|---|---|---|---|---|---|")
    for key, op, k, ostrel, floor, tar, rss in rows:
        tar_cells = f"{tar:.3f} | {ostrel / tar:.2f}" if tar else "- | -"
        print(f"| {key} | {op} | {k} | {ostrel:.3f} | {floor:.3f} | {ostrel / floor:.2f} | {tar_cells} | {rss:.1f} MiB |")
    return rows

def bench_order(ostr, sets, data, work, runs):
    """`ostr pack` by name (the default) beside --sort=none, on the sets of many files and on
    one whose names were created in random order."""
    n = 50_000 if sets[0].label.startswith("1 GiB") else 5_000
    sets = [ds for ds in sets if ds.key in ("small", "tiny", "real")] + [
        DataSet("shuffled", f"{n:,} files of 0-8 KiB, created in random name order",
                f"shuffled-{n}", shuffled_files(n, 8192, 500))]
    rows = []
    for ds in sets:
        src = os.path.join(data, ds.folder)
        generate(src, ds.write)
        archive = os.path.join(work, "order.ostr")
        steps = interleave([
            Step("name", "ostr pack (by name)", [ostr, "-q", "pack", src, archive], archive),
            Step("none", "ostr pack --sort=none", [ostr, "-q", "--sort=none", "pack", src, archive],
                 archive),
        ], runs)
        print_steps(f"{ds.key} ({ds.label}): entry order, medians of {runs} interleaved runs",
                    steps, base="name")
        rows.append((ds.key, steps["name"].median, steps["none"].median))
        remove(archive)
    print(f"\n| set | by name | --sort=none | ratio |\n|---|---|---|---|")
    for key, by_name, none in rows:
        print(f"| {key} | {by_name:.3f} s | {none:.3f} s | {by_name / none:.2f} |")


def find_ostr(path, driver, probe):
    """The `ostr` to time, or the driver's codec calls while `ostr` is not built yet;
    None with the reason when neither lists an archive."""
    if os.access(path, os.X_OK):
        return [path], "ostr", None
    ok = subprocess.run([driver, "list", probe], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if ok.returncode == 0:
        return [driver], "ostrel_bench", f"{path} is not built: the driver's codec calls stand in for it"
    why = ok.stderr.decode(errors="replace").strip()
    return None, None, f"{path} is not built, and the codec cannot list yet ({why})"


# ostr verify beside what checks the same bytes another way: a digest of the archive as one
# file, a digest of each of the packed files, and unzip testing its CRC-32s; the targets are
# where the verdict per file costs no more than the other's
VERIFY_TARGETS = {("large", "openssl"): "<= 0.6", ("tiny", "unzip"): "<= 1.0"}


def bench_cli(ostr, archives, sources, runs):
    """The command-line rows, each against its yardstick; returns summary rows."""
    cmd, name, note = ostr
    print("\ncommand line: list and verify")
    if note:
        print(f"  note: {note}")
    if cmd is None:
        print("  skipped")
        return []
    rows = []
    large, small = archives.get("large"), archives.get("small")
    if large:
        steps = interleave([
            Step("list", f"{name} list", [*cmd, "list", large["ostr"]]),
            # what starting any process costs here, inside every figure
            Step("true", "/bin/true", ["/bin/true"]),
        ], runs)
        print_steps("large archive: list", steps, base="list")
        rows.append((f"{name} list, large", steps["list"].median, "/bin/true", steps["true"].median,
                     "<= 0.05 s"))
    if small:
        steps = interleave([
            Step("list", f"{name} list", [*cmd, "list", small["ostr"]]),
            Step("tar", "tar -tf", ["tar", "-tf", small["tar"]]),
        ], runs)
        print_steps("small archive: list", steps, base="list")
        rows.append((f"{name} list, small", steps["list"].median, "tar -tf", steps["tar"].median, "<= 1.0"))
    for key, paths in archives.items():
        steps = interleave([
            Step("verify", f"{name} verify", [*cmd, "verify", paths["ostr"]]),
            Step("openssl", "openssl dgst -sha256", ["openssl", "dgst", "-sha256", paths["ostr"]]),
            Step("sha256sum", "sha256sum of the files",
                 ["sh", "-c", "find . -type f -print0 | xargs -0 sha256sum"], cwd=sources[key]),
            Step("unzip", "unzip -tq", ["unzip", "-tq", paths["zip"]]),
        ], runs)
        print_steps(f"{key} archive: verify", steps, base="verify")
        for other in ("openssl", "sha256sum", "unzip"):
            rows.append((f"{name} verify, {key}", steps["verify"].median, steps[other].name,
                         steps[other].median, VERIFY_TARGETS.get((key, other), "-")))
    return rows


def bench_pipes(ostr, src, archive, work, runs):
    """ostr's pipeline rows on the large set, each against its yardstick; returns summary rows."""
    print("\ncommand line: diff, chosen entries and packing to a pipe")
    if not os.access(ostr, os.X_OK):
        print(f"  skipped: {ostr} is not built")
        return []
    files = sorted(os.path.join(src, name) for name in os.listdir(src))
    one = os.path.relpath(files[0], src)
    out, piped = os.path.join(work, "pipes-out"), os.path.join(work, "piped.ostr")
    steps = interleave([
        Step("diff", "ostr diff", [ostr, "diff", archive, src]),
        Step("sha256sum", "sha256sum", ["sha256sum", *files]),
        Step("one", f"ostr extract {one}", [ostr, "extract", archive, out, one], out),
        Step("whole", "ostr extract", [ostr, "extract", archive, out], out),
        Step("piped", "ostr pack - piped to cat", ["sh", "-c", 'exec "$0" pack "$1" - | cat > "$2"', ostr, src, piped],
             piped),
        Step("file", "ostr pack", [ostr, "pack", src, piped], piped),
    ], runs)
    print_steps("large set: diff, one entry, a pipe", steps, base="diff")
    remove(out)
    remove(piped)
    return [
        ("ostr diff, large", steps["diff"].median, "sha256sum", steps["sha256sum"].median, "<= 1.0"),
        (f"ostr extract of {one}, large", steps["one"].median, "ostr extract of all",
         steps["whole"].median, "<= 0.3"),
        ("ostr pack - piped to cat, large", steps["piped"].median, "ostr pack to a file", steps["file"].median,
         "<= 1.1"),
    ]


def memory_growth(driver, data, large, work, scale, runs):
    """Peak memory for ten times the data should not grow; returns summary rows."""
    mib = 100 // scale
    growth = os.path.join(data, f"growth-{mib}m")
    generate(growth, large_files(mib * MIB, 1))
    generate(os.path.join(data, large.folder), large.write)
    archive, out = os.path.join(work, "g.ostr"), os.path.join(work, "gout")
    print(f"\nostrel's peak memory, {mib} MiB against {large.label} (max of {runs} runs)")
    rows = []
    for label, src in ((f"{mib} MiB in 1 file", growth), (large.label, os.path.join(data, large.folder))):
        steps = interleave([Step("pack", "pack", [driver, "pack", src, archive], archive)], runs, warmup=0)
        steps |= interleave([Step("extract", "extract", [driver, "extract", archive, out], out)], runs, warmup=0)
        print(f"  {label:18} pack {steps['pack'].peak_mib:6.1f} MiB   extract {steps['extract'].peak_mib:6.1f} MiB")
        rows.append((label, steps["pack"].peak_mib, steps["extract"].peak_mib))
        remove(out)
        remove(archive)
    return rows


def write_archive(path, paths):
    """Writes an archive of empty files straight in the .ostr layout, once."""
    if os.path.exists(path):
        return
    empty = hashlib.sha256(b"").digest()
    with open(path + ".partial", "wb", buffering=MIB) as f:
        f.write(b"OSTR" + struct.pack(">I", 1))
        for p in paths:
            b = p.encode()
            f.write(struct.pack(">Q", len(b)) + b + struct.pack(">Q", 0) + empty)
        f.write(b"OSTR_END")
    os.rename(path + ".partial", path)


def bench_entries(ostr, data, work, runs, packed):
    """verify beside extraction where the entries are many or their paths deep; returns
    summary rows of (archive, verify s, verify MiB, extract s, extract MiB)."""
    print(f"\nmany entries: ostr verify beside ostr extract (medians and peak RSS of {runs} runs)")
    if not os.access(ostr, os.X_OK):
        print(f"  skipped: {ostr} is not built")
        return []
    written = {
        "1,000,000 empty files in one folder": ("flat.ostr", (f"f{i:07d}" for i in range(1_000_000))),
        "1,000,000 empty files in 1,000 folders":
            ("folders.ostr", (f"d{i // 1000:03d}/f{i:07d}" for i in range(1_000_000))),
        "400 files under 4,095-byte paths":
            ("deep.ostr", (f"{i:06d}/" + "a/" * 2043 + "aa" for i in range(400))),
    }
    archives = {}
    for label, (name, paths) in written.items():
        archives[label] = os.path.join(data, name)
        write_archive(archives[label], paths)
    # and the sets packed for the command-line rows, whose entries are fewer but larger
    archives |= {f"the {key} set": paths["ostr"] for key, paths in packed.items()}
    out = os.path.join(work, "entries-out")
    rows = []
    for label, archive in archives.items():
        steps = interleave([
            Step("verify", "ostr verify", [ostr, "verify", archive]),
            Step("extract", "ostr extract", [ostr, "--no-sync", "extract", archive, out], out),
        ], runs, warmup=0)
        remove(out)
        v, e = steps["verify"], steps["extract"]
        print(f"  {label:40} verify {v.median:7.3f} s {v.peak_mib:6.1f} MiB   "
              f"extract {e.median:7.3f} s {e.peak_mib:6.1f} MiB")
        rows.append((label, v.median, v.peak_mib, e.median, e.peak_mib))
    return rows


def server_of(point):
    """The pid of the process that serves the mount at `point`."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                words = f.read().split(b"\0")
        except OSError:
            continue
        if b"mount" in words and point.encode() in words:
            return int(pid)
    return None


def peak_rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


def cpu_seconds(pid):
    """User and system CPU time a process has used so far, all its threads together."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def bench_mount(ostr, data, work, runs, packed, sources, ext4):
    """ostr mount: mounting and walking 1,000,000 entries, and copying out the large and
    small sets beside extracting them. Returns summary rows of (what, s, yardstick, s,
    target)."""
    print(f"\nostr mount (medians of {runs} runs)")
    if not os.access(ostr, os.X_OK) or not os.path.exists("/dev/fuse"):
        print("  skipped: needs ostr built and /dev/fuse")
        return []
    point = os.path.join(work, "mnt")
    os.makedirs(point, exist_ok=True)
    served = []  # the CPU time each mount's server used, taken as it goes

    def unmount():
        if pid := server_of(point):
            served.append(cpu_seconds(pid))
            subprocess.run([ostr, "unmount", point], check=True)

    def mount(archive):
        unmount()
        subprocess.run([ostr, "mount", archive, point], check=True, stdout=subprocess.DEVNULL)

    archive = os.path.join(data, "folders.ostr")
    write_archive(archive, (f"d{i // 1000:03d}/f{i:07d}" for i in range(1_000_000)))
    mounting, mount_cpu, indexing, finding, peaks = [], [], [], [], []
    for _ in range(runs):
        unmount()
        mounting.append(run([ostr, "mount", archive, point])[0])
        mount_cpu.append(LAST_CPU)
        indexing.append(cpu_seconds(server_of(point)))  # what the server has used before the find
        finding.append(run(["sh", "-c", 'find "$0" | wc -l', point])[0])
        peaks.append(peak_rss_mib(server_of(point)))
        unmount()
    print(f"  mount, 1,000,000 entries     {statistics.median(mounting):7.3f} s   each: "
          + " ".join(f"{t:.3f}" for t in mounting)
          + f"   (CPU: {statistics.median(mount_cpu):.2f} s)")
    print(f"  find | wc -l, fresh mount    {statistics.median(finding):7.3f} s   each: "
          + " ".join(f"{t:.3f}" for t in finding)
          + f"   (server CPU through the find: "
          f"{statistics.median(b - a for a, b in zip(indexing, served[-runs:])):.2f} s)")
    print(f"  peak RSS of the server through the find: {max(peaks):.1f} MiB")
    rows = [("ostr mount, 1,000,000 entries", statistics.median(mounting), "target", 1.0, "<= 1 s"),
            ("find MOUNT | wc -l, 1,000,000 entries", statistics.median(finding), "target", 5.0, "<= 5 s"),
            ("mount's peak RSS through find, MiB", max(peaks), "target", 100.0, "<= 100 MiB")]
    out = os.path.join(work, "mount-out")
    for key, target in (("large", "<= 1.3"), ("small", "<= 3.0")):
        if key not in packed:
            continue
        archive = packed[key]["ostr"]
        cp = ["sh", "-c", 'cp -r "$0"/. "$1"']
        steps = [
            Step("cp", "cp -r MOUNT/. out/", cp + [point, out], out, before=lambda: mount(archive)),
            Step("extract", "ostr --no-sync extract", [ostr, "--no-sync", "extract", archive, out], out),
        ]
        # the same copy from the tree on /dev/shm, where cp has the kernel copy each file
        # (copy_file_range within one file system), which it can't do from a mount
        if key == "small":
            steps.append(Step("cp-shm", "cp -r SHM/. out/", cp + [sources[key], out], out))
        # cp's own share: the same copy from a tree on ext4 (its pages cached), where cp
        # reads and writes through a buffer as it must from the mount, rather than have the
        # kernel copy within one file system as it does from /dev/shm
        if key == "small" and ext4:
            tree = os.path.join(ext4, "mount-" + os.path.basename(sources[key]))
            generate(tree, lambda path: subprocess.run(["cp", "-r", sources[key] + "/.", path], check=True))
            steps.append(Step("cp-ext4", "cp -r EXT4/. out/", cp + [tree, out], out))
        served.clear()
        steps = interleave(steps, runs)
        unmount()
        remove(out)
        print_steps(f"the {key} set: copied out of a fresh mount", steps, base="cp")
        # one server a round, the warm-up's first
        print(f"  the mount's server, CPU through each copy: {statistics.median(served[1:]):.2f} s")
        rows.append((f"cp -r out of the mount, {key}", steps["cp"].median, "ostr extract",
                     steps["extract"].median, target))
        if key == "small":
            rows.append(("cp -r out of the mount, small", steps["cp"].median, "cp -r from /dev/shm",
                         steps["cp-shm"].median, "<= 1.5"))
            if "cp-ext4" in steps:
                rows.append(("cp -r out of the mount, small", steps["cp"].median, "cp -r from ext4",
                             steps["cp-ext4"].median, "about 1"))
    print("\n| what | s | against | s or target | target |\n|---|---|---|---|---|")
    for what, ours, against, theirs, target in rows:
        print(f"| {what} | {ours:.3f} | {against} | {theirs:.3f} | {target} |")


def bench_browse(driver, data, runs):
    """ostrel-browse opening archives of a million entries: the seconds from the start of
    the listing until the status line shows the count, and the process's peak RSS. Returns
    summary rows of (archive, seconds, MiB, status line)."""
    print(f"\nthe browsing window: open until the status line shows the count (medians and peak RSS of "
          f"{runs} runs)")
    if not os.access(driver, os.X_OK):
        print(f"  skipped: {driver} is not built (scripts/build.sh build -DOSTREL_BUILD_UI=ON)")
        return []
    archives = {
        "1,000,000 empty files in one folder": ("flat.ostr", (f"f{i:07d}" for i in range(1_000_000))),
        "1,000,000 empty files in 1,000 folders":
            ("folders.ostr", (f"d{i // 1000:03d}/f{i:07d}" for i in range(1_000_000))),
    }
    os.environ["QT_QPA_PLATFORM"] = "offscreen"
    time_file = f"/tmp/ostrel-bench-browse-{os.getpid()}"
    rows = []
    for label, (name, paths) in archives.items():
        archive = os.path.join(data, name)
        write_archive(archive, paths)
        seconds, peaks, status = [], [], ""
        for _ in range(runs):
            _, rss = run([driver, archive, time_file])
            with open(time_file) as f:
                took, status = f.read().splitlines()[:2]
            seconds.append(float(took))
            peaks.append(rss / 1024)
        os.remove(time_file)
        print(f"  {label:40} {statistics.median(seconds):7.3f} s {max(peaks):6.1f} MiB   \"{status}\"")
        rows.append((label, statistics.median(seconds), max(peaks), status))
    return rows


def bench_ext4(ostr, sets, data, folder, runs, wide=False):
    """Extraction that waits for the disk, on ext4 where that costs something: `ostr extract`,
    which syncs before it reports success, beside `tar -xf ... && sync`; with `wide`, packing
    the wide set the same way, `ostr pack` beside `tar -cf ... && sync`. Only `ostr` itself
    syncs, so the codec's driver can't stand in for it. Returns summary rows."""
    cmd, name, note = ostr
    print(f"\next4 ({folder}): extraction that waits for the disk")
    if name != "ostr":
        print(f"  skipped: {note or 'ostr is not built'}")
        return []
    os.makedirs(folder, exist_ok=True)
    kind = subprocess.run(["stat", "-f", "-c", "%T", folder], capture_output=True, text=True).stdout.strip()
    if kind != "ext2/ext3":  # how stat names ext4
        print(f"  note: {folder} is {kind or 'unknown'}, not ext4")
    rows = []
    for ds in sets:
        if wide and ds.key == "wide":
            src = os.path.join(data, ds.folder)
            generate(src, ds.write)
            archive, tar = (os.path.join(folder, f"{ds.key}.{k}") for k in ("ostr", "tar"))
            steps = interleave([
                Step("ostrel", f"{name} pack", [*cmd, "pack", "--force", src, archive], archive),
                Step("tar", "tar -cf && sync", ["sh", "-c", 'cd "$0" && tar -cf "$1" . && sync', src, tar], tar),
            ], runs)
            print_steps(f"{ds.label}: pack and sync", steps)
            rows.append((ds.label + " (pack)", steps["ostrel"].median, steps["tar"].median))
            for path in (archive, tar):
                remove(path)
        if ds.key not in ("tiny", "large"):
            continue
        src = os.path.join(data, ds.folder)
        generate(src, ds.write)
        archive, tar, out = (os.path.join(folder, f"{ds.key}.{k}") for k in ("ostr", "tar", "out"))
        run([*cmd, "--no-sync", "pack", src, archive])
        run(["tar", "-cf", tar, "."], cwd=src)
        steps = interleave([
            Step("ostrel", f"{name} extract", [*cmd, "extract", archive, out], out),
            Step("tar", "tar -xf && sync", ["sh", "-c", 'tar -xf "$0" -C "$1" && sync', tar, out], out,
                 before=lambda: os.makedirs(out)),
        ], runs)
        print_steps(f"{ds.label}: extract and sync", steps)
        rows.append((ds.label, steps["ostrel"].median, steps["tar"].median))
        for path in (archive, tar, out):
            remove(path)
    if rows:
        print(f"\n| data set | ostr extract | tar -xf && sync | ratio |\n|---|---|---|---|")
        for label, ours, theirs in rows:
            print(f"| {label} | {ours:.3f} | {theirs:.3f} | {ours / theirs:.2f} |")
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5, help="timed runs of each step (default 5)")
    parser.add_argument("--quick", action="store_true", help="data sets a tenth the size")
    parser.add_argument("--only", nargs="+",
                        choices=("large", "small", "wide", "tiny", "real", "cli", "pipes", "memory", "entries",
                                 "ext4", "order", "mount", "browse", "salvage", "scaling"),
                        help="run only these sets or rows")
    parser.add_argument("--data", default="/dev/shm/ostrel-bench", help="where the shm rows work")
    parser.add_argument("--on", nargs="+", choices=("shm", "ext4"), default=["shm", "ext4"],
                        help="the file systems to measure on (default both)")
    parser.add_argument("--driver", default=os.path.join(ROOT, "build", "bench", "ostrel_bench"))
    parser.add_argument("--ostr", default=os.path.join(ROOT, "build", "cli", "ostr"))
    parser.add_argument("--browse", default=os.path.join(ROOT, "build", "bench", "browse_bench"),
                        help="the browsing window's driver, built with the window")
    parser.add_argument("--ext4", default=os.path.join(ROOT, "build", "bench-ext4"),
                        help="a folder on ext4, where the ext4 rows and the row that syncs work "
                             "(default build/bench-ext4)")
    args = parser.parse_args()
    sys.stdout.reconfigure(line_buffering=True)  # progress shows as it comes, even into a file
    wanted = set(args.only or ("large", "small", "tiny", "real", "cli", "pipes", "memory", "entries",
                                "ext4", "order", "mount", "browse", "scaling"))

    missing = [pkg for tool, pkg in TOOLS.items() if not shutil.which(tool)]
    if missing:
        sys.exit(f"missing tools: apt-get install {' '.join(missing)}")
    if not os.access(args.driver, os.X_OK):
        sys.exit(f"no driver at {args.driver}: scripts/build.sh build -DOSTREL_BUILD_UI=OFF")

    scale = 10 if args.quick else 1
    sets = data_sets(scale)
    media = {"shm": (args.data, False), "ext4": (args.ext4, True)}
    for medium in args.on:
        data, sync = media[medium]
        bench_medium(args, wanted, sets, scale, data, sync, "" if medium == "shm" else f" ({medium})",
                     # peak memory does not depend on where the bytes go
                     medium == args.on[0])
    if "browse" in wanted:
        os.makedirs(args.data, exist_ok=True)
        rows = bench_browse(args.browse, args.data, min(args.runs, 3))
        if rows:
            print("\n| archive | ostrel-browse: status line shows the count | its peak RSS |")
            print("|---|---|---|")
            for label, seconds, mib, _ in rows:
                print(f"| {label} | {seconds:.3f} s | {mib:.1f} MiB |")
    if "salvage" in wanted:
        # salvage_bench.py: damage every 4 KiB against none, at 128 MiB and 1 GiB, on disk
        import salvage_bench
        salvage_bench.bench(args.ostr, os.path.join(args.ext4, "salvage"), [128, 1024], min(args.runs, 3))
    if "ext4" in wanted:
        ostr = ([args.ostr], "ostr", None) if os.access(args.ostr, os.X_OK) else \
            (None, None, f"{args.ostr} is not built")
        bench_ext4(ostr, sets, args.data, args.ext4, args.runs, "wide" in wanted)


def bench_medium(args, wanted, sets, scale, data, sync, suffix, memory):
    global SYNC_AFTER
    SYNC_AFTER = sync
    print("data in", data, "with sync after every step" if sync else "", flush=True)
    work = os.path.join(data, "work")
    remove(work)
    os.makedirs(work)

    rows, archives, sources = [], {}, {}
    for ds in sets:
        for_cli = ("cli" in wanted and ds.key in ("large", "small", "tiny")) or \
            ("pipes" in wanted and ds.key == "large") or \
            ("mount" in wanted and ds.key in ("large", "small"))
        if ds.key not in wanted and not for_cli:
            continue
        src = os.path.join(data, ds.folder)
        generate(src, ds.write)
        paths = {k: os.path.join(work, f"{ds.key}.{k}") for k in ("ostr", "tar", "zip")}
        if ds.key in wanted:
            rows += bench_set(ds, src, args.driver, work, args.runs)
        else:
            run([args.driver, "pack", src, paths["ostr"]])
            run(["tar", "-cf", paths["tar"], "."], cwd=src)
            run(["zip", "-0", "-r", "-q", paths["zip"], "."], cwd=src)
        if for_cli:
            archives[ds.key] = paths
            sources[ds.key] = src
        else:
            for path in paths.values():
                remove(path)
    cli_rows, memory_rows = [], []
    if "cli" in wanted:
        probe = next(iter(archives.values()))["ostr"]
        cli_rows = bench_cli(find_ostr(args.ostr, args.driver, probe), archives, sources, args.runs)
    if "pipes" in wanted:
        large = next(ds for ds in sets if ds.key == "large")
        cli_rows += bench_pipes(args.ostr, os.path.join(data, large.folder), archives["large"]["ostr"],
                                work, args.runs)
    if memory and "memory" in wanted:
        large = next(ds for ds in sets if ds.key == "large")
        memory_rows = memory_growth(args.driver, data, large, work, scale, min(args.runs, 3))
    if memory and "order" in wanted:
        bench_order(args.ostr, sets, data, work, args.runs)
    if memory and "scaling" in wanted:
        bench_scaling(args.driver, sets, data, work, args.runs)
    entry_rows = []
    if memory and "entries" in wanted:
        entry_rows = bench_entries(args.ostr, data, work, min(args.runs, 3), archives)
    if memory and "mount" in wanted:
        bench_mount(args.ostr, data, work, min(args.runs, 3), archives, sources, args.ext4)
    remove(work)
    for r in rows:
        r.data += suffix
    cli_rows = [(what + suffix, *rest) for what, *rest in cli_rows]
    print_summary(rows, cli_rows, memory_rows, entry_rows, args.runs)


if __name__ == "__main__":
    main()
