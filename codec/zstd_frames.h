// A compressed archive (.ostr.zst): the archive's bytes cut into frames of FRAME_SIZE,
// each compressed apart from the others, so that each can be compressed, decompressed and
// checked on a core of its own, and one entry read without the rest. After the frames:
//
//   index    a skippable frame of ours (INDEX_MAGIC): a zstd frame that holds, for each
//            entry, where its header starts in the archive, its path, size and digest
//   table    zstd's seek table, a skippable frame (TABLE_MAGIC) of one row a frame, its
//            compressed and its decompressed size (u32 LE each), the index's row saying
//            0, then the frame count (u32 LE), a descriptor byte and SEEKABLE_MAGIC
//
// `zstd -d` passes over both skippable frames, and gives the archive byte for byte.
//
// The index and the table are derived data, read only to find things fast: what they say
// is checked against the archive wherever it is read, and a file whose table or index does
// not hold together is read as a plain zstd stream, in order.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codec/archive.h"
#include "codec/format.h"
#include "codec/posix_file.h"

namespace ostrel::zstd {

// Of the archive, before compression, in each frame but the last. Chosen by measurement
// (README, "Compressed archives"): on a 331 MB text tree at level 3, frames of 1, 2, 4 and
// 8 MiB came to 1.080, 1.042, 1.017 and 1.005 times one whole stream; 4 MiB is the smallest
// within 3%, and one entry read alone costs at most two frames decompressed.
inline constexpr std::size_t FRAME_SIZE = 4 * 1024 * 1024;

inline constexpr std::uint32_t FRAME_MAGIC = 0xFD2FB528;
inline constexpr std::uint32_t SKIPPABLE_MAGIC = 0x184D2A50;  // the first of 16
inline constexpr std::uint32_t SKIPPABLE_MASK = 0xFFFFFFF0;
inline constexpr std::uint32_t TABLE_MAGIC = 0x184D2A5E;
inline constexpr std::uint32_t INDEX_MAGIC = 0x184D2A53;
inline constexpr std::uint32_t SEEKABLE_MAGIC = 0x8F92EAB1;
inline constexpr std::size_t SKIPPABLE_HEADER = 8;
inline constexpr std::size_t FOOTER_SIZE = 9;
inline constexpr std::size_t ROW_SIZE = 8;

inline constexpr int DEFAULT_LEVEL = 3;
inline constexpr int MAX_LEVEL = 19;

// Whether the first four bytes of a file begin a zstd stream: a frame, or a skippable one.
bool starts_compressed(const std::uint8_t* first, std::size_t n);

// One entry as a scan of the archive finds it, and as the index holds it: `header` is the
// offset of its header in the archive.
struct FoundEntry {
    std::uint64_t header = 0;
    std::string path;
    std::uint64_t size = 0;
    format::Digest digest{};
};

// The same in the index read back, its path in the index's own bytes: a million entries
// are not a million allocations.
struct IndexedEntry {
    std::uint64_t header = 0;
    std::string_view path;
    std::uint64_t size = 0;
    format::Digest digest{};
    bool operator==(const FoundEntry& found) const {
        return header == found.header && path == found.path && size == found.size && digest == found.digest;
    }
};

struct EntryIndex {
    std::vector<IndexedEntry> entries;
    std::uint64_t archive_size = 0;  // decompressed
    bool end_marker = false;
    std::unique_ptr<std::uint8_t[]> bytes;  // decompressed, where the paths lie
};

// Finds the entries in an archive's bytes as they pass, in order, without holding them: the
// packer's output for the index, and a reader's input to check the index against. Stops
// finding at anything that is not a sound framing; the archive's own reader judges that.
class EntryScanner {
  public:
    void feed(const std::uint8_t* data, std::size_t n,
              const std::function<void(const FoundEntry&)>& on_entry);
    std::uint64_t offset() const { return offset_; }
    bool end_marker() const { return state_ == State::END; }
    // Whether what was fed is an archive's framing that ends where an entry, or the
    // header, or the end marker does.
    bool sound() const { return state_ == State::END || (state_ == State::LENGTH && have_ == 0); }

