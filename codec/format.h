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

#include "codec/archive.h"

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

// The archive's first bytes: the magic and the version.
struct ArchiveHeader {
    static void write(std::uint8_t* out) {
        std::memcpy(out, MAGIC.data(), MAGIC.size());
        put_be(out + MAGIC.size(), BINARY_FORMAT_VERSION, HEADER_SIZE - MAGIC.size());
    }
    static bool has_magic(const std::uint8_t* in) {
        return std::memcmp(in, MAGIC.data(), MAGIC.size()) == 0;
    }
    static std::uint64_t version(const std::uint8_t* in) {
        return get_be(in + MAGIC.size(), HEADER_SIZE - MAGIC.size());
    }
    // The magic and the one version read: an archive begins here.
    static bool begins(const std::uint8_t* in) {
        return has_magic(in) && version(in) == BINARY_FORMAT_VERSION;
    }
};

// The field after an entry's content: the SHA-256 of the content as packing read it.
struct EntryDigest {
    static constexpr std::size_t SIZE = DIGEST_SIZE;

    static Digest read(const std::uint8_t* in) {
        Digest digest;
        std::memcpy(digest.data(), in, SIZE);
        return digest;
    }
    static void write(std::uint8_t* out, const Digest& digest) {
        std::memcpy(out, digest.data(), SIZE);
    }
};

// The fields before an entry's content: the path's length, the path, the content's size.
// Once the entries end, the end marker stands where the next header would start.
struct EntryHeader {
    std::string_view path;
    std::uint64_t size = 0;

    static constexpr std::size_t MAX_BYTES = 2 * LENGTH_SIZE + MAX_PATH_LENGTH;

    std::size_t bytes() const { return 2 * LENGTH_SIZE + path.size(); }
    // The fields before the size, which are all a packing that can't read the file has
    // written when it fails on it.
    std::size_t path_bytes() const { return LENGTH_SIZE + path.size(); }

    // Writes the header's first `n` bytes, bytes() or path_bytes(), at `out`.
    void write(std::uint8_t* out, std::size_t n) const {
        put_be(out, path.size(), LENGTH_SIZE);
        std::memcpy(out + LENGTH_SIZE, path.data(), path.size());
        if (n > path_bytes()) put_be(out + path_bytes(), size, LENGTH_SIZE);
    }

    // A reader takes the header field by field, since it judges the path before it reads
    // on. The marker is told apart before the first field is taken as a number.
    static bool is_end_marker(const std::uint8_t* field) {
        return std::memcmp(field, END_MARKER.data(), LENGTH_SIZE) == 0;
    }
    static std::uint64_t path_length(const std::uint8_t* field) {
        return get_be(field, LENGTH_SIZE);
    }
    // A longer path is no path: the field is damaged, and nothing after it can be trusted.
    static bool path_length_allowed(std::uint64_t length) { return length <= MAX_PATH_LENGTH; }
    static std::uint64_t content_size(const std::uint8_t* field) {
        return get_be(field, LENGTH_SIZE);
    }

    // The whole header from the `n` bytes at `data`, for a reader that only peeks: returns
    // the bytes it takes, or 0 where they do not hold it whole, or hold the end marker or a
    // path length past the limit.
    static std::size_t peek(const std::uint8_t* data, std::size_t n, EntryHeader& header) {
        if (n < LENGTH_SIZE || is_end_marker(data)) return 0;
        const std::uint64_t length = path_length(data);
        if (!path_length_allowed(length) || length + 2 * LENGTH_SIZE > n) return 0;
        header.path = {reinterpret_cast<const char*>(data + LENGTH_SIZE), length};
        header.size = content_size(data + LENGTH_SIZE + length);
        return header.bytes();
    }
};

}  // namespace ostrel::format
