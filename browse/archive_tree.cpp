#include "browse/archive_tree.h"

#include <algorithm>
#include <tuple>

namespace ostrel::browse {

namespace {

constexpr std::size_t FIRST_SLOTS = 1024;

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// Names sort as a person reads them: without case first, then byte for byte, so that the
// order is total and the same on every run.
bool name_less(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const char x = lower(a[i]), y = lower(b[i]);
        if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    }
    if (a.size() != b.size()) return a.size() < b.size();
    return a < b;
}

}  // namespace

void normal_components(std::string_view path, std::vector<std::string_view>& parts) {
    parts.clear();
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t slash = std::min(path.find('/', start), path.size());
        std::string_view part = path.substr(start, slash - start);
        if (part == "..") {
            // Above the top it can't go: extraction refuses that, and the window shows it.
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else
                parts.push_back(part);
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = slash + 1;
    }
    if (parts.empty()) parts.push_back(path);
}

ArchiveTree::ArchiveTree() : slots_(FIRST_SLOTS, NONE) {
    nodes_.push_back({NONE, NONE, 0, 0, NONE, 0});
    make_folder(ROOT);
}

std::size_t ArchiveTree::slot_of(Node parent, std::string_view name) const {
    std::size_t hash = std::hash<std::string_view>{}(name) ^ (std::size_t(parent) * 0x9E3779B97F4A7C15ULL);
    return (hash ^ (hash >> 29)) & (slots_.size() - 1);
}

ArchiveTree::Node ArchiveTree::child(Node parent, std::string_view name) const {
    for (std::size_t i = slot_of(parent, name);; i = (i + 1) & (slots_.size() - 1)) {
        const Node node = slots_[i];
        if (node == NONE) return NONE;
        if (nodes_[node].parent == parent && this->name(node) == name) return node;
    }
}

void ArchiveTree::grow_slots() {
    slots_.assign(slots_.size() * 2, NONE);
    for (Node node = 1; node < nodes_.size(); ++node) {
        std::size_t i = slot_of(nodes_[node].parent, name(node));
        while (slots_[i] != NONE) i = (i + 1) & (slots_.size() - 1);
        slots_[i] = node;
    }
}

void ArchiveTree::make_folder(Node node) {
    nodes_[node].folder = static_cast<std::uint32_t>(children_.size());
    children_.emplace_back();
    if (node != ROOT) ++folders_;
}

ArchiveTree::Node ArchiveTree::make(Node parent, std::string_view name) {
    const Node node = static_cast<Node>(nodes_.size());
    std::vector<Node>& siblings = children_[nodes_[parent].folder];
    nodes_.push_back({parent, NONE, std::uint64_t(names_.size()) << NAME_BITS | name.size(), 0, NONE,
                      static_cast<std::uint32_t>(siblings.size())});
    names_.append(name);
    siblings.push_back(node);
    if ((nodes_.size() - 1) * 2 > slots_.size()) {
        grow_slots();
    } else {
        std::size_t i = slot_of(parent, name);
        while (slots_[i] != NONE) i = (i + 1) & (slots_.size() - 1);
        slots_[i] = node;
    }
    return node;
}

ArchiveTree::Node ArchiveTree::add(std::string_view path, std::uint64_t size, const Digest& digest) {
    normal_components(path, parts_);
    const std::vector<std::string_view>& parts = parts_;
    Node at = ROOT;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        Node next = child(at, parts[i]);
        if (next == NONE) next = make(at, parts[i]);
        if (nodes_[next].folder == NONE) make_folder(next);
        at = next;
    }
    Node node = child(at, parts.back());
    if (node == NONE) node = make(at, parts.back());
    std::uint64_t old_size = 0;
    if (nodes_[node].digest == NONE) {
        nodes_[node].digest = static_cast<std::uint32_t>(digests_.size());
        digests_.push_back(digest);
        ++files_;
    } else {
        // The later entry is the file extraction leaves.
        old_size = nodes_[node].size;
        digests_[nodes_[node].digest] = digest;
    }
    // A node that is a folder as well keeps its folder's total, and adds its own.
    for (Node up = node; up != NONE; up = nodes_[up].parent) nodes_[up].size += size - old_size;
    return node;
}

