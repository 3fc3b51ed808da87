// The window's view of an ArchiveTree: one row a node, with the node as the index's id, so
// that a million entries cost no item object each. Rows appear as the listing hands them
// over, sort by any column with folders first, and narrow to a filter.
#pragma once

#include <QAbstractItemModel>
#include <QString>
#include <cstdint>
#include <string>
#include <vector>

#include "browse/archive_tree.h"

namespace ostrel::browse {

struct ListedEntry {
    std::string path;
    std::uint64_t size;
    Digest digest;
};

class TreeModel : public QAbstractItemModel {
    Q_OBJECT

  public:
    enum ColumnIndex { NAME_COLUMN, SIZE_COLUMN, DIGEST_COLUMN, COLUMNS };

    explicit TreeModel(QObject* parent = nullptr);

    // Takes a batch of listed entries; the rows they add appear at once.
    void append(const std::vector<ListedEntry>& entries);
    // The same in two steps: add() takes the entries into the tree, and tell() shows the
    // view every row added since the last. A view lays out all its rows again each time it
    // is told of more, so a million entries are told in a few steps, not one a batch.
    void add(const std::vector<ListedEntry>& entries);
    void tell();
    // The nodes the view has been told of, ROOT counted.
    std::size_t told_nodes() const { return untold_from_; }
    // The listing has ended: rows may now be sorted.
    void finish();
    bool finished() const { return finished_; }

    // Narrows the rows to the paths holding `text`, ignoring case; "" shows all.
    void set_filter(const QString& text);
    QString filter() const { return filter_; }
    // Whether the node is shown: every node without a filter, a match or a folder of one
    // under it.
    bool is_shown(ArchiveTree::Node node) const { return filter_.isEmpty() || (node < kept_.size() && kept_[node]); }

    // Marks these nodes damaged, and every other not; an empty list clears the marks.
    void set_damaged(const std::vector<ArchiveTree::Node>& nodes);
    bool is_damaged(ArchiveTree::Node node) const { return node < damaged_.size() && damaged_[node]; }

    const ArchiveTree& tree() const { return tree_; }
    ArchiveTree& tree() { return tree_; }
    ArchiveTree::Node node_of(const QModelIndex& index) const;
    QModelIndex index_of(ArchiveTree::Node node, int column = NAME_COLUMN) const;

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;
    bool hasChildren(const QModelIndex& parent = {}) const override;

  private:
    const std::vector<ArchiveTree::Node>& rows(ArchiveTree::Node folder) const;
    std::uint32_t row_of(ArchiveTree::Node node) const;
    // The rows each folder shows under the filter, in the tree's order.
    void build_filtered();

    ArchiveTree tree_;
    bool finished_ = false;
    int sort_column_ = -1;
    Qt::SortOrder sort_order_ = Qt::AscendingOrder;
    // How many of each folder's children the view has been told of, by folder number;
    // rows added to the tree are told in batches.
    std::vector<std::uint32_t> told_;
    std::size_t untold_from_ = 1;  // the first node the view has not been told of
    QString filter_;
    std::vector<std::uint8_t> kept_;  // by node, under a filter
    // By folder number, for kept folders: the rows each shows, and its own row.
    struct Filtered {
        std::vector<ArchiveTree::Node> rows;
        std::uint32_t position = 0;
    };
    std::vector<Filtered> filtered_;
    std::vector<std::uint8_t> damaged_;  // by node, once Verify has marked any
};

// The digest in hex, all 64 digits.
QString hex_of(const Digest& digest);
// "3 files, 1.2 MiB in 2 folders".
QString summary_of(const ArchiveTree& tree);

}  // namespace ostrel::browse
