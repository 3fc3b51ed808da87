// folder_to_binary: walks a folder tree and writes one archive entry per regular file.
//
// The walk is depth-first: a folder's files first, in the order the file system lists
// them, then each subfolder's whole subtree. Every folder is opened relative to its
// parent's descriptor, so no path is resolved twice and a folder swapped for a link
// mid-walk is never followed out of the tree.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "codec/archive.h"
#include "codec/format.h"
#include "codec/posix_file.h"
#include "codec/utf8.h"
#include "codec/writer.h"

namespace ostrel {

namespace {

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

struct Listed {
    std::string name;
    unsigned char type;  // a DT_* value, with links already resolved
};

// A folder on the way down from the top that the walk will climb back to: the subfolders
// it has left to visit, and how to recognise it again.
struct Level {
    std::vector<std::string> subfolders;
    std::size_t next = 0;
    std::size_t path_size = 0;  // of Packer::path_ while in this folder
    dev_t dev = 0;
    ino_t ino = 0;
};

// The start of a path too long to show whole, cut where a character begins.
std::string head_of(const std::string& path, std::size_t size) {
    if (path.size() <= size) return path;
    while (size > 0 && (static_cast<unsigned char>(path[size]) & 0xC0) == 0x80) --size;
    return path.substr(0, size) + "\u2026";
}

class Packer {
  public:
    Packer(const std::string& folder_path, const std::string& output_file,
           ProgressObserver* observer)
        : folder_path_(folder_path), output_file_(output_file), observer_(observer) {}

