// An input of the fuzz target taken apart as an archive: its header, the entries that lie
// whole in it, with every length in bounds, and whatever follows them. The mutator changes
// inputs at this level; the target reads the entries to know what each reader should find.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "codec/format.h"
#include "codec/sha256.h"

namespace ostrel::fuzz {

struct Entry {
    std::string path;
    std::string content;
    std::string digest;   // as stored; mended on writing where `sound`
    bool sound = true;    // the stored digest is the content's
    int size_off = 0;     // what the size field says beyond the content's length
};

struct Archive {
    std::string header;
    std::vector<Entry> entries;
    std::string tail;  // what follows the last whole entry: the end marker, junk, a cut
};

inline std::string digest_of(std::string_view content) {
    ostrel::Sha256 sha;
    sha.start();
    sha.update(content.data(), content.size());
    const ostrel::format::Digest d = sha.finish();
    return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

inline std::uint64_t be64(const std::uint8_t* p) { return ostrel::format::get_be(p, 8); }

inline void put64(std::string& out, std::uint64_t value) {
    std::uint8_t field[8];
    ostrel::format::put_be(field, value, 8);
    out.append(reinterpret_cast<const char*>(field), 8);
}

// Entries as far as they lie whole, with every length in bounds; the rest is the tail.
inline bool parse(const std::uint8_t* data, std::size_t size, Archive& archive) {
    if (size < ostrel::format::HEADER_SIZE || std::memcmp(data, "OSTR", 4) != 0) return false;
    archive.header.assign(reinterpret_cast<const char*>(data), ostrel::format::HEADER_SIZE);
    std::size_t at = ostrel::format::HEADER_SIZE;
    for (;;) {
        if (size - at < 8 || std::memcmp(data + at, "OSTR_END", 8) == 0) break;
        const std::uint64_t length = be64(data + at);
        if (length > ostrel::MAX_PATH_LENGTH || size - at - 8 < length + 8) break;
        const std::uint64_t content = be64(data + at + 8 + length);
        const std::size_t fixed = 8 + length + 8;
        if (content > size - at - fixed || size - at - fixed - content < 32) break;
        Entry entry;
        entry.path.assign(reinterpret_cast<const char*>(data + at + 8), length);
        entry.content.assign(reinterpret_cast<const char*>(data + at + fixed), content);
        entry.digest.assign(reinterpret_cast<const char*>(data + at + fixed + content), 32);
        entry.sound = entry.digest == digest_of(entry.content);
        archive.entries.push_back(std::move(entry));
        at += fixed + content + 32;
    }
    archive.tail.assign(reinterpret_cast<const char*>(data + at), size - at);
    return true;
}

// The archive's bytes, and the offsets where one field ends and the next begins.
inline std::string serialize(const Archive& archive, std::vector<std::size_t>* boundaries = nullptr) {
    std::string out = archive.header;
    auto mark = [&] {
        if (boundaries) boundaries->push_back(out.size());
    };
    mark();
    for (const Entry& e : archive.entries) {
        put64(out, e.path.size());
        mark();
        out += e.path;
        mark();
        put64(out, static_cast<std::uint64_t>(static_cast<std::int64_t>(e.content.size()) + e.size_off));
        mark();
        out += e.content;
        mark();
        out += e.sound ? digest_of(e.content) : e.digest;
        mark();
    }
    out += archive.tail;
    mark();
    return out;
}

}  // namespace ostrel::fuzz
