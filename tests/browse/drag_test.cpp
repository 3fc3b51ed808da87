// What a drag out of the browsing window offers, without a display server's drag: the data
// the window hands to the drag is read as a drop target reads it. The files must be checked
// copies with the archive's bytes, a damaged file must keep the whole drag from starting,
// and nothing may be written anywhere but the window's private folder.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMimeData>
#include <QSignalSpy>
#include <QUrl>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "browse/browse_window.h"
#include "codec/zstd_frames.h"
#include "tests/test_support.h"

namespace ostrel::browse {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::TempDir;

// a.txt, sub/c.txt, sub/d.bin and b.txt, with b.txt's digest wrong where `damaged`.
Bytes archive_bytes(bool damaged) {
    return test::HEADER + test::entry("a.txt", "alpha\n") + test::entry("sub/c.txt", "charlie\n") +
           test::entry("sub/d.bin", std::string("\0\x01\xff", 3)) +
           (damaged ? test::entry_with_wrong_digest("b.txt", "bravo\n") : test::entry("b.txt", "bravo\n")) +
           test::END;
}

class DragOut : public ::testing::Test {
  protected:
    void SetUp() override {
        runtime_ = temp_ / "runtime";
        fs::create_directories(runtime_);
        fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
        ::setenv("XDG_CACHE_HOME", runtime_.c_str(), 1);
        fs::create_directories(temp_ / "archives");
        ::umask(022);
    }

    // The window on an archive, with its table read.
    std::unique_ptr<BrowseWindow> open(bool damaged) {
        const fs::path archive = temp_ / "archives" / (damaged ? "damaged.ostr" : "sound.ostr");
        test::write_file(archive, archive_bytes(damaged));
        auto window = std::make_unique<BrowseWindow>(archive.string());
        QSignalSpy ended(window.get(), &BrowseWindow::listing_ended);
        window->start();
        EXPECT_TRUE(ended.wait(20000));
        return window;
    }

    static void select(BrowseWindow& window, const std::vector<std::string>& paths) {
        QItemSelectionModel* selection = window.view()->selectionModel();
        selection->clear();
        for (const std::string& path : paths) {
            const QModelIndex index = window.model()->index_of(window.model()->tree().find(path));
            ASSERT_TRUE(index.isValid()) << path;
            selection->select(index, QItemSelectionModel::Select | QItemSelectionModel::Rows);
        }
    }

    TempDir temp_;
    fs::path runtime_;
};

TEST_F(DragOut, OffersCheckedReadOnlyCopiesInThePrivateFolderOnly) {
    const struct {
        std::vector<std::string> selected;
        std::map<std::string, Bytes> offered;  // what each URL holds, by its path in the copy
    } cases[] = {
        {{"a.txt"}, {{"a.txt", "alpha\n"}}},
        {{"a.txt", "sub/d.bin"}, {{"a.txt", "alpha\n"}, {"sub/d.bin", std::string("\0\x01\xff", 3)}}},
        // A folder is offered as the folder, holding what is under it.
        {{"sub"}, {{"sub/c.txt", "charlie\n"}, {"sub/d.bin", std::string("\0\x01\xff", 3)}}},
    };
    auto window = open(false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selected.front());
        select(*window, c.selected);
        const std::unique_ptr<QMimeData> data = window->drag_data();
        ASSERT_TRUE(data) << window->outcome()->text().toStdString();
        const fs::path folder = window->private_folder_made();
        ASSERT_EQ(folder.parent_path(), runtime_);
        EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
        ASSERT_EQ(data->urls().size(), qsizetype(c.selected.size()));
        std::map<std::string, Bytes> offered;
        for (const QUrl& url : data->urls()) {
            ASSERT_TRUE(url.isLocalFile());
            const fs::path path = url.toLocalFile().toStdString();
            // Under a copy folder of the private folder, at the entry's own path.
            const fs::path copy = folder / *path.lexically_relative(folder).begin();
            ASSERT_EQ(copy.filename().string().rfind("copy-", 0), 0u) << path;
            std::vector<fs::path> files{path};
            if (fs::is_directory(path)) {
                files.clear();
                for (const auto& [inner, bytes] : test::tree_files(path)) files.push_back(path / inner);
            }
            for (const fs::path& file : files) {
                offered[file.lexically_relative(copy).string()] = test::read_file(file);
                // The mode extraction gives, under the test's umask of 022: a file manager
                // keeps it, and the user can edit what they dragged out.
                EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
                          fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read)
                    << file;
            }
        }
        EXPECT_EQ(offered, c.offered);
    }
    // Nothing beside the archive, nothing in the runtime folder but the private one.
    EXPECT_EQ(test::tree_paths(temp_ / "archives"), std::vector<std::string>{"sound.ostr"});
    const fs::path folder = window->private_folder_made();
    EXPECT_EQ(test::tree_paths(runtime_).front(), folder.filename().string());
    for (const std::string& path : test::tree_paths(runtime_))
        EXPECT_EQ(path.rfind(folder.filename().string(), 0), 0u) << path;
    // And it goes with the window.
    window.reset();
    EXPECT_TRUE(test::tree_paths(runtime_).empty());
}

