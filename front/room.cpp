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

std::optional<std::uint64_t> extracted_size(const std::string& archive) {
    std::uint64_t bytes = 0;
    try {
        list_binary(archive, [&](const ArchiveEntry& entry) { bytes += entry.size; });
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return bytes;
}

}  // namespace ostrel::front
