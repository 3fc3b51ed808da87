#include "front/beside.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <random>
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
constexpr std::string_view COMPRESSED_SUFFIX = ".ostr.zst";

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

Content content_beneath(int fd, const std::string& path) {
    Content total;
    for (const std::string& name : names_in(fd, path)) {
        struct stat st;
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            throw failure(joined(path, name), errno);
        if (S_ISREG(st.st_mode)) {
            ++total.files;
            total.bytes += std::uint64_t(st.st_size);
        } else if (S_ISDIR(st.st_mode)) {
            FileHandle child(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (child.get() < 0) throw failure(joined(path, name), errno);
            const Content below = content_beneath(child.get(), joined(path, name));
            total.files += below.files;
            total.bytes += below.bytes;
        }
    }
    return total;
}

// Opens `name` in `parent` as the folder just made there, and fails where what the name
// leads to is not that: between mkdirat and this open the name may have been given to
// something else. A link fails to open; a folder that holds anything, or is not ours, is
// not the one just made. What is left is an empty folder of ours, which is all that was
// asked for.
FileHandle hold_made(int parent, const std::string& name, const std::string& path, struct stat& st) {
    FileHandle fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) throw failure(path, errno == ELOOP ? ENOTDIR : errno);
    if (::fstat(fd.get(), &st) != 0) throw failure(path, errno);
    if (st.st_uid != ::geteuid() || !names_in(fd.get(), path).empty())
        throw std::runtime_error(escape_path(path) + ": Another folder took this name as it was made");
    return fd;
}

// Whether `name` in `parent` is still the file or folder of that device and inode.
bool still_there(int parent, const std::string& name, dev_t dev, ino_t ino) {
    struct stat st;
    return ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == dev &&
           st.st_ino == ino;
}

// The folder of `relative` beneath `fd`, reached through no link.
FileHandle parent_beneath(int fd, const std::string& relative) {
    const std::size_t slash = relative.rfind('/');
    if (slash == std::string::npos) return FileHandle(::dup(fd));
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const std::string above = relative.substr(0, slash);
    return FileHandle(int(::syscall(SYS_openat2, fd, above.c_str(), &how, sizeof how)));
}

std::string last_of(const std::string& relative) {
    const std::size_t slash = relative.rfind('/');
    return slash == std::string::npos ? relative : relative.substr(slash + 1);
}

}  // namespace

std::string numbered_name(const std::string& stem, unsigned n, const std::string& suffix) {
    if (n <= 1) return stem + suffix;
    return stem + " (" + std::to_string(n) + ")" + suffix;
}

std::string extraction_stem(const std::string& archive_name) {
    for (std::string_view suffix : {COMPRESSED_SUFFIX, ARCHIVE_SUFFIX})
        if (archive_name.size() > suffix.size() && archive_name.ends_with(suffix))
            return archive_name.substr(0, archive_name.size() - suffix.size());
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
    struct stat st;
    fd_ = hold_made(parent_, name_, joined(folder_, name_), st).release();
    dev_ = st.st_dev;
    ino_ = st.st_ino;
}

NewFolder::~NewFolder() {
    if (fd_ >= 0) ::close(fd_);
    if (parent_ >= 0) ::close(parent_);
}

std::string NewFolder::current_name() const {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd_);
    std::error_code ec;
    const std::filesystem::path now = std::filesystem::read_symlink(link, ec);
    // Judged by the name in the folder it was made in, not by the path: the kernel's path
    // has any link above resolved. A folder removed meanwhile reads as "PATH (deleted)",
    // which no name leads to.
    if (ec || fd_ < 0 || !still_there(parent_, now.filename(), dev_, ino_)) return {};
    return now.filename();
}

