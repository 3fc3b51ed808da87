// Room for an extraction, looked at before anything is written: a full disk found halfway
// leaves half a tree and the user's time spent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ostrel::front {

// What the file system holding `folder` (or the nearest folder above it that exists) has
// free for this user, or nothing where it can't say.
std::optional<std::uint64_t> free_space(const std::string& folder);

// Where `needed` bytes named `what` won't fit in `folder`, the refusal with both figures:
// "photos.ostr holds 1.5 GiB; 256.0 MiB free in /media/usb". Nothing where they fit, or where
// the free space can't be told (a file system that doesn't say lets the writing find out).
std::optional<std::string> lacking_room(const std::string& what, std::uint64_t needed,
                                        const std::string& folder, const char* verb = "holds");

// What an extraction of the whole archive writes, from its framing alone: the sum of its
// entries' sizes, and the one folder that holds every entry, where there is one ("photos"
// for "photos/a.jpg", "photos/2025/b.jpg"), so that Extract Here can write that folder
// itself rather than a folder around it. Nothing where the archive can't be listed; the
// extraction then says why.
struct Contents {
    std::uint64_t bytes = 0;
    std::string only_folder;  // empty where the top holds a file, or more than one name
};
std::optional<Contents> contents_of(const std::string& archive);

}  // namespace ostrel::front
