#include "codec/zstd_frames.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <span>

#include "codec/ordered_work.h"
#include "codec/paths.h"
#include "codec/posix_file.h"
#include "codec/reader.h"
#include "codec/sha256.h"

namespace ostrel::zstd {
namespace {

// The index's own tag and layout (little-endian, as zstd's fields are): the tag, the
// archive's size, the entry count, whether the end marker follows the entries, then for each
// entry its header's offset, its size, its digest, its path's length (u32) and its path.
constexpr std::string_view INDEX_TAG = "OSTRIDX1";
constexpr std::size_t INDEX_FIXED = 8 + 8 + 8 + 1;
constexpr std::size_t INDEX_ENTRY_FIXED = 8 + 8 + format::DIGEST_SIZE + 4;

// A table that promises frames larger than this is none of ours and held untrusted: a cache
// of a few frames must stay small whatever a file says.
constexpr std::uint32_t MAX_FRAME = 64 * 1024 * 1024;
// Frames kept decompressed: a few for one reader, and the helpers that read beside it, a
// mount's checks or verify's, which mostly want the frames just read. More costs memory
// (4 MiB each) and gained nothing measurable.
std::size_t cache_frames() { return 8; }
// The index decompressed, at most: a path and 60 bytes for each of millions of entries.
constexpr std::uint64_t MAX_INDEX = 1ull << 30;

void put_le(std::vector<std::uint8_t>& out, std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i, value >>= 8) out.push_back(static_cast<std::uint8_t>(value));
}

std::uint64_t get_le(const std::uint8_t* in, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = width; i-- > 0;) value = value << 8 | in[i];
    return value;
}

bool is_skippable(std::uint32_t magic) { return (magic & SKIPPABLE_MASK) == SKIPPABLE_MAGIC; }

// Full reads at an offset; fewer bytes only at the end of the file.
std::size_t read_at(int fd, void* data, std::size_t size, std::uint64_t offset, const std::string& name) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t got = ::pread(fd, static_cast<std::uint8_t*>(data) + done, size - done,
                              static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw system_error(name, errno);
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

}  // namespace

struct DctxFree {
    void operator()(ZSTD_DCtx* dctx) const { ZSTD_freeDCtx(dctx); }
};

namespace {

using Dctx = std::unique_ptr<ZSTD_DCtx, DctxFree>;

Dctx new_dctx() {
    Dctx dctx(ZSTD_createDCtx());
    if (!dctx) throw std::bad_alloc();
    return dctx;
}

}  // namespace

struct Decompressor::State {
    Dctx dctx = new_dctx();
    std::unique_ptr<std::uint8_t[]> stored;
    std::size_t room = 0;

    std::uint8_t* room_for(std::size_t size) {
        if (size > room) {
            stored = std::make_unique_for_overwrite<std::uint8_t[]>(size);
            room = size;
        }
        return stored.get();
    }
};

Decompressor::Decompressor() : state_(std::make_unique<State>()) {}
Decompressor::~Decompressor() = default;

namespace {

Error disagreement(std::string_view path) {
    return Error(ErrorKind::CORRUPT,
                 "The archive's index does not agree with its entries, at " + escape_path(path));
}

Error disagreement_at_end() {
    return Error(ErrorKind::CORRUPT, "The archive's index does not agree with its entries, at its end");
}

// The entries of an index, in order, each checked against the archive as it passes.
class IndexCheck {
  public:
    explicit IndexCheck(const EntryIndex* index) : index_(index) {}
    // Where the bytes fed so far end, in the archive; after a disagreement, where the entry
    // that disagrees ends.
    std::uint64_t offset() const { return scanner_.offset(); }
    void feed(const std::uint8_t* data, std::size_t n) {
        if (!index_) return;
        scanner_.feed(data, n, [&](const FoundEntry& entry) {
            if (next_ >= index_->entries.size() || !(index_->entries[next_] == entry))
                throw disagreement(entry.path);
            ++next_;
        });
    }
    // At the archive's end: nothing more, and nothing less, than the index holds.
    void end() const {
        if (!index_) return;
        if (next_ != index_->entries.size() || scanner_.end_marker() != index_->end_marker ||
            scanner_.offset() != index_->archive_size)
            throw disagreement_at_end();
    }