  private:
    enum class State { HEADER, LENGTH, PATH, SIZE, CONTENT, DIGEST, END, BROKEN };
    bool take(const std::uint8_t*& data, std::size_t& n, std::size_t want);
    State state_ = State::HEADER;
    std::uint8_t field_[format::DIGEST_SIZE]{};
    std::size_t have_ = 0;
    std::uint64_t offset_ = 0;
    std::uint64_t left_ = 0;
    FoundEntry entry_;
};

// One frame of the file: where its compressed bytes lie, and what it holds decompressed.
struct Frame {
    std::uint64_t at = 0;  // in the file
    std::uint32_t stored = 0;
    std::uint64_t from = 0;  // in the archive
    std::uint32_t size = 0;
};

// Room for a frame decompressed, not cleared as it grows: decompression writes every byte
// of it, or the frame fails, and clearing 4 MiB first cost about what decompressing it does.
template <class T>
struct Uncleared : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = Uncleared<U>;
    };
    Uncleared() = default;
    template <class U>
    Uncleared(const Uncleared<U>&) {}
    template <class U>
    void construct(U* at) noexcept {
        ::new (static_cast<void*>(at)) U;
    }
    template <class U, class... Args>
    void construct(U* at, Args&&... args) {
        ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
};
using FrameBuffer = std::vector<std::uint8_t, Uncleared<std::uint8_t>>;

// A frame's content decompressed, shared by whoever reads it: the reading in order, the
// frames' cache, and the helpers that hash an entry's content where it lies. The buffer goes
// back to its reader to be filled again once the last of them lets go.
using FrameBytes = std::shared_ptr<const FrameBuffer>;

// A frame held decompressed: its place in the table, and where its content starts in the
// archive.
struct HeldFrame {
    FrameBytes bytes;
    std::size_t frame = 0;
    std::uint64_t from = 0;
    std::uint64_t end() const { return from + bytes->size(); }
};

// What a thread decompresses with: zstd's context, and room for a frame as stored, kept
// from one frame to the next.
class Decompressor {
  public:
    Decompressor();
    ~Decompressor();
    Decompressor(const Decompressor&) = delete;
    Decompressor& operator=(const Decompressor&) = delete;

  private:
    friend class FrameReader;
    struct State;
    std::unique_ptr<State> state_;
};

// Writes the archive it is given, in order, as a compressed archive on `fd`. Frames are
// compressed by the helpers, one a core; the bytes written depend only on the archive and
// the level, never on how many helpers there were.
class FrameWriter {
  public:
    FrameWriter(int fd, const std::string& name, int level, bool hash);
    ~FrameWriter();
    void put(const std::uint8_t* data, std::size_t n);
    // The last frame, the index and the table.
    void finish();
    // After a failure: writes the frames whole so far, and nothing more, so that what was
    // packed reads as an archive cut short.
    void abandon() noexcept;
    // Of every byte written, where `hash` was asked.
    format::Digest digest();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// The frames of a compressed archive file, found through its table and read by offset in
// the archive: only the frames a read needs, with a few kept decompressed. Safe to read from
// several threads at once.
class FrameReader {
  public:
    // Null where the file has no table that holds together; `start` is where the stream
    // begins in the file. Without `with_index`, the index is read only by read_index().
    static std::unique_ptr<FrameReader> open(int fd, const std::string& name, std::uint64_t start,
                                             std::uint64_t file_size, bool with_index = true);
    // Reads the index, for a reader opened without it: while no other thread uses this one,
    // unless through decompressed() alone.
    void read_index();
    ~FrameReader();

    const std::vector<Frame>& frames() const { return frames_; }
    // The frame that holds `offset` of the archive; frames().size() past the last.
    std::size_t frame_at(std::uint64_t offset) const {
        return static_cast<std::size_t>(
            std::partition_point(frames_.begin(), frames_.end(),
                                 [&](const Frame& f) { return f.from + f.size <= offset; }) -
            frames_.begin());
    }
    std::uint64_t archive_size() const { return archive_size_; }
    std::uint64_t file_size() const { return file_size_; }
    // The index where it is there and holds together, else null.
    const EntryIndex* index() const { return index_ ? &*index_ : nullptr; }

    // Hands `size` bytes of the archive from `offset` to sink(data, n); fails with CORRUPT,
    // naming the entries the frame holds, where a frame does not decompress whole.
    void read(std::uint64_t offset, std::uint64_t size,
              const std::function<void(const std::uint8_t*, std::size_t)>& sink);

    // The frame's content, decompressed and checked by the frame's own checksum, into `out`.
    void decompress(std::size_t frame, FrameBuffer& out, Decompressor& with) const;
    // The same into a buffer of the reader's own, used again once nobody holds it; null,
    // rather than a failure, where the frame does not decompress whole.
    FrameBytes decompressed(std::size_t frame, Decompressor& with) const;
    // What a failure in the frame costs, for messages: the entries it holds, where known.
    std::string damage(std::size_t frame) const;
    int descriptor() const { return fd_; }
    const std::string& name() const { return name_; }
    // A frame decompressed elsewhere, for read() to find, once read() has been asked for
    // anything: a reader that only reads in order has no use for a cache.
    void offer(std::size_t frame, FrameBytes data);
    // Buffers let go from now on are given back to the system, not kept for more frames.
    void keep_no_more();

