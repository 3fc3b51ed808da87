// The browsing window's model, without a display: how listed paths become a tree, which of
// two entries of one path it shows, what the filter keeps, and a large archive's shape.

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <string>
#include <vector>

#include "browse/tree_model.h"

namespace ostrel::browse {
namespace {

Digest digest_of(int n) {
    Digest d{};
    d[0] = std::uint8_t(n);
    d[31] = std::uint8_t(n >> 8);
    return d;
}

// Entries with the digests first, first + 1...
std::vector<ListedEntry> listed(const std::vector<std::pair<std::string, std::uint64_t>>& entries,
                                int first = 1) {
    std::vector<ListedEntry> out;
    int n = first - 1;
    for (const auto& [path, size] : entries) out.push_back({path, size, digest_of(++n)});
    return out;
}

// The rows under `parent` as "name" and, for folders, "name/" followed by their rows in
// brackets: the whole tree the view would draw, in one string.
std::string drawn(const TreeModel& model, const QModelIndex& parent = {}) {
    std::string out;
    for (int row = 0; row < model.rowCount(parent); ++row) {
        const QModelIndex index = model.index(row, TreeModel::NAME_COLUMN, parent);
        EXPECT_EQ(model.parent(index), parent);
        // A row's node finds its way back to the row: a file's place is searched for.
        EXPECT_EQ(model.index_of(model.node_of(index)), index);
        if (!out.empty()) out += ' ';
        out += model.data(index).toString().toStdString();
        if (model.tree().is_folder(model.node_of(index))) out += "/[" + drawn(model, index) + "]";
    }
    return out;
}

std::string cell(const TreeModel& model, const std::string& path, int column, int role = Qt::DisplayRole) {
    return model.data(model.index_of(model.tree().find(path), column), role).toString().toStdString();
}

TEST(TreeModel, PathsBecomeFoldersAsExtractionLaysThemOut) {
    TreeModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Warning);
    // Two batches, as the listing hands them over, the second adding to folders of the first.
    model.append(listed({{"b/x.txt", 1}, {"a.txt", 2}, {"./b//y/./z", 3}}));
    model.append(listed({{"b/w/../v", 4}, {"c/", 5}}, 4));
    model.finish();
    model.sort(TreeModel::NAME_COLUMN);
    EXPECT_EQ(drawn(model), "b/[y/[z] v x.txt] a.txt c");
    EXPECT_EQ(model.tree().files(), 5u);
    EXPECT_EQ(model.tree().folders(), 2u);  // "w" is left by "..", as extraction leaves it
    EXPECT_EQ(summary_of(model.tree()).toStdString(), "5 files, 15 bytes in 2 folders");

