#include "codec/archive_index.h"

#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "codec/format.h"
#include "codec/paths.h"
#include "codec/posix_file.h"
#include "codec/reader.h"
#include "codec/siphash.h"

namespace ostrel {

namespace {

// An array of plain records that grows where it lies: mremap moves pages rather than
// copying them, so growing never holds two arrays at once, and a million entries cost their
// records and no more. Pages added read as zero.
template <class T>
class MappedArray {
    static_assert(std::is_trivially_copyable_v<T>);

  public:
    MappedArray() = default;
    ~MappedArray() {
        if (data_) ::munmap(data_, bytes(capacity_));
    }
    MappedArray(const MappedArray&) = delete;
    MappedArray& operator=(const MappedArray&) = delete;

    void swap(MappedArray& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
    }

    std::size_t size() const { return size_; }
    T* data() { return data_; }
    const T* data() const { return data_; }
    T& operator[](std::size_t i) { return data_[i]; }
    const T& operator[](std::size_t i) const { return data_[i]; }

    void push_back(const T& value) {
        if (size_ == capacity_) reserve(capacity_ < 4096 ? 4096 : capacity_ * 2);
        data_[size_++] = value;
    }
    void append(const T* values, std::size_t n) {
        if (size_ + n > capacity_) reserve(std::max(size_ + n, capacity_ < 4096 ? 4096 : capacity_ * 2));
        std::memcpy(data_ + size_, values, n * sizeof(T));
        size_ += n;
    }
    // Zero-filled; an array never mapped gets fresh pages, which are zero already.
    void assign_zero(std::size_t n) {
        const bool fresh = data_ == nullptr;
        if (n > capacity_ && n > 0) reserve(n);
        if (!fresh) std::memset(static_cast<void*>(data_), 0, n * sizeof(T));
        size_ = n;
    }

  private:
    static std::size_t bytes(std::size_t capacity) {
        const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        return (capacity * sizeof(T) + page - 1) / page * page;
    }
    void reserve(std::size_t capacity) {
        void* p = data_ ? ::mremap(data_, bytes(capacity_), bytes(capacity), MREMAP_MAYMOVE)
                        : ::mmap(nullptr, bytes(capacity), PROT_READ | PROT_WRITE,
                                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        // Large arrays in large pages where the system lends them: a hash table of a
        // million entries is read at random, and each small page would cost a fault and a
        // miss of the address cache.
        if (bytes(capacity) >= HUGE) ::madvise(p, bytes(capacity), MADV_HUGEPAGE);
        data_ = static_cast<T*>(p);
        capacity_ = capacity;
    }

    static constexpr std::size_t HUGE = std::size_t{2} << 20;

    T* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

constexpr std::uint32_t FOLDER = 0x8000'0000;         // in NodeRecord::item
constexpr std::uint64_t DIGEST_CUT = 1ull << 63;      // in FileRecord::offset

struct NodeRecord {
    std::uint64_t name;  // offset in the arena << 16 | length, at most NAME_MAX
    std::uint32_t parent;
    std::uint32_t item;  // FOLDER | index in folders_, or the index in files_
};

struct FolderRecord {
    std::uint32_t first;  // in children_
    std::uint32_t count;
};

struct FileRecord {
    std::uint64_t offset;  // DIGEST_CUT where the digest is not there whole
    std::uint64_t size;
};

SipHash fresh_hash() {
    std::array<std::uint64_t, 2> key;
    if (::getrandom(key.data(), sizeof key, 0) != static_cast<ssize_t>(sizeof key))
        throw std::runtime_error(std::string("getrandom: ") + std::strerror(errno));
    return SipHash(key[0], key[1]);
}

}  // namespace

struct ArchiveIndex::Table {
    MappedArray<char> arena;
    MappedArray<NodeRecord> nodes;
    MappedArray<FolderRecord> folders;
    MappedArray<FileRecord> files;
    MappedArray<Node> children;
    // For each node but the root, (node + 1) << 32 | the high half of a keyed hash of its
    // parent and name. The slot is chosen by that half, so that growing never hashes a name
    // again, and a lookup compares names only where the halves agree. The key is drawn
    // afresh, so that no archive can be made to collide.
    MappedArray<std::uint64_t> slots;
    std::size_t mask = 0;
    SipHash hash = fresh_hash();
    std::uint64_t entries = 0;
    std::uint64_t archive_size = 0;  // and how much of it the framing has read
    std::uint64_t read = 0;
    bool end_marker = false;
    // The folders of the entry added last, outermost first, with where each one's name
    // ends in its path: entries of one folder come together, and share them.
    std::string last;
    std::vector<std::pair<std::size_t, Node>> chain;

