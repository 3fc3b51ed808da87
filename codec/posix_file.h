// Small POSIX helpers for the codec: an owning file descriptor, and reads and writes that
// retry on interruption. Every failure throws an Error of kind IO carrying the operating
// system's description and the path it concerns.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "codec/archive.h"

namespace ostrel {

// "<path>: <strerror(err)>", the path as escape_path shows it.
Error system_error(const std::string& path, int err, ErrorKind kind = ErrorKind::IO);

// The same for a path the operation writes at, or makes a folder at: where something
// stands in the way (EEXIST, ENOTDIR, EISDIR, ELOOP, ENXIO), the kind is CLASH, and where the
// file system can't take the name (ENAMETOOLONG), PATH_REFUSED; otherwise IO.
Error destination_error(const std::string& path, int err);

class FileHandle {
  public:
    FileHandle() = default;
    explicit FileHandle(int fd) : fd_(fd) {}
    FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileHandle& operator=(FileHandle&& other) noexcept {
        FileHandle old(std::exchange(fd_, std::exchange(other.fd_, -1)));
        return *this;
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle();

    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    explicit operator bool() const { return fd_ >= 0; }

    // Closes now and reports a failure, which for some file systems is the first word of
    // a write that did not reach the disk. The destructor closes silently.
    void close(const std::string& path);

  private:
    int fd_ = -1;
};

// One read(2), retried on EINTR. Returns 0 only at the end of the file.
std::size_t read_some(int fd, void* data, std::size_t size, const std::string& path);

// Where fd is a pipe, asks for room for a whole chunk in it, so that one write or read of
// half a chunk is one hand-over between the two programs, not eight. A pipe that keeps
// its size (a limit on pipe memory) is no failure: it only costs more switches.
void widen_pipe(int fd);

// A new file in $TMPDIR (or /tmp) where no one else can reach it, gone once closed; where
// the file system can't make one without a name, a name of `stem` and six random
// characters, removed at once.
FileHandle unnamed_temporary(const char* stem);

// Writes all of it or throws.
void write_all(int fd, const void* data, std::size_t size, const std::string& path);

}  // namespace ostrel