  private:
    const EntryIndex* index_;
    EntryScanner scanner_;
    std::size_t next_ = 0;
};

// The index as it is written: the fixed part, then the entries as encode_entry() put them.
std::vector<std::uint8_t> encode_index(std::uint64_t archive_size, std::uint64_t count, bool end_marker,
                                       const std::vector<std::uint8_t>& entries) {
    std::vector<std::uint8_t> out(INDEX_TAG.begin(), INDEX_TAG.end());
    put_le(out, archive_size, 8);
    put_le(out, count, 8);
    out.push_back(end_marker ? 1 : 0);
    out.insert(out.end(), entries.begin(), entries.end());
    return out;
}

void encode_entry(std::vector<std::uint8_t>& out, const FoundEntry& entry) {
    put_le(out, entry.header, 8);
    put_le(out, entry.size, 8);
    out.insert(out.end(), entry.digest.begin(), entry.digest.end());
    put_le(out, entry.path.size(), 4);
    out.insert(out.end(), entry.path.begin(), entry.path.end());
}

// Only an index whose entries lie end to end from the archive's header, as a packing
// writes them, and fill the archive to its end: then every offset in it is one the
// archive's own framing would reach.
std::optional<EntryIndex> decode_index(std::unique_ptr<std::uint8_t[]> bytes, std::size_t size,
                                       std::uint64_t archive_size) {
    const std::span<const std::uint8_t> in(bytes.get(), size);
    if (in.size() < INDEX_FIXED || std::memcmp(in.data(), INDEX_TAG.data(), INDEX_TAG.size()) != 0)
        return std::nullopt;
    EntryIndex index;
    index.archive_size = get_le(in.data() + 8, 8);
    const std::uint64_t count = get_le(in.data() + 16, 8);
    if (in[24] > 1) return std::nullopt;
    index.end_marker = in[24] == 1;
    if (index.archive_size != archive_size || count > in.size() / INDEX_ENTRY_FIXED) return std::nullopt;
    index.entries.reserve(count);
    std::size_t at = INDEX_FIXED;
    std::uint64_t next = format::HEADER_SIZE;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (in.size() - at < INDEX_ENTRY_FIXED) return std::nullopt;
        IndexedEntry entry;
        entry.header = get_le(in.data() + at, 8);
        entry.size = get_le(in.data() + at + 8, 8);
        std::copy_n(in.data() + at + 16, format::DIGEST_SIZE, entry.digest.begin());
        const std::uint64_t length = get_le(in.data() + at + 16 + format::DIGEST_SIZE, 4);
        at += INDEX_ENTRY_FIXED;
        if (length > MAX_PATH_LENGTH || in.size() - at < length || entry.header != next) return std::nullopt;
        entry.path = std::string_view(reinterpret_cast<const char*>(in.data() + at), length);
        at += length;
        const std::uint64_t bytes = 2 * format::LENGTH_SIZE + length + format::DIGEST_SIZE;
        if (entry.size > archive_size || archive_size - entry.size < bytes ||
            next > archive_size - entry.size - bytes)
            return std::nullopt;
        next += bytes + entry.size;
        index.entries.push_back(entry);
    }
    if (at != in.size() || next + (index.end_marker ? format::END_MARKER.size() : 0) != archive_size)
        return std::nullopt;
    index.bytes = std::move(bytes);
    return index;
}

}  // namespace

bool starts_compressed(const std::uint8_t* first, std::size_t n) {
    if (n < 4) return false;
    const auto magic = static_cast<std::uint32_t>(get_le(first, 4));
    return magic == FRAME_MAGIC || is_skippable(magic);
}

// --- finding entries as the archive passes ---------------------------------------------

bool EntryScanner::take(const std::uint8_t*& data, std::size_t& n, std::size_t want) {
    const std::size_t k = std::min(want - have_, n);
    std::memcpy(field_ + have_, data, k);
    have_ += k;
    data += k;
    n -= k;
    offset_ += k;
    if (have_ < want) return false;
    have_ = 0;
    return true;
}

void EntryScanner::feed(const std::uint8_t* data, std::size_t n,
                        const std::function<void(const FoundEntry&)>& on_entry) {
    while (n > 0) {
        switch (state_) {
            case State::HEADER:
                if (!take(data, n, format::HEADER_SIZE)) return;
                state_ = format::ArchiveHeader::begins(field_) ? State::LENGTH : State::BROKEN;
                entry_.header = offset_;
                break;
            case State::LENGTH: {
                if (!take(data, n, format::LENGTH_SIZE)) return;
                if (format::EntryHeader::is_end_marker(field_)) {
                    state_ = State::END;
                    break;
                }
                left_ = format::EntryHeader::path_length(field_);
                if (!format::EntryHeader::path_length_allowed(left_)) {
                    state_ = State::BROKEN;
                    break;
                }
                entry_.path.clear();
                state_ = left_ > 0 ? State::PATH : State::SIZE;
                break;
            }
            case State::PATH: {
                const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(left_, n));
                entry_.path.append(reinterpret_cast<const char*>(data), k);
                data += k;
                n -= k;
                offset_ += k;
                left_ -= k;
                if (left_ == 0) state_ = State::SIZE;
                break;
            }
            case State::SIZE:
                if (!take(data, n, format::LENGTH_SIZE)) return;
                entry_.size = left_ = format::EntryHeader::content_size(field_);
                state_ = left_ > 0 ? State::CONTENT : State::DIGEST;
                break;
            case State::CONTENT: {
                const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(left_, n));
                data += k;
                n -= k;
                offset_ += k;
                left_ -= k;
                if (left_ == 0) state_ = State::DIGEST;
                break;
            }
            case State::DIGEST:
                if (!take(data, n, format::DIGEST_SIZE)) return;
                std::copy_n(field_, format::DIGEST_SIZE, entry_.digest.begin());
                // Handed over as it stands: the path's room serves the next entry.
                on_entry(entry_);
                entry_.header = offset_;
                state_ = State::LENGTH;
                break;
            case State::END:
            case State::BROKEN:
                offset_ += n;
                return;
        }
    }
}

// --- writing ------------------------------------------------------------------------------

struct FrameWriter::State {
    struct Job {
        std::vector<std::uint8_t> in;
        std::vector<std::uint8_t> out;
    };

    State(int fd, const std::string& name, int level, bool hash)
        : fd(fd), name(name), level(level), work(shape(), [level] { return compressor(level); }) {
        if (hash) {
            digest = std::make_unique<Sha256>();
            digest->start();
        }
        filling.reserve(FRAME_SIZE);
    }

    static WorkShape shape() {
        WorkShape shape;
        shape.helpers = cores();
        // Enough frames in the air to keep every helper at work while the caller packs
        // and writes; each holds a frame's input and its output.
        shape.jobs = shape.helpers + 2;
        return shape;
    }

