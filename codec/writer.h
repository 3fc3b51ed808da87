// The packer's side of the archive: its bytes leave through the content buffer, as the
// reader's come in through it (codec/reader.h).
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "codec/content_buffer.h"
#include "codec/format.h"
#include "codec/posix_file.h"
#include "codec/sha256.h"
#include "codec/zstd_frames.h"

namespace ostrel {

// Buffers the archive so that the many small fields and files of a tree leave in large
// writes. File content is read straight into the buffer, and each file's digest is placed
// behind it by the helper, so a half goes out only once the digests in it are in.
class ArchiveWriter {
  public:
    // A packer that holds content elsewhere as well takes smaller halves.
    // With `frames`, the archive goes to them to be compressed, instead of to `fd`.
    ArchiveWriter(int fd, const std::string& path, std::size_t half_size = CHUNK_SIZE / 2,
                  zstd::FrameWriter* frames = nullptr)
        : fd_(fd), path_(path), content_(half_size), frames_(frames) {}

    void put(const void* data, std::size_t size) {
        auto* from = static_cast<const std::uint8_t*>(data);
        while (size > 0) {
            if (space() == 0) turn();
            std::size_t n = std::min(size, space());
            std::copy_n(from, n, tail());
            used_ += n;
            from += n;
            size -= n;
        }
    }

    void put_archive_header() {
        std::uint8_t bytes[format::HEADER_SIZE];
        format::ArchiveHeader::write(bytes);
        put(bytes, sizeof bytes);
    }

    // The header's first `n` bytes (format::EntryHeader::write), written where they go
    // when they fit, as they nearly always do: packing many small files spends its time here.
    void put_entry_header(const format::EntryHeader& header, std::size_t n) {
        if (space() >= n) {
            header.write(tail(), n);
            used_ += n;
            return;
        }
        std::uint8_t bytes[format::EntryHeader::MAX_BYTES];
        header.write(bytes, n);
        put(bytes, n);
    }

    std::uint8_t* tail() { return content_.half() + used_; }
    std::size_t space() const { return content_.half_size() - used_; }
    // Counts `size` bytes written at tail() as held.
    void advance(std::size_t size) { used_ += size; }

    ContentBuffer& content() { return content_; }

    // Ends the file whose content went in since content().start(): its digest follows it,
    // placed by the helper where there is room for it in this half.
    void put_digest() {
        if (space() < format::DIGEST_SIZE) {
            put(content_.finish().data(), format::DIGEST_SIZE);
            return;
        }
        content_.finish_into(tail());
        advance(format::DIGEST_SIZE);
    }

    // Writes the full half and turns to the other one. A half whose write failed is not
    // written again by a later flush: part of it may be on disk already.
    void turn() {
        write_half();
        content_.turn();
    }

    // Writes what is held; nothing may be put after it.
    void flush() { write_half(); }

    // Writes what is held, and leaves the next `size` bytes of the file for another thread
    // to write in place (pwrite); returns where they begin. Only for a regular file, neither
    // compressed nor hashed as a whole here.
    std::uint64_t leave_room(std::uint64_t size) {
        turn();
        const off_t after = ::lseek(fd_, static_cast<off_t>(size), SEEK_CUR);
        if (after < 0) throw system_error(path_, errno);
        return static_cast<std::uint64_t>(after) - size;
    }

    // From here on, every byte written is hashed too, on this thread, as it leaves.
    void hash_archive() {
        archive_hash_ = std::make_unique<Sha256>();
        archive_hash_->start();
    }
    format::Digest archive_digest() { return archive_hash_->finish(); }

  private:
    void write_half() {
        content_.settle();
        const std::size_t size = std::exchange(used_, 0);
        if (archive_hash_) archive_hash_->update(content_.half(), size);
        if (frames_) frames_->put(content_.half(), size);
        else write_all(fd_, content_.half(), size, path_);
    }

    int fd_;
    const std::string& path_;
    ContentBuffer content_;
    std::size_t used_ = 0;
    std::unique_ptr<Sha256> archive_hash_;
    zstd::FrameWriter* frames_;
};

}  // namespace ostrel
