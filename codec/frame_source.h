// Where a mount, or any reader at any place, takes an archive's bytes from: the file
// itself, or a compressed archive's frames, found through its table and decompressed only
// as a read needs them (codec/zstd_frames.h).
#pragma once

#include <memory>
#include <string>

#include "codec/checked_index.h"
#include "codec/zstd_frames.h"

namespace ostrel {

class FrameSource : public ContentSource {
  public:
    explicit FrameSource(std::unique_ptr<zstd::FrameReader> frames) : frames_(std::move(frames)) {}

    // A frame that does not decompress ends the archive there for the read, as a cut
    // would: the entry that needs it is damaged, which its check then says.
    std::size_t read_at(std::uint64_t offset, std::uint8_t* data, std::size_t size) override {
        std::size_t done = 0;
        if (offset >= frames_->archive_size()) return 0;
        size = static_cast<std::size_t>(std::min<std::uint64_t>(size, frames_->archive_size() - offset));
        try {
            frames_->read(offset, size, [&](const std::uint8_t* from, std::size_t n) {
                std::copy_n(from, n, data + done);
                done += n;
            });
        } catch (const Error& e) {
            if (e.kind() != ErrorKind::CORRUPT) throw;
        }
        return done;
    }

    const zstd::FrameReader& frames() const { return *frames_; }

  private:
    std::unique_ptr<zstd::FrameReader> frames_;
};

// The archive open on `fd` (a regular file), read at any place: a compressed one through
// its table; one without a table, which can only be read in order, is refused with
// ErrorKind::USAGE. The descriptor stays the caller's.
inline std::unique_ptr<ContentSource> archive_source(int fd, const std::string& name) {
    std::uint8_t first[4];
    if (::pread(fd, first, sizeof first, 0) != static_cast<ssize_t>(sizeof first) ||
        !zstd::starts_compressed(first, sizeof first))
        return std::make_unique<FileSource>(fd, name);
    struct stat st;
    if (::fstat(fd, &st) != 0) throw system_error(name, errno);
    auto frames = zstd::FrameReader::open(fd, name, 0, static_cast<std::uint64_t>(st.st_size));
    if (!frames)
        throw Error(ErrorKind::USAGE, escape_path(name) +
                                          ": a compressed archive without its seek table can only be "
                                          "read in order; extract it, or decompress it with zstd -d");
    return std::make_unique<FrameSource>(std::move(frames));
}

}  // namespace ostrel
