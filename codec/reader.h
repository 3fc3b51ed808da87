// The one reader of an archive's framing, for extraction, listing and verification alike,
// so that where entries end, what a cut means and what may follow the end marker are
// decided in one place.
//
// The archive is read through CHUNK_SIZE bytes in two halves that take turns: while the
// caller (or a Hasher) is still busy with one half, the next read fills the other. A half is
// refilled only once the Hasher has hashed every piece handed to it from there.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "codec/archive.h"
#include "codec/format.h"
#include "codec/hasher.h"
#include "codec/posix_file.h"
#include "codec/sha256.h"

namespace ostrel {

class ArchiveReader {
  public:
    // Opens the archive and checks its header. Only a regular file is read, and opening
    // can't block on a pipe.
    ArchiveReader(const std::string& binary_file, ProgressObserver* observer);

    // Reads the archive from where `fd` stands, and leaves the descriptor to its owner: a
    // pipe as well as a file, so that an archive can arrive through a decompressor or a
    // network. `name` stands for it in messages. Content is sought over only where the
    // descriptor is a regular file; a pipe is read through.
    ArchiveReader(int fd, const std::string& name, ProgressObserver* observer);

    dev_t device() const { return dev_; }
    ino_t inode() const { return ino_; }
    // As it was when the archive was opened.
    std::uint64_t size() const { return progress_.bytes_total; }

    // The next entry's stored path, or false where the entries end: at the end marker, or
    // at the very end of the archive. A path cut short by the end is handed out as it is;
    // reading the size after it then fails.
    bool next_path(std::string& path);

    // Whether the entries ended at the end marker: only a packing that finished writes it.
    bool end_marker() const { return end_marker_; }

    std::uint64_t read_size(const std::string& path);

    // Hands up to `size` bytes of content to sink(data, n) and returns their SHA-256.
    // Content of more than half a chunk is hashed on the helper thread while the next half
    // is read; smaller content here, where a hand-over would only add its cost. Fails with
    // "Unexpected end of file" where the archive ends before the content's last CHUNK_SIZE
    // step; a cut inside that step is left to the digest check.
    template <class Sink>
    format::Digest read_content(std::uint64_t size, Sink&& sink) {
        const bool beside = size > HALF;
        if (beside) hasher().start();
        else digest_.start();
        std::uint64_t done = stream(size, [&](const std::uint8_t* data, std::size_t n) {
            if (beside) hasher_->update(data, n);
            else digest_.update(data, n);
            sink(data, n);
        });
        check_content(done, size);
        return beside ? hasher_->finish() : digest_.finish();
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
    // Its thread starts with the first large file, so an archive of small files never pays
    // for one.
    Hasher& hasher() {
        if (!hasher_) hasher_.emplace();
        return *hasher_;
    }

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

    void take(int fd, const struct stat& st);
    std::size_t read(void* data, std::size_t size);
    bool fill();
    std::uint8_t* half() { return buffer_.get() + current_ * HALF; }
    void check_content(std::uint64_t done, std::uint64_t size) const;
    void report();

    static constexpr std::size_t HALF = CHUNK_SIZE / 2;

    const std::string& path_;
    FileHandle owned_;  // where the reader opened the archive itself
    int fd_ = -1;
    bool seekable_ = false;
    std::uint64_t start_ = 0;  // where the archive begins in the file
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    std::unique_ptr<std::uint8_t[]> buffer_;
    int current_ = 1;  // the half being read from; the first fill turns to half 0
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    std::uint64_t offset_ = 0;       // of the archive's next unread byte
    Sha256 digest_;  // for content hashed on this thread
    // After the buffer, so that its thread is joined before the buffer it reads goes.
    std::optional<Hasher> hasher_;
    std::uint64_t handed_[2] = {0, 0};  // pieces handed to the hasher by the time each half was left
    ProgressObserver* observer_;
    Progress progress_;
    bool end_marker_ = false;
};

// The boundary of every operation that reads an archive: runs body(reader) on the reader
// that open() gives, and throws whatever fails, the opening included, as ConversionError
// after the operation's prefix ("Extraction failed: ").
template <class Open, class Body>
auto read_archive(const char* prefix, Open&& open, Body&& body) {
    try {
        ArchiveReader in = open();
        return body(in);
    } catch (const std::exception& e) {
        throw ConversionError(prefix + std::string(e.what()));
    }
}

}  // namespace ostrel