const std::vector<ArchiveTree::Node>& ArchiveTree::children(Node node) const {
    static const std::vector<Node> none;
    return nodes_[node].folder == NONE ? none : children_[nodes_[node].folder];
}

std::string ArchiveTree::path(Node node) const {
    std::vector<Node> chain;
    for (Node up = node; up != ROOT && up != NONE; up = nodes_[up].parent) chain.push_back(up);
    std::string joined;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (!joined.empty()) joined += '/';
        joined += name(*it);
    }
    return joined;
}

ArchiveTree::Node ArchiveTree::find(std::string_view path) const {
    Node at = ROOT;
    std::vector<std::string_view> parts;
    normal_components(path, parts);
    for (std::string_view part : parts) {
        at = child(at, part);
        if (at == NONE) return NONE;
    }
    return at;
}

void ArchiveTree::sort(Column column, bool descending) {
    auto less = [&](Node a, Node b) {
        const Entry &x = nodes_[a], &y = nodes_[b];
        const bool folder_a = x.folder != NONE, folder_b = y.folder != NONE;
        if (folder_a != folder_b) return folder_a;  // folders first, whichever the direction
        const auto before = [&](Node p, Node q) {
            switch (column) {
                case Column::size:
                    if (nodes_[p].size != nodes_[q].size) return nodes_[p].size < nodes_[q].size;
                    break;
                case Column::digest:
                    if (is_file(p) && is_file(q) && digest(p) != digest(q)) return digest(p) < digest(q);
                    break;
                case Column::name:
                    break;
            }
            return name_less(name(p), name(q));
        };
        return descending ? before(b, a) : before(a, b);
    };
    for (std::vector<Node>& list : children_) {
        // Packing writes a folder's entries in order already, so a first sort by name often
        // has nothing to do, and looking costs a tenth of sorting.
        if (!std::is_sorted(list.begin(), list.end(), less)) std::sort(list.begin(), list.end(), less);
        for (std::size_t i = 0; i < list.size(); ++i)
            nodes_[list[i]].position = static_cast<std::uint32_t>(i);
    }
}

void ArchiveTree::walk(const std::function<void(Node, std::string_view)>& visit) const {
    // Depth first, with the path built in one buffer: no string a node.
    struct Level {
        const std::vector<Node>* list;
        std::size_t next;
        std::size_t length;  // of the path up to this folder
    };
    std::string path;
    std::vector<Level> stack{{&children_[nodes_[ROOT].folder], 0, 0}};
    while (!stack.empty()) {
        Level& level = stack.back();
        if (level.next == level.list->size()) {
            stack.pop_back();
            continue;
        }
        const Node node = (*level.list)[level.next++];
        path.resize(level.length);
        if (!path.empty()) path += '/';
        path += name(node);
        visit(node, path);
        if (nodes_[node].folder != NONE)
            stack.push_back({&children_[nodes_[node].folder], 0, path.size()});
    }
}

std::vector<std::uint8_t> ArchiveTree::keep(std::string_view needle) const {
    std::string wanted(needle);
    std::transform(wanted.begin(), wanted.end(), wanted.begin(), lower);
    std::string folded;
    return keep_if([&](std::string_view path) {
        folded.assign(path);
        std::transform(folded.begin(), folded.end(), folded.begin(), lower);
        return folded.find(wanted) != std::string::npos;
    });
}

std::vector<std::uint8_t> ArchiveTree::keep_if(
    const std::function<bool(std::string_view)>& matches) const {
    std::vector<std::uint8_t> kept(nodes_.size(), 0);
    kept[ROOT] = 1;
    walk([&](Node node, std::string_view path) {
        if (kept[node] || !matches(path)) return;
        for (Node up = node; up != NONE && !kept[up]; up = nodes_[up].parent) kept[up] = 1;
    });
    return kept;
}

}  // namespace ostrel::browse