    static OrderedWork<Job>::Work compressor(int level) {
        std::shared_ptr<ZSTD_CCtx> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
        if (!cctx) throw std::bad_alloc();
        // The frame's own checksum is what a reader checks a frame by; the content size in
        // its header is what lets a reader decompress it in one call.
        ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, level);
        ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 1);
        ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_contentSizeFlag, 1);
        return [cctx](Job& job) {
            job.out.resize(ZSTD_compressBound(job.in.size()));
            const std::size_t n = ZSTD_compress2(cctx.get(), job.out.data(), job.out.size(),
                                                 job.in.data(), job.in.size());
            if (ZSTD_isError(n))
                throw Error(ErrorKind::IO, std::string("Compression failed: ") + ZSTD_getErrorName(n));
            job.out.resize(n);
        };
    }

    void write(const std::uint8_t* data, std::size_t n) {
        if (digest) digest->update(data, n);
        write_all(fd, data, n, name);
    }

    void submit() {
        OrderedWork<Job>::Draft draft;
        while (!(draft = work.add())) write_first();
        const std::size_t size = filling.size();
        draft->in = std::move(filling);
        if (!spare.empty()) {
            draft->out = std::move(spare.back());
            spare.pop_back();
        }
        work.hand(std::move(draft), OrderedWork<Job>::NONE, size);
        filling = {};
        if (!spare.empty()) {
            filling = std::move(spare.back());
            spare.pop_back();
        }
        filling.clear();
        filling.reserve(FRAME_SIZE);
    }

    void write_first() {
        Job& job = work.first();
        write(job.out.data(), job.out.size());
        rows.push_back({static_cast<std::uint32_t>(job.out.size()), static_cast<std::uint32_t>(job.in.size())});
        job.in.clear();
        job.out.clear();
        spare.push_back(std::move(job.in));
        spare.push_back(std::move(job.out));
        work.pop();
    }

    void drain() {
        if (!filling.empty()) submit();
        while (!work.empty()) write_first();
    }

    void write_index() {
        // Only an archive whose framing holds to its last byte gets an index: of anything
        // else the framing's own reader is the one to say what is wrong (a listing from the
        // index would find nothing amiss), and it reads the frames in order to do so.
        if (!scanner.sound()) return;
        const std::vector<std::uint8_t> payload =
            encode_index(scanner.offset(), indexed, scanner.end_marker(), index_entries);
        std::vector<std::uint8_t> frame(SKIPPABLE_HEADER + ZSTD_compressBound(payload.size()));
        // With the frame's checksum, so that a damaged index is told from a sound one and
        // passed over, rather than listed.
        std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
        if (!cctx) throw std::bad_alloc();
        ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, std::min(level, DEFAULT_LEVEL));
        ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 1);
        const std::size_t n = ZSTD_compress2(cctx.get(), frame.data() + SKIPPABLE_HEADER,
                                             frame.size() - SKIPPABLE_HEADER, payload.data(), payload.size());
        if (ZSTD_isError(n)) throw Error(ErrorKind::IO, std::string("Compression failed: ") + ZSTD_getErrorName(n));
        frame.resize(SKIPPABLE_HEADER + n);
        std::vector<std::uint8_t> head;
        put_le(head, INDEX_MAGIC, 4);
        put_le(head, n, 4);
        std::copy(head.begin(), head.end(), frame.begin());
        write(frame.data(), frame.size());
        rows.push_back({static_cast<std::uint32_t>(frame.size()), 0});
    }

    void write_table() {
        std::vector<std::uint8_t> table;
        put_le(table, TABLE_MAGIC, 4);
        put_le(table, rows.size() * ROW_SIZE + FOOTER_SIZE, 4);
        for (const auto& [stored, size] : rows) {
            put_le(table, stored, 4);
            put_le(table, size, 4);
        }
        put_le(table, rows.size(), 4);
        // No checksums in the table: each frame carries zstd's own, which decompression
        // checks, and every entry its SHA-256.
        table.push_back(0);
        put_le(table, SEEKABLE_MAGIC, 4);
        write(table.data(), table.size());
    }

    int fd;
    const std::string& name;
    int level;
    std::unique_ptr<Sha256> digest;
    std::vector<std::uint8_t> filling;
    std::vector<std::vector<std::uint8_t>> spare;
    EntryScanner scanner;
    std::vector<std::uint8_t> index_entries;  // as the index holds them
    std::uint64_t indexed = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> rows;
    OrderedWork<Job> work;  // last: its helpers stop before the rest goes
};

FrameWriter::FrameWriter(int fd, const std::string& name, int level, bool hash)
    : state_(std::make_unique<State>(fd, name, level, hash)) {}

FrameWriter::~FrameWriter() = default;

void FrameWriter::put(const std::uint8_t* data, std::size_t n) {
    State& s = *state_;
    s.scanner.feed(data, n, [&](const FoundEntry& entry) {
        encode_entry(s.index_entries, entry);
        ++s.indexed;
    });
    while (n > 0) {
        const std::size_t k = std::min(n, FRAME_SIZE - s.filling.size());
        s.filling.insert(s.filling.end(), data, data + k);
        data += k;
        n -= k;
        if (s.filling.size() == FRAME_SIZE) s.submit();
    }
}

void FrameWriter::finish() {
    state_->drain();
    state_->write_index();
    state_->write_table();
}

void FrameWriter::abandon() noexcept {
    try {
        state_->drain();
    } catch (...) {
    }
}

format::Digest FrameWriter::digest() { return state_->digest->finish(); }

// --- reading by offset --------------------------------------------------------------------

