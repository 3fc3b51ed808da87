// ostr verify: a summary on success, one line per corrupt entry, the same verdict as
// extracting into a new, empty folder, and nothing written anywhere.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <tuple>

#include "tests/cli/cli_support.h"

namespace ostrel::test {
namespace {

const std::string FAILED = "ostr: Verification failed: ";

TEST(OstrVerify, SuccessPrintsOneSummaryLine) {
    struct Case {
        Bytes bytes;
        std::vector<std::string> options;
        std::string out;
    };
    const std::vector<Case> cases = {
        {HEADER + entry("a", "abc") + entry("d/b", Bytes(3000, 'b')) + entry("e", "") + END,
         {},
         "OK: 3 files, 2.9 KiB (3,003 bytes)\n"},
        {HEADER + entry("one", "1") + END, {}, "OK: 1 file, 1 byte\n"},
        {HEADER + END, {}, "OK: 0 files, 0 bytes\n"},
        {HEADER + entry("k", Bytes(1023, 'k')) + END, {}, "OK: 1 file, 1,023 bytes\n"},
        {HEADER + entry("k", Bytes(1024, 'k')) + END, {}, "OK: 1 file, 1.0 KiB (1,024 bytes)\n"},
        {HEADER + entry("big", Bytes(2 * 1024 * 1024 + 1, 'z')) + END,
         {},
         "OK: 1 file, 2.0 MiB (2,097,153 bytes)\n"},
        // The form scripts read, unchanged from before sizes were shown for people.
        {HEADER + entry("big", Bytes(2 * 1024 * 1024 + 1, 'z')) + END,
         {"--bytes"},
         "OK: 1 file, 2097153 bytes\n"},
        {HEADER + entry("a", "abc") + END, {"-q"}, ""},
        {HEADER + entry("a", "abc") + END, {"--quiet"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        TempDir dir;
        auto args = c.options;
        args.insert(args.begin(), "verify");
        args.push_back(archive_file(dir, c.bytes));
        Outcome run = run_ostr(args);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, "");
    }
}

// A digest mismatch leaves the framing sound, so every corrupt entry is named, one line
// each and with its path escaped, and then the check fails.
TEST(OstrVerify, NamesEveryCorruptEntryOnItsOwnLine) {
    TempDir dir;
    const Bytes red = "bad dir/\x1b[31mred\nline";
    std::string archive = archive_file(
        dir, HEADER + entry("good1", "g") + corrupt_entry("bad1", "b") + entry("good2", "gg") +
                 corrupt_entry(red, Bytes(CHUNK_SIZE + 5, 'r')) + corrupt_entry("bad3", "") +
                 entry("good3", "ggg") + END);
    for (bool quiet : {false, true}) {
        SCOPED_TRACE(quiet ? "quiet" : "not quiet");
        Outcome run = run_ostr(quiet ? std::vector<std::string>{"verify", "-q", archive}
                                     : std::vector<std::string>{"verify", archive});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        auto lines = lines_of(run.err);
        ASSERT_EQ(lines.size(), 4u) << run.err;
        EXPECT_EQ(lines[0], "ostr: File corruption detected in bad1");
        EXPECT_EQ(lines[1], "ostr: File corruption detected in " + escape_path(red));
        EXPECT_EQ(lines[1], "ostr: File corruption detected in bad dir/\\x1B[31mred\\x0Aline");
        EXPECT_EQ(lines[2], "ostr: File corruption detected in bad3");
        EXPECT_TRUE(lines[3].starts_with(FAILED)) << lines[3];
    }
}

// After a corrupt entry the check goes on, and a framing fault further on still ends it.
TEST(OstrVerify, CorruptEntryThenFramingFault) {
    TempDir dir;
    std::string archive =
        archive_file(dir, HEADER + corrupt_entry("bad", "b") + entry("good", "g") + END + "!");
    Outcome run = run_ostr({"verify", archive});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    auto lines = lines_of(run.err);
    ASSERT_GE(lines.size(), 2u) << run.err;
    EXPECT_EQ(lines.front(), "ostr: File corruption detected in bad");
    EXPECT_TRUE(lines.back().starts_with(FAILED)) << lines.back();
}

struct ContractCase {
    std::string name;
    Bytes bytes;
    // Whether the text must be extraction's own. It can't be where extraction's names the
    // output folder, which verify doesn't have, or where a digest fails (verify counts).
    bool same_text = true;
    // Cut short: extraction keeps the window's words for it, verify tells it as a cut.
    bool cut = false;
};

// Verify succeeds exactly when extracting into a new, empty folder does, and otherwise
// ends with extraction's own text.
TEST(OstrVerify, VerdictIsExtractionsIntoAnEmptyFolder) {
    const Bytes a = entry("a", "abc");
    const Bytes big = entry("big", Bytes(CHUNK_SIZE * 2 + 9, 'q'));
    const Bytes big_and_end = HEADER + big + END;
    const std::size_t big_content_at = HEADER.size() + 8 + 3 + 8;
    const std::vector<ContractCase> cases = {
        {"good", HEADER + a + entry("d/e/f", "def") + END},
        {"header alone", HEADER},
        {"empty archive", HEADER + END},
        {"same path twice", HEADER + a + entry("a", "again") + END},
        {"dot and empty components", HEADER + entry("./x//y/./z", "z") + END},
        {"double dot that stays inside", HEADER + entry("x/../y", "y") + END},
        {"empty file", ""},
        {"cut header", HEADER.substr(0, 5)},
        {"wrong magic", "OSTX" + be32(1) + END},
        {"version 0", "OSTR" + be32(0) + END},
        {"stray bytes where a length is due", HEADER + a + "abc", false, true},
        {"bytes after the end marker", HEADER + a + END + "\n"},
        {"path length over the limit", HEADER + be64(MAX_PATH_LENGTH + 1) + "x"},
        {"climbs out", HEADER + a + entry("../escape", "x") + END},
        {"climbs out from inside", HEADER + entry("d/../../escape", "x") + END},
        {"absolute", HEADER + entry("/tmp/ostr-verify-absolute", "x") + END},
        {"empty path", HEADER + entry("", "x") + END},
        {"NUL in path", HEADER + entry(Bytes("a\0b", 3), "x") + END},
        {"not UTF-8", HEADER + entry("caf\xE9", "x") + END},
        {"overlong UTF-8", HEADER + entry("\xC0\xAF", "x") + END},
        {"cut in a size", HEADER + be64(1) + "a" + be64(3).substr(0, 4), false, true},
        {"cut right after a size", HEADER + be64(1) + "a" + be64(3), false, true},
        {"cut in an early chunk", big_and_end.substr(0, big_content_at + CHUNK_SIZE / 2), false,
         true},
        {"cut in the last chunk", big_and_end.substr(0, big_content_at + 2 * CHUNK_SIZE + 1),
         false, true},
        {"cut in a digest", (HEADER + a + END).substr(0, HEADER.size() + a.size() - 1), false,
         true},
        {"corrupt", HEADER + a + corrupt_entry("b", "b") + END, false},
        {"file where a folder is needed", HEADER + a + entry("a/b", "x") + END, false},
        {"folder where a file is needed", HEADER + entry("a/b", "x") + a + END, false},
        {"name too long for the file system", HEADER + entry(Bytes(300, 'n'), "x") + END, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string archive = archive_file(dir, c.bytes);
        std::string inner = extraction_failure(archive, dir);

        Outcome run = run_ostr({"verify", archive});
        // Extraction takes an archive that ends after a whole entry; verify, which says the
        // archive is whole, does not.
        if (inner.empty() && !c.bytes.ends_with(END)) {
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.err, FAILED + std::string(NO_END_MARKER) + "\n");
            continue;
        }
        if (inner.empty()) {
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_TRUE(run.out.starts_with("OK: ")) << run.out;
            EXPECT_EQ(run.err, "");
            continue;
        }
        EXPECT_EQ(run.status, 1) << "extraction fails with: " << inner;
        EXPECT_EQ(run.out, "");
        if (c.same_text) {
            EXPECT_EQ(run.err, FAILED + inner + "\n");
        } else {
            auto lines = lines_of(run.err);
            ASSERT_FALSE(lines.empty());
            EXPECT_TRUE(lines.back().starts_with(FAILED)) << run.err;
            EXPECT_EQ(lines.back().starts_with(FAILED + std::string("The archive is cut short: it ends in entry ")),
                      c.cut)
                << run.err;
        }
    }
}

// Every file and folder below root, with what would show a write: type, size, content,
// permissions and modification time.
using Snapshot = std::map<std::string, std::tuple<unsigned, long long, long long, Bytes>>;

Snapshot snapshot(const fs::path& root) {
    Snapshot shot;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        struct stat st {};
        EXPECT_EQ(::lstat(it->path().c_str(), &st), 0);
        long long mtime = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
        shot[fs::relative(it->path(), root).string()] = {
            st.st_mode, static_cast<long long>(st.st_size), mtime,
            S_ISREG(st.st_mode) ? read_file(it->path()) : Bytes()};
    }
    return shot;
}

TEST(OstrVerify, WritesNothing) {
    TempDir root;
    // The archive sits beside the working folder, so that a path climbing out of the working
    // folder would land inside root, where the snapshot sees it.
    const fs::path planted = root / "planted";
    const std::vector<std::pair<std::string, Bytes>> archives = {
        {"good", HEADER + entry("a", "abc") + entry("d/b", "def") + END},
        {"corrupt", HEADER + entry("a", "abc") + corrupt_entry("d/b", "def") + END},
        {"hostile", HEADER + entry("d/ok", "ok") + entry("../planted", "x") + END},
        {"absolute", HEADER + entry("d/ok", "ok") + entry(planted.string(), "x") + END},
        {"cut", (HEADER + entry("d/ok", "ok") + entry("d/more", "more")).substr(0, 60)},
    };
    for (const auto& [name, bytes] : archives) write_file(root / "archives" / name, bytes);
    fs::create_directory(root / "work");
    write_file(root / "work/already-here", "x");

    for (const auto& [name, bytes] : archives) {
        SCOPED_TRACE(name);
        Snapshot before = snapshot(root.path());
        Outcome run = run_ostr({"verify", "../archives/" + name}, root / "work");
        EXPECT_EQ(run.status, name == "good" ? 0 : 1) << run.err;
        EXPECT_EQ(snapshot(root.path()), before);
        EXPECT_FALSE(fs::exists(planted));
    }
}

}  // namespace
}  // namespace ostrel::test
