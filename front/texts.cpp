/*
 * Words counts and byte sizes for users, each size function building on the one before: below 1024
 * the exact bytes, from there up a rounded binary unit.
 */
#include "front/texts.h"

#include <array>
#include <cstdio>

#include "codec/archive.h"

namespace ostrel::front {


std::string recovered_count(std::uint64_t recovered, std::uint64_t found, bool counted) {
    // The parameter `counted` hides the function of that name, so the calls here need `front::` to
    // reach it.
    if (!counted && recovered >= found) return front::counted(recovered, "file", "files");
    return grouped(recovered) + " of " + (counted ? "" : "at least ") +
           front::counted(found, "file", "files");
}

std::string human_bytes(double bytes) {
    static constexpr std::array<const char*, 6> UNITS{"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    std::size_t unit = 0;
    // Below 1024 by less than the one decimal shown would print as "1024.0"; the next unit
    // reads "1.0" instead.
    while (bytes >= 1023.95 && unit + 1 < UNITS.size()) {
        // 1,048,575 bytes becomes 1023.999 KiB, still passes the test, and ends as "1.0 MiB"; at
        // PiB the loop stops and the figure just grows.
        bytes /= 1024;
        ++unit;
    }
    char text[32];
    if (unit == 0)
        std::snprintf(text, sizeof text, "%.0f B", bytes);
    else
        std::snprintf(text, sizeof text, "%.1f %s", bytes, UNITS[unit]);
    return text;
}

std::string size_text(std::uint64_t bytes) {
    if (bytes < 1024) return counted(bytes, "byte", "bytes");
    return human_bytes(static_cast<double>(bytes));
}

std::string size_for_people(std::uint64_t bytes) {
    if (bytes < 1024) return size_text(bytes);
    return size_text(bytes) + " (" + counted(bytes, "byte", "bytes") + ")";
}

}  // namespace ostrel::front
