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
#include <vector>

#include "codec/archive.h"
#include "codec/format.h"
#include "codec/posix_file.h"
#include "codec/sha256.h"
#include "codec/utf8.h"

namespace ostrel {

namespace {

// Buffers the archive so that the many small fields and files of a tree leave in
// CHUNK_SIZE writes. File content is read straight into the free end of the buffer,
// so the buffer is the one chunk of content the packer holds.
class ArchiveWriter {
  public:
    ArchiveWriter(int fd, const std::string& path)
        : fd_(fd),
          path_(path),
          buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(CHUNK_SIZE)) {}

    void put(const void* data, std::size_t size) {
        if (size > space()) {
            flush();
            if (size > CHUNK_SIZE) return write_all(fd_, data, size, path_);
        }
        std::copy_n(static_cast<const std::uint8_t*>(data), size, tail());
        used_ += size;
    }

    void put_number(std::uint64_t value, std::size_t width) {
        std::uint8_t bytes[8];
        format::put_be(bytes, value, width);
        put(bytes, width);
    }

    std::uint8_t* tail() { return buffer_.get() + used_; }
    std::size_t space() const { return CHUNK_SIZE - used_; }
    void commit(std::size_t size) { used_ += size; }

    void flush() {
        write_all(fd_, buffer_.get(), used_, path_);
        used_ = 0;
    }

  private:
    int fd_;
    const std::string& path_;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::size_t used_ = 0;
};

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

struct Listed {
    std::string name;
    unsigned char type;  // a DT_* value, with links already resolved
};

class Packer {
  public:
    Packer(const std::string& folder_path, const std::string& output_file)
        : folder_path_(folder_path), output_file_(output_file) {}