    std::string_view name(Node node) const {
        const std::uint64_t n = nodes[node].name;
        return {arena.data() + (n >> 16), static_cast<std::size_t>(n & 0xFFFF)};
    }

    std::uint32_t tag(Node parent, std::string_view name) const {
        return static_cast<std::uint32_t>(hash(parent, name) >> 32);
    }

    // The slot that holds the child, or else the empty slot where it would go.
    std::size_t slot_of(Node parent, std::string_view wanted, std::uint32_t tag) const {
        for (std::size_t i = tag & mask;; i = (i + 1) & mask) {
            const std::uint64_t slot = slots[i];
            if (slot == 0) return i;
            const auto node = static_cast<Node>((slot >> 32) - 1);
            if (static_cast<std::uint32_t>(slot) == tag && nodes[node].parent == parent &&
                name(node) == wanted)
                return i;
        }
    }

    Node find(Node parent, std::string_view wanted) const {
        const std::uint64_t slot = slots[slot_of(parent, wanted, tag(parent, wanted))];
        return slot == 0 ? NONE : static_cast<Node>((slot >> 32) - 1);
    }

    // Half full at most, so that a lookup looks at few slots; at most 2^32 slots, as many
    // as a tag can choose. Each growth goes as far as the entries read so far imply for the
    // whole archive, up to eight times over, so that a million entries are moved two or
    // three times rather than through every doubling on the way; entries that come larger
    // later only leave some slots unused.
    void grow_slots() {
        std::size_t capacity = slots.size() == 0 ? 4096 : slots.size() * 2;
        if (read > 0 && archive_size > read) {
            __extension__ using Wide = unsigned __int128;
            const Wide implied = static_cast<Wide>(nodes.size()) * archive_size / read;
            while (capacity < 2 * implied && capacity < 8 * slots.size()) capacity *= 2;
        }
        if (capacity > (std::size_t{1} << 32)) throw std::runtime_error("Too many entries to index");
        MappedArray<std::uint64_t> old;
        old.swap(slots);
        slots.assign_zero(capacity);
        mask = capacity - 1;
        for (std::size_t j = 0; j < old.size(); ++j) {
            if (old[j] == 0) continue;
            std::size_t i = static_cast<std::uint32_t>(old[j]) & mask;
            while (slots[i] != 0) i = (i + 1) & mask;
            slots[i] = old[j];
        }
    }

