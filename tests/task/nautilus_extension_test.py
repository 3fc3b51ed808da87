#!/usr/bin/env python3
"""The Nautilus extension's choice of entries and the command it starts, with stand-ins for
the file manager's file objects: it is loaded here without the file manager's bindings, as
it is on a machine without them, and must still load."""
import os
import pathlib
import runpy
import stat
import sys
import tempfile
import time
import types
import unittest

EXTENSION = pathlib.Path(sys.argv.pop(1))


def load():
    return types.SimpleNamespace(**runpy.run_path(str(EXTENSION)))


class Location:
    def __init__(self, path):
        self.path = path

    def get_path(self):
        return self.path


class File:
    def __init__(self, path, mime):
        self.location = Location(path)
        self.mime = mime

    def get_location(self):
        return self.location

    def is_mime_type(self, mime):
        return self.mime == mime

    def is_directory(self):
        return self.mime == "inode/directory"


ARCHIVE = "application/x-ostrel"
COMPRESSED = "application/x-ostrel+zstd"
FOLDER = "inode/directory"


class ExtensionTest(unittest.TestCase):
    def test_entries_follow_the_selection(self):
        extension = load()
        cases = [
            ("archives", [File("/a.ostr", ARCHIVE), File("/b", ARCHIVE)],
             ["extract", "extract-to", "verify", "pack", "pack-as", "pack --zstd"]),
            ("compressed too", [File("/a.ostr", ARCHIVE), File("/b.ostr.zst", COMPRESSED)],
             ["extract", "extract-to", "verify", "pack", "pack-as", "pack --zstd"]),
            ("folders", [File("/f", FOLDER), File("/g", FOLDER)], ["pack", "pack-as", "pack --zstd"]),
            ("archive and folder", [File("/a.ostr", ARCHIVE), File("/f", FOLDER)],
             ["pack", "pack-as", "pack --zstd"]),
            ("other file", [File("/notes.txt", "text/plain")], ["pack", "pack-as", "pack --zstd"]),
            ("nothing", [], []),
        ]
        for name, files, actions in cases:
            with self.subTest(name):
                entries = extension.entries_for(files)
                self.assertEqual([entry[3] for entry in entries], actions)
                for _, label, _, _ in entries:
                    self.assertNotRegex(label.lower(), "binary|convert")

    def test_remote_files_get_no_paths(self):
        extension = load()
        self.assertEqual(extension.local_paths([File("/a b.ostr", ARCHIVE)]), ["/a b.ostr"])
        self.assertIsNone(extension.local_paths([File("/a", ARCHIVE), File(None, ARCHIVE)]))

    def test_starts_the_task_with_each_path_as_one_argument(self):
        extension = load()
        with tempfile.TemporaryDirectory() as tmp:
            record = pathlib.Path(tmp, "args")
            task = pathlib.Path(tmp, "ostrel-task")
            task.write_text('#!/bin/sh\nprintf "%s\\n" "$@" > "$RECORD.part"\n'
                            'mv "$RECORD.part" "$RECORD"\n')
            task.chmod(task.stat().st_mode | stat.S_IXUSR)
            os.environ["PATH"] = tmp + os.pathsep + os.environ["PATH"]
            os.environ["RECORD"] = str(record)
            extension.start_task("extract", ["/x/a b.ostr", "/x/$(c).ostr"])
            for _ in range(100):
                if record.exists():
                    break
                time.sleep(0.05)
            self.assertEqual(record.read_text().splitlines(),
                             ["extract", "--", "/x/a b.ostr", "/x/$(c).ostr"])
            record.unlink()
            extension.start_task("pack --zstd", ["/x/a b"])
            for _ in range(100):
                if record.exists():
                    break
                time.sleep(0.05)
            self.assertEqual(record.read_text().splitlines(), ["pack", "--zstd", "--", "/x/a b"])


if __name__ == "__main__":
    unittest.main()