std::unique_ptr<FrameReader> FrameReader::open(int fd, const std::string& name, std::uint64_t start,
                                               std::uint64_t file_size, bool with_index) {
    if (file_size < SKIPPABLE_HEADER + FOOTER_SIZE) return nullptr;
    std::uint8_t footer[FOOTER_SIZE];
    if (read_at(fd, footer, sizeof footer, start + file_size - FOOTER_SIZE, name) < sizeof footer)
        return nullptr;
    if (get_le(footer + 5, 4) != SEEKABLE_MAGIC || (footer[4] & 0x7C) != 0) return nullptr;
    const std::uint64_t count = get_le(footer, 4);
    const std::size_t row = ROW_SIZE + (footer[4] & 0x80 ? 4 : 0);
    const std::uint64_t table_bytes = count * row + FOOTER_SIZE;
    if (table_bytes + SKIPPABLE_HEADER > file_size) return nullptr;
    const std::uint64_t table_at = file_size - table_bytes - SKIPPABLE_HEADER;
    std::vector<std::uint8_t> table(static_cast<std::size_t>(table_bytes - FOOTER_SIZE + SKIPPABLE_HEADER));
    if (read_at(fd, table.data(), table.size(), start + table_at, name) < table.size()) return nullptr;
    if (get_le(table.data(), 4) != TABLE_MAGIC || get_le(table.data() + 4, 4) != table_bytes) return nullptr;

    std::unique_ptr<FrameReader> reader(new FrameReader(fd, name));
    reader->start_ = start;
    reader->file_size_ = file_size;
    std::uint64_t at = 0;
    std::uint64_t from = 0;
    reader->frames_.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint8_t* r = table.data() + SKIPPABLE_HEADER + i * row;
        Frame frame{start + at, static_cast<std::uint32_t>(get_le(r, 4)), from,
                    static_cast<std::uint32_t>(get_le(r + 4, 4))};
        if (frame.size > MAX_FRAME || frame.stored == 0) return nullptr;
        at += frame.stored;
        from += frame.size;
        reader->frames_.push_back(frame);
    }
    if (at != table_at) return nullptr;
    reader->archive_size_ = from;
    if (with_index) reader->read_index();
    return reader;
}

void FrameReader::read_index() {
    Decompressor with;
    read_index(with);
}

struct FrameReader::Spare {
    // Kept at most: about as many as the reading in order, verify's checks and the cache
    // hold at once.
    static constexpr std::size_t KEPT = 24;
    std::mutex mutex;
    std::vector<FrameBuffer> buffers;
    bool keep = true;
};

void FrameReader::keep_no_more() {
    std::lock_guard lock(spare_->mutex);
    spare_->keep = false;
}

FrameReader::FrameReader(int fd, const std::string& name)
    : fd_(fd), name_(name), spare_(std::make_shared<Spare>()) {}

FrameReader::~FrameReader() = default;

// The last frame of no content that is ours; a file without one, or with one that does not
// hold together, is read in order.
void FrameReader::read_index(Decompressor& with) {
    for (std::size_t i = frames_.size(); i-- > 0;) {
        const Frame& frame = frames_[i];
        if (frame.size != 0) continue;
        if (frame.stored < SKIPPABLE_HEADER || frame.stored > MAX_INDEX) return;
        // Both buffers uncleared: each is written whole before it is read, or given up.
        std::uint8_t* stored = with.state_->room_for(frame.stored);
        if (read_at(fd_, stored, frame.stored, frame.at, name_) < frame.stored) return;
        if (get_le(stored, 4) != INDEX_MAGIC || get_le(stored + 4, 4) != frame.stored - SKIPPABLE_HEADER)
            continue;
        const std::uint8_t* payload = stored + SKIPPABLE_HEADER;
        const std::size_t n = frame.stored - SKIPPABLE_HEADER;
        const unsigned long long size = ZSTD_getFrameContentSize(payload, n);
        if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN || size > MAX_INDEX) return;
        auto index = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(size));
        const std::size_t got = ZSTD_decompressDCtx(with.state_->dctx.get(), index.get(), size, payload, n);
        if (ZSTD_isError(got) || got != size) return;
        index_ = decode_index(std::move(index), got, archive_size_);
        return;
    }
}

void FrameReader::decompress(std::size_t i, FrameBuffer& out, Decompressor& with) const {
    if (!whole(i, out, with)) throw Error(ErrorKind::CORRUPT, damage(i));
}

bool FrameReader::whole(std::size_t i, FrameBuffer& out, Decompressor& with) const {
    const Frame& frame = frames_[i];
    // A frame that holds none of the archive (the index, or another program's skippable
    // frame) costs nothing the archive's reader could miss, whatever has become of it.
    if (frame.size == 0) {
        out.clear();
        return true;
    }
    std::uint8_t* stored = with.state_->room_for(frame.stored);
    const bool read = read_at(fd_, stored, frame.stored, frame.at, name_) == frame.stored;
    // Not cleared, as it grows or where it held a frame before: every byte of it is written,
    // or the frame fails.
    out.resize(frame.size);
    if (!read || ZSTD_findFrameCompressedSize(stored, frame.stored) != frame.stored) return false;
    const std::size_t got =
        ZSTD_decompressDCtx(with.state_->dctx.get(), out.data(), out.size(), stored, frame.stored);
    return !ZSTD_isError(got) && got == out.size();
}

FrameBytes FrameReader::decompressed(std::size_t frame, Decompressor& with) const {
    FrameBuffer out;
    {
        std::lock_guard lock(spare_->mutex);
        if (!spare_->buffers.empty()) {
            out = std::move(spare_->buffers.back());
            spare_->buffers.pop_back();
        }
    }
    if (!whole(frame, out, with)) return nullptr;
    auto bytes = std::make_unique<FrameBuffer>(std::move(out));
    // The spare buffers outlive the reader where a frame does.
    return FrameBytes(bytes.release(), [spare = spare_](const FrameBuffer* done) {
        std::unique_ptr<FrameBuffer> owned(const_cast<FrameBuffer*>(done));
        std::lock_guard lock(spare->mutex);
        if (spare->keep && spare->buffers.size() < Spare::KEPT) spare->buffers.push_back(std::move(*owned));
    });
}

