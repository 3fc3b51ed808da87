#!/usr/bin/env python3
"""Writes the extractor fuzzer's seed corpus into fuzz/corpus/, one small archive a file.

Run it again after changing it and commit what it writes. It writes only the seeds it
names: inputs that a fuzzing run found and that were kept beside them stay as they are.
The seeds cover the paths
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
    # Paths whose escaped text ends in the words of a content failure, each with a fault of
    # its framing or its path: a verdict taken on a message's words takes them for a digest
    # that did not match.
    "path_words_bad_utf8": archive(entry(b"XXXXXXXXXX\xffXXXX corrupt", b"x")),
    "path_words_outside": archive(entry("../x corrupt", b"x")),
    "path_words_absolute": archive(entry("/tmp/x corrupt", b"x")),
    "path_words_cut_after": HEADER + entry("a corrupt", b"abc")[:-5],
    "path_words_name_too_long": archive(entry("d/" + "n" * 300 + " corrupt", b"x")),
    "path_words_digest": archive(entry("a corrupt", b"abc", digest=bytes(32)), entry("../b corrupt", b"y")),
    # Leaves the folder and comes back in by its name, which only extraction into a folder
    # of that name takes: "fresh" is where the fuzzer compares verify with extraction,
    # "salvaged" salvage with it.
    "path_comes_back_in": archive(entry("../fresh/x corrupt", b"x")),
    "path_comes_back_in_out": archive(entry("../out/x corrupt", b"x")),
    "path_comes_back_in_salvaged": archive(entry("../salvaged/x corrupt", b"x")),
    # As deep as the extractor is asked to go: a walk with a frame per folder overflows
    # the stack under ASan long before.
    "deep_tree": archive(entry("/".join(["n"] * 1500), b"deep"), entry("/".join(["n"] * 700) + "/side", b"x")),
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
    "in/",
    "alias",
    "d/x",
    "decoy/keep",
]

# Characters that hide or reorder text on a screen, and the escaping's own backslash.
SCREEN_TOKENS = [
    "\\xe2\\x80\\xae",
    "\\xe2\\x81\\xa6",
    "\\xe2\\x81\\xa9",
    "\\xe2\\x80\\xa8",
    "\\xe2\\x80\\xa9",
    "\\xe2\\x80\\x8b",
    "\\xef\\xbb\\xbf",
    "\\\\",
]


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    corpus = os.path.join(here, "corpus")
    os.makedirs(corpus, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(corpus, name), "wb") as f:
            f.write(data)
    with open(os.path.join(here, "ostr.dict"), "w") as f:
        f.write("# Tokens of the archive layout, and names of the traps the fuzzer plants.\n")
        for token in DICTIONARY:
            f.write('"%s"\n' % token)
        f.write("# Characters that hide or reorder text on a screen, and the escaping's own backslash.\n")
        for token in SCREEN_TOKENS:
            f.write('"%s"\n' % token)


if __name__ == "__main__":
    main()
