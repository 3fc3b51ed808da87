// An archive's table as the tree that extraction into an empty folder would write: folders
// implied by the paths, and a path stored twice shown once, with the later entry. Built by
// reading the framing only, with verify's path and clash checks, so that a mount or a
// browsing window can show an archive of a million entries at once and read any file
// positionally later.
//
// Compact on purpose: no object per entry. Names lie in one arena, nodes are small fixed
// records in arrays that grow in place, and a folder's children are a range of one array.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "codec/archive.h"

namespace ostrel {

class ArchiveIndex {
  public:
    using Node = std::uint32_t;
    static constexpr Node ROOT = 0;             // the folder the archive's paths start in
    static constexpr Node NONE = UINT32_MAX;

    // Reads the archive open on `fd`, a regular file, from its start; the descriptor stays
    // the caller's, who reads content through it later. `name` stands for the archive in
    // messages. A structure that verify rejects fails with `prefix` and verify's text; an
    // archive without its end marker is indexed (see end_marker()).
    ArchiveIndex(int fd, const std::string& name, const char* prefix);
    ~ArchiveIndex();
    ArchiveIndex(ArchiveIndex&&) noexcept;
    ArchiveIndex& operator=(ArchiveIndex&&) noexcept;

    // Nodes are numbered 0 .. nodes() - 1, the root first, then in the order the archive
    // first names them; the numbers never change.
    std::size_t nodes() const;
    std::uint64_t entries() const;  // as stored, duplicates counted
    bool end_marker() const;

    bool is_folder(Node node) const;
    Node parent(Node node) const;  // the root's is itself
    std::string_view name(Node node) const;
    // The path from the root, '/'-separated: where extraction would write the file.
    std::string path(Node node) const;

    // The child of `folder` named `name`, or NONE.
    Node find(Node folder, std::string_view name) const;
    // A folder's children in the order the archive first names them.
    std::span<const Node> children(Node folder) const;

    // A file's content, as the last entry of its path stores it: `size` bytes at `offset`
    // in the archive, and the 32-byte digest right after; false from digest_whole() where
    // the archive ends inside that digest, so that the file can only be damaged.
    std::uint64_t offset(Node file) const;
    std::uint64_t size(Node file) const;
    bool digest_whole(Node file) const;

  private:
    struct Table;
    std::unique_ptr<Table> table_;
};

}  // namespace ostrel
