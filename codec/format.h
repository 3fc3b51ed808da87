// The .ostr layout, in one place. Every integer is unsigned big-endian, fields follow one
// another with no padding, and there is no index: a reader goes from front to back.
//
//   header   "OSTR"  u32 version
//   entry*   u64 path length, path (UTF-8, relative, '/'-separated), u64 size, content,
//            32-byte SHA-256 of the content
//   end      "OSTR_END"
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace ostrel::format {

inline constexpr std::string_view MAGIC = "OSTR";
inline constexpr std::string_view END_MARKER = "OSTR_END";
inline constexpr std::size_t HEADER_SIZE = 8;
inline constexpr std::size_t LENGTH_SIZE = 8;
inline constexpr std::size_t DIGEST_SIZE = 32;

using Digest = std::array<std::uint8_t, DIGEST_SIZE>;

inline void put_be(std::uint8_t* out, std::uint64_t value, std::size_t width) {
    for (std::size_t i = width; i-- > 0; value >>= 8) out[i] = static_cast<std::uint8_t>(value);
}

inline std::uint64_t get_be(const std::uint8_t* in, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value = value << 8 | in[i];
    return value;
}

}  // namespace ostrel::format
