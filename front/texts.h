// Counts and sizes as every program says them, in English whatever the desktop's language:
// thousands grouped with commas, counts and bytes alike, and sizes to one decimal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "codec/archive.h"

namespace ostrel::front {

// The codec's, which its own messages use: "1,204", and "1 file", "1,204 files".
using ostrel::counted;
using ostrel::grouped;

// What salvage got back of what it found: "2 of 3 files", "2 of at least 3 files" where
// more may have been lost unseen, and "2 files" where that is all it found and more may
// have been lost: "2 of at least 2" says nothing.
std::string recovered_count(std::uint64_t recovered, std::uint64_t found, bool counted);

// A byte count at a glance, for progress and rates: "512 B", "1.5 KiB", "12.3 MiB".
std::string human_bytes(double bytes);

// A size where one stands alone, as in a listing: "7 bytes", "131.8 KiB".
std::string size_text(std::uint64_t bytes);

// A size in a summary, at a glance and exactly: "2.0 GiB (2,147,483,648 bytes)", or
// "512 bytes" where the unit is bytes anyway.
std::string size_for_people(std::uint64_t bytes);

}  // namespace ostrel::front
