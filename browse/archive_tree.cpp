#include "browse/archive_tree.h"

#include <algorithm>
#include <bit>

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

ArchiveTree::ArchiveTree() {
    nodes_.push_back({NONE, 0, 0, 0, 0});
    names_.emplace_back();
    make_folder(ROOT);
    index_slots(FIRST_SLOTS);
}

std::string_view ArchiveTree::name(Node node) const {
    const std::string& arena = names_[node / Chunked<Entry>::BLOCK];
    const std::size_t start = nodes_[node].name;
    const bool last = (node + 1) % Chunked<Entry>::BLOCK == 0 || node + 1 == nodes_.size();
    const std::size_t end = last ? arena.size() : nodes_[node + 1].name;
    return std::string_view(arena).substr(start, end - start);
}

namespace {

std::size_t hash_of(ArchiveTree::Node parent, std::string_view name) {
    const std::size_t hash = std::hash<std::string_view>{}(name) ^ (std::size_t(parent) * 0x9E3779B97F4A7C15ULL);
    return hash ^ (hash >> 29);
}

}  // namespace

// A slot holds the node in its low slot_bits_ bits and as much of the hash above them as
// fits: the table has at least twice as many slots as there are nodes, so a node's number
// always fits, and UINT32_MAX (an empty slot) is never a node with its tag.
ArchiveTree::Node ArchiveTree::child(Node parent, std::string_view name) const {
    return probe(parent, name).first;
}

std::pair<ArchiveTree::Node, std::size_t> ArchiveTree::probe(Node parent, std::string_view name) const {
    if (slots_.empty()) index_slots(slots_for(nodes_.size()));
    const std::size_t hash = hash_of(parent, name);
    const std::size_t mask = slots_.size() - 1;
    const Node node_mask = slot_bits_ >= 32 ? NONE : (Node(1) << slot_bits_) - 1;
    const Node tag = Node(hash >> 32) & ~node_mask;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const Node slot = slots_[i];
        if (slot == NONE) return {NONE, i};
        if ((slot & ~node_mask) != tag) continue;
        const Node node = slot & node_mask;
        if (nodes_[node].parent == parent && this->name(node) == name) return {node, i};
    }
}

// One probe finds the child or the slot where it goes.
ArchiveTree::Node ArchiveTree::child_or_make(Node parent, std::string_view name) {
    const auto [found, slot] = probe(parent, name);
    if (found != NONE) return found;
    const Node node = make(parent, name);
    const Node node_mask = slot_bits_ >= 32 ? NONE : (Node(1) << slot_bits_) - 1;
    slots_[slot] = node | (Node(hash_of(parent, name) >> 32) & ~node_mask);
    if (nodes_.size() * 2 > slots_.size()) index_slots(slots_.size() * 2);
    return node;
}

std::size_t ArchiveTree::slots_for(std::size_t nodes) {
    std::size_t slots = FIRST_SLOTS;
    while (slots < nodes * 2) slots *= 2;
    return slots;
}

void ArchiveTree::index_slots(std::size_t count) const {
    slots_.clear();
    slots_.shrink_to_fit();  // the old table goes before the new one comes
    slots_.assign(count, NONE);
    slot_bits_ = unsigned(std::countr_zero(count));
    const std::size_t mask = count - 1;
    const Node node_mask = slot_bits_ >= 32 ? NONE : (Node(1) << slot_bits_) - 1;
    for (Node node = 1; node < nodes_.size(); ++node) {
        const std::size_t hash = hash_of(nodes_[node].parent, name(node));
        std::size_t i = hash & mask;
        while (slots_[i] != NONE) i = (i + 1) & mask;
        slots_[i] = node | (Node(hash >> 32) & ~node_mask);
    }
}

void ArchiveTree::seal() {
    slots_.clear();
    slots_.shrink_to_fit();
    last_folder_ = ROOT;
    last_folder_path_ = std::string();
    folder_path_ = std::string();
}

void ArchiveTree::make_folder(Node node) {
    const auto number = static_cast<std::uint32_t>(folders_.size());
    Entry& entry = nodes_[node];
    Folder folder;
    if (entry.link & FILE_BIT) folder.file = entry.link & LINK_MASK;
    // A file that becomes a folder as well keeps its place: it had one as a file.
    if (node != ROOT) folder.position = position(node);
    folders_.push_back(std::move(folder));
    entry.link = (entry.link & FILE_BIT) | FOLDER_BIT | number;
}

