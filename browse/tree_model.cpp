/*
 * Answers a view's questions about an archive's tree as a Qt item model, each index carrying its
 * node number as the internal id, so that it can be turned back into a node without a lookup. New
 * entries go into the tree first and are shown by a later call, and until then the row counts in
 * told_ keep them from the view. A filter builds its own lists of rows, and an empty kept_ is the
 * sign that none is set. Sorting waits until the listing has ended, since told_ counts only
 * leading rows.
 */
#include "browse/tree_model.h"

#include <QApplication>
#include <QBrush>
#include <QColor>
#include <QIcon>
#include <QStyle>
#include <algorithm>

#include "codec/archive.h"
#include "qtkit/words.h"

namespace ostrel::browse {

namespace {

using Node = ArchiveTree::Node;

// The cell shows this much of the digest's 64 digits; the tooltip and the accessible description
// carry all of them.
constexpr int SHOWN_DIGITS = 12;

using qtkit::counted;
using qtkit::shown;

// Decides which way set_filter() matches: letters beyond ASCII need Unicode's rules to ignore
// case, and so a decoded path.
bool is_ascii(const QString& text) {
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x80; });
}

// Icons come from the style, which only a widget application has; a model driven by tests
// without a display shows none.
QIcon style_icon(QStyle::StandardPixmap which) {
    auto* application = qobject_cast<QApplication*>(QCoreApplication::instance());
    return application ? QApplication::style()->standardIcon(which) : QIcon();
}

}  // namespace

QString hex_of(const Digest& digest) {
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest.data()),
                                          qsizetype(digest.size()))
                                   .toHex());
}

QString summary_of(const ArchiveTree& tree) {
    return counted(tree.files(), "file", "files") + ", " + qtkit::size_text(tree.bytes()) + " in " +
           counted(tree.folders(), "folder", "folders");
}

// The root's slot is there from the start, so that rowCount() can be asked of a model with no
// entries.
TreeModel::TreeModel(QObject* parent) : QAbstractItemModel(parent), told_(1, 0) {}

void TreeModel::append(const std::vector<ListedEntry>& entries) {
    add(entries);
    tell();
}

void TreeModel::add(const std::vector<ListedEntry>& entries) {
    for (const ListedEntry& entry : entries) tree_.add(entry.path, entry.size, entry.digest);
    // New folders start with no rows told, so rowCount() goes on giving the view its old counts
    // until tell() announces the rest.
    told_.resize(tree_.folder_numbers(), 0);
}

void TreeModel::tell() {
    const std::size_t from = untold_from_;
    // Moved on before the filter branch returns, so that the rows its reset shows count as told
    // too.
    untold_from_ = tree_.nodes();
    // A new match can bring an old, hidden folder into the middle of its parent's rows, which the
    // appending steps below can't express, so the filter is run again and the model reset.
    if (!filter_.isEmpty()) {
        set_filter(filter_);
        return;
    }
    // The folders with new children, parents before their own children: a folder is told
    // of its rows only once its own row has been told of. Every new row is a new node, so
    // this covers a file that became a folder as well, as in a clash.
    std::vector<Node> touched;
    Node last = ArchiveTree::NONE;
    for (Node node = Node(from); node < tree_.nodes(); ++node) {
        // This drops only repeats in a row; a folder met again later is removed by the sort and
        // unique below.
        if (tree_.parent(node) != last) touched.push_back(last = tree_.parent(node));
    }
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    for (Node folder : touched) {
        const auto count = std::uint32_t(tree_.children(folder).size());
        std::uint32_t& told = told_[tree_.folder_number(folder)];
        // A set_filter() since the last tell() has counted these rows already: its reset sets
        // told_ to every child, while untold_from_ stays behind.
        if (told >= count) continue;
        // Qt wants the first and last new row: with 3 told of and 5 there now, rows 3 to 4. The
        // count changes between the two calls because rowCount() must give the old number before
        // the insertion and the new one after it.
        beginInsertRows(index_of(folder), int(told), int(count) - 1);
        told = count;
        endInsertRows();
    }
    // A duplicate changes a row already shown, and every folder total above new rows moves.
    if (rowCount() > 0) emit dataChanged(index(0, SIZE_COLUMN), index(rowCount() - 1, DIGEST_COLUMN));
}

void TreeModel::finish() {
    // The last rows are told before the tree is sealed, and finished_ is set before sort() is
    // called, which would otherwise only note the column.
    tell();
    tree_.seal();
    finished_ = true;
    if (sort_column_ >= 0) sort(sort_column_, sort_order_);
}

