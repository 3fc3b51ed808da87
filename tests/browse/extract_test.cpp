// What the browsing window's extraction leaves in the user's folder when someone else writes
// there meanwhile: only names that nothing had are taken, what moved in stays, and the words
// say how much went in.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "browse/browse_window.h"
#include "tests/test_support.h"

namespace ostrel::browse {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::TempDir;

std::string file_name(int n) {
    char name[16];
    std::snprintf(name, sizeof name, "f%03d.txt", n);
    return name;
}

// Another program takes one of the archive's names in the destination after the window has
// looked for clashes and before its files move in. Every file moved by then stays whole,
// the taken name keeps the other program's bytes, and nothing hidden is left.
TEST(BrowseExtract, NameTakenMeanwhileStopsTheMoveThereAndSaysHowFar) {
    TempDir temp;
    constexpr int FILES = 101;
    Bytes archive = test::HEADER;
    std::vector<Target> targets;
    for (int n = 0; n < FILES; ++n) {
        archive += test::entry(file_name(n), "content " + std::to_string(n));
        targets.push_back({file_name(n), false});
    }
    test::write_file(temp.path() / "photos.ostr", archive + test::END);
    const fs::path destination = temp.path() / "dest";
    fs::create_directories(destination);

    std::atomic<bool> cancel{false};
    bool taken = false;
    const ExtractOutcome outcome = extract_choice(
        (temp.path() / "photos.ostr").string(), destination.string(), {}, targets, cancel,
        [&](const Progress&) {
            if (!taken) test::write_file(destination / "f050.txt", "theirs");
            taken = true;
        });
    ASSERT_TRUE(taken);
    EXPECT_EQ(outcome.end, End::failed);
    EXPECT_EQ(outcome.taken, "f050.txt");
    EXPECT_EQ(outcome.files, std::uint64_t(FILES));
    EXPECT_EQ(test::read_file(destination / "f050.txt"), "theirs");
    std::uint64_t ours = 0;
    for (const auto& [path, content] : test::tree_files(destination)) {
        if (path == "f050.txt") continue;
        EXPECT_EQ(content, "content " + std::to_string(std::stoi(path.substr(1, 3)))) << path;
        ++ours;
    }
    EXPECT_EQ(ours, outcome.moved);
    EXPECT_EQ(test::tree_paths(destination).size(), ours + 1) << "a hidden folder stays";

    // The files move by name, so the ones before the taken name went in.
    EXPECT_EQ(outcome.moved, 50u);
    EXPECT_EQ(BrowseWindow::describe_extraction(outcome, "dest").toStdString(),
              "Extracted 50 of 101 files into dest; f050.txt exists already: the other 51 were not written");
}

// A failure on a damaged last entry, and a cancel, remove the staging folder and nothing of
// what the destination held: the user's file and folder stay as they were.
TEST(BrowseExtract, FailureAndCancelRemoveOnlyTheStagingFolder) {
    for (const bool cancelled : {false, true}) {
        SCOPED_TRACE(cancelled ? "cancelled" : "damaged last entry");
        TempDir temp;
        const Bytes big(3 << 20, 'x');
        test::write_file(temp.path() / "photos.ostr",
                         test::HEADER + test::entry("a", big) + test::entry("sub/b", big) +
                             test::entry_with_wrong_digest("z", "last") + test::END);
        const fs::path destination = temp.path() / "dest";
        test::write_file(destination / "mine.txt", "mine");
        std::atomic<bool> cancel{false};
        const ExtractOutcome outcome =
            extract_choice((temp.path() / "photos.ostr").string(), destination.string(), {},
                           {{"a", false}, {"sub", true}, {"sub/b", false}, {"z", false}}, cancel,
                           [&](const Progress&) {
                               if (!fs::exists(destination / "theirs"))
                                   test::write_file(destination / "theirs/keep.txt", "theirs");
                               cancel = cancelled;
                           });
        EXPECT_EQ(outcome.end, cancelled ? End::cancelled : End::failed);
        EXPECT_EQ(test::tree_paths(destination),
                  (std::vector<std::string>{"mine.txt", "theirs", "theirs/keep.txt"}));
    }
}

}  // namespace
}  // namespace ostrel::browse