    // The child of `parent` named `component`, made where there is none. What extraction
    // into an empty folder would meet is refused here as it would be there: a file standing
    // where a folder is needed, a folder where a file is, and a name longer than the file
    // system takes. `through` is the path up to and including the component, and
    // `file_folder` the folder of the entry's file, told where a folder's name is too long
    // and every folder before it was there already, as verify tells it.
    Node place(Node parent, std::string_view component, bool folder, std::string_view through,
               std::string_view file_folder) {
        if (component.size() > NAME_MAX)
            throw destination_error(std::string(folder && file_folder.size() ? file_folder : through),
                                    ENAMETOOLONG);
        const std::uint32_t t = tag(parent, component);
        const std::size_t i = slot_of(parent, component, t);
        if (slots[i] != 0) {
            const auto found = static_cast<Node>((slots[i] >> 32) - 1);
            const bool is_folder = nodes[found].item & FOLDER;
            if (is_folder != folder) throw destination_error(std::string(through), folder ? ENOTDIR : EISDIR);
            return found;
        }
        if (nodes.size() >= FOLDER - 1) throw std::runtime_error("Too many entries to index");
        const auto node = static_cast<Node>(nodes.size());
        const std::uint64_t at = arena.size();
        arena.append(component.data(), component.size());
        std::uint32_t item;
        if (folder) {
            item = FOLDER | static_cast<std::uint32_t>(folders.size());
            folders.push_back({0, 0});
        } else {
            item = static_cast<std::uint32_t>(files.size());
            files.push_back({0, 0});
        }
        nodes.push_back({at << 16 | component.size(), parent, item});
        ++folders[nodes[parent].item & ~FOLDER].count;
        slots[i] = std::uint64_t{node + 1} << 32 | t;
        if (2 * nodes.size() > slots.size()) grow_slots();
        return node;
    }

    // The file node of a normalised entry path, with the folders it implies. Entries of
    // one folder come together, so the folders the path shares with the one before are
    // taken from there rather than looked up again.
    Node place_path(const std::string& target) {
        std::size_t shared = 0;
        for (std::size_t from = 0; shared < chain.size(); ++shared) {
            const std::size_t end = chain[shared].first;
            if (end >= target.size() || target[end] != '/' ||
                target.compare(from, end - from, last, from, end - from) != 0)
                break;
            from = end;
        }
        chain.resize(shared);
        Node at = shared == 0 ? ROOT : chain.back().second;
        bool were_there = true;  // every folder of the path so far, before this entry
        for (std::size_t start = shared == 0 ? 0 : chain.back().first + 1;;) {
            const std::size_t slash = target.find('/', start);
            const bool is_last = slash == std::string::npos;
            const std::size_t end = is_last ? target.size() : slash;
            const std::string_view path(target);
            const std::size_t known = nodes.size();
            const Node found = place(at, path.substr(start, end - start), !is_last, path.substr(0, end),
                                     were_there ? path.substr(0, path.rfind('/')) : std::string_view());
            if (nodes.size() != known) were_there = false;
            if (is_last) {
                last = target;
                return found;
            }
            chain.emplace_back(end, found);
            at = found;
            start = slash + 1;
        }
    }