TEST_F(DragOut, ADamagedFileStopsTheDragAndLeavesNoCopy) {
    auto window = open(true);
    for (const std::vector<std::string>& selected : {std::vector<std::string>{"b.txt"},
                                                     std::vector<std::string>{"a.txt", "b.txt"}}) {
        select(*window, selected);
        EXPECT_FALSE(window->drag_data()) << selected.size();
        const std::string said = window->outcome()->text().toStdString();
        EXPECT_EQ(said.rfind("Nothing was dragged: ", 0), 0u) << said;
        EXPECT_NE(said.find("b.txt"), std::string::npos) << said;
        // The private folder holds no copy, whole or half made.
        EXPECT_TRUE(fs::is_empty(window->private_folder_made()));
    }
    // The sound files of a damaged archive still go.
    select(*window, {"a.txt"});
    const std::unique_ptr<QMimeData> data = window->drag_data();
    ASSERT_TRUE(data);
    EXPECT_EQ(test::read_file(data->urls().front().toLocalFile().toStdString()), "alpha\n");
    EXPECT_EQ(test::tree_paths(temp_ / "archives"), std::vector<std::string>{"damaged.ostr"});
}

// One file of a compressed archive comes from its own frames, as Open takes it: a damaged
// frame before it does not stop its drag, and a drag of more than one still meets it.
TEST_F(DragOut, OneFileOfACompressedArchiveComesFromItsOwnFrames) {
    const fs::path archive = temp_ / "archives" / "sound.ostr.zst";
    test::write_compressed(archive, test::HEADER + test::entry("big", test::letters(zstd::FRAME_SIZE, 1)) +
                                        test::entry("sub/c.txt", "charlie\n") + test::END);
    {
        const FileHandle fd(::open(archive.c_str(), O_RDWR | O_CLOEXEC));
        const auto frames = zstd::indexed_frames(fd.get(), archive);
        ASSERT_TRUE(frames);
        const zstd::Frame first = frames->frames()[0];
        const char harm = 0x5A;
        ASSERT_EQ(::pwrite(fd.get(), &harm, 1, static_cast<off_t>(first.at + first.stored / 2)), 1);
    }
    auto window = std::make_unique<BrowseWindow>(archive.string());
    QSignalSpy ended(window.get(), &BrowseWindow::listing_ended);
    window->start();
    ASSERT_TRUE(ended.wait(20000));

    select(*window, {"sub/c.txt"});
    const std::unique_ptr<QMimeData> data = window->drag_data();
    ASSERT_TRUE(data) << window->outcome()->text().toStdString();
    ASSERT_EQ(data->urls().size(), 1);
    const fs::path copy = data->urls().front().toLocalFile().toStdString();
    EXPECT_EQ(copy.filename(), "c.txt");
    EXPECT_EQ(test::read_file(copy), "charlie\n");

    select(*window, {"big", "sub/c.txt"});
    EXPECT_FALSE(window->drag_data());
    EXPECT_EQ(window->outcome()->text().toStdString().rfind("Nothing was dragged: ", 0), 0u);
}

}  // namespace
}  // namespace ostrel::browse

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
