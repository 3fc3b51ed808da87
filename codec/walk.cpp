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

// The folder's entries into `entries`; 0, or the errno that stopped the listing.
int list(int dir_fd, std::vector<Listed>& entries) {
    // The listing reads through a descriptor of its own, so the folder's stays open
    // for the walk.
    FileHandle copy(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
    if (!copy) return errno;
    DirHandle dir(::fdopendir(copy.get()));
    if (!dir) return errno;
    copy.release();  // the DIR owns it now
    for (;;) {
        errno = 0;
        dirent* entry = ::readdir(dir.get());
        if (!entry) return errno;
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        bool link = false;
        const unsigned char type = resolve_type(dir_fd, entry, link);
        entries.push_back({std::string(name), type, link});
    }
}

bool out_of_descriptors(int err) { return err == EMFILE || err == ENFILE; }

}  // namespace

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
                     const std::function<void(const std::string& path)>& on_folder) {
    start(std::move(root));
    Folder folder;
    for (bool top = true; next(folder) == Step::FOLDER; top = false) {
        if (on_folder && !top) on_folder(folder.path);
        note(folder);
        for (const std::string& name : folder.files) on_file(folder.dir->get(), name);
    }
}

void FolderWalk::check_same(const FileHandle& opened, int err, dev_t dev, ino_t ino,
                            const std::string& path) const {
    struct stat st;
    if (opened && ::fstat(opened.get(), &st) != 0) err = errno;
    if (!opened || err != 0) throw system_error(full_path(path), err);
    if (st.st_dev != dev || st.st_ino != ino)
        throw Error(ErrorKind::IO, "Folder moved while it was being " + std::string(being_) + ": " +
                                       shown_path(path));
}

