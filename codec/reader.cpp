#include "codec/reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "codec/utf8.h"

namespace ostrel {

ArchiveReader::ArchiveReader(const std::string& binary_file, ProgressObserver* observer,
                             std::size_t half_size, bool decompress)
    : path_(binary_file),
      content_(half_size),
      observer_(observer) {
    struct stat st;
    owned_ = open_archive(path_, st);
    take(owned_.get(), st, true, decompress);
}

FileHandle open_archive(const std::string& binary_file, struct stat& st) {
    // O_NONBLOCK: a named pipe given as the archive must fail at once, not wait for a writer.
    FileHandle file(::open(binary_file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file) throw system_error(binary_file, errno);
    if (::fstat(file.get(), &st) != 0) throw system_error(binary_file, errno);
    if (S_ISDIR(st.st_mode)) throw system_error(binary_file, EISDIR, ErrorKind::USAGE);
    if (!S_ISREG(st.st_mode))
        throw Error(ErrorKind::USAGE, "Not a regular file: " + escape_path(binary_file));
    return file;
}

ArchiveReader::ArchiveReader(int fd, const std::string& name, ProgressObserver* observer,
                             std::size_t half_size, bool decompress)
    : path_(name),
      content_(half_size),
      observer_(observer) {
    struct stat st;
    if (::fstat(fd, &st) != 0) throw system_error(path_, errno);
    if (S_ISDIR(st.st_mode)) throw system_error(path_, EISDIR, ErrorKind::USAGE);
    widen_pipe(fd);
    take(fd, st, true, decompress);
}

ArchiveReader::ArchiveReader(int fd, const std::string& name, ProgressObserver* observer,
                             std::size_t half_size, std::uint64_t from, std::uint64_t until)
    : path_(name),
      content_(half_size),
      observer_(observer) {
    struct stat st;
    if (::fstat(fd, &st) != 0) throw system_error(path_, errno);
    if (::lseek(fd, static_cast<off_t>(from), SEEK_SET) < 0) throw system_error(path_, errno);
    take(fd, st, false);
    limit_ = until > from ? until - from : 0;
    progress_.bytes_total = std::min(progress_.bytes_total, limit_);
}

void ArchiveReader::take(int fd, const struct stat& st, bool with_header, bool decompress) {
    fd_ = fd;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    if (S_ISREG(st.st_mode)) {
        // A file handed over as standard input may have been read into already.
        off_t at = ::lseek(fd_, 0, SEEK_CUR);
        if (at < 0) throw system_error(path_, errno);
        seekable_ = true;
        start_ = static_cast<std::uint64_t>(at);
        if (st.st_size > at) progress_.bytes_total = static_cast<std::uint64_t>(st.st_size - at);
    }
    if (!with_header) return;

    // What the file holds decides, never its name; a pipe can't be peeked at, so the first
    // half read is handed on to the decompression.
    if (decompress && fill() && zstd::starts_compressed(half(), end_)) {
        std::vector<std::uint8_t> first(half(), half() + end_);
        stream_ = zstd::decompressed_stream(fd_, path_, seekable_, start_, progress_.bytes_total,
                                            std::move(first));
        seekable_ = false;
        start_ = 0;
        pos_ = end_ = 0;
        offset_ = 0;
        progress_ = {};
        progress_.bytes_total = stream_->archive_size();
    }
    std::uint8_t header[format::HEADER_SIZE];
    if (read(header, sizeof header) < sizeof header)
        throw Error(ErrorKind::CORRUPT,
                    "File is too short to be an archive: " + escape_path(path_));
    if (!format::ArchiveHeader::has_magic(header))
        throw Error(ErrorKind::CORRUPT, "Invalid file format");
    if (format::ArchiveHeader::version(header) != BINARY_FORMAT_VERSION)
        throw Error(ErrorKind::CORRUPT, "Unsupported version");
}

bool ArchiveReader::next_path(std::string& path) {
    std::uint8_t field[format::LENGTH_SIZE];
    std::size_t got = read(field, sizeof field);
    if (got == 0) return false;
    if (got == sizeof field && format::EntryHeader::is_end_marker(field)) {
        end_marker_ = true;
        return false;
    }
    if (got < sizeof field) throw cut_short("Unexpected data at end of file");

    std::uint64_t length = format::EntryHeader::path_length(field);
    if (!format::EntryHeader::path_length_allowed(length))
        throw Error(ErrorKind::CORRUPT, "Path length " + std::to_string(length) +
                                            " exceeds the limit of " +
                                            std::to_string(MAX_PATH_LENGTH) + " bytes");
    path.resize(length);
    path.resize(read(path.data(), path.size()));
    path_whole_ = path.size() == length;
    return true;
}

std::uint64_t ArchiveReader::read_size(const std::string& path) {
    std::uint8_t field[format::LENGTH_SIZE];
    if (read(field, sizeof field) < sizeof field)
        throw cut_short("Unexpected end of file while reading the size of " + escape_path(path));
    return format::EntryHeader::content_size(field);
}

void ArchiveReader::skip_content(std::uint64_t size) {
    std::uint64_t done = std::min<std::uint64_t>(size, end_ - pos_);
    pos_ += done;
    if (done < size && stream_) {
        // Past what the buffer holds, passed over in the decompressed archive uncopied.
        const std::size_t skipped = stream_->skip(static_cast<std::size_t>(size - done));
        offset_ += skipped;
        done += skipped;
        report();
    } else if (done < size && !seekable_) {
        done += stream(size - done, [](const std::uint8_t*, std::size_t) {});
    } else if (done < size) {
        // Past the buffer: seek, as far as the archive goes.
        std::uint64_t left = progress_.bytes_total > offset_ ? progress_.bytes_total - offset_ : 0;
        std::uint64_t jump = std::min(size - done, left);
        if (::lseek(fd_, static_cast<off_t>(start_ + offset_ + jump), SEEK_SET) < 0)
            throw system_error(path_, errno);
        offset_ += jump;
        done += jump;
        // The size was taken when the archive was opened; one that has grown since is
        // read on from where the seek ends, like any other.
        if (done < size) done += stream(size - done, [](const std::uint8_t*, std::size_t) {});
    }
    check_content(done, size);
}

void ArchiveReader::check_content(std::uint64_t done, std::uint64_t size) {
    content_whole_ = done == size;
    // Content is taken in CHUNK_SIZE steps from its start. A step that brings nothing is an
    // unexpected end; one cut short can only be the last, and leaves the digest to fail.
    if (done < size && done <= (size - 1) / CHUNK_SIZE * CHUNK_SIZE)
        throw cut_short("Unexpected end of file");
}

void ArchiveReader::pass_over(const std::string& path) {
    skip_content(read_size(path));
    format::Digest stored;
    if (!read_digest(stored)) throw digest_cut(path);
}

bool ArchiveReader::read_digest(format::Digest& digest) {
    return read(digest.data(), digest.size()) == digest.size();
}

void ArchiveReader::entry_done() {
    ++progress_.files_done;
    report();
}

void ArchiveReader::expect_end() {
    if (pos_ < end_ || fill()) throw Error(ErrorKind::CORRUPT, "Extra data found after end marker");
    report();
}

void ArchiveReader::drain() {
    if (seekable_) return;
    pos_ = end_;
    while (fill()) pos_ = end_;
}

void ArchiveReader::close() { owned_.close(path_); }

std::size_t ArchiveReader::read_at(std::uint64_t offset, void* data, std::size_t size) const {
    auto* out = static_cast<std::uint8_t*>(data);
    std::size_t done = 0;
    if (zstd::FrameReader* frames = stream_ ? stream_->frames() : nullptr) {
        if (offset >= frames->archive_size()) return 0;
        size = static_cast<std::size_t>(std::min<std::uint64_t>(size, frames->archive_size() - offset));
        frames->read(offset, size, [&](const std::uint8_t* from, std::size_t n) {
            std::copy_n(from, n, out + done);
            done += n;
        });
        return done;
    }
    while (done < size) {
        const ssize_t got = ::pread(fd_, out + done, size - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw system_error(path_, errno);
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

std::size_t ArchiveReader::read(void* data, std::size_t size) {
    auto* out = static_cast<std::uint8_t*>(data);
    return stream(size, [&](const std::uint8_t* p, std::size_t n) { out = std::copy_n(p, n, out); });
}

// Full reads: a read brings fewer bytes than asked only where the archive ends.
bool ArchiveReader::fill() {
    content_.turn();
    pos_ = 0;
    end_ = 0;
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(content_.half_size(), limit_ - offset_));
    while (end_ < size) {
        std::size_t n = stream_ ? stream_->read(half() + end_, size - end_)
                                : read_some(fd_, half() + end_, size - end_, path_);
        if (n == 0) break;
        end_ += n;
        // A decompressed stream gives fewer bytes only at its end or before a failure, which
        // its next read throws: these are read first, wherever the half ends.
        if (stream_ && end_ < size) break;
    }
    offset_ += end_;
    report();
    return end_ > 0;
}

// Hands the helper the content of the entry about to be read, `size` bytes from here, and
// of every entry after it that lies whole in this half, so that their digests are ready
// when the caller comes to them. The framing is only peeked at: where it looks wrong the
// peeking stops, and the entries are read and judged as they come.
void ArchiveReader::look_ahead(std::uint64_t size) {
    const std::uint8_t* data = half();
    const std::uint64_t base = start_ + offset_ - end_;  // of the half's first byte, in the file
    format::EntryHeader next;
    for (std::size_t at = pos_;;) {
        if (size > end_ - at) break;
        if (!content_.hash_ahead(base + at, data + at, size)) break;
        at += size + format::DIGEST_SIZE;
        if (at > end_) break;
        std::size_t taken = format::EntryHeader::peek(data + at, end_ - at, next);
        if (taken == 0) break;
        at += taken;
        size = next.size;
    }
    content_.hand_over();
}

Error CutPlace::told(std::uint64_t whole, std::uint64_t before) const {
    std::string text = "The archive is cut short: it ends in entry " + std::to_string(entry_);
    if (!path_.empty()) text += " (" + escape_path(path_) + ")";
    switch (part_) {
        case PATH_LENGTH:
            text += ", in its path length";
            break;
        case PATH:
            text += ", in its path";
            break;
        case SIZE:
            text += ", in its size";
            break;
        case CONTENT:
            text += ", in its content";
            break;
        case DIGEST:
            text += ", in its stored digest, so its content can't be checked";
            break;
    }
    if (before == 0) return cut_short(text);
    auto files = [](std::uint64_t n) { return counted(n, "file", "files"); };
    if (whole == before)
        text += before == 1 ? "; the file before it is whole"
                            : "; the " + files(before) + " before it are whole";
    else if (whole == 0)
        text += "; none of the " + files(before) + " before it is whole";
    else
        text += "; " + grouped(whole) + " of the " + files(before) + " before it " +
                (whole == 1 ? "is" : "are") + " whole";
    return cut_short(text);
}

// Bytes done are the archive's bytes consumed so far, whether read or sought over.
void ArchiveReader::report() {
    progress_.bytes_done = offset_ - (end_ - pos_);
    if (observer_) observer_->progress(progress_);
}

}  // namespace ostrel
