// What the browsing window's Open hands to the desktop: the entry the window lists for the
// path, from the archive the window listed, or nothing and a reason.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>

#include <QApplication>
#include <QItemSelectionModel>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <QLineEdit>
#include <QLabel>
#include <QAction>
#include <QUrl>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include "browse/browse_window.h"
#include "codec/zstd_frames.h"
#include "tests/test_support.h"

namespace ostrel::browse {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::TempDir;

class Open : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(temp_ / "runtime");
        fs::permissions(temp_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
        ::setenv("XDG_CACHE_HOME", (temp_ / "runtime").c_str(), 1);
    }

    // The window on photos.ostr holding `entries`, its table read, with Open's URLs noted.
    std::unique_ptr<BrowseWindow> listed(const Bytes& entries) {
        test::write_file(archive_, test::HEADER + entries + test::END);
        auto window = std::make_unique<BrowseWindow>(archive_.string());
        window->open_file = [this](const QString& path, std::function<void(const QString&)> done) {
            opened_ = path.toStdString();
            done(opener_failure_);
        };
        QSignalSpy ended(window.get(), &BrowseWindow::listing_ended);
        window->start();
        EXPECT_TRUE(ended.wait(20000));
        return window;
    }

    // Opens `path` and returns what the window said.
    std::string open(BrowseWindow& window, const std::string& path) {
        opened_.clear();
        const QModelIndex index = window.model()->index_of(window.model()->tree().find(path));
        EXPECT_TRUE(index.isValid()) << path;
        window.view()->selectionModel()->select(index, QItemSelectionModel::ClearAndSelect |
                                                           QItemSelectionModel::Rows);
        QSignalSpy ended(&window, &BrowseWindow::job_ended);
        window.open_current();
        EXPECT_TRUE(ended.wait(20000));
        return window.outcome()->text().toStdString();
    }

    TempDir temp_;
    QString opener_failure_;  // what the opener says, where it fails
    fs::path archive_ = temp_ / "photos.ostr";
    std::string opened_;
};