std::string FrameReader::damage(std::size_t i) const {
    const Frame& frame = frames_[i];
    std::string text = "Damaged compressed data in frame " + std::to_string(i + 1) + " of " +
                       std::to_string(frames_.size()) + " (bytes " + std::to_string(frame.at) + "–" +
                       std::to_string(frame.at + frame.stored - 1) + " of " + escape_path(name_) + ")";
    if (!index_) return text + "; the entries it holds can't be known";
    // Every entry that lies wholly or partly in the frame's share of the archive.
    const auto& entries = index_->entries;
    auto ends = [&](const IndexedEntry& e) {
        return e.header + 2 * format::LENGTH_SIZE + e.path.size() + e.size + format::DIGEST_SIZE;
    };
    auto first = std::partition_point(entries.begin(), entries.end(),
                                      [&](const IndexedEntry& e) { return ends(e) <= frame.from; });
    std::vector<std::string> names;
    std::size_t more = 0;
    for (auto it = first; it != entries.end() && it->header < frame.from + frame.size; ++it) {
        if (names.size() < 5) names.push_back(escape_path(it->path));
        else ++more;
    }
    if (names.empty()) return text + ", which holds no entry's bytes";
    text += ", which holds ";
    for (std::size_t n = 0; n < names.size(); ++n) text += (n ? ", " : "") + names[n];
    if (more) text += " and " + std::to_string(more) + " more";
    return text;
}

FrameBytes FrameReader::cached(std::size_t frame) {
    {
        std::lock_guard lock(mutex_);
        for (auto it = cache_.begin(); it != cache_.end(); ++it)
            if (it->frame == frame) {
                cache_.splice(cache_.begin(), cache_, it);
                return cache_.front().data;
            }
    }
    thread_local Decompressor with;
    FrameBytes data = decompressed(frame, with);
    if (!data) throw Error(ErrorKind::CORRUPT, damage(frame));
    std::lock_guard lock(mutex_);
    cache_.push_front({frame, data});
    if (cache_.size() > cache_frames()) cache_.pop_back();
    return data;
}

void FrameReader::offer(std::size_t frame, FrameBytes data) {
    if (!read_asked_.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(mutex_);
    for (const Cached& cached : cache_)
        if (cached.frame == frame) return;
    cache_.push_front({frame, std::move(data)});
    if (cache_.size() > cache_frames()) cache_.pop_back();
}

void FrameReader::read(std::uint64_t offset, std::uint64_t size,
                       const std::function<void(const std::uint8_t*, std::size_t)>& sink) {
    read_asked_.store(true, std::memory_order_relaxed);
    while (size > 0) {
        if (offset >= archive_size_) throw Error(ErrorKind::CORRUPT, "Unexpected end of file");
        const std::size_t frame = frame_at(offset);
        auto data = cached(frame);
        const std::size_t at = static_cast<std::size_t>(offset - frames_[frame].from);
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, data->size() - at));
        sink(data->data() + at, n);
        offset += n;
        size -= n;
    }
}

// --- reading in order ---------------------------------------------------------------------

std::uint64_t DecompressedStream::frame_left(std::uint64_t) const { return UINT64_MAX; }

bool DecompressedStream::hold(std::uint64_t, std::uint64_t, std::vector<HeldFrame>&) const { return false; }

std::size_t DecompressedStream::skip(std::size_t size) {
    std::uint8_t scratch[16 * 1024];
    std::size_t done = 0;
    while (done < size) {
        const std::size_t n = read(scratch, std::min(sizeof scratch, size - done));
        if (n == 0) break;
        done += n;
    }
    return done;
}

namespace {

// A file with a table: the frames decompressed by the helpers, handed over in order.
class FramesInOrder : public DecompressedStream {
  public:
    // `frames` opened without its index, which is read here while the helpers decompress
    // the first frames. Until then they must not ask for it: what a damaged frame costs is
    // told on this thread, as each is taken.
    explicit FramesInOrder(std::unique_ptr<FrameReader> frames)
        : frames_(std::move(frames)),
          work_(shape(), [this] {
              auto with = std::make_shared<Decompressor>();
              return [this, with](Job& job) { job.bytes = frames_->decompressed(job.frame, *with); };
          }) {
        hand_frames();
        frames_->read_index();
        check_ = IndexCheck(frames_->index());
    }

    ~FramesInOrder() override { work_.stop(); }

    std::size_t read(std::uint8_t* out, std::size_t size) override {
        return pass(size, true, [&](const std::uint8_t* data, std::size_t n, std::size_t done) {
            std::memcpy(out + done, data, n);
        });
    }

    std::size_t skip(std::size_t size) override {
        return pass(size, false, [](const std::uint8_t*, std::size_t, std::size_t) {});
    }

    FrameReader* frames() override { return frames_.get(); }

    std::uint64_t archive_size() const override { return frames_->archive_size(); }
    std::uint64_t file_size() const override { return frames_->file_size(); }

    std::uint64_t frame_left(std::uint64_t offset) const override {
        const std::size_t i = frames_->frame_at(offset);
        if (i == frames_->frames().size()) return UINT64_MAX;
        const Frame& frame = frames_->frames()[i];
        return frame.from + frame.size - offset;
    }

