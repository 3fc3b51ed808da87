// ostr list: every entry in archive order, paths that cannot disturb a terminal, the long
// and NUL-ended forms, and failures on cut or malformed archives after what came before.

#include <gtest/gtest.h>

#include "tests/cli/cli_support.h"

namespace ostrel::test {
namespace {

using Args = std::vector<std::string>;

// Not in sorted order, so that a listing that sorted would show.
const std::vector<std::pair<Bytes, Bytes>> ENTRIES = {
    {"zeta.txt", "abc"}, {"alpha/b.bin", Bytes(3000, '\x07')}, {"mid/empty", ""}};

Bytes archive_of(const std::vector<std::pair<Bytes, Bytes>>& entries) {
    Bytes bytes = HEADER;
    for (const auto& [path, content] : entries) bytes += entry(path, content);
    return bytes + END;
}

std::string long_field(const Bytes& content) {
    return std::to_string(content.size()) + " " + hex(sha256(content)) + " ";
}

// Takes "ARCHIVE" in args to stand for the archive's path.
Args with_archive(Args args, const std::string& archive) {
    for (auto& arg : args)
        if (arg == "ARCHIVE") arg = archive;
    return args;
}

TEST(OstrList, PrintsEveryEntryInArchiveOrder) {
    TempDir dir;
    std::string archive = archive_file(dir, archive_of(ENTRIES));
    std::string plain, long_form, nul_ended, long_nul;
    for (const auto& [path, content] : ENTRIES) {
        plain += path + "\n";
        long_form += long_field(content) + path + "\n";
        nul_ended += path + '\0';
        long_nul += long_field(content) + path + '\0';
    }
    const std::vector<std::pair<Args, std::string>> cases = {
        {{"list", "ARCHIVE"}, plain},           {{"-q", "list", "ARCHIVE"}, plain},
        {{"list", "-l", "ARCHIVE"}, long_form}, {{"list", "ARCHIVE", "--long"}, long_form},
        {{"list", "-0", "ARCHIVE"}, nul_ended}, {{"--null", "list", "ARCHIVE"}, nul_ended},
        {{"list", "-l0", "ARCHIVE"}, long_nul}, {{"list", "--null", "--long", "ARCHIVE"}, long_nul},
    };
    for (const auto& [args, expected] : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        Outcome run = run_ostr(with_archive(args, archive));
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, expected);
        EXPECT_EQ(run.err, "");
    }
}

TEST(OstrList, EmptyArchivesListNothing) {
    TempDir dir;
    Outcome run = run_ostr({"list", "-l", archive_file(dir, HEADER + END)});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
}

// An archive whose packing did not finish lists what it holds, with a warning and status 0,
// since extraction takes it; verify, which vouches for the whole, refuses it.
TEST(OstrList, ArchiveWithoutEndMarkerWarnsAndVerifyFails) {
    TempDir dir;
    const std::string warning = "ostr: warning: " + std::string(NO_END_MARKER) + "\n";
    const std::vector<std::pair<Bytes, std::string>> cases = {
        {HEADER, ""},
        {HEADER + entry("a", "abc"), "a\n"},
        {HEADER + entry("a", "abc") + entry("b", "def"), "a\nb\n"},
    };
    for (const auto& [bytes, listed] : cases) {
        SCOPED_TRACE(listed);
        std::string archive = archive_file(dir, bytes);
        Outcome list = run_ostr({"list", archive});
        EXPECT_EQ(list.status, 0);
        EXPECT_EQ(list.out, listed);
        EXPECT_EQ(list.err, warning);

        Outcome verify = run_ostr({"verify", archive});
        EXPECT_EQ(verify.status, 1);
        EXPECT_EQ(verify.out, "");
        EXPECT_EQ(verify.err, "ostr: Verification failed: " + std::string(NO_END_MARKER) + "\n");

        EXPECT_EQ(extraction_failure(archive, dir), "");
        Outcome extract = run_ostr({"extract", archive, (dir / "out").string()});
        EXPECT_EQ(extract.status, 0) << extract.err;
    }
    // Corrupt entries are named first: the missing marker comes after everything else.
    Outcome corrupt =
        run_ostr({"verify", archive_file(dir, HEADER + corrupt_entry("bad", "x"))});
    EXPECT_EQ(corrupt.status, 1);
    auto lines = lines_of(corrupt.err);
    ASSERT_EQ(lines.size(), 2u) << corrupt.err;
    EXPECT_EQ(lines[0], "ostr: File corruption detected in bad");
    EXPECT_EQ(lines[1], "ostr: Verification failed: 1 of 1 file is corrupt");
}

// Paths extraction would refuse are still listed: listing shows what the archive holds,
// and judges only its framing.
const std::vector<Bytes> HOSTILE_PATHS = {
    "../outside",         // 0
    "/etc/passwd",        // 1
    "a/../../b",          // 2
    "line\nbreak",        // 3
    "\x1b[2J\x1b[Hwipe",  // 4: clears the screen
    "back\rover",         // 5
    "tab\there",          // 6
    "bell\a\x7f",         // 7
    "caf\xE9",            // 8: Latin-1, not UTF-8
    "\xFF\xFE\xC0\xAF",   // 9: never UTF-8, and an overlong '/'
    "\xC3\xA9t\xC3\xA9",  // 10: UTF-8
    "",                   // 11
};

// An archive with one entry for each of HOSTILE_PATHS, in that order.
std::string hostile_archive(const TempDir& dir) {
    Bytes bytes = HEADER;
    for (const Bytes& path : HOSTILE_PATHS) bytes += entry(path, "x");
    return archive_file(dir, bytes + END);
}

TEST(OstrList, HostileAndNonUtf8PathsPrintEscapedOnePerLine) {
    TempDir dir;
    std::string expected;
    for (const Bytes& path : HOSTILE_PATHS) expected += escape_path(path) + "\n";
    Outcome run = run_ostr({"list", hostile_archive(dir)});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, expected);

