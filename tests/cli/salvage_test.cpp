// ostr salvage: what it prints of what was lost, its exit statuses, its refusals on the
// command line, and the line that verify adds when salvage would help.

#include <gtest/gtest.h>

#include "tests/cli/cli_support.h"

namespace ostrel::test {
namespace {

// Two files, one of them in a subfolder, so a run that recovers GOOD has to create d as well. The
// counts in the expected summaries rest on these two entries.
const Bytes GOOD = entry("a", "alpha") + entry("d/b", Bytes(3000, 'b'));
// The newline is part of the text, so the ends_with check below needs the hint to be the last
// whole line on stderr.
const std::string HINT = "ostr salvage can recover the entries after the damage\n";

// A path length far beyond the limit: the framing breaks at the entry's first byte.
Bytes broken(const Bytes& path) { return be64(1ull << 40) + path; }

TEST(OstrSalvage, PrintsWhatWasLostThenTheSummary) {
    struct Case {
        std::string name;
        Bytes bytes;
        std::vector<std::string> options;
        int status;
        std::string out;
        std::string err;
    };
    // Offset of the first byte after GOOD, which is where the broken entry starts in the
    // "unreadable" case.
    const std::uint64_t after_good = HEADER.size() + GOOD.size();
    // The range names its first and last byte, both included. broken("zzz") is 8 bytes of length
    // and 3 of path, 11 in all, so the last one lies at after_good + 10.
    const std::string lost = std::to_string(after_good) + "\u2013" + std::to_string(after_good + 10);
    // Status 0 goes only with an archive that gave up everything, end marker included: the one cut
    // at an entry's end yields both its files and still exits with 1. A corrupt entry counts
    // towards the total (2 of 3), but after unreadable bytes or a cut the summary gives no total.
    // With -q stdout stays empty, while a refused path is still told on stderr.
    const std::vector<Case> cases = {
        {"undamaged", HEADER + GOOD + END, {}, 0, "Recovered 2 of 2 files (0 corrupt, 0 bytes unreadable)\n", ""},
        {"empty", HEADER + END, {}, 0, "Recovered 0 of 0 files (0 corrupt, 0 bytes unreadable)\n", ""},
        {"quiet", HEADER + GOOD + END, {"-q"}, 0, "", ""},
        {"damaged", HEADER + corrupt_entry("bad", "x") + GOOD + END, {}, 1,
         "Corrupt: bad\nRecovered 2 of 3 files (1 corrupt, 0 bytes unreadable)\n", ""},
        {"damaged, kept", HEADER + corrupt_entry("bad", "x") + GOOD + END, {"--keep-damaged"}, 1,
         "Corrupt: bad (kept as bad.damaged)\nRecovered 2 of 3 files (1 corrupt, 0 bytes unreadable)\n", ""},
        {"unreadable", HEADER + GOOD + broken("zzz") + entry("c", "c") + END, {}, 1,
         "Lost: bytes " + lost + " of the archive\nRecovered 3 files (0 corrupt, 11 bytes "
         "unreadable); how many files the unreadable bytes held can't be known\n", ""},
        {"cut at an entry's end", HEADER + GOOD, {}, 1,
         "Lost: the end marker: the archive was cut short\nRecovered 2 files (0 corrupt, 0 "
         "bytes unreadable); how many files followed the cut can't be known\n", ""},
        {"refused", HEADER + entry("/abs", "x") + GOOD + END, {"-q"}, 1, "",
         "ostr: Not written: Absolute path in archive: /abs\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so that a d/b left by an earlier one can't pass for this
        // one's.
        TempDir dir;
        std::vector<std::string> args = {"salvage"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(archive_file(dir, c.bytes));
        args.push_back((dir / "out").string());
        Outcome run = run_ostr(args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
        // Every case but "empty" holds GOOD, so d/b must come out whole whatever damage or refusal
        // comes before or after it.
        if (c.name != "empty") {
            EXPECT_EQ(read_file(dir / "out/d/b"), Bytes(3000, 'b'));
        }
    }
}

TEST(OstrSalvage, FolderDefaultsAsForExtractAndFailuresAreOneLine) {
    TempDir dir;
    archive_file(dir, HEADER + GOOD + END, "photos.ostr");
    // No output folder is given: it comes from the archive's name without .ostr, and lands in the
    // working folder.
    Outcome run = run_ostr({"--no-sync", "salvage", "photos.ostr"}, dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(read_file(dir / "photos/a"), "alpha");

    // An archive that can't be opened is a failure at run time, with status 1, unlike the usage
    // errors below, which give 2.
    run = run_ostr({"salvage", (dir / "missing.ostr").string(), (dir / "out").string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "ostr: Salvage failed: " + (dir / "missing.ostr").string() +
                           ": No such file or directory\n");
}

TEST(OstrSalvage, UsageErrors) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"salvage", "-", "out"}, {"extract", "--keep-damaged", "a.ostr"}, {"salvage"},
             {"salvage", "a.ostr", "out", "more"}, {"salvage", "noname"}}) {
        // The last argument differs in each case, so it is enough to tell which one failed.
        SCOPED_TRACE(args.back());
        Outcome run = run_ostr(args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find("Usage:"), std::string::npos);
    }
}

// Only after a fault in the framing, and only where an entry that matches lies beyond it.
TEST(OstrSalvage, VerifyPointsToSalvageWhereItWouldHelp) {
    struct Case {
        Bytes bytes;
        bool hint;
    };
    // In the second case only the end marker follows the fault, so there is nothing more to
    // recover. The last two fail on a digest and on a path, with the framing intact.
    for (const Case& c : std::vector<Case>{
             {HEADER + GOOD + broken("zzz") + entry("c", "c") + END, true},
             {HEADER + GOOD + broken("zzz") + END, false},
             {HEADER + corrupt_entry("bad", "x") + GOOD + END, false},
             {HEADER + entry("/abs", "x") + GOOD + END, false},
         }) {
        TempDir dir;
        Outcome run = run_ostr({"verify", archive_file(dir, c.bytes)});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err.ends_with(HINT), c.hint) << run.err;
    }
}

}  // namespace
}  // namespace ostrel::test