ArchiveTree::Node ArchiveTree::make(Node parent, std::string_view name) {
    const Node node = static_cast<Node>(nodes_.size());
    if (node % Chunked<Entry>::BLOCK == 0) names_.emplace_back();
    std::string& arena = names_.back();
    nodes_.push_back({parent, 0, static_cast<std::uint32_t>(arena.size()), 0, 0});
    arena.append(name);
    folders_[folder_number(parent)].children.push_back(node);
    return node;
}

ArchiveTree::Node ArchiveTree::add(std::string_view path, std::uint64_t size, const Digest& digest) {
    normal_components(path, parts_);
    const std::vector<std::string_view>& parts = parts_;
    folder_path_.clear();
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) folder_path_.append(parts[i]).push_back('/');
    Node at = ROOT;
    if (folder_path_ == last_folder_path_ && last_folder_ < nodes_.size() && is_folder(last_folder_)) {
        at = last_folder_;
    } else {
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            const Node next = child_or_make(at, parts[i]);
            if (!is_folder(next)) make_folder(next);
            at = next;
        }
        last_folder_ = at;
        last_folder_path_.swap(folder_path_);
    }
    const Node node = child_or_make(at, parts.back());
    std::uint64_t old_size = 0;
    if (!is_file(node)) {
        const auto number = static_cast<std::uint32_t>(digests_.size());
        digests_.push_back(digest);
        Entry& entry = nodes_[node];
        if (entry.link & FOLDER_BIT) {
            folders_[entry.link & LINK_MASK].file = number;
            entry.link |= FILE_BIT;
        } else {
            entry.link = FILE_BIT | number;
        }
    } else {
        // The later entry is the file extraction leaves.
        old_size = this->size(node);
        digests_[digest_number(node)] = digest;
    }
    // A node that is a folder as well keeps its folder's total, and adds its own.
    for (Node up = node; up != NONE; up = nodes_[up].parent) set_size(up, this->size(up) + size - old_size);
    return node;
}

std::uint32_t ArchiveTree::digest_number(Node node) const {
    const std::uint32_t link = nodes_[node].link;
    return link & FOLDER_BIT ? folders_[link & LINK_MASK].file : link & LINK_MASK;
}

const Digest& ArchiveTree::digest(Node node) const { return digests_[digest_number(node)]; }

const std::vector<ArchiveTree::Node>& ArchiveTree::children(Node node) const {
    static const std::vector<Node> none;
    return is_folder(node) ? folders_[folder_number(node)].children : none;
}

std::uint32_t ArchiveTree::position(Node node) const {
    if (is_folder(node)) return folders_[folder_number(node)].position;
    return position_in(children(parent(node)), node);
}

std::uint32_t ArchiveTree::position_in(const std::vector<Node>& list, Node node) const {
    auto at = sorted_ ? std::lower_bound(list.begin(), list.end(), node,
                                         [this](Node a, Node b) { return before(a, b); })
                      : std::lower_bound(list.begin(), list.end(), node);
    // Entries added after a sort stand at the end, out of its order.
    if (at == list.end() || *at != node) at = std::find(list.begin(), list.end(), node);
    return static_cast<std::uint32_t>(at - list.begin());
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

bool ArchiveTree::before(Node a, Node b) const {
    const bool folder_a = is_folder(a), folder_b = is_folder(b);
    if (folder_a != folder_b) return folder_a;  // folders first, whichever the direction
    if (descending_) std::swap(a, b);
    switch (column_) {
        case Column::size:
            if (size(a) != size(b)) return size(a) < size(b);
            break;
        case Column::digest:
            if (is_file(a) && is_file(b) && digest(a) != digest(b)) return digest(a) < digest(b);
            break;
        case Column::name:
            break;
    }
    return name_less(name(a), name(b));
}

void ArchiveTree::sort(Column column, bool descending) {
    column_ = column;
    descending_ = descending;
    sorted_ = true;
    const auto less = [this](Node a, Node b) { return before(a, b); };
    for (Folder& folder : folders_) {
        std::vector<Node>& list = folder.children;
        // Packing writes a folder's entries in order already, so a first sort by name often
        // has nothing to do, and looking costs a tenth of sorting.
        if (!std::is_sorted(list.begin(), list.end(), less)) std::sort(list.begin(), list.end(), less);
    }
    for (Folder& folder : folders_) {
        const std::vector<Node>& list = folder.children;
        for (std::size_t i = 0; i < list.size(); ++i)
            if (is_folder(list[i])) folders_[folder_number(list[i])].position = static_cast<std::uint32_t>(i);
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
    std::vector<Level> stack{{&children(ROOT), 0, 0}};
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
        if (is_folder(node)) stack.push_back({&children(node), 0, path.size()});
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
