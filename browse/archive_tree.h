// The archive's entries laid out as extraction lays them out: folders implied by paths, and
// a path that comes twice held once, as the later entry. Compact, so that a million entries
// fit in a few tens of MiB: one arena of names, a few arrays indexed by node, and one list
// of children a folder. It knows nothing of Qt; the window's model is a view over it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::browse {

// An array that grows a block at a time and never moves what it holds: growing a vector of
// a million entries would hold the old and the new copy at once, half as much again.
template <class T>
class Chunked {
  public:
    static constexpr std::size_t BLOCK = 65536;
    std::size_t size() const { return size_; }
    T& operator[](std::size_t i) { return blocks_[i / BLOCK][i % BLOCK]; }
    const T& operator[](std::size_t i) const { return blocks_[i / BLOCK][i % BLOCK]; }
    void push_back(const T& value) {
        // Not zeroed: every slot is written before it is read, and zeroing a block touches
        // pages the listing may never fill.
        if (size_ == blocks_.size() * BLOCK) blocks_.push_back(std::make_unique_for_overwrite<T[]>(BLOCK));
        (*this)[size_++] = value;
    }

  private:
    std::vector<std::unique_ptr<T[]>> blocks_;
    std::size_t size_ = 0;
};

using Digest = std::array<std::uint8_t, 32>;

class ArchiveTree {
  public:
    using Node = std::uint32_t;
    static constexpr Node NONE = UINT32_MAX;
    static constexpr Node ROOT = 0;  // the folder extraction writes into; never shown

    enum class Column { name, size, digest };

    ArchiveTree();

    // One entry, as listing hands it out. Its path is normalised as extraction normalises
    // it ("a//./b" is "a/b", "a/../b" is "b"); what extraction refuses is still placed, as
    // near to how it reads as the tree allows, for the window to show. Returns its node.
    Node add(std::string_view path, std::uint64_t size, const Digest& digest);
    // No more entries are coming: lets go of what only add() needs. find() still works.
    void seal();

    std::size_t nodes() const { return nodes_.size(); }
    Node parent(Node node) const { return nodes_[node].parent; }
    std::string_view name(Node node) const;
    // An entry's path; a folder's is the path of the folder extraction makes.
    std::string path(Node node) const;
    bool is_file(Node node) const { return (nodes_[node].link & FILE_BIT) != 0; }
    // A node can be both, where an archive holds "a" and "a/b": a clash that extraction
    // refuses, shown as it reads.
    bool is_folder(Node node) const { return (nodes_[node].link & FOLDER_BIT) != 0; }
    // A file's size, or everything under a folder.
    std::uint64_t size(Node node) const {
        return std::uint64_t(nodes_[node].size_high) << 32 | nodes_[node].size_low;
    }
    const Digest& digest(Node node) const;
    // In the order of the last sort(), or in archive order before any.
    const std::vector<Node>& children(Node node) const;
    // Where a node stands among its folder's children.
    std::uint32_t position(Node node) const;
    // Where a node stands in `list`, a part of its folder's children in their order; the
    // list's size where it isn't there.
    std::uint32_t position_in(const std::vector<Node>& list, Node node) const;
    // Folders are numbered apart from nodes, densely, for what a view keeps for each folder
    // alone: NONE for a node that is no folder.
    std::uint32_t folder_number(Node node) const {
        return is_folder(node) ? nodes_[node].link & LINK_MASK : NONE;
    }
    std::size_t folder_numbers() const { return folders_.size(); }
    // The node of a path, normalised as add() does; NONE where there is none.
    Node find(std::string_view path) const;

    std::uint64_t files() const { return digests_.size(); }  // distinct paths: what extraction leaves
    std::uint64_t folders() const { return folders_.size() - 1; }  // not counting ROOT
    std::uint64_t bytes() const { return size(ROOT); }

    // Folders first, then by `column`, ties broken by name.
    void sort(Column column, bool descending);

    // Calls visit(node, path) for every node below ROOT, parents before their children.
    void walk(const std::function<void(Node, std::string_view)>& visit) const;
    // Every node whose path has `needle` in it, ASCII letters compared without case,
    // together with its folders: keep[node] is 1 for those. An empty needle keeps all.
    std::vector<std::uint8_t> keep(std::string_view needle) const;
    // The same with any test of the path, for comparisons the tree can't make itself.
    std::vector<std::uint8_t> keep_if(const std::function<bool(std::string_view)>& matches) const;

  private:
    // 20 bytes a node, and a file's digest besides: with the view's own row, this is what a
    // million entries in one folder cost, so nothing a file can do without is here. A
    // file's place among its siblings is found by searching its folder's sorted list.
    struct Entry {
        Node parent;
        std::uint32_t link;  // FILE_BIT, FOLDER_BIT, and a number into digests_ or folders_
        // Where the name starts in its block's arena; it ends where the next starts. The
        // framing takes paths of at most 4,095 bytes, so a block's names fit in 32 bits.
        std::uint32_t name;
        std::uint32_t size_low;
        std::uint32_t size_high;
    };
    static constexpr std::uint32_t FILE_BIT = 1u << 31;
    static constexpr std::uint32_t FOLDER_BIT = 1u << 30;
    static constexpr std::uint32_t LINK_MASK = FOLDER_BIT - 1;

    struct Folder {
        std::vector<Node> children;
        std::uint32_t position = 0;  // its own, among its parent's children
        std::uint32_t file = NONE;   // a clash's digest, in digests_
    };

    Node child(Node parent, std::string_view name) const;
    // The child, or NONE, and the slot where it is or would go.
    std::pair<Node, std::size_t> probe(Node parent, std::string_view name) const;
    Node child_or_make(Node parent, std::string_view name);
    // A new node, not yet in slots_.
    Node make(Node parent, std::string_view name);
    void make_folder(Node node);
    static std::size_t slots_for(std::size_t nodes);
    void index_slots(std::size_t count) const;
    void set_size(Node node, std::uint64_t size) {
        nodes_[node].size_low = std::uint32_t(size);
        nodes_[node].size_high = std::uint32_t(size >> 32);
    }
    std::uint32_t digest_number(Node node) const;
    bool before(Node a, Node b) const;

    Chunked<Entry> nodes_;
    // The names of each block of nodes, one after another: an arena a block keeps the
    // copy a growing string makes small.
    std::vector<std::string> names_;
    Chunked<Digest> digests_;
    std::vector<Folder> folders_;
    Column column_ = Column::name;
    bool descending_ = false;
    bool sorted_ = false;  // else every list is in node order
    // (parent, name) -> node, open addressing, at most half full, made again for find()
    // once seal() has let it go. The bits a node number leaves free in a slot hold more of
    // the hash, so that most probes that miss are told apart without reading the node.
    mutable std::vector<Node> slots_;
    mutable unsigned slot_bits_ = 0;
    std::vector<std::string_view> parts_;  // add()'s, kept to spare an allocation an entry
    // The folder of the entry before and its path: a listing gives a folder's entries
    // together, so the next entry's folder is most often this one.
    Node last_folder_ = ROOT;
    std::string last_folder_path_;
    std::string folder_path_;
};

// The components of a path as extraction places them, into `parts` (emptied first).
void normal_components(std::string_view path, std::vector<std::string_view>& parts);

}  // namespace ostrel::browse