// A path stored twice is listed once, as its later entry, which is what extraction leaves;
// Open gives that one, and a damaged earlier copy does not stand in its way.
TEST_F(Open, TakesTheLaterEntryOfAPathStoredTwice) {
    const struct {
        const char* name;
        Bytes first;
    } cases[] = {
        {"both intact", test::entry("a.txt", "first\n")},
        {"the first damaged", test::entry_with_wrong_digest("a.txt", "first\n")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto window = listed(test::entry("b.txt", "bravo\n") + c.first + test::entry("a.txt", "later\n"));
        EXPECT_EQ(open(*window, "a.txt"), "Opened a.txt: its digest matches");
        ASSERT_FALSE(opened_.empty());
        EXPECT_EQ(fs::path(opened_).filename(), "a.txt");
        EXPECT_EQ(test::read_file(opened_), "later\n");
    }
}

// A compressed archive is listed and opened as the plain one: the window's tree from its
// index, the file from its frames, its digest checked.
TEST_F(Open, TakesACompressedArchive) {
    const fs::path packed = temp_ / "photos.ostr.zst";
    test::write_compressed(packed, test::HEADER + test::entry("b.txt", "bravo\n") +
                                       test::entry("sub/a.txt", "alpha\n") + test::END);
    auto window = std::make_unique<BrowseWindow>(packed.string());
    window->open_file = [this](const QString& path, std::function<void(const QString&)> done) {
        opened_ = path.toStdString();
        done({});
    };
    QSignalSpy ended(window.get(), &BrowseWindow::listing_ended);
    window->start();
    ASSERT_TRUE(ended.wait(20000));
    EXPECT_EQ(open(*window, "sub/a.txt"), "Opened sub/a.txt: its digest matches");
    ASSERT_FALSE(opened_.empty());
    EXPECT_EQ(test::read_file(opened_), "alpha\n");
}

// Bytes this process has read so far, from any file, on any thread.
std::uint64_t bytes_read() {
    std::istringstream io(test::read_file("/proc/self/io"));
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    ADD_FAILURE() << "no rchar in /proc/self/io";
    return 0;
}

// Open of one small entry of a compressed archive reads its frame, the table and the index,
// not the frames before it, so a damaged frame elsewhere is no concern of its; its digest
// is still checked before the copy is handed on.
TEST_F(Open, ReadsOnlyTheFramesOfTheEntryOfACompressedArchive) {
    const struct {
        const char* name;
        bool first_frame_damaged;
        Bytes last;
        std::string said;
    } cases[] = {
        {"intact", false, test::entry("a.txt", "alpha\n"), "Opened a.txt: its digest matches"},
        {"an earlier frame damaged", true, test::entry("a.txt", "alpha\n"), "Opened a.txt: its digest matches"},
        {"the entry damaged", false, test::entry_with_wrong_digest("a.txt", "alpha\n"),
         "a.txt was not opened: it is corrupt: its content does not match its digest"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Two entries of a frame each before a.txt, which lies in the third.
        const fs::path packed = temp_ / "photos.ostr.zst";
        test::write_compressed(packed, test::HEADER + test::entry("one", test::letters(zstd::FRAME_SIZE, 1)) +
                                           test::entry("two", test::letters(zstd::FRAME_SIZE, 2)) + c.last +
                                           test::END);
        const std::uint64_t file_size = fs::file_size(packed);
        if (c.first_frame_damaged) {
            const FileHandle fd(::open(packed.c_str(), O_RDWR | O_CLOEXEC));
            const auto frames = zstd::indexed_frames(fd.get(), packed);
            ASSERT_TRUE(frames);
            ASSERT_EQ(frames->frames().size(), 4u);  // three of the archive, and the index
            const zstd::Frame first = frames->frames()[0];
            const char harm = 0x5A;
            ASSERT_EQ(::pwrite(fd.get(), &harm, 1, static_cast<off_t>(first.at + first.stored / 2)), 1);
        }
        auto window = std::make_unique<BrowseWindow>(packed.string());
        opened_.clear();
        window->open_file = [this](const QString& path, std::function<void(const QString&)> done) {
            opened_ = path.toStdString();
            done({});
        };
        QSignalSpy listing(window.get(), &BrowseWindow::listing_ended);
        window->start();
        ASSERT_TRUE(listing.wait(20000));
        const std::uint64_t before = bytes_read();
        EXPECT_EQ(open(*window, "a.txt"), c.said);
        EXPECT_LT(bytes_read() - before, file_size / 10);
        if (c.said.starts_with("Opened")) {
            ASSERT_FALSE(opened_.empty());
            EXPECT_EQ(test::read_file(opened_), "alpha\n");
        } else {
            EXPECT_TRUE(opened_.empty());
            EXPECT_TRUE(fs::is_empty(window->private_folder_made()));
        }
    }
}

// "Opened" is said once the opener has said it opened the file; an opener that found no
// program for it (xdg-open's status 3 on a desktop it doesn't know) is named instead, and
// the copy is an ordinary file that the program given it may change.
TEST_F(Open, SaysOpenedOnlyOnceTheOpenerDid) {
    auto window = listed(test::entry("a.txt", "alpha\n"));
    opener_failure_ = "xdg-open ended with status 3: xdg-open: no method available for opening 'a.txt'";
    EXPECT_EQ(open(*window, "a.txt"),
              "a.txt was not opened: xdg-open ended with status 3: xdg-open: no method available for opening 'a.txt'");
    ASSERT_FALSE(opened_.empty());
    EXPECT_NE(fs::status(opened_).permissions() & fs::perms::owner_write, fs::perms::none);
    // The copies go to the user's cache, never to the small tmpfs of the runtime folder.
    EXPECT_EQ(fs::path(opened_).parent_path().parent_path().parent_path(), temp_ / "runtime");
}

// Under a filter, Extract Selected takes what is shown: a folder selected gives its matches,
// not the whole folder, and the button and the status line say how many; the results are
// opened out on screen whatever the tree's size.
TEST_F(Open, ExtractSelectedUnderAFilterTakesTheMatchesShown) {
    Bytes entries;
    for (int n = 0; n < 40; ++n)
        entries += test::entry("trip/" + std::string(n % 10 == 0 ? "beach-" : "town-") + std::to_string(n) + ".jpg",
                               "jpeg " + std::to_string(n));
    auto window = listed(entries);
    window->show();
    window->filter_field()->setText("beach");
    EXPECT_TRUE(QTest::qWaitFor([&] { return window->status()->text().contains("match"); }, 5000));
    EXPECT_EQ(window->status()->text().toStdString(), "4 files match \u201cbeach\u201d");
    const QModelIndex trip = window->model()->index_of(window->model()->tree().find("trip"));
    EXPECT_TRUE(window->view()->isExpanded(trip));
    window->view()->selectionModel()->select(trip, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    EXPECT_EQ(window->extract_selected_action()->text().toStdString(), "Extract 4 Shown\u2026");

    const fs::path destination = temp_ / "dest";
    fs::create_directories(destination);
    window->choose_folder = [&](const std::function<void(const QString&)>& chosen) {
        chosen(QString::fromStdString(destination.string()));
    };
    QSignalSpy ended(window.get(), &BrowseWindow::job_ended);
    window->extract_selected();
    ASSERT_TRUE(ended.wait(20000));
    EXPECT_EQ(test::tree_paths(destination / "trip"),
              (std::vector<std::string>{"beach-0.jpg", "beach-10.jpg", "beach-20.jpg", "beach-30.jpg"}));
    window->filter_field()->clear();
    EXPECT_TRUE(QTest::qWaitFor([&] { return window->model()->filter().isEmpty(); }, 5000));
    EXPECT_EQ(window->extract_selected_action()->text().toStdString(), "Extract Selected\u2026");
}

// Open With… hands the checked copy to the program chosen, through its desktop file, and
// says "Opened" once that program has been started.
TEST_F(Open, OpenWithStartsTheProgramChosen) {
    auto window = listed(test::entry("a.txt", "alpha\n"));
    const fs::path script = temp_ / "record.sh", got = temp_ / "got";
    test::write_file(script, "#!/bin/sh\ncat \"$1\" > " + got.string() + ".part && mv " + got.string() +
                                 ".part " + got.string() + "\n");
    fs::permissions(script, fs::perms::owner_all);
    const fs::path desktop = temp_ / "recorder.desktop";
    test::write_file(desktop, "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + script.string() + " %f\n");
    QString asked;
    window->choose_application = [&](const QString& type, std::function<void(const QString&)> chosen) {
        asked = type;
        chosen(QString::fromStdString(desktop.string()));
    };
    const QModelIndex index = window->model()->index_of(window->model()->tree().find("a.txt"));
    window->view()->setCurrentIndex(index);
    window->view()->selectionModel()->select(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    window->open_with();
    EXPECT_TRUE(QTest::qWaitFor([&] { return window->outcome()->text().startsWith("Opened"); }, 20000))
        << window->outcome()->text().toStdString();
    EXPECT_EQ(window->outcome()->text().toStdString(), "Opened a.txt: its digest matches");
    EXPECT_EQ(asked.toStdString(), "text/plain");
    EXPECT_TRUE(QTest::qWaitFor([&] { return fs::exists(got); }, 10000));
    EXPECT_EQ(test::read_file(got), "alpha\n");
}

// The archive packed again in place, or another file renamed over it, after the window
// listed it: Open refuses, whatever the new file holds, and copies nothing.
TEST_F(Open, RefusesAnArchiveChangedSinceItWasListed) {
    for (const bool renamed : {false, true}) {
        SCOPED_TRACE(renamed ? "another file renamed over it" : "packed again in place");
        auto window = listed(test::entry("a.txt", "alpha\n"));
        const Bytes again = test::HEADER + test::entry("a.txt", "other\n") + test::END;
        if (renamed) {
            test::write_file(temp_ / "new.ostr", again);
            fs::rename(temp_ / "new.ostr", archive_);
        } else {
            // Same size, same inode: only the time of the change tells, which a clock that
            // ticks coarsely might not move within the test, so it is moved on by hand.
            const auto listed_at = fs::last_write_time(archive_);
            test::write_file(archive_, again);
            fs::last_write_time(archive_, listed_at + std::chrono::seconds(1));
        }
        EXPECT_EQ(open(*window, "a.txt"), "a.txt was not opened: photos.ostr changed since it was opened; reopen it");
        EXPECT_TRUE(opened_.empty());
        EXPECT_TRUE(fs::is_empty(window->private_folder_made()));
    }
}

// A damaged file is not opened, in Open's words, and leaves no copy.
TEST_F(Open, RefusesADamagedFile) {
    auto window = listed(test::entry("a.txt", "alpha\n") + test::entry_with_wrong_digest("b.txt", "bravo\n"));
    EXPECT_EQ(open(*window, "b.txt"), "b.txt was not opened: it is corrupt: its content does not match its digest");
    EXPECT_TRUE(opened_.empty());
    EXPECT_TRUE(fs::is_empty(window->private_folder_made()));
}

}  // namespace
}  // namespace ostrel::browse

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
