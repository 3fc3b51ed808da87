#!/usr/bin/env python3
"""Writes the extractor fuzzer's seed corpus into fuzz/corpus/, one small archive a file.

Run it again after changing it and commit what it writes. The seeds cover the paths
through the extractor that a fuzzer is slow to reach from nothing: well-formed entries
whose lengths and digests agree, and each way of breaking one. The names in the traps
below ("up", "abs", "arc", ...) are those the fuzzer plants in the output folder.
The seeds have no ".ostr" extension, which the repository ignores as build output.
"""

import hashlib
import os
import struct

HEADER = b"OSTR" + struct.pack(">I", 1)
END = b"OSTR_END"


def entry(path, content, digest=None):
    path = path.encode() if isinstance(path, str) else path
    if digest is None:
        digest = hashlib.sha256(content).digest()
    return struct.pack(">Q", len(path)) + path + struct.pack(">Q", len(content)) + content + digest


def archive(*entries, end=END):
    return HEADER + b"".join(entries) + end


ONE = entry("a.txt", b"abc")

SEEDS = {
    "empty_archive": archive(),
    "header_only": HEADER,
    "one_entry": archive(ONE),
    "one_entry_no_end": archive(ONE, end=b""),
    "empty_file": archive(entry("empty", b"")),
    "two_entries": archive(ONE, entry("b.bin", bytes(range(256)))),
    "nested_paths": archive(entry("x/y/z.txt", b"deep"), entry("x/w.txt", b"side"), entry("q/r", b"")),
    "deep_path": archive(entry("/".join(["n"] * 150), b"deep")),
    "same_path_twice": archive(entry("a", b"first"), entry("a", b"second")),
    "file_then_folder": archive(entry("a", b"1"), entry("a/b", b"2")),
    "folder_then_file": archive(entry("a/b", b"1"), entry("a", b"2")),
    "utf8_name": archive(entry("caf\u00e9/\u00fcber.txt", b"x")),
    "bad_utf8_name": archive(entry(b"bad\xc0\xafname", b"x")),
    "dotdot_path": archive(entry("../escape", b"x")),
    "dotdot_inside": archive(entry("a/../b", b"x")),
    "dotdot_deep": archive(entry("a/../../s/decoy/keep", b"x")),
    "dot_path": archive(entry("./a//b/.", b"x")),
    "absolute_path": archive(entry("/tmp/escape", b"x")),
    "empty_path": archive(entry("", b"x")),
    "nul_in_path": archive(entry(b"a\0b", b"x")),
    "long_path_length": HEADER + struct.pack(">Q", 1 << 62) + b"a",
    "link_up": archive(entry("up/keep", b"x")),
    "link_abs": archive(entry("abs/new", b"x")),
    "link_top": archive(entry("top/s/new", b"x")),
    "link_self": archive(entry("self/self/d/f", b"x")),
    "link_dangling": archive(entry("dangling", b"x")),
    "link_archive": archive(entry("arc", b"x")),
    "hard_link_archive": archive(entry("hard", b"x")),
    "fifo": archive(entry("pipe", b"x")),
    "folder_as_file": archive(entry("d", b"x")),
    "bad_digest": archive(entry("a.txt", b"abc", digest=bytes(32))),
    "short_digest": HEADER + entry("a.txt", b"abc")[:-5],
    "truncated_content": HEADER + entry("a.txt", b"abcdefgh")[:-36],
    "truncated_size": HEADER + struct.pack(">Q", 1) + b"a" + b"\0\0\0",
    "truncated_path": HEADER + struct.pack(">Q", 10) + b"abc",
    "size_beyond_end": HEADER + struct.pack(">Q", 1) + b"a" + struct.pack(">Q", 3 << 20) + b"xyz",
    "trailing_data": archive(ONE) + b"\x01",
    "trailing_after_empty": archive() + b"junk",
    "stray_bytes": HEADER + b"\x01\x02\x03",
    "bad_magic": b"OSTX" + struct.pack(">I", 1) + END,
    "bad_version": b"OSTR" + struct.pack(">I", 2) + END,
    "short_header": b"OSTR\0",
}

DICTIONARY = [
    "OSTR",
    "OSTR_END",
    "\\x00\\x00\\x00\\x01",
    "../",
    "/",
    "./",
    "up/",
    "abs/",
    "top/",
    "self/",
    "dangling",
    "arc",
    "hard",
    "pipe",
    "d/",
    "decoy/keep",
]


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    corpus = os.path.join(here, "corpus")
    os.makedirs(corpus, exist_ok=True)
    for name in os.listdir(corpus):
        os.remove(os.path.join(corpus, name))
    for name, data in SEEDS.items():
        with open(os.path.join(corpus, name), "wb") as f:
            f.write(data)
    with open(os.path.join(here, "ostr.dict"), "w") as f:
        f.write("# Tokens of the archive layout, and names of the traps the fuzzer plants.\n")
        for token in DICTIONARY:
            f.write('"%s"\n' % token)


if __name__ == "__main__":
    main()