    // Each folder's children as one range, in the order the archive first names them.
    void gather_children() {
        std::uint32_t first = 0;
        for (std::size_t f = 0; f < folders.size(); ++f) {
            folders[f].first = first;
            first += folders[f].count;
            folders[f].count = 0;
        }
        children.assign_zero(nodes.size() - 1);
        for (Node node = 1; node < nodes.size(); ++node) {
            FolderRecord& folder = folders[nodes[nodes[node].parent].item & ~FOLDER];
            children[folder.first + folder.count++] = node;
        }
    }
};

ArchiveIndex::ArchiveIndex(int fd, const std::string& name, const char* prefix)
    : table_(std::make_unique<Table>()) {
    Table& t = *table_;
    t.nodes.push_back({0, ROOT, FOLDER});
    t.folders.push_back({0, 0});
    t.grow_slots();
    // A compressed archive with a sound index: the tree at once from the index, its paths
    // judged as the framing's would be. Its content is read later through its frames, and
    // checked against the digests stored beside it in the archive, as any.
    if (const auto frames = zstd::indexed_frames(fd, name)) {
        const zstd::EntryIndex& index = *frames->index();
        t.end_marker = at_boundary<Error>(prefix, [&] {
            const std::vector<std::string> base = unnamed_folder();
            t.archive_size = index.archive_size;
            for (const zstd::IndexedEntry& entry : index.entries) {
                t.read = entry.header + format::LENGTH_SIZE + entry.path.size();
                const Node file = t.place_path(checked_entry_path(std::string(entry.path), base));
                t.files[t.nodes[file].item] = {t.read + format::LENGTH_SIZE, entry.size};
                ++t.entries;
            }
            return index.end_marker;
        });
        t.gather_children();
        return;
    }
    if (::lseek(fd, 0, SEEK_SET) < 0)
        throw Error(ErrorKind::IO, escape_path(name) + ": " + std::strerror(errno), prefix);
    // The framing read as verify reads it, content sought over, each path judged and placed
    // in the order verify does it, so that both refuse the same archives with the same
    // words; the tree's own table does the clash checks that verify keeps a table for.
    t.end_marker = read_archive<Error>(
        prefix, [&] { return ArchiveReader(fd, name, nullptr); },
        [&](ArchiveReader& in) {
            const std::vector<std::string> base = unnamed_folder();
            std::string path;
            format::Digest stored;
            t.archive_size = in.size();
            // A cut before an entry's content ends is told in verify's words.
            CutPlace cut;
            try {
                for (cut.next_entry(); in.next_path(path); cut.next_entry()) {
                    t.read = in.offset();
                    cut.at(in.path_whole() ? CutPlace::SIZE : CutPlace::PATH, path);
                    // In extraction's order, as verify does it: the path's form, its size,
                    // then what the folder says to it.
                    const std::string target = checked_entry_path(path, base);
                    const std::uint64_t size = in.read_size(path);
                    const Node file = t.place_path(target);
                    const std::uint64_t offset = in.offset();
                    cut.at(CutPlace::CONTENT);
                    in.skip_content(size);
                    // A digest cut short by the archive's end leaves the framing sound: the
                    // entry is there, and damaged.
                    const bool whole = in.read_digest(stored);
                    t.files[t.nodes[file].item] = {offset | (whole ? 0 : DIGEST_CUT), size};
                    ++t.entries;
                    in.entry_done();
                }
            } catch (const Error& e) {
                if (e.kind() == ErrorKind::CUT_SHORT) throw cut.told(t.entries, t.entries);
                throw;
            }
            in.expect_end();
            in.close();
            return in.end_marker();
        });
    t.gather_children();
}

ArchiveIndex::~ArchiveIndex() = default;
ArchiveIndex::ArchiveIndex(ArchiveIndex&&) noexcept = default;
ArchiveIndex& ArchiveIndex::operator=(ArchiveIndex&&) noexcept = default;

std::size_t ArchiveIndex::nodes() const { return table_->nodes.size(); }
std::uint64_t ArchiveIndex::entries() const { return table_->entries; }
bool ArchiveIndex::end_marker() const { return table_->end_marker; }

bool ArchiveIndex::is_folder(Node node) const { return table_->nodes[node].item & FOLDER; }
ArchiveIndex::Node ArchiveIndex::parent(Node node) const { return table_->nodes[node].parent; }
std::string_view ArchiveIndex::name(Node node) const { return table_->name(node); }

std::string ArchiveIndex::path(Node node) const {
    std::string path;
    for (; node != ROOT; node = parent(node)) {
        std::string_view part = name(node);
        path.insert(0, part.data(), part.size());
        if (parent(node) != ROOT) path.insert(0, 1, '/');
    }
    return path;
}

ArchiveIndex::Node ArchiveIndex::find(Node folder, std::string_view name) const {
    return table_->find(folder, name);
}

std::span<const ArchiveIndex::Node> ArchiveIndex::children(Node folder) const {
    const FolderRecord& record = table_->folders[table_->nodes[folder].item & ~FOLDER];
    return {table_->children.data() + record.first, record.count};
}

std::uint64_t ArchiveIndex::offset(Node file) const {
    return table_->files[table_->nodes[file].item].offset & ~DIGEST_CUT;
}
std::uint64_t ArchiveIndex::size(Node file) const {
    return table_->files[table_->nodes[file].item].size;
}
bool ArchiveIndex::digest_whole(Node file) const {
    return !(table_->files[table_->nodes[file].item].offset & DIGEST_CUT);
}

}  // namespace ostrel
