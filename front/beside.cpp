#include "front/beside.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <utility>
#include <vector>

#include "codec/archive.h"
#include "codec/posix_file.h"

namespace ostrel::front {

namespace {

// Far more than a folder holds of one name; beyond it something else is wrong.
constexpr unsigned MAX_NUMBER = 10000;
constexpr std::string_view ARCHIVE_SUFFIX = ".ostr";

std::string joined(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

Error failure(const std::string& path, int err) { return system_error(path, err); }

std::runtime_error no_free_name(const std::string& folder, const std::string& stem) {
    return std::runtime_error("No free name for " + escape_path(stem) + " in " +
                              escape_path(folder));
}

FileHandle open_folder(const std::string& folder) {
    FileHandle fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) throw failure(folder, errno);
    return fd;
}

// Names are read in full before any is removed: removing entries while readdir walks the
// same folder may make it skip some.
std::vector<std::string> names_in(int fd, const std::string& path) {
    FileHandle own(::dup(fd));
    if (own.get() < 0) throw failure(path, errno);
    DIR* dir = ::fdopendir(own.get());
    if (!dir) throw failure(path, errno);
    own.release();
    // The copy shares its position with `fd`, which an earlier listing may have left at
    // the end.
    ::rewinddir(dir);
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
        errno = 0;
    }
    const int err = errno;
    ::closedir(dir);
    if (err != 0) throw failure(path, err);
    return names;
}

void remove_at(int parent_fd, const std::string& name, const std::string& path) {
    if (::unlinkat(parent_fd, name.c_str(), 0) == 0 || errno == ENOENT) return;
    if (errno != EISDIR) throw failure(path, errno);
    // O_NOFOLLOW: a link that replaced the folder since unlinkat looked fails here instead
    // of leading the removal elsewhere.
    FileHandle fd(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) throw failure(path, errno);
    for (const std::string& child : names_in(fd.get(), path))
        remove_at(fd.get(), child, joined(path, child));
    if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        throw failure(path, errno);
}

std::uint64_t bytes_beneath(int fd, const std::string& path) {
    std::uint64_t total = 0;
    for (const std::string& name : names_in(fd, path)) {
        struct stat st;
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            throw failure(joined(path, name), errno);
        if (S_ISREG(st.st_mode)) {
            total += std::uint64_t(st.st_size);
        } else if (S_ISDIR(st.st_mode)) {
            FileHandle child(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (child.get() < 0) throw failure(joined(path, name), errno);
            total += bytes_beneath(child.get(), joined(path, name));
        }
    }
    return total;
}

}  // namespace

std::string numbered_name(const std::string& stem, unsigned n, const std::string& suffix) {
    if (n <= 1) return stem + suffix;
    return stem + " (" + std::to_string(n) + ")" + suffix;
}

std::string extraction_stem(const std::string& archive_name) {
    if (archive_name.size() > ARCHIVE_SUFFIX.size() && archive_name.ends_with(ARCHIVE_SUFFIX))
        return archive_name.substr(0, archive_name.size() - ARCHIVE_SUFFIX.size());
    return archive_name + " (extracted)";
}

Place place_of(const std::string& path) {
    std::filesystem::path full = std::filesystem::absolute(path).lexically_normal();
    // "photos/" normalises to "photos/" with an empty last component.
    if (!full.has_filename() && full.has_relative_path()) full = full.parent_path();
    if (!full.has_relative_path())
        throw std::runtime_error(escape_path(path) + ": Nothing lies beside the root folder");
    return {full.parent_path().string(), full.filename().string()};
}

NewFolder::NewFolder(const std::string& folder, const std::string& stem) : folder_(folder) {
    FileHandle parent = open_folder(folder);
    for (unsigned n = 1; n <= MAX_NUMBER && name_.empty(); ++n) {
        const std::string name = numbered_name(stem, n);
        if (::mkdirat(parent.get(), name.c_str(), 0777) == 0) name_ = name;
        else if (errno != EEXIST) throw failure(joined(folder, name), errno);
    }
    if (name_.empty()) throw no_free_name(folder, stem);
    parent_ = parent.release();
}

void NewFolder::hold() {
    const std::string path = joined(folder_, name_);
    // Between mkdirat and this open the name may have been given to something else. A
    // link fails to open; a folder that holds anything, or is not ours, is not the one just
    // made. What is left is an empty folder of ours, which is all that was asked for.
    FileHandle fd(::openat(parent_, name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) throw failure(path, errno == ELOOP ? ENOTDIR : errno);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) throw failure(path, errno);
    if (st.st_uid != ::geteuid() || !names_in(fd.get(), path).empty())
        throw std::runtime_error(escape_path(path) +
                                 ": Another folder took this name as it was made");
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    fd_ = fd.release();
}

NewFolder::~NewFolder() {
    if (fd_ >= 0) ::close(fd_);
    if (parent_ >= 0) ::close(parent_);
}

void NewFolder::remove() {
    if (fd_ < 0)
        throw std::runtime_error("Something else took its name before it could be opened, so it "
                                 "may stay under another name");
    const std::string path = joined(folder_, name_);
    for (const std::string& child : names_in(fd_, path)) remove_at(fd_, child, joined(path, child));
    struct stat st;
    const bool found = ::fstatat(parent_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!found && errno != ENOENT) throw failure(path, errno);
    if (!found || st.st_dev != dev_ || st.st_ino != ino_)
        throw std::runtime_error(escape_path(path) +
                                 ": The folder was moved away, and this name now leads elsewhere");
    // Between the check and the removal another empty folder could take the name; rmdir
    // removes nothing but an empty folder, so no file can go with it.
    if (::unlinkat(parent_, name_.c_str(), AT_REMOVEDIR) != 0) throw failure(path, errno);
}

std::string first_free_name(const std::string& folder, const std::string& stem,
                            const std::string& suffix) {
    const FileHandle fd = open_folder(folder);
    for (unsigned n = 1; n <= MAX_NUMBER; ++n) {
        const std::string name = numbered_name(stem, n, suffix);
        struct stat st;
        // A dangling symbolic link takes its name too: writing through it would make a file
        // elsewhere.
        if (::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
        if (errno != ENOENT) throw failure(joined(folder, name), errno);
        return name;
    }
    throw no_free_name(folder, stem + suffix);
}

std::uint64_t content_bytes(int folder_fd, const std::string& shown_as) {
    return bytes_beneath(folder_fd, shown_as);
}

void remove_tree(const std::string& folder, const std::string& name) {
    const FileHandle fd = open_folder(folder);
    remove_at(fd.get(), name, joined(folder, name));
}

void remove_folder(const std::string& folder) {
    const std::filesystem::path path(folder);
    remove_tree(path.parent_path().string(), path.filename().string());
}

std::string new_folder_in(const std::string& folder, const std::string& stem) {
    std::string pattern = joined(folder, stem + "XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) throw failure(folder, errno);
    return pattern;
}

void move_into(int from_fd, const std::string& from, int to_fd, const std::string& to) {
    for (const std::string& name : names_in(from_fd, from)) {
        if (::renameat2(from_fd, name.c_str(), to_fd, name.c_str(), RENAME_NOREPLACE) == 0) continue;
        int error = errno;
        struct stat own;
        // A file system that refuses the flag still refuses a second link to a taken name.
        if (error == EINVAL && ::fstatat(from_fd, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0 &&
            !S_ISDIR(own.st_mode)) {
            if (::linkat(from_fd, name.c_str(), to_fd, name.c_str(), 0) == 0) {
                ::unlinkat(from_fd, name.c_str(), 0);
                continue;
            }
            error = errno;
        } else if (error == EINVAL) {
            // A folder is made there, or found there, and what it holds goes in below.
            error = ::mkdirat(to_fd, name.c_str(), 0777) == 0 ? EEXIST : errno;
        }
        struct stat here, there;
        if (error == EEXIST && ::fstatat(from_fd, name.c_str(), &here, AT_SYMLINK_NOFOLLOW) == 0 &&
            ::fstatat(to_fd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(here.st_mode) && S_ISDIR(there.st_mode)) {
            constexpr int FOLDER = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
            const FileHandle inner_from(::openat(from_fd, name.c_str(), FOLDER));
            if (!inner_from) throw failure(joined(from, name), errno);
            const FileHandle inner_to(::openat(to_fd, name.c_str(), FOLDER));
            if (!inner_to) throw failure(joined(to, name), errno);
            move_into(inner_from.get(), joined(from, name), inner_to.get(), joined(to, name));
            continue;
        }
        throw failure(joined(to, name), error);
    }
}

}  // namespace ostrel::front