void TreeModel::set_filter(const QString& text) {
    // Rows, positions and counts all change before the reset ends, so the view must drop the
    // indexes it holds. An empty text leaves kept_ empty, which brings the full tree back.
    beginResetModel();
    filter_ = text;
    filtered_ = {};
    kept_ = {};
    if (!filter_.isEmpty()) {
        if (is_ascii(filter_)) {
            kept_ = tree_.keep(filter_.toStdString());
        } else {
            kept_ = tree_.keep_if([&](std::string_view path) {
                return QString::fromUtf8(path.data(), qsizetype(path.size()))
                    .contains(filter_, Qt::CaseInsensitive);
            });
        }
        build_filtered();
    }
    // A reset tells the view of every row there is.
    for (Node node = 0; node < tree_.nodes(); ++node)
        if (tree_.is_folder(node)) told_[tree_.folder_number(node)] = std::uint32_t(tree_.children(node).size());
    endResetModel();
}

void TreeModel::build_filtered() {
    // Sized for every folder before the loop, so that the reference to one folder's list stays
    // valid while its children's positions are written.
    filtered_.assign(tree_.folder_numbers(), {});
    for (Node node = 0; node < tree_.nodes(); ++node) {
        if (!kept_[node] || !tree_.is_folder(node)) continue;
        std::vector<Node>& list = filtered_[tree_.folder_number(node)].rows;
        for (Node child : tree_.children(node)) {
            if (!kept_[child]) continue;
            // The folder's row is the number of kept siblings before it: of folders A, B and C
            // with B left out, C is at row 1, not 2.
            if (tree_.is_folder(child)) filtered_[tree_.folder_number(child)].position = std::uint32_t(list.size());
            list.push_back(child);
        }
    }
}

void TreeModel::set_damaged(const std::vector<Node>& nodes) {
    // A byte a node only once Verify has found something: most archives never need it.
    damaged_ = {};
    if (!nodes.empty()) damaged_.assign(tree_.nodes(), 0);
    for (Node node : nodes)
        if (node < damaged_.size()) damaged_[node] = 1;
    for (Node node : nodes) {
        // Invalid for the root and for a node the filter hides, which have no row to redraw.
        const QModelIndex shown = index_of(node);
        if (shown.isValid()) emit dataChanged(shown, shown.siblingAtColumn(COLUMNS - 1));
    }
    // A range redraws the whole view, and with it the rows that lost their mark.
    if (rowCount() > 0) emit dataChanged(index(0, 0), index(rowCount() - 1, COLUMNS - 1));
}

const std::vector<Node>& TreeModel::rows(Node folder) const {
    return kept_.empty() ? tree_.children(folder) : filtered_[tree_.folder_number(folder)].rows;
}

std::uint32_t TreeModel::row_of(Node node) const {
    if (kept_.empty()) return tree_.position(node);
    // build_filtered() stores a row for folders only; a file's is searched for in its parent's
    // filtered rows.
    if (tree_.is_folder(node)) return filtered_[tree_.folder_number(node)].position;
    return tree_.position_in(rows(tree_.parent(node)), node);
}

Node TreeModel::node_of(const QModelIndex& index) const {
    // Qt's invalid index stands for the root, and index_of() gives the root back as one.
    return index.isValid() ? Node(index.internalId()) : ArchiveTree::ROOT;
}

QModelIndex TreeModel::index_of(Node node, int column) const {
    if (node == ArchiveTree::ROOT || node >= tree_.nodes()) return {};
    // A folder the filter hides has no row, and its position, left at 0, would point at another
    // node's.
    if (!kept_.empty() && !kept_[node]) return {};
    return createIndex(int(row_of(node)), column, quintptr(node));
}

QModelIndex TreeModel::index(int row, int column, const QModelIndex& parent) const {
    // The check against rowCount() also keeps untold rows from the view, though rows() already
    // holds them.
    if (row < 0 || column < 0 || column >= COLUMNS || row >= rowCount(parent)) return {};
    return createIndex(row, column, quintptr(rows(node_of(parent))[std::size_t(row)]));
}

QModelIndex TreeModel::parent(const QModelIndex& child) const {
    if (!child.isValid()) return {};
    return index_of(tree_.parent(node_of(child)));
}

int TreeModel::rowCount(const QModelIndex& parent) const {
    if (parent.isValid() && parent.column() != NAME_COLUMN) return 0;
    const Node folder = node_of(parent);
    // A file must leave here, as the lookups below go by folder number.
    if (!tree_.is_folder(folder)) return 0;
    return kept_.empty() ? int(told_[tree_.folder_number(folder)]) : int(filtered_[tree_.folder_number(folder)].rows.size());
}

bool TreeModel::hasChildren(const QModelIndex& parent) const { return rowCount(parent) > 0; }

int TreeModel::columnCount(const QModelIndex&) const { return COLUMNS; }

