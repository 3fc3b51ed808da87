// The one reader of an archive's framing, for extraction, listing and verification alike,
// so that where entries end, what a cut means and what may follow the end marker are
// decided in one place.
//
// The archive is read through the content buffer (codec/content_buffer.h): while the helper
// may still hash content in one half, the next read fills the other.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "codec/archive.h"
#include "codec/content_buffer.h"
#include "codec/cores.h"
#include "codec/failure.h"
#include "codec/format.h"
#include "codec/posix_file.h"
#include "codec/zstd_frames.h"

namespace ostrel {

class ArchiveReader {
  public:
    // Opens the archive and checks its header. Only a regular file is read, and opening
    // can't block on a pipe. A compressed archive (codec/zstd_frames.h) is read as the
    // archive it holds, by its content whatever its name, unless `decompress` is false.
    ArchiveReader(const std::string& binary_file, ProgressObserver* observer,
                  std::size_t half_size = CHUNK_SIZE / 2, bool decompress = true);

    // Reads the archive from where `fd` stands, and leaves the descriptor to its owner: a
    // pipe as well as a file, so that an archive can arrive through a decompressor or a
    // network. `name` stands for it in messages. Content is sought over only where the
    // descriptor is a regular file; a pipe is read through.
    ArchiveReader(int fd, const std::string& name, ProgressObserver* observer,
                  std::size_t half_size = CHUNK_SIZE / 2, bool decompress = true);

    // Reads the entries of the archive file open as `fd` from offset `from` on, with no
    // header there, as if the file ended at `until`: salvage reads an archive in stretches,
    // between the damaged ones, and reads nothing of what lies past a stretch.
    ArchiveReader(int fd, const std::string& name, ProgressObserver* observer,
                  std::size_t half_size, std::uint64_t from, std::uint64_t until);

    dev_t device() const { return dev_; }
    int descriptor() const { return fd_; }
    const std::string& path() const { return path_; }
    // Whether the archive can be read at any offset(), beside the reading in order: not a
    // pipe, nor a compressed archive, whose offsets are in the archive it holds.
    bool seekable() const { return seekable_; }
    // Of the compressed file, where the archive is one, read so far or as a whole; else 0.
    std::uint64_t compressed_size() const { return stream_ ? stream_->file_size() : 0; }
    // The archive as it is decompressed, where it is compressed; else null.
    const zstd::DecompressedStream* decompressed() const { return stream_.get(); }
    // Of the next byte the caller will be handed, in the file.
    std::uint64_t offset() const { return start_ + offset_ - (end_ - pos_); }
    ino_t inode() const { return ino_; }
    // As it was when the archive was opened.
    std::uint64_t size() const { return progress_.bytes_total; }
    // Bytes read from the archive, and so counted in the progress, that the caller has not
    // been handed yet.
    std::size_t buffered() const { return end_ - pos_; }
    // Whether `size` bytes from offset() on lay in the archive when it was opened: content
    // that a helper may read with pread(2), beside this reader.
    bool holds(std::uint64_t size) const {
        return positional() && offset() - start_ <= progress_.bytes_total &&
               size <= progress_.bytes_total - (offset() - start_);
    }

    // Whether read_at() can read the archive beside this reader: a file, or a compressed
    // archive with a table.
    bool positional() const { return seekable_ || (stream_ && stream_->frames()); }
    // Up to `size` bytes at `offset`, as offset() counts it, from any thread: with pread(2)
    // from the file, or from a compressed archive's frames, where a damaged one fails with
    // CORRUPT. Fewer only where the archive ends.
    std::size_t read_at(std::uint64_t offset, void* data, std::size_t size) const;

    // The next entry's stored path, or false where the entries end: at the end marker, or
    // at the very end of the archive. A path cut short by the end is handed out as it is;
    // reading the size after it then fails.
    bool next_path(std::string& path);

    // Whether the entries ended at the end marker: only a packing that finished writes it.
    bool end_marker() const { return end_marker_; }

    // Whether the last path next_path handed out came whole, not cut short by the end; and
    // the same of the last content read or sought over, which a cut inside its last
    // CHUNK_SIZE step leaves short without a failure.
    bool path_whole() const { return path_whole_; }
    bool content_whole() const { return content_whole_; }

    std::uint64_t read_size(const std::string& path);

    // Hands up to `size` bytes of content to sink(data, n) and returns their SHA-256, hashed
    // where the content buffer judges it pays for what the caller does `meanwhile`. Fails
    // with "Unexpected end of file" where the archive ends before the content's last
    // CHUNK_SIZE step; a cut inside that step is left to the digest check.
    template <class Sink>
    format::Digest read_content(std::uint64_t size, Meanwhile meanwhile, Sink&& sink) {
        if (ContentBuffer::worth_hashing_ahead(meanwhile) && content_.ahead_empty()) look_ahead(size);
        content_.start(size, meanwhile, offset());
        std::uint64_t done = stream(size, [&](const std::uint8_t* data, std::size_t n) {
            content_.update(data, n);
            sink(data, n);
        });
        check_content(done, size);
        return content_.finish();
    }

    // The same, unhashed, for a caller that hashes the content elsewhere; returns how much
    // there was, which is less than `size` only where the archive ends inside the content.
    template <class Sink>
    std::uint64_t read_unhashed(std::uint64_t size, Sink&& sink) {
        std::uint64_t done = stream(size, sink);
        check_content(done, size);
        return done;
    }

    // The same for a reader that does not need the bytes: seeks over them where it can.
    void skip_content(std::uint64_t size);