void FolderWalk::check(const Folder& folder) const {
    for (const Folder::Climb& climb : folder.climbs) {
        FileHandle up(::openat(climb.from->get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        check_same(up, up ? 0 : errno, climb.dev, climb.ino, folder.climbed_path.substr(0, climb.path_size));
    }
    // Opened again as one thread would open it here: gone from its name since, or shut,
    // it fails as one thread's would; another folder in its place one thread would have
    // packed instead, which the walk, past it, can't.
    if (!folder.parent) return;
    FileHandle again(::openat(folder.parent->get(), folder.name.c_str(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    check_same(again, again ? 0 : errno, folder.dev, folder.ino, folder.entered);
}

void FolderWalk::take_climbs(Folder& folder) {
    folder.climbs = std::move(climbs_);
    folder.climbed_path = std::move(climbed_path_);
    climbs_.clear();
    climbed_path_.clear();
}

void FolderWalk::start(FileHandle root) {
    current_ = std::make_shared<FileHandle>(std::move(root));
    levels_.clear();
    entering_ = true;
}

// Every step changes the walk only once it has succeeded, so that a step given up for
// want of a descriptor can be taken again.
FolderWalk::Step FolderWalk::next(Folder& folder, bool ahead) {
    // The last folder's descriptor goes first, as one thread's walk would have let it go.
    folder = Folder{};
    for (;;) {
        if (!current_) return Step::END;
        if (entering_) return visit(folder, ahead);
        Level& level = levels_.back();
        if (level.next < level.subfolders.size()) {
            const std::string& name = level.subfolders[level.next];
            // O_NOFOLLOW: a folder replaced by a link since it was listed is not entered.
            FileHandle sub(::openat(current_->get(), name.c_str(),
                                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub && ahead && out_of_descriptors(errno)) return Step::LATER;
            if (!sub) {
                current_.reset();
                throw system_error(full_path(join(path_, name)), errno);
            }
            ++level.next;
            // Held for check() only where the walk runs ahead: one thread's holds one folder.
            if (ahead) entered_from_ = std::move(current_);
            entered_name_ = name;
            entered_path_ = join(path_, name);
            current_ = std::make_shared<FileHandle>(std::move(sub));
            descend(name);
            entering_ = true;
            continue;
        }
        if (levels_.size() == 1) {
            levels_.clear();
            current_.reset();
            take_climbs(folder);
            return Step::END;
        }
        const Level& parent = levels_[levels_.size() - 2];
        if (ahead && climbs_.size() == CLIMBS_MAX) {
            take_climbs(folder);
            return Step::CLIMBED;
        }
        FileHandle up(::openat(current_->get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!up && ahead && out_of_descriptors(errno)) return Step::LATER;
        try {
            check_same(up, up ? 0 : errno, parent.dev, parent.ino, path_.substr(0, parent.path_size));
        } catch (...) {
            current_.reset();
            throw;
        }
        if (ahead) {
            if (climbs_.empty()) climbed_path_ = path_;
            climbs_.push_back({current_, parent.dev, parent.ino, parent.path_size});
        }
        levels_.pop_back();
        path_.resize(parent.path_size);
        current_ = std::make_shared<FileHandle>(std::move(up));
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

std::string FolderWalk::file_path(const std::string& folder, const std::string& name) const {
    const std::size_t length = (folder.empty() ? 0 : folder.size() + 1) + name.size();
    if (length > MAX_PATH_LENGTH)
        throw Error(ErrorKind::PATH_REFUSED,
                    "Path is longer than " + std::to_string(MAX_PATH_LENGTH) +
                        " bytes: " + shown_path(join(head_of(folder, 200), name)));
    return join(folder, name);
}

void FolderWalk::descend(const std::string& name) {
    if (path_.size() > MAX_PATH_LENGTH) return;
    if (!path_.empty()) path_ += '/';
    path_ += name;
    if (path_.size() > MAX_PATH_LENGTH) path_.resize(MAX_PATH_LENGTH + 1);
}

namespace {

// What the report hears of an entry that is not packed as it stands, or -1.
int loss_of(const Listed& entry) {
    if (entry.type == DT_LNK) return PackReport::FOLDER_LINK;
    if (entry.type != DT_REG && entry.type != DT_DIR) return PackReport::SPECIAL;
    if (entry.link && entry.type == DT_REG) return PackReport::FILE_LINK;
    return -1;
}

}  // namespace

// The top folder itself is not an empty folder that is lost: extraction makes it.
void FolderWalk::note(const Folder& folder) const {
    if (!report_) return;
    if (folder.empty && !folder.path.empty()) report_->note(PackReport::EMPTY_FOLDER, folder.path);
    for (const auto& [loss, name] : folder.losses) {
        const auto kind = static_cast<PackReport::Kind>(loss);
        if (report_->wants_example(kind))
            report_->note(kind, join(folder.path, name));
        else
            ++report_->found[kind].count;
    }
}

// Lists the folder the walk has entered, into `folder`, and keeps its subfolders to visit.
FolderWalk::Step FolderWalk::visit(Folder& folder, bool ahead) {
    Level level;
    level.path_size = path_.size();
    const int dir = current_->get();
    struct stat st;
    std::vector<Listed> entries;
    int err = ::fstat(dir, &st) != 0 ? errno : list(dir, entries);
    if (err != 0 && ahead && out_of_descriptors(err)) return Step::LATER;
    if (err != 0) {
        current_.reset();
        throw system_error(full_path(path_), err);
    }
    level.dev = st.st_dev;
    level.ino = st.st_ino;
    // By the names alone: std::string compares its bytes as unsigned char, whatever the
    // locale, and the types were settled while listing, so a folder of 100,000 entries
    // costs no system call here.
    if (by_name_)
        std::sort(entries.begin(), entries.end(),
                  [](const Listed& a, const Listed& b) { return a.name < b.name; });
    folder.path = path_;
    folder.empty = entries.empty();
    // Pipes, sockets and devices hold no file content and are never opened.
    for (Listed& entry : entries) {
        if (report_) {
            const int loss = loss_of(entry);
            if (loss >= 0) folder.losses.emplace_back(loss, entry.name);
        }
        if (entry.type == DT_REG) folder.files.push_back(std::move(entry.name));
    }
    for (Listed& entry : entries)
        if (entry.type == DT_DIR) level.subfolders.push_back(std::move(entry.name));
    if (!folder.files.empty()) folder.dir = current_;
    if (ahead && folder.dir && entered_from_) {
        folder.parent = std::move(entered_from_);
        folder.name = std::move(entered_name_);
        folder.entered = std::move(entered_path_);
        folder.dev = st.st_dev;
        folder.ino = st.st_ino;
    }
    entered_from_.reset();
    take_climbs(folder);
    levels_.push_back(std::move(level));
    entering_ = false;
    return Step::FOLDER;
}

}  // namespace ostrel
