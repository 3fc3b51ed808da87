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

// The content an extraction of the whole archive writes: the sum of its entries' sizes, from
// its framing alone. Nothing where it can't be listed; the extraction then says why.
std::optional<std::uint64_t> extracted_size(const std::string& archive);

}  // namespace ostrel::front