  private:
    FrameReader(int fd, const std::string& name);
    void read_index(Decompressor& with);
    bool whole(std::size_t frame, FrameBuffer& out, Decompressor& with) const;
    FrameBytes cached(std::size_t frame);

    int fd_;
    std::string name_;
    std::uint64_t start_ = 0;
    std::uint64_t file_size_ = 0;  // of the stream, from `start`
    std::uint64_t archive_size_ = 0;
    std::vector<Frame> frames_;
    std::optional<EntryIndex> index_;
    std::mutex mutex_;
    struct Cached {
        std::size_t frame;
        FrameBytes data;
    };
    std::list<Cached> cache_;  // the most recently used first
    std::atomic<bool> read_asked_{false};
    // Buffers of frames let go, for the next ones: a frame's buffer new each time costs more
    // in page faults and in giving the memory back than its decompression.
    struct Spare;
    std::shared_ptr<Spare> spare_;
};

// The decompressed archive, in order, for the archive's reader: from a file with a table,
// decompressed by the helpers and checked against the index; else from a plain zstd stream
// on this thread. `first` holds what was read from `fd` already.
class DecompressedStream {
  public:
    virtual ~DecompressedStream() = default;
    // Fewer than `size` bytes only at the end, or before a failure, which the next call
    // throws: a reader that takes each read's bytes before it asks again fails at the same
    // place however much it asks for.
    virtual std::size_t read(std::uint8_t* out, std::size_t size) = 0;
    // The same for bytes the caller does not want, which need not be copied.
    virtual std::size_t skip(std::size_t size);
    // The frames, for reading at any offset beside the reading in order, where the file has
    // a table; else null.
    virtual FrameReader* frames() { return nullptr; }
    // Of the archive's bytes from `offset` on, how many lie in the frame that holds it; all
    // of them for a plain stream.
    virtual std::uint64_t frame_left(std::uint64_t offset) const;
    // Appends to `held` the frames that hold the archive's bytes [offset, offset + size),
    // but for one it ends with already, where this stream still holds every one of them:
    // content it has passed, for a helper to hash where it lies rather than have its frame
    // decompressed again. False where it does not (a plain stream never does); `held` then
    // gains nothing.
    virtual bool hold(std::uint64_t offset, std::uint64_t size, std::vector<HeldFrame>& held) const;
    // Where known: the archive's size, and of the compressed file.
    virtual std::uint64_t archive_size() const { return 0; }
    virtual std::uint64_t file_size() const = 0;
};

std::unique_ptr<DecompressedStream> decompressed_stream(int fd, const std::string& name,
                                                        bool seekable, std::uint64_t start,
                                                        std::uint64_t file_size,
                                                        std::vector<std::uint8_t> first);

// A compressed archive file with a table and an index that hold together, for the readers
// that need only part of it; none for any other file, and for one that can't be opened,
// which the reading in order then reports as it would.
struct IndexedArchive {
    FileHandle file;
    std::unique_ptr<FrameReader> frames;
};
std::optional<IndexedArchive> open_indexed(const std::string& binary_file);
// The same for an archive file open on `fd`, which stays the caller's.
std::unique_ptr<FrameReader> indexed_frames(int fd, const std::string& name);

// The entries as the index has them, reading nothing else.
ListSummary list_indexed(const FrameReader& frames,
                         const std::function<void(const ArchiveEntry&)>& on_entry);

// The content of the last entry named `entry_path` to `output_fd`, from its frames alone:
// its header is checked against the index before a byte is written, and its digest, once
// every byte is out, against the stored one (DIGEST_MISMATCH) and the index's (CORRUPT).
// The observer hears of the entry's bytes, with the entry's size as the total.
bool indexed_entry_to_fd(FrameReader& frames, const std::string& entry_path, int output_fd,
                         ProgressObserver* observer = nullptr);

// The archive held in a compressed file, written to `out_fd` for salvage: a frame that does
// not decompress is written as bytes that begin no entry, as many as it held where the
// table says, so that salvage's scan finds the next entry after it. Without a table, frames
// are found by their magic numbers. Returns the frames lost.
std::uint64_t decompress_for_salvage(int fd, const std::string& name, int out_fd);

// Where `file` is a compressed archive, replaces it with an unnamed temporary file in $TMPDIR
// (or /tmp) that holds the archive as decompress_for_salvage gives it, and `st` with its
// own; any other file is left as it is. Returns the frames lost, 0 for any other file.
std::uint64_t salvage_copy(FileHandle& file, const std::string& name, struct stat& st);

}  // namespace ostrel::zstd
