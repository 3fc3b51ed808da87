#include "codec/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "codec/archive.h"
#include "codec/posix_file.h"

namespace ostrel {

namespace {

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

struct Listed {
    std::string name;
    unsigned char type;  // a DT_* value, with links already resolved
    bool link;           // a symbolic link, whatever it leads to
};

// The type the entry has once links are followed; DT_LNK is kept only for a link to a
// folder, which the walk neither enters nor records. A link that can't be followed
// counts as a file, and packing it reports why.
unsigned char resolve_type(int dir, const dirent* entry, bool& link) {
    unsigned char type = entry->d_type;
    link = type == DT_LNK;
    if (type != DT_LNK && type != DT_UNKNOWN) return type;
    struct stat st;
    if (type == DT_UNKNOWN) {
        if (::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_REG;
        if (!S_ISLNK(st.st_mode)) return IFTODT(st.st_mode);
        link = true;
    }
    if (::fstatat(dir, entry->d_name, &st, 0) != 0) return DT_REG;
    if (S_ISDIR(st.st_mode)) return DT_LNK;
    return IFTODT(st.st_mode);
}

std::vector<Listed> list(int dir_fd, const std::string& path) {
    // The listing reads through a descriptor of its own, so the folder's stays open
    // for the walk.
    FileHandle copy(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
    if (!copy) throw system_error(path, errno);
    DirHandle dir(::fdopendir(copy.get()));
    if (!dir) throw system_error(path, errno);
    copy.release();  // the DIR owns it now
    std::vector<Listed> entries;
    for (;;) {
        errno = 0;
        dirent* entry = ::readdir(dir.get());
        if (!entry) {
            if (errno != 0) throw system_error(path, errno);
            return entries;
        }
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        bool link = false;
        const unsigned char type = resolve_type(dir_fd, entry, link);
        entries.push_back({std::string(name), type, link});
    }
}

}  // namespace

// A folder on the way down from the top that the walk will climb back to: the subfolders
// it has left to visit, and how to recognise it again.
struct FolderWalk::Level {
    std::vector<std::string> subfolders;
    std::size_t next = 0;
    std::size_t path_size = 0;  // of path_ while in this folder
    dev_t dev = 0;
    ino_t ino = 0;
};

std::string FolderWalk::full_path(const std::string& relative) const {
    if (folder_path_.empty()) return relative;
    std::string path = folder_path_;
    if (!relative.empty()) {
        if (path.empty() || path.back() != '/') path += '/';
        path += relative;
    }
    return path;
}

std::string FolderWalk::shown_path(const std::string& relative) const {
    return escape_path(full_path(relative));
}

// The walk holds one folder open at a time, so any depth fits the open-file limit: it
// climbs back through "..", and a folder that is not the one it left (moved away since)
// ends the walk rather than let it wander outside the tree.
void FolderWalk::run(FileHandle root, const OnFile& on_file,
                     const std::function<void(const std::string& path)>& on_folder,
                     const OnFiles& on_files) {
    FileHandle current = std::move(root);
    std::vector<Level> levels;
    levels.push_back(visit(current.get(), on_file, on_files));
    while (!levels.empty()) {
        Level& level = levels.back();
        if (level.next < level.subfolders.size()) {
            const std::string& name = level.subfolders[level.next++];
            // O_NOFOLLOW: a folder replaced by a link since it was listed is not entered.
            FileHandle sub(::openat(current.get(), name.c_str(),
                                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub) throw system_error(full_path(join(path_, name)), errno);
            current = std::move(sub);
            descend(name);
            if (on_folder) on_folder(path_);
            levels.push_back(visit(current.get(), on_file, on_files));
            continue;
        }
        levels.pop_back();
        if (levels.empty()) break;
        path_.resize(levels.back().path_size);
        FileHandle up(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!up) throw system_error(full_path(path_), errno);
        struct stat st;
        if (::fstat(up.get(), &st) != 0) throw system_error(full_path(path_), errno);
        if (st.st_dev != levels.back().dev || st.st_ino != levels.back().ino)
            throw Error(ErrorKind::IO, "Folder moved while it was being " + std::string(being_) +
                                           ": " + shown_path(path_));
        current = std::move(up);
    }
}

namespace {

// The start of a path too long to show whole, cut where a character begins.
std::string head_of(const std::string& path, std::size_t size) {
    if (path.size() <= size) return path;
    while (size > 0 && (static_cast<unsigned char>(path[size]) & 0xC0) == 0x80) --size;
    return path.substr(0, size) + "\u2026";
}

}  // namespace

void FolderWalk::refuse_file(int dir, const std::string& name, const std::string& relative,
                             int err) const {
    if (err == ENOENT) {
        std::string target(4096, '\0');
        ssize_t n = ::readlinkat(dir, name.c_str(), target.data(), target.size());
        if (n >= 0) {
            target.resize(static_cast<std::size_t>(n));
            throw Error(ErrorKind::IO, "Symbolic link whose target is missing: " +
                                           shown_path(relative) + " -> " + escape_path(target));
        }
    }
    throw system_error(full_path(relative), err);
}

std::string FolderWalk::file_path(const std::string& name) const {
    const std::size_t length = (path_.empty() ? 0 : path_.size() + 1) + name.size();
    if (length > MAX_PATH_LENGTH)
        throw Error(ErrorKind::PATH_REFUSED,
                    "Path is longer than " + std::to_string(MAX_PATH_LENGTH) +
                        " bytes: " + shown_path(join(head_of(path_, 200), name)));
    return join(path_, name);
}

void FolderWalk::descend(const std::string& name) {
    if (path_.size() > MAX_PATH_LENGTH) return;
    if (!path_.empty()) path_ += '/';
    path_ += name;
    if (path_.size() > MAX_PATH_LENGTH) path_.resize(MAX_PATH_LENGTH + 1);
}

namespace {

// The top folder itself is not an empty folder that is lost: extraction makes it.
void note_losses(PackReport& report, const std::string& path, const std::vector<Listed>& entries) {
    if (entries.empty() && !path.empty()) report.note(PackReport::EMPTY_FOLDER, path);
    for (const Listed& entry : entries) {
        PackReport::Kind kind;
        if (entry.type == DT_LNK)
            kind = PackReport::FOLDER_LINK;
        else if (entry.type != DT_REG && entry.type != DT_DIR)
            kind = PackReport::SPECIAL;
        else if (entry.link && entry.type == DT_REG)
            kind = PackReport::FILE_LINK;
        else
            continue;
        if (report.wants_example(kind))
            report.note(kind, FolderWalk::join(path, entry.name));
        else
            ++report.found[kind].count;
    }
}

}  // namespace

// Lists the folder open as `dir`, hands out its files, and returns its subfolders.
FolderWalk::Level FolderWalk::visit(int dir, const OnFile& on_file, const OnFiles& on_files) {
    Level level;
    level.path_size = path_.size();
    struct stat st;
    if (::fstat(dir, &st) != 0) throw system_error(full_path(path_), errno);
    level.dev = st.st_dev;
    level.ino = st.st_ino;

    std::vector<Listed> entries = list(dir, full_path(path_));
    // By the names alone: std::string compares its bytes as unsigned char, whatever the
    // locale, and the types were settled while listing, so a folder of 100,000 entries
    // costs no system call here.
    if (by_name_)
        std::sort(entries.begin(), entries.end(),
                  [](const Listed& a, const Listed& b) { return a.name < b.name; });
    if (report_) note_losses(*report_, path_, entries);
    // Pipes, sockets and devices hold no file content and are never opened.
    if (on_files) {
        std::vector<std::string> files;
        for (const Listed& entry : entries)
            if (entry.type == DT_REG) files.push_back(entry.name);
        if (!files.empty()) on_files(dir, std::move(files));
    }
    for (const Listed& entry : entries)
        if (entry.type == DT_REG) on_file(dir, entry.name);
    for (Listed& entry : entries)
        if (entry.type == DT_DIR) level.subfolders.push_back(std::move(entry.name));
    return level;
}

}  // namespace ostrel
