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
        if (size_ == blocks_.size() * BLOCK) blocks_.push_back(std::make_unique<T[]>(BLOCK));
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

    std::size_t nodes() const { return nodes_.size(); }
    Node parent(Node node) const { return nodes_[node].parent; }
    std::string_view name(Node node) const {
        const std::uint64_t name = nodes_[node].name;
        return std::string_view(names_).substr(name >> NAME_BITS, name & ((1u << NAME_BITS) - 1));
    }
    // An entry's path; a folder's is the path of the folder extraction makes.
    std::string path(Node node) const;
    bool is_file(Node node) const { return nodes_[node].digest != NONE; }
    // A node can be both, where an archive holds "a" and "a/b": a clash that extraction
    // refuses, shown as it reads.
    bool is_folder(Node node) const { return nodes_[node].folder != NONE; }
    // A file's size, or everything under a folder.
    std::uint64_t size(Node node) const { return nodes_[node].size; }
    const Digest& digest(Node node) const { return digests_[nodes_[node].digest]; }
    // In the order of the last sort(), or in archive order before any.
    const std::vector<Node>& children(Node node) const;
    // Where a node stands among its folder's children.
    std::uint32_t position(Node node) const { return nodes_[node].position; }
    // The node of a path, normalised as add() does; NONE where there is none.
    Node find(std::string_view path) const;

    std::uint64_t files() const { return files_; }      // distinct paths: what extraction leaves
    std::uint64_t folders() const { return folders_; }  // not counting ROOT
    std::uint64_t bytes() const { return nodes_[ROOT].size; }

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
    // 32 bytes a node.
    struct Entry {
        Node parent;
        std::uint32_t folder;  // into children_, or NONE
        std::uint64_t name;    // offset into names_ << NAME_BITS | length
        std::uint64_t size;
        std::uint32_t digest;    // into digests_, or NONE for a folder only
        std::uint32_t position;  // among the parent's children
    };
    static constexpr unsigned NAME_BITS = 20;  // a name of up to a MiB, an arena of 16 TiB

    Node child(Node parent, std::string_view name) const;
    Node make(Node parent, std::string_view name);
    void make_folder(Node node);
    void grow_slots();
    std::size_t slot_of(Node parent, std::string_view name) const;

    std::string names_;
    Chunked<Entry> nodes_;
    Chunked<Digest> digests_;
    std::vector<std::vector<Node>> children_;
    // (parent, name) -> node, open addressing: 4 bytes a slot, at most half full.
    std::vector<Node> slots_;
    std::vector<std::string_view> parts_;  // add()'s, kept to spare an allocation an entry
    std::uint64_t files_ = 0;
    std::uint64_t folders_ = 0;
};

// The components of a path as extraction places them, into `parts` (emptied first).
void normal_components(std::string_view path, std::vector<std::string_view>& parts);

}  // namespace ostrel::browse
