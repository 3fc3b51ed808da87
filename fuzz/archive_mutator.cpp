// The fuzz target's mutations, most of them on an archive's entries rather than its bytes:
// byte flips alone almost never keep a length, a size and a digest in step, so nearly every
// input they make is refused at its first entry, and what follows a sound framing (the
// writers, the checks after the end marker, salvage of a mostly whole archive, the readers
// of chosen paths) sees little variety. An input that parses as an archive is taken apart
// into its entries and what follows them, changed at that level, and put together again,
// its digests mended unless the change is to break one. Now and then the bytes are left
// to libFuzzer's own mutations, which keep the framing itself under test.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "codec/format.h"
#include "codec/sha256.h"

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

namespace {

using Rng = std::minstd_rand;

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

std::string digest_of(std::string_view content) {
    ostrel::Sha256 sha;
    sha.start();
    sha.update(content.data(), content.size());
    const ostrel::format::Digest d = sha.finish();
    return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

std::uint64_t be64(const std::uint8_t* p) { return ostrel::format::get_be(p, 8); }

void put64(std::string& out, std::uint64_t value) {
    std::uint8_t field[8];
    ostrel::format::put_be(field, value, 8);
    out.append(reinterpret_cast<const char*>(field), 8);
}

// Entries as far as they lie whole, with every length in bounds; the rest is the tail.
bool parse(const std::uint8_t* data, std::size_t size, Archive& archive) {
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
std::string serialize(const Archive& archive, std::vector<std::size_t>* boundaries = nullptr) {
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

// Names the target's traps and folders answer to, and a few of its own.
const char* const NAMES[] = {"a",     "b",   "d",        "x",    "up",   "abs",   "top",      "self",
                             "dangling", "arc", "hard",  "pipe", "in",   "alias", "fresh",    "out",
                             "salvaged", "decoy", "keep", "s",   "n",    "..",    ".",        "a.txt",
                             "caf\xc3\xa9", "\xff", "a corrupt", "x.damaged"};


std::size_t below(Rng& rng, std::size_t n) {
    return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

bool chance(Rng& rng, unsigned one_in) { return below(rng, one_in) == 0; }

std::string some_name(Rng& rng) {
    switch (below(rng, 6)) {
        case 0: return std::string(250 + below(rng, 10), 'L');  // around the 255 of a name
        case 1: return std::to_string(below(rng, 1000));
        default: return NAMES[below(rng, std::size(NAMES))];
    }
}

std::string some_content(Rng& rng) {
    switch (below(rng, 5)) {
        case 0: return "";
        case 1: return std::string(1 + below(rng, 40000), static_cast<char>('a' + below(rng, 26)));
        default: {
            std::string c(below(rng, 64), '\0');
            for (char& ch : c) ch = static_cast<char>(below(rng, 256));
            return c;
        }
    }
}

std::vector<std::string> split(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1)
        parts.push_back(path.substr(start, slash - start));
    parts.push_back(path.substr(start));
    return parts;
}

std::string join(const std::vector<std::string>& parts) {
    std::string path;
    for (std::size_t i = 0; i < parts.size(); ++i) path += (i ? "/" : "") + parts[i];
    return path;
}

// A path changed by one component, or made to meet another entry's.
void mutate_path(Rng& rng, Archive& archive, Entry& entry) {
    std::vector<std::string> parts = split(entry.path);
    const std::size_t at = below(rng, parts.size() + 1);
    switch (below(rng, 10)) {
        case 0: parts.insert(parts.begin() + at, ".."); break;
        case 1: parts.insert(parts.begin() + at, "."); break;
        case 2: parts.insert(parts.begin() + at, ""); break;
        case 3: parts.insert(parts.begin() + at, some_name(rng)); break;
        case 4:
            if (parts.size() > 1) parts.erase(parts.begin() + std::min(at, parts.size() - 1));
            break;
        case 5: parts[std::min(at, parts.size() - 1)] = some_name(rng); break;
        case 6: {  // a name stored twice
            entry.path = archive.entries[below(rng, archive.entries.size())].path;
            return;
        }
        case 7: {  // a file where a folder is, or the other way round
            const std::string& other = archive.entries[below(rng, archive.entries.size())].path;
            entry.path = chance(rng, 2) ? other + "/" + some_name(rng) : split(other).front();
            return;
        }
        case 8: entry.path = "/" + entry.path; return;
        default: entry.path += chance(rng, 2) ? "/" : "\xc0"; return;
    }
    entry.path = join(parts);
    if (entry.path.size() > ostrel::MAX_PATH_LENGTH + 1) entry.path.resize(ostrel::MAX_PATH_LENGTH + 1);
}

void mutate_entries(Rng& rng, Archive& archive) {
    auto& entries = archive.entries;
    if (entries.empty() || chance(rng, 8)) {
        const std::size_t count = chance(rng, 8) ? 20 + below(rng, 300) : 1;  // tables that grow
        const std::string folder = some_name(rng);
        for (std::size_t i = 0; i < count; ++i) {
            Entry e;
            e.path = count > 1 ? folder + "/" + some_name(rng) + std::to_string(i) : some_name(rng);
            e.content = count > 1 ? std::to_string(i) : some_content(rng);
            entries.insert(entries.begin() + below(rng, entries.size() + 1), std::move(e));
        }
        return;
    }
    const std::size_t i = below(rng, entries.size());
    Entry& e = entries[i];
    switch (below(rng, 12)) {
        case 0: entries.erase(entries.begin() + i); break;
        case 1: entries.insert(entries.begin() + below(rng, entries.size() + 1), Entry(e)); break;
        case 2: std::swap(e, entries[below(rng, entries.size())]); break;
        case 3: std::rotate(entries.begin(), entries.begin() + i, entries.end()); break;
        case 4:
        case 5:
        case 6: mutate_path(rng, archive, e); break;
        case 7: e.size_off = chance(rng, 2) ? 1 : -1; break;
        case 8:
        case 9:  // a byte of the content, the digest mended or not
            if (!e.content.empty()) {
                if (!chance(rng, 3) && e.sound) {
                    e.digest = digest_of(e.content);
                    e.sound = false;
                }
                e.content[below(rng, e.content.size())] ^= static_cast<char>(1 + below(rng, 255));
            }
            break;
        case 10: e.content = some_content(rng); break;
        default: e.sound = !e.sound; e.digest = std::string(32, static_cast<char>(below(rng, 256))); break;
    }
}

void mutate_tail(Rng& rng, Archive& archive) {
    switch (below(rng, 4)) {
        case 0: archive.tail = "OSTR_END"; break;
        case 1: archive.tail.clear(); break;
        case 2: archive.tail = std::string("OSTR_END") + static_cast<char>(below(rng, 256)); break;
        default: archive.tail = "OSTR_END" + std::string("OSTR_END").substr(0, 1 + below(rng, 8)); break;
    }
}

std::size_t written(const std::string& bytes, std::uint8_t* data, std::size_t max_size) {
    const std::size_t n = std::min(bytes.size(), max_size);
    std::memcpy(data, bytes.data(), n);
    return n;
}

}  // namespace

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                               unsigned int seed) {
    Rng rng(seed);
    Archive archive;
    const bool parsed = parse(data, size, archive);
    // The framing's own bytes: libFuzzer's mutations, on one input in eight, or on anything
    // that is no archive most of the time.
    if (chance(rng, 8) || (!parsed && !chance(rng, 4))) return LLVMFuzzerMutate(data, size, max_size);
    if (!parsed) {
        archive = Archive{};
        archive.header = std::string("OSTR") + std::string("\0\0\0\1", 4);
        archive.tail = "OSTR_END";
    }
    const std::size_t steps = 1 + below(rng, 3);
    for (std::size_t step = 0; step < steps; ++step) {
        if (chance(rng, 10)) mutate_tail(rng, archive);
        else mutate_entries(rng, archive);
    }
    std::vector<std::size_t> boundaries;
    std::string bytes = serialize(archive, &boundaries);
    // Cut at a boundary between fields, now and then, as a packing that stopped leaves it.
    if (chance(rng, 12)) bytes.resize(boundaries[below(rng, boundaries.size())]);
    while (bytes.size() > max_size && !archive.entries.empty()) {
        archive.entries.erase(archive.entries.begin() + below(rng, archive.entries.size()));
        bytes = serialize(archive);
    }
    return written(bytes, data, max_size);
}

// Entries from the front of one input and the back of the other, in one archive.
extern "C" std::size_t LLVMFuzzerCustomCrossOver(const std::uint8_t* data1, std::size_t size1,
                                                 const std::uint8_t* data2, std::size_t size2,
                                                 std::uint8_t* out, std::size_t max_out_size, unsigned int seed) {
    Rng rng(seed);
    Archive first, second;
    if (!parse(data1, size1, first) || !parse(data2, size2, second)) {
        const std::size_t cut = below(rng, size1 + 1);
        std::string bytes(reinterpret_cast<const char*>(data1), cut);
        bytes.append(reinterpret_cast<const char*>(data2) + below(rng, size2 + 1),
                     reinterpret_cast<const char*>(data2) + size2);
        return written(bytes, out, max_out_size);
    }
    first.entries.resize(below(rng, first.entries.size() + 1));
    const std::size_t from = below(rng, second.entries.size() + 1);
    first.entries.insert(first.entries.end(), second.entries.begin() + from, second.entries.end());
    first.tail = second.tail;
    std::string bytes = serialize(first);
    while (bytes.size() > max_out_size && !first.entries.empty()) {
        first.entries.pop_back();
        bytes = serialize(first);
    }
    return written(bytes, out, max_out_size);
}
