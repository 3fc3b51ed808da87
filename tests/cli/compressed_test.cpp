// ostr with compressed archives: pack chooses them by name or --zstd, every command reads
// them by content, and the summaries say what the archive came to.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "tests/cli/cli_support.h"

namespace ostrel::test {
namespace {

void make_tree(const fs::path& root) {
    write_file(root / "a.txt", "abc");
    write_file(root / "sub/b.txt", Bytes(3 * 1024 * 1024, 'b'));
}

Bytes hex(const Bytes& digest) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    Bytes out;
    for (unsigned char c : digest) {
        out += DIGITS[c >> 4];
        out += DIGITS[c & 15];
    }
    return out;
}

TEST(OstrCompressed, PackChoosesByNameOrZstdAndEveryCommandReadsByContent) {
    TempDir dir;
    make_tree(dir / "tree");
    ASSERT_EQ(run_ostr({"pack", "tree", "plain.ostr"}, dir.path()).status, 0);
    const Bytes plain = read_file(dir / "plain.ostr");

    // By the name, by --zstd whatever the name, and --zstd naming it; each the same bytes.
    struct Way {
        std::vector<std::string> args;
        std::string file;
    };
    const std::vector<Way> ways = {
        {{"pack", "tree", "by-name.ostr.zst"}, "by-name.ostr.zst"},
        {{"pack", "--zstd", "tree", "by-option.bin"}, "by-option.bin"},
        {{"pack", "tree", "--zstd"}, "tree.ostr.zst"},
        {{"pack", "-o", "selection.ostr.zst", "tree"}, "selection.ostr.zst"},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.file);
        Outcome pack = run_ostr(way.args, dir.path());
        EXPECT_EQ(pack.status, 0) << pack.err;
        EXPECT_EQ(pack.err, "");
        const Bytes packed = read_file(dir / way.file);
        EXPECT_LT(packed.size(), plain.size() / 10);
        if (way.file != "selection.ostr.zst") {
            EXPECT_EQ(packed, read_file(dir / "by-name.ostr.zst"));
        }
    }
    // Another level, other bytes; the same archive when decompressed.
    ASSERT_EQ(run_ostr({"pack", "--level", "19", "tree", "19.ostr.zst"}, dir.path()).status, 0);
    EXPECT_NE(read_file(dir / "19.ostr.zst"), read_file(dir / "by-name.ostr.zst"));

    // -v gives the SHA-256 of the file written, compressed.
    Outcome verbose = run_ostr({"pack", "-v", "tree", "by-name.ostr.zst"}, dir.path());
    EXPECT_EQ(verbose.out, "SHA-256 of the archive: " + hex(sha256(read_file(dir / "by-name.ostr.zst"))) + "\n");

    // Read by content: a name that says nothing, and standard input.
    Outcome listed = run_ostr({"list", "by-option.bin"}, dir.path());
    EXPECT_EQ(listed.out, "a.txt\nsub/b.txt\n");
    Outcome verified = run_ostr({"verify", "by-option.bin"}, dir.path());
    EXPECT_EQ(verified.status, 0);
    EXPECT_TRUE(verified.out.starts_with("OK: 2 files, 3.0 MiB (3,145,731 bytes), compressed to "))
        << verified.out;
    EXPECT_TRUE(verified.out.ends_with("% of 3.0 MiB\n")) << verified.out;
    // list -l's stdout holds the entries' lines alone, as for the plain archive; what the
    // file came to goes to stderr, and not at all with -q.
    const Outcome plain_listing = run_ostr({"list", "-l", "plain.ostr"}, dir.path());
    EXPECT_EQ(plain_listing.err, "");
    Outcome long_listing = run_ostr({"list", "-l", "tree.ostr.zst"}, dir.path());
    EXPECT_EQ(long_listing.status, 0);
    EXPECT_EQ(long_listing.out, plain_listing.out);
    EXPECT_TRUE(long_listing.err.starts_with("Compressed to ")) << long_listing.err;
    EXPECT_TRUE(long_listing.err.ends_with("% of 3.0 MiB\n")) << long_listing.err;
    EXPECT_EQ(std::count(long_listing.err.begin(), long_listing.err.end(), '\n'), 1) << long_listing.err;
    Outcome quiet_listing = run_ostr({"-q", "list", "-l", "tree.ostr.zst"}, dir.path());
    EXPECT_EQ(quiet_listing.out, plain_listing.out);
    EXPECT_EQ(quiet_listing.err, "");