QVariant TreeModel::data(const QModelIndex& index, int role) const {
    // A column and role with no answer below end at the empty value, which leaves the view to its
    // defaults.
    if (!index.isValid()) return {};
    const Node node = node_of(index);
    const bool file = tree_.is_file(node);
    const bool damaged = is_damaged(node);
    switch (index.column()) {
        case NAME_COLUMN:
            switch (role) {
                case Qt::DisplayRole:
                    return shown(tree_.name(node));
                case Qt::ToolTipRole:
                    return damaged ? "Corrupt: its content does not match its digest"
                                   : shown(tree_.path(node));
                case Qt::AccessibleDescriptionRole:
                    return damaged ? "corrupt" : tree_.is_folder(node) ? "folder" : "file";
                case Qt::DecorationRole:
                    if (damaged) return style_icon(QStyle::SP_MessageBoxWarning);
                    if (tree_.is_folder(node)) return style_icon(QStyle::SP_DirIcon);
                    return icon_of(type_of(node));
                case Qt::ForegroundRole:
                    if (damaged) return QBrush(QColor(0xb0, 0x00, 0x20));
                    break;
            }
            break;
        case SIZE_COLUMN:
            switch (role) {
                case Qt::DisplayRole:
                    return qtkit::size_text(tree_.size(node));
                case Qt::ToolTipRole:
                case Qt::AccessibleDescriptionRole:
                    return counted(tree_.size(node), "byte", "bytes");
                case Qt::TextAlignmentRole:
                    return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
            }
            break;
        case TYPE_COLUMN:
            if (role != Qt::DisplayRole && role != Qt::AccessibleDescriptionRole) break;
            return tree_.is_folder(node) ? QString("Folder") : type_of(node).comment();
        case DIGEST_COLUMN:
            if (!file) break;
            switch (role) {
                case Qt::DisplayRole:
                    return hex_of(tree_.digest(node)).left(SHOWN_DIGITS);
                case Qt::ToolTipRole:
                case Qt::AccessibleDescriptionRole:
                    return hex_of(tree_.digest(node));
            }
            break;
    }
    return {};
}

QMimeType TreeModel::type_of(Node node) const {
    // Judged by the extension alone, since the entry's content lies in the archive and not in a
    // file that Qt could open.
    return types_.mimeTypeForFile(shown(tree_.name(node)), QMimeDatabase::MatchExtension);
}

QIcon TreeModel::icon_of(const QMimeType& type) const {
    // Kept by type name, so that the theme is searched once a type and not for each row painted.
    auto found = icons_.find(type.name());
    if (found != icons_.end()) return *found;
    // The theme's icon for the type, its generic one, or the style's plain file.
    QIcon icon = QIcon::fromTheme(type.iconName(), QIcon::fromTheme(type.genericIconName()));
    if (icon.isNull()) icon = style_icon(QStyle::SP_FileIcon);
    return *icons_.insert(type.name(), icon);
}

QVariant TreeModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    static const char* const HEADERS[COLUMNS] = {"Name", "Size", "SHA-256", "Type"};
    return section >= 0 && section < COLUMNS ? QString(HEADERS[section]) : QVariant();
}

Qt::ItemFlags TreeModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled;
}

void TreeModel::sort(int column, Qt::SortOrder order) {
    // Noted even when nothing can be sorted yet, for finish() to apply.
    sort_column_ = column;
    sort_order_ = order;
    if (!finished_ || column < 0 || column >= COLUMNS) return;
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    // A view holds its selection and open folders as persistent indexes. Each is noted as its
    // node, which the sort must not renumber, and is then given the row that node has moved to.
    const QModelIndexList before = persistentIndexList();
    std::vector<Node> nodes;
    nodes.reserve(std::size_t(before.size()));
    for (const QModelIndex& index : before) nodes.push_back(node_of(index));
    // By type the rows keep their order by name: the tree sorts by what it holds.
    static const ArchiveTree::Column COLUMN_OF[COLUMNS] = {
        ArchiveTree::Column::name, ArchiveTree::Column::size, ArchiveTree::Column::digest,
        ArchiveTree::Column::name};
    tree_.sort(COLUMN_OF[column], order == Qt::DescendingOrder);
    // The filtered lists still have the old order, while kept_ goes by node and needs no change.
    // This must come before index_of(), which reads the new positions.
    if (!kept_.empty()) build_filtered();
    QModelIndexList after;
    after.reserve(before.size());
    for (qsizetype i = 0; i < before.size(); ++i)
        after.push_back(index_of(nodes[std::size_t(i)], before[i].column()));
    changePersistentIndexList(before, after);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

}  // namespace ostrel::browse