    // Reads over the rest of an entry that is not wanted, from its size on, checking its
    // framing as a reader of it would.
    void pass_over(const std::string& path);

    // The stored digest; false when the archive ends inside it.
    bool read_digest(format::Digest& digest);

    // One more entry done, for the observer.
    void entry_done();

    // Reads a pipe to its end, unchecked, so that the program writing into it is not cut
    // off by a reader that has what it wanted; a file is left as it is.
    void drain();

    // After the entries: fails if any byte follows.
    void expect_end();

    void close();

  private:
    template <class Sink>
    std::uint64_t stream(std::uint64_t size, Sink&& sink) {
        std::uint64_t done = 0;
        while (done < size && (pos_ < end_ || fill())) {
            auto take = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, end_ - pos_));
            sink(half() + pos_, take);
            pos_ += take;
            done += take;
        }
        return done;
    }

    void take(int fd, const struct stat& st, bool with_header = true, bool decompress = false);
    std::size_t read(void* data, std::size_t size);
    bool fill();
    void look_ahead(std::uint64_t size);
    std::uint8_t* half() { return content_.half(); }
    void check_content(std::uint64_t done, std::uint64_t size);
    void report();

    const std::string& path_;
    FileHandle owned_;  // where the reader opened the archive itself
    int fd_ = -1;
    bool seekable_ = false;
    std::uint64_t start_ = 0;  // where the archive begins in the file
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    ContentBuffer content_;
    std::size_t pos_ = 0;  // in the content buffer's current half
    std::size_t end_ = 0;
    std::uint64_t offset_ = 0;  // of the archive's next unread byte
    std::uint64_t limit_ = UINT64_MAX;  // the bytes from start_ on that may be read
    ProgressObserver* observer_;
    Progress progress_;
    bool end_marker_ = false;
    bool path_whole_ = true;
    bool content_whole_ = true;
    std::unique_ptr<zstd::DecompressedStream> stream_;  // where the archive is compressed
};

// Opens an archive by name as the readers do: only a regular file, and without blocking on
// a named pipe. `st` is what it is.
FileHandle open_archive(const std::string& binary_file, struct stat& st);

// The boundary of every operation that reads an archive: runs body(reader) on the reader
// that open() gives, and throws whatever fails, the opening included, as E (Error, or
// ConversionError for extraction) after the operation's prefix (EXTRACTION_FAILED).
template <class E, class Open, class Body>
auto read_archive(const char* prefix, Open&& open, Body&& body) {
    return at_boundary<E>(prefix, [&] {
        ArchiveReader in = open();
        return body(in);
    });
}

// An entry whose content does not match its stored digest.
inline Error corrupt_entry(const std::string& path) {
    return Error(ErrorKind::DIGEST_MISMATCH, "File corruption detected in " + escape_path(path));
}

// An archive that ends before its framing does. Extraction has always said so in these
// words, which stay; the kind lets a reader that knows more say it better.
inline Error cut_short(const std::string& text) { return Error(ErrorKind::CUT_SHORT, text); }

// An entry whose stored digest the archive cuts short: its content can't be checked, so
// extraction calls it corrupt, as it always has, but of the cut kind.
inline Error digest_cut(const std::string& path) {
    return cut_short("File corruption detected in " + escape_path(path));
}

// Where an archive that is cut short ends, told as a cut: which entry the cut falls in, in
// which of its parts, and how many of the files before it are whole. Extraction keeps the
// words it has always had for the same bytes, which blame the entry or the end of the file;
// a reader that vouches for nothing after the cut can say what happened.
class CutPlace {
  public:
    enum Part { PATH_LENGTH, PATH, SIZE, CONTENT, DIGEST };

    // Before each entry's path is read.
    void next_entry() {
        ++entry_;
        path_.clear();
        part_ = PATH_LENGTH;
    }
    void at(Part part, const std::string& path = {}) {
        part_ = part;
        if (!path.empty()) path_ = path;
    }

    // The cut in these words, of ErrorKind::CUT_SHORT: `whole` of the `before` entries
    // before it matched their digests, as far as the reader knows.
    Error told(std::uint64_t whole, std::uint64_t before) const;

  private:
    std::uint64_t entry_ = 0;
    std::string path_;
    Part part_ = PATH_LENGTH;
};

// Progress as the reader makes it, less the content handed to helpers and not yet hashed,
// so that it shows the work done rather than the framing read, for verify and diff, whose
// helpers hash beside the reading. It reaches the observer on the calling thread only.
class CheckedProgress : public ProgressObserver {
  public:
    explicit CheckedProgress(ProgressObserver* observer) : observer_(observer) {}

    void progress(const Progress& progress) override {
        last_ = progress;
        again();
    }

    void again() {
        if (!observer_) return;
        Progress progress = last_;
        progress.bytes_done -= std::min<std::uint64_t>(progress.bytes_done, unchecked);
        observer_->progress(progress);
    }

    // Raised before the reader moves past the content, lowered as it is hashed.
    std::atomic<std::uint64_t> unchecked{0};

  private:
    ProgressObserver* observer_;
    Progress last_;
};

// Threads that hash beside the reader, as verify's and diff's helpers do: one a core
// (codec/cores.h), and all the content held, the reader's halves and the helpers' buffers
// together, one chunk.
inline std::size_t reader_half(unsigned helpers) {
    return helpers > 1 ? CHUNK_SIZE / 4 : CHUNK_SIZE / 2;
}
inline std::size_t helper_buffer(unsigned helpers) { return CHUNK_SIZE / 2 / helpers; }

}  // namespace ostrel
