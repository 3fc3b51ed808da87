#!/usr/bin/env python3
"""What exit 0 promises, under a power cut. The archives and folders live on a small ext4
file system on a loop device. A power cut is a copy of the loop device's backing file:
whatever ext4 has not handed to its device yet is missing from the copy, as it would be
from the disk. e2fsck replays the copy's journal, and the copy is mounted read-only and
checked. Nothing here syncs the file system after the step under test, and it stays
mounted while it is copied: either would hand the device what a power cut takes.

    powercut_test.py OSTR WINDOW_CALLS [TASK_DRIVER]     (as root)

Cuts: after exit 0 of ostr extract and of ostr pack over an old archive; at random moments
of re-packs, each stopped with SIGSTOP, copied, then killed; after the main window's codec
calls and the task window's pack and extract. The same steps with --no-sync must lose
data, or the harness could not see a loss at all."""
import contextlib
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ostr, window_calls = sys.argv[1:3]
task = sys.argv[3] if len(sys.argv) > 3 else None
failures = 0
RANDOM_CUTS = 16


def result(ok, what):
    global failures
    print(f"{'PASS' if ok else 'FAIL'}: {what}", flush=True)
    if not ok:
        failures += 1


def sh(*argv, **kw):
    done = subprocess.run(list(argv), capture_output=True, **kw)
    if done.returncode != 0:
        raise RuntimeError(f"{argv} failed: {done.stderr}")
    return done


def make_tree(top, seed, files=300):
    rng = random.Random(seed)
    for i in range(files):
        folder = os.path.join(top, f"d{i % 7}", f"e{i % 3}")
        os.makedirs(folder, exist_ok=True)
        size = rng.choice([0, 10, 3000, 20000, 70000]) if i % 50 else 600_000
        with open(os.path.join(folder, f"file{i}"), "wb") as f:
            f.write(rng.randbytes(size))


def tree_of(top):
    files = {}
    for folder, _, names in os.walk(top):
        for name in names:
            with open(os.path.join(folder, name), "rb") as f:
                files[os.path.relpath(os.path.join(folder, name), top)] = f.read()
    return files


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


work = tempfile.mkdtemp(dir="/dev/shm" if os.access("/dev/shm", os.W_OK) else None)
image = os.path.join(work, "disk.img")
copy = os.path.join(work, "cut.img")
mnt = os.path.join(work, "mnt")
view = os.path.join(work, "view")
os.mkdir(mnt)
os.mkdir(view)
loop = None


def wait_for_device():
    """Until the loop device has no request in flight, so the copy is not torn."""
    name = os.path.basename(loop)
    for _ in range(2000):
        with open(f"/sys/block/{name}/inflight") as f:
            if f.read().split() == ["0", "0"]:
                return
        time.sleep(0.001)


@contextlib.contextmanager
def power_cut():
    """The disk as a power cut now would leave it, mounted read-only at `view`."""
    wait_for_device()
    shutil.copyfile(image, copy)
    fsck = subprocess.run(["e2fsck", "-fy", copy], capture_output=True, text=True)
    if fsck.returncode >= 4:
        raise RuntimeError("e2fsck could not repair the copy:\n" + fsck.stdout)
    sh("mount", "-o", "ro,loop", copy, view)
    try:
        yield view
    finally:
        sh("umount", view)


def sync_setup():
    """Puts what a case starts from on disk; never called after the step under test."""
    sh("sync", "-f", mnt)


def run(*argv):
    return subprocess.run(list(argv), capture_output=True, text=True, timeout=300,
                          env=dict(os.environ, QT_QPA_PLATFORM="offscreen"))


def extracted_whole(top, expected):
    return os.path.isdir(top) and tree_of(top) == expected