    Outcome cat = run_ostr({"cat", "by-name.ostr.zst", "a.txt"}, dir.path());
    EXPECT_EQ(cat.out, "abc");

    // extract x.ostr.zst goes into x; salvage too.
    ASSERT_EQ(run_ostr({"extract", "by-name.ostr.zst"}, dir.path()).status, 0);
    EXPECT_EQ(tree_files(dir / "by-name"), tree_files(dir / "tree"));
    Outcome salvaged = run_ostr({"salvage", "selection.ostr.zst"}, dir.path());
    EXPECT_EQ(salvaged.status, 0) << salvaged.err;
    EXPECT_EQ(tree_files(dir / "selection/tree"), tree_files(dir / "tree"));

    // Through pipes: packed to standard output with --zstd, read back from standard input.
    OnTerminal how;
    how.shell = "$OSTR pack --zstd tree - | $OSTR extract - piped && $OSTR pack --zstd tree - | "
                "zstd -dc | cmp - plain.ostr && echo same";
    Outcome piped = run_ostr_on_terminal({}, dir.path(), how);
    EXPECT_NE(piped.terminal.find("same"), std::string::npos) << piped.terminal;
    EXPECT_EQ(tree_files(dir / "piped"), tree_files(dir / "tree"));
}

TEST(OstrCompressed, ReplacesAnArchiveButNotOtherCompressedFiles) {
    TempDir dir;
    make_tree(dir / "tree");
    ASSERT_EQ(run_ostr({"pack", "tree", "old.ostr.zst"}, dir.path()).status, 0);
    EXPECT_EQ(run_ostr({"pack", "tree", "old.ostr.zst"}, dir.path()).status, 0);
    // A zstd file of anything else is the user's, as a plain file is.
    ASSERT_EQ(std::system(("printf notes | zstd -q > " + (dir / "notes.ostr.zst").string()).c_str()), 0);
    const Bytes notes = read_file(dir / "notes.ostr.zst");
    Outcome refused = run_ostr({"pack", "tree", "notes.ostr.zst"}, dir.path());
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "ostr: notes.ostr.zst is not an Ostrel archive; not replaced (use --force)\n");
    EXPECT_EQ(read_file(dir / "notes.ostr.zst"), notes);
}

TEST(OstrCompressed, ADamagedFrameFailsVerifyAndExtract) {
    TempDir dir;
    make_tree(dir / "tree");
    ASSERT_EQ(run_ostr({"pack", "tree", "x.ostr.zst"}, dir.path()).status, 0);
    Bytes bytes = read_file(dir / "x.ostr.zst");
    bytes[bytes.size() / 3] ^= 0x40;  // inside the one frame of content
    write_file(dir / "x.ostr.zst", bytes);
    for (const char* command : {"verify", "extract"}) {
        SCOPED_TRACE(command);
        Outcome outcome = run_ostr({command, "x.ostr.zst"}, dir.path());
        EXPECT_EQ(outcome.status, 1);
        EXPECT_NE(outcome.err.find("Damaged compressed data in frame 1 of 2"), std::string::npos) << outcome.err;
        EXPECT_NE(outcome.err.find("which holds a.txt, sub/b.txt"), std::string::npos) << outcome.err;
        EXPECT_EQ(outcome.out, "");
    }
}

}  // namespace
}  // namespace ostrel::test