    bool hold(std::uint64_t offset, std::uint64_t size, std::vector<HeldFrame>& held) const override {
        const std::size_t before = held.size();
        for (std::uint64_t at = offset, end = offset + size; at < end;) {
            auto it = std::find_if(recent_.begin(), recent_.end(),
                                   [&](const HeldFrame& f) { return f.from <= at && at < f.end(); });
            if (it == recent_.end()) {
                held.resize(before);
                return false;
            }
            if (held.empty() || held.back().frame != it->frame) held.push_back(*it);
            at = it->end();
        }
        return true;
    }

  private:
    struct Job {
        std::size_t frame = 0;
        FrameBytes bytes;
    };

    // Frames passed, the current one last, kept for hold(): enough to cover what the
    // archive's reader has read ahead of the entry it is at, one read of at most
    // CHUNK_SIZE, with frames of FRAME_SIZE.
    static constexpr std::size_t RECENT = 3;

    // Hands `size` bytes on to each(data, n, done), every one of them seen by the index's
    // check, however they are taken. A failure (a frame that does not decompress, an entry
    // the index disagrees with) comes once every byte before it is handed on: a read that
    // `defers` it returns those, fewer than asked, and the next call throws it, so that
    // where the reading fails does not depend on how much it asks for at a time. A skip,
    // inside one entry's content, fails at once.
    template <class Each>
    std::size_t pass(std::size_t size, bool defers, Each&& each) {
        if (failed_) std::rethrow_exception(failed_);
        std::size_t done = 0;
        try {
            while (done < size) {
                if (at_ == current_->size() && !next()) break;
                const std::size_t n = std::min(size - done, current_->size() - at_);
                if (n == 0) continue;  // a frame of no content: the index's
                const std::uint8_t* data = current_->data() + at_;
                const std::uint64_t checked = check_.offset();
                try {
                    check_.feed(data, n);
                } catch (const Error&) {
                    // Up to the end of the entry the index disagrees with.
                    const auto whole = static_cast<std::size_t>(check_.offset() - checked);
                    each(data, whole, done);
                    at_ += whole;
                    done += whole;
                    throw;
                }
                each(data, n, done);
                at_ += n;
                done += n;
            }
        } catch (const Error&) {
            if (!defers || done == 0) throw;
            failed_ = std::current_exception();
        }
        return done;
    }

    static WorkShape shape() {
        WorkShape shape;
        // Enough frames in the air for eight cores' decompression, which outruns any reader;
        // a helper more than frames in the air would only be started and stopped.
        shape.jobs = std::min(cores() + 2, 8u);
        shape.helpers = std::min<unsigned>(cores(), static_cast<unsigned>(shape.jobs));
        // The reader has the framing to walk: waiting for the frame it needs costs it less
        // than decompressing a later one meanwhile, which the helpers will get to.
        shape.caller_helps = false;
        return shape;
    }

    void hand_frames() {
        while (handed_ < frames_->frames().size()) {
            OrderedWork<Job>::Draft draft = work_.add();
            if (!draft) break;
            draft->frame = handed_++;
            const std::size_t weight = frames_->frames()[draft->frame].size;
            work_.hand(std::move(draft), OrderedWork<Job>::NONE, weight);
            // The last frames take the spare buffers left; each let go after them is given
            // back by whoever lets go of it, the helpers mostly, not all here at the end.
            if (handed_ == frames_->frames().size()) frames_->keep_no_more();
        }
    }

    bool next() {
        hand_frames();
        if (work_.empty()) {
            if (!ended_) check_.end();
            ended_ = true;
            return false;
        }
        Job& job = work_.first();
        // Shared with the frames' cache, for the helpers that read content at its offset,
        // and with those that hash it where it lies.
        if (!job.bytes) throw Error(ErrorKind::CORRUPT, frames_->damage(job.frame));
        FrameBytes data = std::move(job.bytes);
        const std::size_t frame = job.frame;
        work_.pop();
        frames_->offer(frame, data);
        if (!data->empty()) {
            if (recent_.size() == RECENT) recent_.erase(recent_.begin());
            recent_.push_back({data, frame, frames_->frames()[frame].from});
        }
        current_ = std::move(data);
        at_ = 0;
        return true;
    }

    std::unique_ptr<FrameReader> frames_;
    IndexCheck check_{nullptr};
    FrameBytes current_ = std::make_shared<const FrameBuffer>();
    std::size_t at_ = 0;
    std::vector<HeldFrame> recent_;
    std::size_t handed_ = 0;
    bool ended_ = false;
    std::exception_ptr failed_;  // to throw at the next call
    OrderedWork<Job> work_;  // last: its helpers stop before the rest goes
};

// A plain zstd stream, or a file whose table does not hold together: decompressed on this
// thread as it comes. zstd passes over the skippable frames itself.
class PlainStream : public DecompressedStream {
  public:
    PlainStream(int fd, const std::string& name, std::vector<std::uint8_t> first)
        : fd_(fd), name_(name), dctx_(new_dctx()), buffer_(std::move(first)) {
        read_ += buffer_.size();
        in_ = {buffer_.data(), buffer_.size(), 0};
    }