    model.sort(TreeModel::SIZE_COLUMN, Qt::DescendingOrder);
    EXPECT_EQ(drawn(model), "b/[y/[z] v x.txt] c a.txt");  // folders first, either way
    model.sort(TreeModel::DIGEST_COLUMN, Qt::AscendingOrder);
    EXPECT_EQ(drawn(model), "b/[y/[z] x.txt v] a.txt c");
}

// The Type column names each file's type by its name, as the desktop's file types know it,
// and the icon is the type's own where the theme has one.
TEST(TreeModel, TypesComeFromTheDesktopsFileTypesByName) {
    TreeModel model;
    model.append(listed({{"trip/beach.jpg", 1}, {"trip/notes.txt", 2}, {"trip/odd.qqqzz", 3}}));
    model.finish();
    EXPECT_EQ(cell(model, "trip", TreeModel::TYPE_COLUMN), "Folder");
    EXPECT_EQ(cell(model, "trip/beach.jpg", TreeModel::TYPE_COLUMN), "JPEG image");
    EXPECT_EQ(cell(model, "trip/notes.txt", TreeModel::TYPE_COLUMN), "plain text document");
    // A name the database doesn't know is data of no known type, never nothing.
    EXPECT_FALSE(cell(model, "trip/odd.qqqzz", TreeModel::TYPE_COLUMN).empty());
    EXPECT_EQ(model.headerData(TreeModel::TYPE_COLUMN, Qt::Horizontal, Qt::DisplayRole).toString(), "Type");
}

TEST(TreeModel, APathThatComesTwiceShowsOnceAsTheLaterEntry) {
    TreeModel model;
    model.append(listed({{"d/f", 10}, {"g", 1}}));
    model.append(listed({{"d/./f", 7}}, 3));
    model.finish();
    EXPECT_EQ(drawn(model), "d/[f] g");
    EXPECT_EQ(model.tree().files(), 2u);
    EXPECT_EQ(cell(model, "d/f", TreeModel::SIZE_COLUMN), "7 bytes");
    EXPECT_EQ(cell(model, "d", TreeModel::SIZE_COLUMN), "7 bytes");  // the folder's total moves too
    EXPECT_EQ(cell(model, "d/f", TreeModel::DIGEST_COLUMN), hex_of(digest_of(3)).left(12).toStdString());
    EXPECT_EQ(cell(model, "d/f", TreeModel::DIGEST_COLUMN, Qt::AccessibleDescriptionRole),
              hex_of(digest_of(3)).toStdString());
    EXPECT_EQ(summary_of(model.tree()).toStdString(), "2 files, 8 bytes in 1 folder");
}

// "a" and "a/b" in one archive: extraction refuses the clash, and the tree shows one row
// that is a folder holding b and a file with its own digest.
TEST(TreeModel, AFileThatIsAFolderToo) {
    TreeModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Warning);
    model.append(listed({{"c", 4}, {"a", 1}}));
    model.append(listed({{"a/b", 2}, {"d/e", 8}}, 3));
    model.finish();
    model.sort(TreeModel::NAME_COLUMN);
    EXPECT_EQ(drawn(model), "a/[b] d/[e] c");
    const ArchiveTree::Node a = model.tree().find("a");
    EXPECT_TRUE(model.tree().is_file(a) && model.tree().is_folder(a));
    EXPECT_EQ(cell(model, "a", TreeModel::DIGEST_COLUMN, Qt::AccessibleDescriptionRole), hex_of(digest_of(2)).toStdString());
    EXPECT_EQ(cell(model, "a/b", TreeModel::DIGEST_COLUMN, Qt::AccessibleDescriptionRole), hex_of(digest_of(3)).toStdString());
    EXPECT_EQ(cell(model, "a", TreeModel::SIZE_COLUMN), "3 bytes");
    EXPECT_EQ(model.tree().files(), 4u);
    EXPECT_EQ(model.tree().folders(), 2u);
}