try:
    sh("truncate", "-s", "128M", image)
    sh("mkfs.ext4", "-q", "-F", image)
    loop = sh("losetup", "--find", "--show", image, text=True).stdout.strip()
    # A journal commit every minute, not every five seconds: a control step must not be
    # saved by a commit that happens to fall before its cut.
    sh("mount", "-o", "commit=60", loop, mnt)

    tree_a, tree_b = os.path.join(work, "a"), os.path.join(work, "b")
    make_tree(tree_a, 1)
    make_tree(tree_b, 2)
    files_a = tree_of(tree_a)
    archive_a, archive_b = os.path.join(work, "a.ostr"), os.path.join(work, "b.ostr")
    sh(ostr, "-q", "--no-sync", "pack", tree_a, archive_a)
    sh(ostr, "-q", "--no-sync", "pack", tree_b, archive_b)
    bytes_a, bytes_b = read(archive_a), read(archive_b)

    # Extraction: every file with its bytes after exit 0; the control loses some.
    for sync in [True, False]:
        target = os.path.join(mnt, f"out-{sync}")
        done = run(ostr, "-q", *([] if sync else ["--no-sync"]), "extract", archive_a, target)
        with power_cut() as disk:
            whole = extracted_whole(os.path.join(disk, f"out-{sync}"), files_a)
        if sync:
            result(done.returncode == 0 and whole, "ostr extract: every file after exit 0")
        else:
            result(done.returncode == 0 and not whole,
                   "ostr --no-sync extract: files lost (the harness sees a loss)")

    # Packing over an old archive: the new one after exit 0; the control keeps the old.
    for sync in [True, False]:
        archive = os.path.join(mnt, f"over-{sync}.ostr")
        shutil.copyfile(archive_a, archive)
        sync_setup()
        done = run(ostr, "-q", *([] if sync else ["--no-sync"]), "pack", tree_b, archive)
        with power_cut() as disk:
            left = read(os.path.join(disk, f"over-{sync}.ostr"))
            verified = (left is not None and
                        run(ostr, "-q", "verify", os.path.join(disk, f"over-{sync}.ostr"))
                        .returncode == 0)
        if sync:
            result(done.returncode == 0 and left == bytes_b and verified,
                   "ostr pack: the new archive, verified, after exit 0")
        else:
            result(done.returncode == 0 and left != bytes_b,
                   "ostr --no-sync pack: the new archive lost (the harness sees a loss)")

    # Cuts at random moments of a re-pack: the old archive byte for byte, or the new whole.
    archive = os.path.join(mnt, "repack.ostr")
    shutil.copyfile(archive_a, archive)
    sync_setup()
    rng = random.Random(int(os.environ.get("POWERCUT_SEED", time.time())))
    started = time.monotonic()
    sh(ostr, "-q", "pack", tree_b, archive)
    length = time.monotonic() - started
    sh(ostr, "-q", "pack", tree_a, archive)
    seen = {"old": 0, "new": 0}
    for cut in range(RANDOM_CUTS):
        old = read(archive)
        new_tree, new = (tree_b, bytes_b) if old == bytes_a else (tree_a, bytes_a)
        process = subprocess.Popen([ostr, "-q", "pack", new_tree, archive])
        time.sleep(rng.uniform(0, length * 1.2))
        process.send_signal(signal.SIGSTOP)
        # Every thread out of the kernel and stopped, or the process gone.
        for _ in range(5000):
            states = []
            try:
                threads = os.listdir(f"/proc/{process.pid}/task")
            except OSError:
                break  # it has ended: a cut after its success
            for thread in threads:
                with contextlib.suppress(OSError), open(f"/proc/{process.pid}/task/{thread}/stat") as f:
                    states.append(f.read().rsplit(")", 1)[1].split()[0])
            if all(state in "TtZX" for state in states):
                break
            time.sleep(0.001)
        with power_cut() as disk:
            left = read(os.path.join(disk, "repack.ostr"))
        process.kill()
        process.wait()
        kind = "old" if left == old else "new" if left == new else None
        if kind:
            seen[kind] += 1
        result(kind is not None, f"re-pack cut {cut + 1} at {process.pid}: "
                                 f"{kind or 'neither'} archive left")
    print(f"random cuts: {RANDOM_CUTS}, the old archive left by {seen['old']}, "
          f"the new by {seen['new']}")

    # The main window's codec calls, with their defaults, at their success.
    target = os.path.join(mnt, "window.ostr")
    done = run(window_calls, "pack", tree_a, target)
    with power_cut() as disk:
        check = os.path.join(work, "window-check")
        unpacked = run(ostr, "-q", "extract", os.path.join(disk, "window.ostr"), check)
        whole = unpacked.returncode == 0 and extracted_whole(check, files_a)
    result(done.returncode == 0 and whole, "folder_to_binary: the archive whole after success")
    done = run(window_calls, "extract", archive_a, os.path.join(mnt, "window-out"))
    with power_cut() as disk:
        whole = extracted_whole(os.path.join(disk, "window-out"), files_a)
    result(done.returncode == 0 and whole, "binary_to_folder: every file after success")

    if task:
        # The task window packs beside the folder, and extracts beside the archive.
        shutil.copytree(tree_a, os.path.join(mnt, "taskdir"))
        shutil.copyfile(archive_a, os.path.join(mnt, "taskarc.ostr"))
        sync_setup()
        done = run(task, "pack", os.path.join(mnt, "taskdir"))
        with power_cut() as disk:
            left = read(os.path.join(disk, "taskdir.ostr"))
        result(done.returncode == 0 and left == bytes_a,
               "task window pack: the archive whole after success")
        done = run(task, "extract", os.path.join(mnt, "taskarc.ostr"))
        with power_cut() as disk:
            whole = extracted_whole(os.path.join(disk, "taskarc"), files_a)
        result(done.returncode == 0 and whole, "task window extract: every file after success")
finally:
    with contextlib.suppress(Exception):
        sh("umount", mnt)
    if loop:
        with contextlib.suppress(Exception):
            sh("losetup", "-d", loop)
    shutil.rmtree(work, ignore_errors=True)

print("powercut_test:", "PASS" if failures == 0 else f"FAIL ({failures} failed)")
sys.exit(1 if failures else 0)