    std::size_t read(std::uint8_t* out, std::size_t size) override {
        if (failed_) std::rethrow_exception(failed_);
        ZSTD_outBuffer ob{out, size, 0};
        while (ob.pos < ob.size) {
            if (in_.pos == in_.size) {
                if (eof_) break;
                buffer_.resize(ZSTD_DStreamInSize() * 4);
                const std::size_t n = read_some(fd_, buffer_.data(), buffer_.size(), name_);
                if (n == 0) {
                    eof_ = true;
                    // What a cut leaves inside a frame is left out; the archive's own framing
                    // then says what is missing.
                    if (ob.pos == 0) break;
                    continue;
                }
                read_ += n;
                in_ = {buffer_.data(), n, 0};
            }
            const std::size_t before = ob.pos;
            const std::size_t r = ZSTD_decompressStream(dctx_.get(), &ob, &in_);
            if (ZSTD_isError(r)) {
                Error damaged(ErrorKind::CORRUPT, "Damaged compressed data in " + escape_path(name_) + " near byte " +
                                                      std::to_string(read_ - (in_.size - in_.pos)) + ": " +
                                                      ZSTD_getErrorName(r));
                // As for frames read in order: what came before it first.
                if (ob.pos == 0) throw damaged;
                failed_ = std::make_exception_ptr(damaged);
                break;
            }
            // A frame that has given all it holds but needs input to say so waits for more.
            if (ob.pos == before && in_.pos == in_.size && eof_) break;
        }
        return ob.pos;
    }

    std::uint64_t file_size() const override { return read_; }

  private:
    int fd_;
    const std::string& name_;
    Dctx dctx_;
    std::vector<std::uint8_t> buffer_;
    ZSTD_inBuffer in_{};
    std::uint64_t read_ = 0;
    bool eof_ = false;
    std::exception_ptr failed_;
};

}  // namespace

std::unique_ptr<DecompressedStream> decompressed_stream(int fd, const std::string& name, bool seekable,
                                                        std::uint64_t start, std::uint64_t file_size,
                                                        std::vector<std::uint8_t> first) {
    if (seekable) {
        if (auto frames = FrameReader::open(fd, name, start, file_size, false))
            return std::make_unique<FramesInOrder>(std::move(frames));
        // Read again from the start, in order.
        first.resize(read_at(fd, first.data(), first.size(), start, name));
        if (::lseek(fd, static_cast<off_t>(start + first.size()), SEEK_SET) < 0) throw system_error(name, errno);
    }
    return std::make_unique<PlainStream>(fd, name, std::move(first));
}

// --- salvage ------------------------------------------------------------------------------

namespace {

// Bytes that begin no entry: a path length of all ones is past any limit.
void write_filler(int out_fd, std::uint64_t size) {
    std::vector<std::uint8_t> ones(std::min<std::uint64_t>(size, CHUNK_SIZE), 0xFF);
    while (size > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, ones.size()));
        write_all(out_fd, ones.data(), n, "temporary file");
        size -= n;
    }
}

// The next offset from `from` where a zstd frame's magic stands, or `end`.
std::uint64_t next_magic(int fd, const std::string& name, std::uint64_t from, std::uint64_t end) {
    std::vector<std::uint8_t> block(CHUNK_SIZE);
    while (from + 4 <= end) {
        const std::size_t n = read_at(fd, block.data(), static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), end - from)), from, name);
        if (n < 4) break;
        for (std::size_t i = 0; i + 4 <= n; ++i) {
            const auto magic = static_cast<std::uint32_t>(get_le(block.data() + i, 4));
            if (magic == FRAME_MAGIC || is_skippable(magic)) return from + i;
        }
        from += n - 3;
    }
    return end;
}

}  // namespace

std::uint64_t salvage_copy(FileHandle& file, const std::string& name, struct stat& st) {
    std::uint8_t first[4];
    if (read_at(file.get(), first, sizeof first, 0, name) < sizeof first || !starts_compressed(first, sizeof first))
        return 0;
    FileHandle copy = unnamed_temporary(".ostr-salvage");
    const std::uint64_t lost = decompress_for_salvage(file.get(), name, copy.get());
    if (::fstat(copy.get(), &st) != 0) throw system_error("temporary file", errno);
    file = std::move(copy);
    return lost;
}

std::uint64_t decompress_for_salvage(int fd, const std::string& name, int out_fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) throw system_error(name, errno);
    const auto end = static_cast<std::uint64_t>(st.st_size);
    Dctx dctx = new_dctx();
    std::uint64_t lost = 0;
    FrameBuffer out;
    if (auto frames = FrameReader::open(fd, name, 0, end)) {
        Decompressor with;
        for (std::size_t i = 0; i < frames->frames().size(); ++i) {
            try {
                frames->decompress(i, out, with);
                write_all(out_fd, out.data(), out.size(), "temporary file");
            } catch (const Error& e) {
                if (e.kind() != ErrorKind::CORRUPT) throw;
                ++lost;
                write_filler(out_fd, frames->frames()[i].size);
            }
        }
        return lost;
    }
    // No table to go by: each frame found by its magic, and over damage, the next magic.
    std::vector<std::uint8_t> stored;
    for (std::uint64_t at = next_magic(fd, name, 0, end); at < end;) {
        std::uint8_t head[18];  // the longest frame header
        const std::size_t got = read_at(fd, head, sizeof head, at, name);
        const auto magic = static_cast<std::uint32_t>(get_le(head, 4));
        if (is_skippable(magic) && got >= SKIPPABLE_HEADER) {
            const std::uint64_t skip = SKIPPABLE_HEADER + get_le(head + 4, 4);
            at = skip <= end - at ? at + skip : next_magic(fd, name, at + 1, end);
            continue;
        }
        const unsigned long long size = ZSTD_getFrameContentSize(head, got);
        bool whole = false;
        std::uint64_t stored_size = 0;
        if (size != ZSTD_CONTENTSIZE_ERROR && size != ZSTD_CONTENTSIZE_UNKNOWN && size <= MAX_FRAME) {
            stored.resize(static_cast<std::size_t>(std::min<std::uint64_t>(ZSTD_compressBound(size) + 64, end - at)));
            stored.resize(read_at(fd, stored.data(), stored.size(), at, name));
            stored_size = ZSTD_findFrameCompressedSize(stored.data(), stored.size());
            if (!ZSTD_isError(stored_size)) {
                out.resize(static_cast<std::size_t>(size));
                const std::size_t n = ZSTD_decompressDCtx(dctx.get(), out.data(), out.size(), stored.data(),
                                                          static_cast<std::size_t>(stored_size));
                whole = !ZSTD_isError(n) && n == out.size();
            }
        }
        if (whole) {
            write_all(out_fd, out.data(), out.size(), "temporary file");
            at += stored_size;
            continue;
        }
        ++lost;
        if (size != ZSTD_CONTENTSIZE_ERROR && size != ZSTD_CONTENTSIZE_UNKNOWN && size <= MAX_FRAME)
            write_filler(out_fd, size);
        at = next_magic(fd, name, at + 1, end);
    }
    return lost;
}

}  // namespace ostrel::zstd