    void run() {
        // The source is opened first, so a wrong folder neither creates nor truncates
        // an archive.
        FileHandle root(::open(folder_path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!root) throw system_error(folder_path_, errno);

        FileHandle out(
            ::open(output_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (!out) throw system_error(output_file_, errno);
        struct stat out_stat;
        if (::fstat(out.get(), &out_stat) != 0) throw system_error(output_file_, errno);
        output_dev_ = out_stat.st_dev;
        output_ino_ = out_stat.st_ino;

        ArchiveWriter writer(out.get(), output_file_);
        writer_ = &writer;
        try {
            writer.put(format::MAGIC.data(), format::MAGIC.size());
            writer.put_number(BINARY_FORMAT_VERSION, 4);
            pack_directory(std::move(root), "");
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
    std::string shown_path(const std::string& relative) const {
        std::string path = folder_path_;
        if (!relative.empty()) {
            if (path.empty() || path.back() != '/') path += '/';
            path += relative;
        }
        return printable(path);
    }

    static std::string join(const std::string& prefix, const char* name) {
        return prefix.empty() ? std::string(name) : prefix + '/' + name;
    }

    std::vector<Listed> list(DIR* dir, const std::string& relative) {
        std::vector<Listed> entries;
        for (;;) {
            errno = 0;
            dirent* entry = ::readdir(dir);
            if (!entry) {
                if (errno != 0) throw system_error(shown_path(relative), errno);
                return entries;
            }
            std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            entries.push_back({std::string(name), resolve_type(dir, entry)});
        }
    }

    // The type the entry has once links are followed; DT_LNK is kept only for a link to a
    // folder, which the walk neither enters nor records. A link that can't be followed
    // counts as a file, and packing it reports why.
    static unsigned char resolve_type(DIR* dir, const dirent* entry) {
        unsigned char type = entry->d_type;
        if (type != DT_LNK && type != DT_UNKNOWN) return type;
        struct stat st;
        if (type == DT_UNKNOWN) {
            if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                return DT_REG;
            if (!S_ISLNK(st.st_mode)) return IFTODT(st.st_mode);
        }
        if (::fstatat(::dirfd(dir), entry->d_name, &st, 0) != 0) return DT_REG;
        if (S_ISDIR(st.st_mode)) return DT_LNK;
        return IFTODT(st.st_mode);
    }

    void pack_directory(FileHandle dir_fd, const std::string& relative) {
        DirHandle dir(::fdopendir(dir_fd.get()));
        if (!dir) throw system_error(shown_path(relative), errno);
        dir_fd.release();  // the DIR owns the descriptor now

        std::vector<Listed> entries = list(dir.get(), relative);
        // Pipes, sockets and devices hold no file content and are never opened.
        for (const Listed& entry : entries)
            if (entry.type == DT_REG)
                pack_file(::dirfd(dir.get()), entry.name, join(relative, entry.name.c_str()));

        std::erase_if(entries, [](const Listed& entry) { return entry.type != DT_DIR; });
        entries.shrink_to_fit();
        for (const Listed& entry : entries) {
            std::string sub = join(relative, entry.name.c_str());
            // O_NOFOLLOW: a folder replaced by a link since it was listed is not entered.
            FileHandle sub_fd(::openat(::dirfd(dir.get()), entry.name.c_str(),
                                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub_fd) throw system_error(shown_path(sub), errno);
            pack_directory(std::move(sub_fd), sub);
        }
    }

    void put_path(const std::string& relative) {
        writer_->put_number(relative.size(), format::LENGTH_SIZE);
        writer_->put(relative.data(), relative.size());
    }

    void pack_file(int dir_fd, const std::string& name, const std::string& relative) {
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
        // Checked before the first byte of the entry: a failed packing ends after the
        // last complete entry.
        if (find_invalid_utf8(relative) != std::string::npos)
            throw std::runtime_error("File name is not valid UTF-8: " + shown_path(relative));
        put_path(relative);
        if (err != 0) throw system_error(shown_path(relative), err);

        auto size = static_cast<std::uint64_t>(st.st_size);
        writer_->put_number(size, format::LENGTH_SIZE);
        copy_content(file.get(), size, relative);
        writer_->put(digest_.finish().data(), format::DIGEST_SIZE);
    }

    // Copies exactly `size` bytes, and fails if the file turns out shorter or longer: the
    // size field is already written and the entry must agree with it.
    void copy_content(int fd, std::uint64_t size, const std::string& relative) {
        digest_.start();
        std::uint64_t remaining = size;
        for (;;) {
            if (writer_->space() == 0) writer_->flush();
            std::size_t space = writer_->space();
            // Asking for one byte more than is left lets the read that brings the last
            // bytes also show the end of the file, so a small file takes one read.
            std::size_t ask = remaining < space ? static_cast<std::size_t>(remaining) + 1 : space;
            std::size_t got = read_some(fd, writer_->tail(), ask, shown_path(relative));
            if (got > remaining) throw changed(relative, "grew");
            if (got == 0) {
                if (remaining > 0) throw changed(relative, "shrank");
                return;
            }
            digest_.update(writer_->tail(), got);
            writer_->commit(got);
            remaining -= got;
            if (remaining == 0 && got < ask) return;
        }
    }

    std::runtime_error changed(const std::string& relative, const char* how) const {
        return std::runtime_error("File " + std::string(how) +
                                  " while it was being packed: " + shown_path(relative));
    }

    const std::string& folder_path_;
    const std::string& output_file_;
    dev_t output_dev_ = 0;
    ino_t output_ino_ = 0;
    ArchiveWriter* writer_ = nullptr;
    Sha256 digest_;
};

}  // namespace

void folder_to_binary(const std::string& folder_path, const std::string& output_file) {
    folder_to_binary(folder_path, output_file, nullptr);
}

void folder_to_binary(const std::string& folder_path, const std::string& output_file,
                      ProgressObserver*) {
    try {
        Packer(folder_path, output_file).run();
    } catch (const std::exception& e) {
        throw ConversionError(std::string("Conversion failed: ") + e.what());
    }
}

}  // namespace ostrel
