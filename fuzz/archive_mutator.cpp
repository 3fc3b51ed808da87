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
#include "fuzz/archive_parts.h"

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

namespace {

using namespace ostrel::fuzz;
using Rng = std::minstd_rand;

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
        case 0: return std::string(chance(rng, 4) ? 256 : 250 + below(rng, 6), 'L');  // the 255 of a name
        case 1: return std::to_string(below(rng, 1000));
        default: return NAMES[below(rng, std::size(NAMES))];
    }
}

// A name any file system takes.
std::string plain_name(Rng& rng) {
    static const char* const plain[] = {"a", "b", "c", "d", "x", "y", "docs", "src", "lib", "notes.txt",
                                        "caf\xc3\xa9", "n", "deep", "a.txt", "b.bin", "in", "out"};
    if (chance(rng, 8)) return std::string(1 + below(rng, 255), static_cast<char>('a' + below(rng, 26)));
    return plain[below(rng, std::size(plain))] + (chance(rng, 2) ? std::to_string(below(rng, 100)) : "");
}

// A name extraction writes as it stands.
bool plain(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
    for (std::size_t i = 0; i < name.size();) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x20) return false;
        if (c < 0x80) {
            ++i;
            continue;
        }
        // Only the two-byte forms of Latin letters are kept as they are.
        if (c < 0xc2 || c > 0xdf || i + 1 >= name.size() || (static_cast<unsigned char>(name[i + 1]) & 0xc0) != 0x80)
            return false;
        i += 2;
    }
    return true;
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

// A path changed by one component, or made to meet another entry's: mostly into another
// path that extraction takes, now and then into one it must refuse.
void mutate_path(Rng& rng, Archive& archive, Entry& entry) {
    std::vector<std::string> parts = split(entry.path);
    const std::size_t at = below(rng, parts.size() + 1);
    if (!chance(rng, 3)) {
        switch (below(rng, 4)) {
            case 0: parts.insert(parts.begin() + std::min(at, parts.size() - 1), plain_name(rng)); break;
            case 1: parts[std::min(at, parts.size() - 1)] = plain_name(rng); break;
            case 2:  // into the folder of another entry
                parts = split(archive.entries[below(rng, archive.entries.size())].path);
                parts.back() = plain_name(rng);
                break;
            default:
                if (parts.size() > 1) parts.erase(parts.begin() + std::min(at, parts.size() - 1));
                break;
        }
        entry.path = join(parts);
        return;
    }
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
    // The framing broken on purpose less often than kept.
    switch (below(rng, 20)) {
        case 0: entries.erase(entries.begin() + i); break;
        case 1: entries.insert(entries.begin() + below(rng, entries.size() + 1), Entry(e)); break;
        case 2: std::swap(e, entries[below(rng, entries.size())]); break;
        case 3: std::rotate(entries.begin(), entries.begin() + i, entries.end()); break;
        case 4:
        case 5:
        case 6: mutate_path(rng, archive, e); break;
        case 7: e.size_off = chance(rng, 2) ? 1 : -1; break;
        case 12:
        case 13:
        case 14: mutate_path(rng, archive, e); break;
        case 15:
        case 16: e.content = some_content(rng); break;
        case 17: entries.insert(entries.begin() + below(rng, entries.size() + 1), Entry(e)); break;
        case 8:
        case 9:  // a byte of the content, the digest mended or not
            if (!e.content.empty()) {
                if (chance(rng, 3) && e.sound) {
                    e.digest = digest_of(e.content);
                    e.sound = false;
                }
                e.content[below(rng, e.content.size())] ^= static_cast<char>(1 + below(rng, 255));
            }
            break;
        case 10: e.content = some_content(rng); break;
        case 11: e.sound = !e.sound; e.digest = std::string(32, static_cast<char>(below(rng, 256))); break;
        default: std::swap(e, entries[below(rng, entries.size())]); break;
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
    if (chance(rng, 10) || (!parsed && !chance(rng, 4))) return LLVMFuzzerMutate(data, size, max_size);
    if (!parsed) {
        archive = Archive{};
        archive.header = std::string("OSTR") + std::string("\0\0\0\1", 4);
        archive.tail = "OSTR_END";
    }
    // Mended whole now and then, so that a broken input has sound ones near it: the header,
    // every digest, size and path, and the end marker as a finished packing writes them.
    if (chance(rng, 3)) {
        archive.header = std::string("OSTR") + std::string("\0\0\0\1", 4);
        for (Entry& e : archive.entries) {
            e.sound = true;
            e.size_off = 0;
            std::vector<std::string> parts = split(e.path);
            for (std::string& part : parts)
                if (!plain(part)) part = plain_name(rng);
            e.path = join(parts);
        }
        archive.tail = "OSTR_END";
    }
    const std::size_t steps = 1 + below(rng, 3);
    for (std::size_t step = 0; step < steps; ++step) {
        if (chance(rng, 16)) mutate_tail(rng, archive);
        else mutate_entries(rng, archive);
    }
    std::vector<std::size_t> boundaries;
    std::string bytes = serialize(archive, &boundaries);
    // Cut at a boundary between fields, now and then, as a packing that stopped leaves it.
    if (chance(rng, 16)) bytes.resize(boundaries[below(rng, boundaries.size())]);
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
