// Loaded with LD_PRELOAD, fails one system call the way a disk that lost a write does:
// OSTREL_FAULT names the call, and the first one that matches returns EIO.
//   fsync-file     fsync or fdatasync of a regular file open for writing
//   fsync-folder   fsync or fdatasync of a folder
//   syncfs         syncfs
//   close-file     close of a regular file open for writing; the descriptor is closed all
//                  the same, as Linux does where NFS or FUSE report a failed write there
// With OSTREL_FAULT_UNDER set, only descriptors of paths that start with it match, so that
// a file the toolkit writes for itself is left alone.
// Every later call succeeds, as a second fsync does on Linux once a failed write-back has
// marked the pages clean: a program that tries again and then reports success is caught.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<bool> failed{false};

bool asked(const char* fault) {
    const char* wanted = std::getenv("OSTREL_FAULT");
    return wanted && std::strcmp(wanted, fault) == 0;
}

bool under(int fd) {
    const char* top = std::getenv("OSTREL_FAULT_UNDER");
    if (!top) return true;
    char link[64], path[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, path, sizeof path - 1);
    if (n < 0) return false;
    path[n] = '\0';
    return std::strncmp(path, top, std::strlen(top)) == 0;
}

bool written_file(int fd) {
    if (!under(fd)) return false;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
}

bool is_folder(int fd) {
    if (!under(fd)) return false;
    struct stat st;
    return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

// True once, for the first call that matches.
bool fail_now(const char* fault, bool matches) {
    if (!matches || !asked(fault)) return false;
    return !failed.exchange(true);
}

template <class F>
F next(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

int sync_call(const char* name, int fd) {
    if (fail_now("fsync-file", written_file(fd)) || fail_now("fsync-folder", is_folder(fd))) {
        errno = EIO;
        return -1;
    }
    return next<int (*)(int)>(name)(fd);
}

}  // namespace

extern "C" {

int fsync(int fd) { return sync_call("fsync", fd); }
int fdatasync(int fd) { return sync_call("fdatasync", fd); }

int syncfs(int fd) {
    if (fail_now("syncfs", true)) {
        errno = EIO;
        return -1;
    }
    return next<int (*)(int)>("syncfs")(fd);
}

int close(int fd) {
    const bool fail = fail_now("close-file", asked("close-file") && written_file(fd));
    const int result = next<int (*)(int)>("close")(fd);
    if (fail) {
        errno = EIO;
        return -1;
    }
    return result;
}
}
