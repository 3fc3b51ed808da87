/*
 * Wraps the descriptor calls the codec makes and turns their failures into Error values. Reads and
 * writes loop until the kernel gives a result other than EINTR, and failures pass through
 * system_error, which takes errno by value, so building the message can't change the code
 * reported.
 */
#include "codec/posix_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "codec/archive.h"
#include "codec/utf8.h"

namespace ostrel {

Error system_error(const std::string& path, int err, ErrorKind kind) {
    return Error(kind, escape_path(path) + ": " + std::strerror(err));
}

Error destination_error(const std::string& path, int err) {
    switch (err) {
        case EEXIST:
        case ENOTDIR:
        case EISDIR:
        case ELOOP:
        case ENXIO:  // a pipe with no reader, or a device with nothing behind it
            return system_error(path, err, ErrorKind::CLASH);
        case ENAMETOOLONG:
            return system_error(path, err, ErrorKind::PATH_REFUSED);
        default:
            return system_error(path, err);
    }
}

FileHandle::~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
}

// fd_ is emptied before the close, so if this throws, the destructor finds -1 and can't close a
// number that has since been reused. EINTR counts as closed.
void FileHandle::close(const std::string& path) {
    // Linux releases the descriptor even when close fails, so it is never retried.
    int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) throw system_error(path, errno);
}

std::size_t read_some(int fd, void* data, std::size_t size, const std::string& path) {
    for (;;) {
        ssize_t n = ::read(fd, data, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) throw system_error(path, errno);
    }
}

void widen_pipe(int fd) {
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) ::fcntl(fd, F_SETPIPE_SZ, CHUNK_SIZE);
}

void write_all(int fd, const void* data, std::size_t size, const std::string& path) {
    auto* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw system_error(path, errno);
        }
        // A write may take only part: of 10 bytes with 4 taken, the next round offers the
        // remaining 6 from p + 4.
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

FileHandle unnamed_temporary(const char* stem) {
    const char* dir = std::getenv("TMPDIR");
    if (!dir || !*dir) dir = "/tmp";
    FileHandle file(::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    // Any failure of the unnamed open leads here; if the named attempt fails too, its errno is the
    // one reported.
    if (!file) {
        std::string name = std::string(dir) + "/" + stem + ".XXXXXX";
        // mkostemp replaces the X's within name itself, so the unlink below removes the file
        // actually made.
        file = FileHandle(::mkostemp(name.data(), O_CLOEXEC));
        if (!file) throw system_error(dir, errno);
        ::unlink(name.c_str());
    }
    return file;
}

}  // namespace ostrel