std::string NewFolder::remove() noexcept {
    const std::string shown = escape_path(name_);
    if (fd_ < 0)
        return shown + " may stay: something else took its name before it could be opened";
    try {
        if (!still_there(parent_, name_, dev_, ino_)) {
            const std::string now = current_name();
            if (now.empty()) return shown + " was moved away while it was written, and stays wherever it went";
            return shown + " was renamed " + escape_path(now) + " while it was written, and stays";
        }
        // Between the check and the removal another empty folder could take the name; rmdir
        // removes nothing but an empty folder, so no file can go with it.
        if (::unlinkat(parent_, name_.c_str(), AT_REMOVEDIR) == 0) return {};
        if (errno == ENOTEMPTY || errno == EEXIST)
            return shown + " stays: it holds files this extraction did not make";
        throw failure(joined(folder_, name_), errno);
    } catch (const std::exception& e) {
        return shown + " stays on disk: " + e.what();
    }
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

Content content_of(int folder_fd, const std::string& shown_as) {
    return content_beneath(folder_fd, shown_as);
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

Staging::Staging(int folder_fd, const std::string& folder) : folder_fd_(folder_fd), folder_(folder) {
    static constexpr std::string_view LETTERS =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    for (unsigned tries = 0; name_.empty(); ++tries) {
        std::string name = ".ostrel-extract-";
        for (int i = 0; i < 6; ++i) name += LETTERS[random() % LETTERS.size()];
        if (::mkdirat(folder_fd_, name.c_str(), 0700) == 0) name_ = name;
        else if (errno != EEXIST || tries == MAX_NUMBER) throw failure(joined(folder, name), errno);
    }
    struct stat st;
    try {
        fd_ = hold_made(folder_fd_, name_, joined(folder_, name_), st);
    } catch (...) {
        name_.clear();  // not ours to remove
        throw;
    }
    dev_ = st.st_dev;
    ino_ = st.st_ino;
}

Staging::~Staging() = default;

void Staging::move_out() {
    held_ = content_beneath(fd_.get(), folder_).files;
    try {
        move(fd_.get(), folder_fd_, "");
    } catch (...) {
        // What the names taken kept back is still here; the rest went.
        try {
            held_ -= std::min(held_, content_beneath(fd_.get(), folder_).files);
        } catch (const std::exception&) {
        }
        throw;
    }
    ::unlinkat(folder_fd_, name_.c_str(), AT_REMOVEDIR);
    // The files were on disk before they moved; their new names are once this is.
    if (::fsync(folder_fd_) != 0 && errno != EINVAL) throw failure(folder_, errno);
}

void Staging::move(int from_fd, int to_fd, const std::string& below) {
    // By name, so that a move stopped by a name taken stops at the same place everywhere.
    std::vector<std::string> names = names_in(from_fd, joined(folder_, below));
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string relative = below.empty() ? name : below + "/" + name;
        struct stat own;
        if (::fstatat(from_fd, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0)
            throw failure(joined(folder_, relative), errno);
        int error = 0;
        if (::renameat2(from_fd, name.c_str(), to_fd, name.c_str(), RENAME_NOREPLACE) == 0) {
            moved_.push_back({relative, own.st_dev, own.st_ino});
            continue;
        }
        error = errno;
        // A file system that refuses the flag still refuses a second link to a taken name.
        if (error == EINVAL && !S_ISDIR(own.st_mode)) {
            if (::linkat(from_fd, name.c_str(), to_fd, name.c_str(), 0) == 0) {
                moved_.push_back({relative, own.st_dev, own.st_ino});
                ::unlinkat(from_fd, name.c_str(), 0);
                continue;
            }
            error = errno;
        } else if (error == EINVAL) {
            // A folder is made there, or found there, and what it holds goes in below.
            struct stat made;
            if (::mkdirat(to_fd, name.c_str(), 0777) == 0 &&
                ::fstatat(to_fd, name.c_str(), &made, AT_SYMLINK_NOFOLLOW) == 0)
                moved_.push_back({relative, made.st_dev, made.st_ino});
            error = EEXIST;
        }
        struct stat there;
        if (error == EEXIST && S_ISDIR(own.st_mode) &&
            ::fstatat(to_fd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(there.st_mode)) {
            constexpr int FOLDER = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
            const FileHandle inner_from(::openat(from_fd, name.c_str(), FOLDER));
            if (!inner_from) throw failure(joined(folder_, relative), errno);
            const FileHandle inner_to(::openat(to_fd, name.c_str(), FOLDER));
            if (!inner_to) throw failure(joined(folder_, relative), errno);
            move(inner_from.get(), inner_to.get(), relative);
            continue;
        }
        taken_ = relative;
        taken_errno_ = error;
        throw failure(joined(folder_, relative), error);
    }
}

std::string Staging::remove() noexcept {
    std::string stays;
    const auto note = [&](const std::string& text) {
        if (stays.empty()) stays = text;
    };
    try {
        // What it holds is all this run's: nothing but the run knows its name.
        for (const std::string& child : names_in(fd_.get(), folder_))
            remove_at(fd_.get(), child, joined(folder_, child));
        if (!name_.empty() && still_there(folder_fd_, name_, dev_, ino_))
            ::unlinkat(folder_fd_, name_.c_str(), AT_REMOVEDIR);
    } catch (const std::exception& e) {
        note(e.what());
    }
    // Later names first, so that a folder made comes after what was moved into it.
    for (auto it = moved_.rbegin(); it != moved_.rend(); ++it) {
        try {
            const FileHandle parent = parent_beneath(folder_fd_, it->path);
            const std::string name = last_of(it->path);
            if (parent && still_there(parent.get(), name, it->dev, it->ino))
                remove_at(parent.get(), name, joined(folder_, it->path));
        } catch (const std::exception& e) {
            note(e.what());
        }
    }
    moved_.clear();
    return stays;
}

}  // namespace ostrel::front
