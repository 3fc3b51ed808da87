// folder_to_binary: walks a folder tree (codec/walk.h) and writes one archive entry per
// regular file.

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
#include "codec/hasher.h"
#include "codec/posix_file.h"
#include "codec/sha256.h"
#include "codec/utf8.h"
#include "codec/walk.h"
#include "codec/writer.h"

namespace ostrel {

namespace {

class Packer {
  public:
    Packer(const std::string& folder_path, const std::string& output_file,
           ProgressObserver* observer)
        : folder_path_(folder_path), output_file_(output_file), observer_(observer),
          walk_(folder_path, "packed") {}

    // Into a file the reader opened itself.
    void run() {
        FileHandle root = open_folder();
        FileHandle out = open_output();
        pack(std::move(root), out.get());
        out.close(output_file_);
    }

    // Into a descriptor that stays the caller's; output_file_ names it in messages.
    void run(int output_fd) {
        FileHandle root = open_folder();
        struct stat st;
        if (::fstat(output_fd, &st) != 0) throw system_error(output_file_, errno);
        output_dev_ = st.st_dev;
        output_ino_ = st.st_ino;
        widen_pipe(output_fd);
        pack(std::move(root), output_fd);
    }

  private:
    // The source is opened first, so a wrong folder neither creates nor truncates an
    // archive.
    FileHandle open_folder() const {
        FileHandle root(::open(folder_path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!root) throw system_error(folder_path_, errno);
        return root;
    }

    void pack(FileHandle root, int output_fd) {
        ArchiveWriter writer(output_fd, output_file_);
        writer_ = &writer;
        try {
            writer.put(format::MAGIC.data(), format::MAGIC.size());
            writer.put_number(BINARY_FORMAT_VERSION, 4);
            walk_.run(std::move(root),
                      [this](int dir, const std::string& name) { pack_file(dir, name); });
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
    }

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

    std::string shown_path(const std::string& relative) const { return walk_.shown_path(relative); }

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
        const std::string relative = walk_.file_path(name);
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
    // size field is already written and the entry must agree with it. Content of more than
    // half a chunk is hashed on the helper thread while the next half is read and written;
    // a smaller file would only wait for the hand-over.
    void copy_content(int fd, std::uint64_t size, const std::string& relative) {
        const bool beside = size > ArchiveWriter::HALF;
        if (beside) writer_->hasher().start();
        else digest_.start();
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
            if (beside) writer_->hasher().update(writer_->tail(), got);
            else digest_.update(writer_->tail(), got);
            writer_->commit(got);
            remaining -= got;
            progress_.bytes_done += got;
            if (remaining == 0 && got < ask) break;
            report();
        }
        writer_->put((beside ? writer_->hasher().finish() : digest_.finish()).data(),
                     format::DIGEST_SIZE);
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
    FolderWalk walk_;
    ArchiveWriter* writer_ = nullptr;
    Sha256 digest_;  // for content hashed on this thread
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

void folder_to_stream(const std::string& folder_path, int output_fd, const std::string& name,
                      ProgressObserver* observer) {
    try {
        Packer(folder_path, name, observer).run(output_fd);
    } catch (const std::exception& e) {
        throw ConversionError(std::string("Conversion failed: ") + e.what());
    }
}

}  // namespace ostrel