    // Whatever escape_path chooses, nothing that reaches the terminal may control it.
    for (unsigned char c : run.out)
        EXPECT_TRUE(c == '\n' || (c >= 0x20 && c != 0x7f)) << "byte " << int(c);
    // The form the manual promises, for a few of them.
    auto lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), HOSTILE_PATHS.size());
    EXPECT_EQ(lines[3], "line\\x0Abreak");
    EXPECT_EQ(lines[8], "caf\\xE9");
    EXPECT_EQ(lines[10], "\xC3\xA9t\xC3\xA9");  // valid UTF-8 is shown as it is
    EXPECT_EQ(lines[11], "''");
}

TEST(OstrList, NullEndedPathsAreTheStoredBytes) {
    TempDir dir;
    std::string expected;
    for (const Bytes& path : HOSTILE_PATHS) expected += path + '\0';
    Outcome run = run_ostr({"list", "--null", hostile_archive(dir)});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, expected);
}

// A NUL inside a path cannot be told from the end of one in a --null listing; such a path
// is named on stderr instead, the rest is listed, and the listing fails.
TEST(OstrList, PathHoldingNulIsLeftOutOfNullEndedListing) {
    TempDir dir;
    const Bytes nul_path("nul\0inside", 10);
    std::string archive =
        archive_file(dir, HEADER + entry("a", "1") + entry(nul_path, "2") + entry("b", "3") + END);

    Outcome null_ended = run_ostr({"list", "-0", archive});
    EXPECT_EQ(null_ended.status, 1);
    EXPECT_EQ(null_ended.out, Bytes("a\0b\0", 4));
    EXPECT_EQ(null_ended.err, "ostr: " + escape_path(nul_path) +
                                  ": holds a NUL byte, left out of the --null listing\n");

    Outcome plain = run_ostr({"list", archive});
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.out, "a\n" + escape_path(nul_path) + "\nb\n");
}

struct BrokenCase {
    std::string name;
    Bytes bytes;
    std::size_t listed;  // how many of the leading entries come out before the failure
    // Whether the text must be extraction's: where the archive is cut short, extraction
    // keeps the window's words and the listing tells it as a cut.
    bool same_text_as_extraction = true;
};

TEST(OstrList, CutOrMalformedArchiveFailsAfterListingWhatCameBefore) {
    const Bytes first = entry("first", "1st");
    const Bytes second = entry("dir/second", Bytes(3000, 's'));
    const Bytes whole = HEADER + first + second + END;
    const std::size_t second_at = HEADER.size() + first.size();
    const std::size_t second_content_at = second_at + 8 + 10 + 8;
    const std::vector<BrokenCase> cases = {
        {"empty file", "", 0},
        {"cut in the header", HEADER.substr(0, 6), 0},
        {"wrong magic", "RTSO" + be32(1) + first + END, 0},
        {"version 2", "OSTR" + be32(2) + first + END, 0},
        {"cut in the second's path length", whole.substr(0, second_at + 5), 1, false},
        {"cut in the second's path", whole.substr(0, second_at + 8 + 4), 1, false},
        {"cut in the second's size", whole.substr(0, second_at + 8 + 10 + 3), 1, false},
        {"path length over the limit", HEADER + first + be64(MAX_PATH_LENGTH + 1) + "x", 1},
        {"path length 2^64-1", HEADER + first + be64(~0ull) + "x", 1},
        {"stray bytes after the end marker", whole + "!", 2},
        {"another entry after the end marker", whole + first, 2},
        // Content that the archive cuts short: extraction, which reads it, fails on the
        // digest or on a read that brings nothing; the listing, which seeks over it, must
        // fail as well.
        {"cut right after the second's size", whole.substr(0, second_content_at), 1, false},
        {"cut in the second's content", whole.substr(0, second_content_at + 100), 1, false},
        {"cut in the second's digest", whole.substr(0, second_content_at + 3000 + 31), 1, false},
        {"size beyond the end of the file",
         HEADER + first + be64(10) + "dir/second" + be64(1ull << 62) + "short", 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string archive = archive_file(dir, c.bytes);
        std::string inner = extraction_failure(archive, dir);
        ASSERT_NE(inner, "") << "extraction should fail too";

        Outcome run = run_ostr({"list", archive});
        EXPECT_EQ(run.status, 1);
        std::string listed;
        for (std::size_t i = 0; i < c.listed; ++i) listed += (i == 0 ? "first\n" : "dir/second\n");
        EXPECT_EQ(run.out, listed);
        if (c.same_text_as_extraction) {
            EXPECT_EQ(run.err, "ostr: Listing failed: " + inner + "\n");
        } else {
            EXPECT_TRUE(run.err.starts_with(
                "ostr: Listing failed: The archive is cut short: it ends in entry 2"))
                << run.err;
            EXPECT_TRUE(run.err.ends_with("; the file before it is whole\n")) << run.err;
            EXPECT_EQ(lines_of(run.err).size(), 1u) << run.err;
        }
    }
}

}  // namespace
}  // namespace ostrel::test