// The tree holds an entry at the path extraction writes it at, and of two that land on one
// path the later: the same cases as the codec's readers are held to (entry_path_test.cpp).
TEST(TreeModel, AnEntryStandsWhereExtractionWritesIt) {
    const struct {
        std::vector<std::pair<std::string, std::uint64_t>> entries;
        const char* path;
        int digest;  // of the entry found there, counting the first as 1
        std::uint64_t files;
    } cases[] = {
        {{{"a", 3}, {"a", 3}}, "a", 2, 1},
        {{{"d/a", 3}, {"d/x/../a", 3}}, "d/a", 2, 1},
        {{{"./d//a", 3}, {"d/a", 3}, {"b", 5}}, "d/a", 2, 2},
        {{{"x/../d/a", 3}}, "d/a", 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        TreeModel model;
        model.append(listed(c.entries));
        model.finish();
        const ArchiveTree::Node node = model.tree().find(c.path);
        ASSERT_NE(node, ArchiveTree::NONE);
        EXPECT_EQ(model.tree().digest(node), digest_of(c.digest));
        EXPECT_EQ(model.tree().files(), c.files);
    }
}

TEST(TreeModel, TheFilterKeepsTheFoldersOfWhatItKeeps) {
    TreeModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Warning);
    model.append(listed({{"Photos/2023/beach.JPG", 1}, {"Photos/2023/notes.txt", 1},
                         {"docs/Report.txt", 1}, {"docs/beachball/x", 1}, {"top.txt", 1},
                         {"Übersicht/Straße.md", 1}}));
    model.finish();
    model.sort(TreeModel::NAME_COLUMN);
    const struct {
        const char* filter;
        const char* shown;
    } cases[] = {
        {"BEACH", "docs/[beachball/[x]] Photos/[2023/[beach.JPG]]"},  // a folder's match keeps what is in it
        {"txt", "docs/[Report.txt] Photos/[2023/[notes.txt]] top.txt"},
        {"2023/n", "Photos/[2023/[notes.txt]]"},                    // across a slash
        {"übersicht/STRASSE", ""},
        {"ÜBERSICHT", "Übersicht/[Straße.md]"},                      // case ignored beyond ASCII
        {"nothing", ""},
        {"", "docs/[beachball/[x] Report.txt] Photos/[2023/[beach.JPG notes.txt]] Übersicht/[Straße.md] top.txt"},
    };
    for (const auto& c : cases) {
        model.set_filter(QString::fromUtf8(c.filter));
        EXPECT_EQ(drawn(model), c.shown) << c.filter;
    }
    // Sorting under a filter keeps it.
    model.set_filter("txt");
    model.sort(TreeModel::NAME_COLUMN, Qt::DescendingOrder);
    EXPECT_EQ(drawn(model), "Photos/[2023/[notes.txt]] docs/[Report.txt] top.txt");
}

TEST(TreeModel, DamagedMarksOnlyTheNodesNamed) {
    TreeModel model;
    model.append(listed({{"a/b", 1}, {"a/c", 1}, {"d", 1}}));
    model.finish();
    model.set_damaged({model.tree().find("a/c")});
    EXPECT_EQ(cell(model, "a/c", TreeModel::NAME_COLUMN, Qt::AccessibleDescriptionRole), "corrupt");
    EXPECT_EQ(cell(model, "a/b", TreeModel::NAME_COLUMN, Qt::AccessibleDescriptionRole), "file");
    EXPECT_EQ(cell(model, "a", TreeModel::NAME_COLUMN, Qt::AccessibleDescriptionRole), "folder");
    model.set_damaged({});
    EXPECT_EQ(cell(model, "a/c", TreeModel::NAME_COLUMN, Qt::AccessibleDescriptionRole), "file");
}

TEST(TreeModel, AHundredThousandEntries) {
    TreeModel model;
    constexpr int FOLDERS = 100, PER_FOLDER = 1000;
    for (int f = 0; f < FOLDERS; ++f) {
        std::vector<ListedEntry> batch;
        for (int i = 0; i < PER_FOLDER; ++i) {
            // Built by appending, which GCC 12 does not misread as an overlapping copy.
            std::string path = "f";
            path.append(std::to_string(f)).append("/e").append(std::to_string(i));
            batch.push_back({path, std::uint64_t(i), digest_of(i)});
        }
        model.append(batch);
    }
    model.finish();
    model.sort(TreeModel::NAME_COLUMN);
    EXPECT_EQ(model.rowCount(), FOLDERS);
    EXPECT_EQ(model.tree().files(), std::uint64_t(FOLDERS) * PER_FOLDER);
    const QModelIndex last = model.index(FOLDERS - 1, 0);
    EXPECT_EQ(model.data(last).toString(), "f99");
    EXPECT_EQ(model.rowCount(last), PER_FOLDER);
    EXPECT_EQ(model.data(model.index(PER_FOLDER - 1, 0, last)).toString(), "e999");
    model.set_filter("F42/E99");
    EXPECT_EQ(drawn(model), "f42/[e99 e990 e991 e992 e993 e994 e995 e996 e997 e998 e999]");
}

}  // namespace
}  // namespace ostrel::browse