    void run() {
        // The source is opened first, so a wrong folder neither creates nor truncates
        // an archive.
        FileHandle root(::open(folder_path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!root) throw system_error(folder_path_, errno);

        FileHandle out = open_output();
        ArchiveWriter writer(out.get(), output_file_);
        writer_ = &writer;
        try {
            writer.put(format::MAGIC.data(), format::MAGIC.size());
            writer.put_number(BINARY_FORMAT_VERSION, 4);
            walk(std::move(root));
            writer.put(format::END_MARKER.data(), format::END_MARKER.size());
            writer.flush();
        } catch (...) {
            // What was packed before the failure stays readable on disk.
            try {
                writer.flush();
            } catch (...) {
            }
            throw;
        }
        out.close(output_file_);
    }

  private:
    // Not O_TRUNC, and O_NONBLOCK: a named pipe or a device given as the archive must fail
    // at once, not wait for a reader or be emptied, so the file is looked at before it is
    // truncated. An existing regular file keeps its permissions and owner.
    FileHandle open_output() {
        FileHandle out(::open(output_file_.c_str(),
                              O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
        if (!out && errno == ENXIO) throw not_regular(output_file_);  // a pipe with no reader
        if (!out) throw system_error(output_file_, errno);
        struct stat st;
        if (::fstat(out.get(), &st) != 0) throw system_error(output_file_, errno);
        if (!S_ISREG(st.st_mode)) throw not_regular(output_file_);
        if (st.st_size > 0 && ::ftruncate(out.get(), 0) != 0)
            throw system_error(output_file_, errno);
        output_dev_ = st.st_dev;
        output_ino_ = st.st_ino;
        return out;
    }

    static std::runtime_error not_regular(const std::string& path) {
        return std::runtime_error("Not a regular file: " + shown(path));
    }

    std::string shown_path(const std::string& relative) const {
        std::string path = folder_path_;
        if (!relative.empty()) {
            if (path.empty() || path.back() != '/') path += '/';
            path += relative;
        }
        return shown(path);
    }

    // The walk holds one folder open at a time, so any depth fits the open-file limit: it
    // climbs back through "..", and a folder that is not the one it left (moved away since)
    // ends the packing rather than let the walk wander outside the tree. path_ is the
    // current folder's path below folder_path_, kept to at most MAX_PATH_LENGTH + 1 bytes:
    // below that depth no file can be packed, so the rest of its length is never needed.
    void walk(FileHandle root) {
        FileHandle current = std::move(root);
        std::vector<Level> levels;
        levels.push_back(visit(current.get()));
        while (!levels.empty()) {
            Level& level = levels.back();
            if (level.next < level.subfolders.size()) {
                const std::string& name = level.subfolders[level.next++];
                // O_NOFOLLOW: a folder replaced by a link since it was listed is not entered.
                FileHandle sub(::openat(current.get(), name.c_str(),
                                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (!sub) throw system_error(shown_path(join(path_, name)), errno);
                current = std::move(sub);
                descend(name);
                levels.push_back(visit(current.get()));
                continue;
            }
            levels.pop_back();
            if (levels.empty()) break;
            path_.resize(levels.back().path_size);
            FileHandle up(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!up) throw system_error(shown_path(path_), errno);
            struct stat st;
            if (::fstat(up.get(), &st) != 0) throw system_error(shown_path(path_), errno);
            if (st.st_dev != levels.back().dev || st.st_ino != levels.back().ino)
                throw std::runtime_error("Folder moved while it was being packed: " +
                                         shown_path(path_));
            current = std::move(up);
        }
    }

    void descend(const std::string& name) {
        if (path_.size() > MAX_PATH_LENGTH) return;
        if (!path_.empty()) path_ += '/';
        path_ += name;
        if (path_.size() > MAX_PATH_LENGTH) path_.resize(MAX_PATH_LENGTH + 1);
    }

    static std::string join(const std::string& prefix, const std::string& name) {
        return prefix.empty() ? name : prefix + '/' + name;
    }

    // Lists the folder open as `dir`, packs its files, and returns its subfolders.
    Level visit(int dir) {
        Level level;
        level.path_size = path_.size();
        struct stat st;
        if (::fstat(dir, &st) != 0) throw system_error(shown_path(path_), errno);
        level.dev = st.st_dev;
        level.ino = st.st_ino;

        std::vector<Listed> entries = list(dir);
        // Pipes, sockets and devices hold no file content and are never opened.
        for (const Listed& entry : entries)
            if (entry.type == DT_REG) pack_file(dir, entry.name);
        for (Listed& entry : entries)
            if (entry.type == DT_DIR) level.subfolders.push_back(std::move(entry.name));
        return level;
    }

    std::vector<Listed> list(int dir_fd) {
        // The listing reads through a descriptor of its own, so the folder's stays open
        // for the walk.
        FileHandle copy(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
        if (!copy) throw system_error(shown_path(path_), errno);
        DirHandle dir(::fdopendir(copy.get()));
        if (!dir) throw system_error(shown_path(path_), errno);
        copy.release();  // the DIR owns it now
        std::vector<Listed> entries;
        for (;;) {
            errno = 0;
            dirent* entry = ::readdir(dir.get());
            if (!entry) {
                if (errno != 0) throw system_error(shown_path(path_), errno);
                return entries;
            }
            std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            entries.push_back({std::string(name), resolve_type(dir_fd, entry)});
        }
    }

    // The type the entry has once links are followed; DT_LNK is kept only for a link to a
    // folder, which the walk neither enters nor records. A link that can't be followed
    // counts as a file, and packing it reports why.
    static unsigned char resolve_type(int dir, const dirent* entry) {
        unsigned char type = entry->d_type;
        if (type != DT_LNK && type != DT_UNKNOWN) return type;
        struct stat st;
        if (type == DT_UNKNOWN) {
            if (::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_REG;
            if (!S_ISLNK(st.st_mode)) return IFTODT(st.st_mode);
        }
        if (::fstatat(dir, entry->d_name, &st, 0) != 0) return DT_REG;
        if (S_ISDIR(st.st_mode)) return DT_LNK;
        return IFTODT(st.st_mode);
    }

    void put_path(const std::string& relative) {
        writer_->put_number(relative.size(), format::LENGTH_SIZE);
        writer_->put(relative.data(), relative.size());
    }

    void pack_file(int dir_fd, const std::string& name) {
        // O_NONBLOCK: should a pipe have taken the file's place since the listing,
        // opening it must not wait for a writer.
        FileHandle file(
            ::openat(dir_fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        int err = file ? 0 : errno;
        struct stat st;
        if (file && ::fstat(file.get(), &st) != 0) err = errno;
        if (err == 0) {
            if (!S_ISREG(st.st_mode)) return;
            // Our own archive is passed over whatever name reaches it, so this comes
            // before the name is judged.
            if (st.st_dev == output_dev_ && st.st_ino == output_ino_) return;
        }
        // Both checked before the first byte of the entry: a failed packing ends after the
        // last complete entry, and nothing goes in that extraction would refuse.
        const std::size_t length = (path_.empty() ? 0 : path_.size() + 1) + name.size();
        if (length > MAX_PATH_LENGTH)
            throw std::runtime_error("Path is longer than " + std::to_string(MAX_PATH_LENGTH) +
                                     " bytes: " + shown_path(join(head_of(path_, 200), name)));
        const std::string relative = join(path_, name);
        if (find_invalid_utf8(relative) != std::string::npos)
            throw std::runtime_error("File name is not valid UTF-8: " + shown_path(relative));
        put_path(relative);
        if (err == ENOENT) dangling_link(dir_fd, name, relative);
        if (err != 0) throw system_error(shown_path(relative), err);

        auto size = static_cast<std::uint64_t>(st.st_size);
        writer_->put_number(size, format::LENGTH_SIZE);
        copy_content(file.get(), size, relative);
        ++progress_.files_done;
        report();
    }

    // A name that the listing showed and that can't be opened for want of a file is a
    // symbolic link whose target is missing; "No such file" alone would puzzle whoever
    // sees the name in their file manager.
    void dangling_link(int dir_fd, const std::string& name, const std::string& relative) const {
        std::string target(4096, '\0');
        ssize_t n = ::readlinkat(dir_fd, name.c_str(), target.data(), target.size());
        if (n < 0) return;
        target.resize(static_cast<std::size_t>(n));
        throw std::runtime_error("Symbolic link whose target is missing: " + shown_path(relative) +
                                 " -> " + shown(target));
    }

    // Copies exactly `size` bytes, and fails if the file turns out shorter or longer: the
    // size field is already written and the entry must agree with it. The helper hashes the
    // content while this thread goes on to the next files.
    void copy_content(int fd, std::uint64_t size, const std::string& relative) {
        ContentBuffer& content = writer_->content();
        content.start(size, Meanwhile::packs);
        std::uint64_t remaining = size;
        for (;;) {
            if (writer_->space() == 0) writer_->turn();
            std::size_t space = writer_->space();
            // Asking for one byte more than is left lets the read that brings the last
            // bytes also show the end of the file, so a small file takes one read.
            std::size_t ask = remaining < space ? static_cast<std::size_t>(remaining) + 1 : space;
            std::size_t got = read_some(fd, writer_->tail(), ask, shown_path(relative));
            if (got > remaining) throw changed(relative, "grew");
            if (got == 0) {
                if (remaining > 0) throw changed(relative, "shrank");
                break;
            }
            content.update(writer_->tail(), got);
            writer_->commit(got);
            remaining -= got;
            progress_.bytes_done += got;
            if (remaining == 0 && got < ask) break;
            report();
        }
        writer_->put_digest();
    }

    void report() {
        if (observer_) observer_->progress(progress_);
    }

    std::runtime_error changed(const std::string& relative, const char* how) const {
        return std::runtime_error("File " + std::string(how) +
                                  " while it was being packed: " + shown_path(relative));
    }

    const std::string& folder_path_;
    const std::string& output_file_;
    ProgressObserver* observer_;
    Progress progress_;
    dev_t output_dev_ = 0;
    ino_t output_ino_ = 0;
    std::string path_;  // the current folder below folder_path_, "" at the top
    ArchiveWriter* writer_ = nullptr;
};

}  // namespace

void folder_to_binary(const std::string& folder_path, const std::string& output_file) {
    folder_to_binary(folder_path, output_file, nullptr);
}

void folder_to_binary(const std::string& folder_path, const std::string& output_file,
                      ProgressObserver* observer) {
    try {
        Packer(folder_path, output_file, observer).run();
    } catch (const std::exception& e) {
        throw ConversionError(std::string("Conversion failed: ") + e.what());
    }
}

}  // namespace ostrel