namespace ostrel::zstd {

std::optional<IndexedArchive> open_indexed(const std::string& binary_file) {
    IndexedArchive archive;
    struct stat st;
    try {
        archive.file = open_archive(binary_file, st);
    } catch (const Error&) {
        return std::nullopt;
    }
    archive.frames = indexed_frames(archive.file.get(), binary_file);
    if (!archive.frames) return std::nullopt;
    return archive;
}

std::unique_ptr<FrameReader> indexed_frames(int fd, const std::string& name) {
    std::uint8_t first[4];
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || read_at(fd, first, sizeof first, 0, name) < sizeof first ||
        !starts_compressed(first, sizeof first))
        return nullptr;
    auto frames = FrameReader::open(fd, name, 0, static_cast<std::uint64_t>(st.st_size));
    if (!frames || !frames->index()) return nullptr;
    return frames;
}

ListSummary list_indexed(const FrameReader& frames, const std::function<void(const ArchiveEntry&)>& on_entry) {
    ListSummary summary;
    const EntryIndex& index = *frames.index();
    ArchiveEntry entry;
    for (const IndexedEntry& indexed : index.entries) {
        entry.path = indexed.path;
        entry.size = indexed.size;
        entry.digest = indexed.digest;
        on_entry(entry);
        ++summary.files;
    }
    summary.end_marker = index.end_marker;
    summary.compressed_size = frames.file_size();
    summary.archive_size = frames.archive_size();
    return summary;
}

bool indexed_entry_to_fd(FrameReader& frames, const std::string& entry_path, int output_fd,
                         ProgressObserver* observer) {
    const EntryChoice wanted({entry_path});
    const IndexedEntry* found = nullptr;
    for (const IndexedEntry& entry : frames.index()->entries)
        if (wanted.names(entry.path)) found = &entry;
    if (!found) return false;
    std::string header;
    const std::uint64_t header_size = 2 * format::LENGTH_SIZE + found->path.size();
    frames.read(found->header, header_size, [&](const std::uint8_t* data, std::size_t n) {
        header.append(reinterpret_cast<const char*>(data), n);
    });
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(header.data());
    if (format::EntryHeader::path_length(bytes) != found->path.size() ||
        header.compare(format::LENGTH_SIZE, found->path.size(), found->path) != 0 ||
        format::EntryHeader::content_size(bytes + format::LENGTH_SIZE + found->path.size()) != found->size)
        throw disagreement(found->path);
    Sha256 digest;
    digest.start();
    const std::string shown_output = "standard output";
    // The entry is all that is read, so its own bytes are the measure of how far it got.
    Progress progress;
    progress.bytes_total = found->size;
    frames.read(found->header + header_size, found->size, [&](const std::uint8_t* data, std::size_t n) {
        digest.update(data, n);
        write_all(output_fd, data, n, shown_output);
        progress.bytes_done += n;
        if (observer) observer->progress(progress);
    });
    const format::Digest computed = digest.finish();
    format::Digest stored;
    std::size_t at = 0;
    frames.read(found->header + header_size + found->size, format::DIGEST_SIZE,
                [&](const std::uint8_t* data, std::size_t n) {
                    std::copy_n(data, n, stored.begin() + static_cast<std::ptrdiff_t>(at));
                    at += n;
                });
    if (stored != found->digest) throw disagreement(found->path);
    if (computed != stored) throw corrupt_entry(std::string(found->path));
    progress.files_done = 1;
    if (observer) observer->progress(progress);
    return true;
}

}  // namespace ostrel::zstd

namespace ostrel {

bool starts_as_compressed_archive(const std::string& path) {
    FileHandle file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // Enough for the first block of the first frame, at most 128 KiB, and its header.
    std::vector<std::uint8_t> in(256 * 1024);
    const ssize_t got = ::pread(file.get(), in.data(), in.size(), 0);
    if (got < 4 || !zstd::starts_compressed(in.data(), static_cast<std::size_t>(got))) return false;
    // Only the first bytes of the first frame are decompressed, so a frame that a larger
    // window or an error cuts off can still begin as an archive.
    std::unique_ptr<ZSTD_DCtx, zstd::DctxFree> dctx(ZSTD_createDCtx());
    if (!dctx) return false;
    std::uint8_t start[format::MAGIC.size()];
    ZSTD_outBuffer out{start, sizeof start, 0};
    ZSTD_inBuffer input{in.data(), static_cast<std::size_t>(got), 0};
    while (out.pos < out.size && input.pos < input.size) {
        const std::size_t before = input.pos + out.pos;
        if (ZSTD_isError(ZSTD_decompressStream(dctx.get(), &out, &input))) return false;
        if (input.pos + out.pos == before) break;
    }
    return out.pos == out.size && std::string_view(reinterpret_cast<char*>(start), sizeof start) == format::MAGIC;
}

}  // namespace ostrel
