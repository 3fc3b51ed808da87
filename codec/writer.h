// The packer's side of the archive: its bytes leave through one buffer, as the reader's
// come in through one (codec/reader.h).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "codec/archive.h"
#include "codec/format.h"
#include "codec/hasher.h"
#include "codec/posix_file.h"

namespace ostrel {

// Buffers the archive so that the many small fields and files of a tree leave in large
// writes. File content is read straight into the buffer, so the buffer is the one chunk of
// content the packer holds: CHUNK_SIZE bytes in two halves that take turns. While one half
// goes to disk and the hasher works through the content in it, the other fills; a half is
// filled again only once the hasher is done with it.
class ArchiveWriter {
  public:
    static constexpr std::size_t HALF = CHUNK_SIZE / 2;

    ArchiveWriter(int fd, const std::string& path)
        : fd_(fd),
          path_(path),
          buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(CHUNK_SIZE)) {}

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

    void put_number(std::uint64_t value, std::size_t width) {
        std::uint8_t bytes[8];
        format::put_be(bytes, value, width);
        put(bytes, width);
    }

    std::uint8_t* tail() { return buffer_.get() + current_ * HALF + used_; }
    std::size_t space() const { return HALF - used_; }
    void commit(std::size_t size) { used_ += size; }

    // Writes the full half and turns to the other one. A half whose write failed is not
    // written again by a later flush: part of it may be on disk already.
    void turn() {
        write_all(fd_, buffer_.get() + current_ * HALF, std::exchange(used_, 0), path_);
        if (hasher_) {
            handed_[current_] = hasher_->queued();
            hasher_->wait(handed_[1 - current_]);
        }
        current_ = 1 - current_;
    }

    // Writes what is held; nothing may be put after it.
    void flush() { write_all(fd_, buffer_.get() + current_ * HALF, std::exchange(used_, 0), path_); }

    // Its thread starts with the first large file, so a tree of small files never pays
    // for one.
    Hasher& hasher() {
        if (!hasher_) hasher_.emplace();
        return *hasher_;
    }

  private:
    int fd_;
    const std::string& path_;
    std::unique_ptr<std::uint8_t[]> buffer_;
    int current_ = 0;
    std::size_t used_ = 0;
    std::uint64_t handed_[2] = {0, 0};  // pieces handed to the hasher by the time each half was left
    std::optional<Hasher> hasher_;  // after the buffer: its thread is joined before the buffer goes
};

}  // namespace ostrel
