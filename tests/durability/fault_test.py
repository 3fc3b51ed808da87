#!/usr/bin/env python3
"""A failed fsync, syncfs or close is a failure, never a success, and never costs the old
archive. Each front end runs under tests/durability/fault_shim.cpp, which fails the first
matching call with EIO and lets every later one succeed, as Linux does once a failed
write-back has marked the pages clean: a front end that syncs again and then reports
success exits 0 here and fails the check.

    fault_test.py OSTR SHIM WINDOW_CALLS [TASK_DRIVER]

Prints one row per case: the front end and what it did, the call that failed, the exit
status, and what stayed on disk."""
import os
import shutil
import subprocess
import sys
import tempfile

ostr, shim, window_calls = sys.argv[1:4]
task = sys.argv[4] if len(sys.argv) > 4 else None
failures = 0


def make_tree(top, seed):
    for i in range(12):
        folder = os.path.join(top, f"d{i % 3}")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, f"f{i}"), "wb") as f:
            f.write(bytes([seed, i]) * (1000 + 5000 * i))


def read(path):
    with open(path, "rb") as f:
        return f.read()


def same_tree(a, b):
    listing = lambda top: sorted(
        (os.path.relpath(os.path.join(d, n), top), read(os.path.join(d, n)))
        for d, _, names in os.walk(top) for n in names)
    return listing(a) == listing(b)


def run(argv, fault, work):
    env = dict(os.environ, LD_PRELOAD=shim, OSTREL_FAULT=fault, OSTREL_FAULT_UNDER=work,
               QT_QPA_PLATFORM="offscreen")
    return subprocess.run(argv, env=env, capture_output=True, text=True, timeout=120)


def check(front_end, fault, result, expected_status, left, expected_left):
    global failures
    ok = result.returncode == expected_status and left == expected_left
    # The system's own text reaches the user.
    if expected_status != 0 and "Input/output error" not in result.stderr:
        ok = False
    print(f"{'PASS' if ok else 'FAIL'}  {front_end:<28} {fault:<13} exit {result.returncode}  "
          f"{left}")
    if not ok:
        print(f"      expected exit {expected_status}, {expected_left}; stderr: "
              f"{result.stderr.strip()}")
        failures += 1


def pack_case(front_end, argv_of, fault, expected_status, expected_left, old=True):
    """Packs a tree into the folder `out`, over an old archive where `old`; the tree is in
    `out` too where there is no old archive, as the task window packs beside it."""
    work = tempfile.mkdtemp(dir=base)
    out = os.path.join(work, "out")
    os.mkdir(out)
    source = os.path.join(work if old else out, "tree")
    make_tree(source, 1)
    archive = os.path.join(out, "tree.ostr")
    if old:
        make_tree(os.path.join(work, "old"), 2)
        subprocess.run([ostr, "-q", "pack", os.path.join(work, "old"), archive], check=True)
    before = read(archive) if old else None
    result = run(argv_of(source, archive), fault, work)
    names = [name for name in os.listdir(out) if name != "tree"]
    if names == []:
        left = "no archive"
    elif names != ["tree.ostr"]:
        left = "stray files: " + " ".join(sorted(names))
    elif read(archive) == before:
        left = "the old archive"
    else:
        verified = subprocess.run([ostr, "-q", "verify", archive]).returncode == 0
        extracted = os.path.join(work, "check")
        subprocess.run([ostr, "-q", "extract", archive, extracted], capture_output=True)
        whole = verified and same_tree(extracted, source)
        left = "the new archive, whole" if whole else "a broken archive"
    check(front_end, fault, result, expected_status, left, expected_left)
    shutil.rmtree(work)


def extract_case(front_end, argv_of, fault, expected_status, expected_left):
    """Extracts into the folder `out/tree`, new."""
    work = tempfile.mkdtemp(dir=base)
    make_tree(os.path.join(work, "tree"), 1)
    out = os.path.join(work, "out")
    os.mkdir(out)
    archive = os.path.join(out, "tree.ostr")
    subprocess.run([ostr, "-q", "pack", os.path.join(work, "tree"), archive], check=True)
    result = run(argv_of(archive, os.path.join(out, "tree")), fault, work)
    target = os.path.join(out, "tree")
    if not os.path.exists(target):
        left = "no folder"
    elif same_tree(target, os.path.join(work, "tree")):
        left = "every file"
    else:
        left = "some files"
    check(front_end, fault, result, expected_status, left, expected_left)
    shutil.rmtree(work)


base = tempfile.mkdtemp()
try:
    ostr_pack = lambda source, archive: [ostr, "-q", "pack", source, archive]
    # The old archive stays until the new one is whole on disk. Once the new one has its
    # name, removing it on a failed sync of the folder would leave neither.
    for fault, status, left in [("none", 0, "the new archive, whole"),
                                ("fsync-file", 1, "the old archive"),
                                ("close-file", 1, "the old archive"),
                                ("fsync-folder", 1, "the new archive, whole")]:
        pack_case("ostr pack, over an archive", ostr_pack, fault, status, left)
    ostr_extract = lambda archive, folder: [ostr, "-q", "extract", archive, folder]
    for fault, status, left in [("none", 0, "every file"),
                                ("syncfs", 1, "every file"),
                                ("close-file", 1, "some files")]:
        extract_case("ostr extract", ostr_extract, fault, status, left)

    # The main window's calls, with their defaults: the archive is written in place.
    window_pack = lambda source, archive: [window_calls, "pack", source, archive]
    for fault in ["fsync-file", "close-file", "fsync-folder"]:
        pack_case("window folder_to_binary", window_pack, fault, 1, "no archive")
    window_extract = lambda archive, folder: [window_calls, "extract", archive, folder]
    for fault, left in [("syncfs", "every file"), ("close-file", "some files")]:
        extract_case("window binary_to_folder", window_extract, fault, 1, left)

    if task:
        # The task window makes a new archive, and a new folder, and removes it on failure.
        task_pack = lambda source, archive: [task, "pack", source]
        for fault, status, left in [("none", 0, "the new archive, whole"),
                                    ("fsync-file", 1, "no archive"),
                                    ("close-file", 1, "no archive"),
                                    ("fsync-folder", 1, "no archive")]:
            pack_case("task window pack", task_pack, fault, status, left, old=False)
        task_extract = lambda archive, folder: [task, "extract", archive]
        for fault, status, left in [("none", 0, "every file"), ("syncfs", 1, "no folder"),
                                    ("close-file", 1, "no folder")]:
            extract_case("task window extract", task_extract, fault, status, left)
finally:
    shutil.rmtree(base)

print("fault_test:", "PASS" if failures == 0 else f"FAIL ({failures} failed)")
sys.exit(1 if failures else 0)
