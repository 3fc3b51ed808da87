// The packer's side of the archive: its bytes leave through the content buffer, as the
// reader's come in through it (codec/reader.h).
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "codec/content_buffer.h"
#include "codec/format.h"
#include "codec/ordered_work.h"
#include "codec/posix_file.h"
#include "codec/sha256.h"
#include "codec/zstd_frames.h"

namespace ostrel {

// Buffers the archive so that the many small fields and files of a tree leave in large
// writes. File content is read straight into the buffer, and each file's digest is placed
// behind it by the helper, so a half goes out only once the digests in it are in.
//
// With write_behind(), a helper writes each full half while the caller fills the other:
// writing a tree of small files into one file costs about what packing them does, and
// the two then overlap. One half is in flight at most, so the archive leaves in order,
// and a half is filled again only once it is written. A failed write is met at the next
// turn or at settle_writes(), after the caller has packed on into the other half, which is
// then never written: what is on disk is what one thread leaves.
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

    // Writes what is held; nothing may be put after it. Not after a failed write.
    void flush() {
        if (failed_) return;
        write_half();
        settle_writes();
    }

    // Has a helper write each full half from now on; `handed`, where given, runs on the
    // caller as each is handed, for the caller to note how things stood there.
    void write_behind(std::function<void()> handed = {}) {
        WorkShape shape;
        shape.helpers = 1;
        shape.jobs = 2;
        shape.caller_helps = false;
        behind_ = std::make_unique<OrderedWork<Written>>(shape, [this] {
            return [this](Written& half) { write_all(fd_, half.data, half.size, path_); };
        });
        handed_ = std::move(handed);
    }

    // Returns once the half in flight is written, and throws where its write failed.
    void settle_writes() {
        if (!behind_ || behind_->empty()) return;
        try {
            behind_->first();
        } catch (...) {
            behind_->pop();
            failed_ = true;
            throw;
        }
        behind_->pop();
    }

    bool writing_behind() const { return behind_ != nullptr; }
    // A write failed: at the last turn, settle_writes() or a flush.
    bool failed() const { return failed_; }

    // Writes what is held, and leaves the next `size` bytes of the file for another thread
    // to write in place (pwrite); returns where they begin. Only for a regular file, neither
    // compressed nor hashed as a whole here.
    std::uint64_t leave_room(std::uint64_t size) {
        turn();
        settle_writes();  // the file's offset is where the last write left it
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
    struct Written {
        const std::uint8_t* data = nullptr;
        std::size_t size = 0;
    };

    // A half whose write failed is not written again by a later flush: part of it may be
    // on disk already.
    void write_half() {
        content_.settle();
        const std::size_t size = std::exchange(used_, 0);
        if (archive_hash_) archive_hash_->update(content_.half(), size);
        if (frames_) {
            frames_->put(content_.half(), size);
        } else if (behind_) {
            // The other half's write first: that half is filled next.
            settle_writes();
            if (size == 0) return;
            if (handed_) handed_();
            auto draft = behind_->add();
            draft->data = content_.half();
            draft->size = size;
            behind_->hand(std::move(draft));
        } else {
            try {
                write_all(fd_, content_.half(), size, path_);
            } catch (...) {
                failed_ = true;
                throw;
            }
        }
    }

    int fd_;
    const std::string& path_;
    ContentBuffer content_;
    std::size_t used_ = 0;
    std::unique_ptr<Sha256> archive_hash_;
    zstd::FrameWriter* frames_;
    bool failed_ = false;
    std::function<void()> handed_;
    std::unique_ptr<OrderedWork<Written>> behind_;  // last: its helper stops before the rest goes
};

}  // namespace ostrel
