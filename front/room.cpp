#include "front/room.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <exception>
#include <filesystem>

#include "codec/archive.h"
#include "front/texts.h"

namespace ostrel::front {

std::optional<std::uint64_t> free_space(const std::string& folder) {
    // The folder an extraction names is made by it; its parent's file system is the one
    // that will hold it.
    std::filesystem::path at = std::filesystem::absolute(folder.empty() ? "." : folder);
    struct statvfs st;
    while (::statvfs(at.c_str(), &st) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
        if (at == at.root_path()) return std::nullopt;
        at = at.parent_path();
    }
    if (st.f_frsize == 0) return std::nullopt;
    // f_bavail, not f_bfree: the blocks reserved for root are not this user's to fill.
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

std::optional<std::string> lacking_room(const std::string& what, std::uint64_t needed,
                                        const std::string& folder, const char* verb) {
    const std::optional<std::uint64_t> free = free_space(folder);
    if (!free || needed <= *free) return std::nullopt;
    return escape_path(what) + " " + verb + " " + size_text(needed) + "; " + size_text(*free) +
           " free in " + escape_path(folder);
}

std::optional<Contents> contents_of(const std::string& archive) {
    Contents contents;
    bool first = true;
    try {
        list_binary(archive, [&](const ArchiveEntry& entry) {
            contents.bytes += entry.size;
            // The stored path's first component, taken only where it is a plain name: a path
            // that extraction would write elsewhere ("./a", "a//b", "../a") leaves the rule
            // to the folder named after the archive, which is always safe.
            const std::size_t slash = entry.path.find('/');
            const std::string top = slash == std::string::npos ? std::string() : entry.path.substr(0, slash);
            const bool plain = !top.empty() && top != "." && top != ".." &&
                               slash + 1 < entry.path.size() && entry.path[slash + 1] != '/';
            if (first) contents.only_folder = plain ? top : std::string();
            else if (!plain || top != contents.only_folder) contents.only_folder.clear();
            first = false;
        });
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return contents;
}

}  // namespace ostrel::front
