// binary_to_folder: checks an archive and writes its files under the output folder.
//
// An archive is outside input. Every entry path is checked twice: lexically, so that it
// names something strictly inside the output folder, and again by the kernel, which
// resolves it beneath the output folder's descriptor (openat2 with RESOLVE_BENEATH) and
// refuses a symbolic link on the way that leads out. Nothing is written elsewhere.

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "codec/archive.h"
#include "codec/format.h"
#include "codec/posix_file.h"
#include "codec/sha256.h"
#include "codec/utf8.h"

namespace ostrel {

namespace {

// Full reads over one CHUNK_SIZE buffer: a read brings fewer bytes than asked only where
// the archive ends. The buffer is the one chunk of content the extractor holds; content
// goes from it to the target file without another copy.
class ArchiveReader {
  public:
    ArchiveReader(int fd, const std::string& path)
        : fd_(fd),
          path_(path),
          buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(CHUNK_SIZE)) {}

    // Hands up to `size` bytes to sink(data, n) in pieces; returns how many there were.
    template <class Sink>
    std::uint64_t stream(std::uint64_t size, Sink&& sink) {
        std::uint64_t done = 0;
        while (done < size && (pos_ < end_ || fill())) {
            std::size_t take =
                static_cast<std::size_t>(std::min<std::uint64_t>(size - done, end_ - pos_));
            sink(buffer_.get() + pos_, take);
            pos_ += take;
            done += take;
        }
        return done;
    }

    std::size_t read(void* data, std::size_t size) {
        auto* out = static_cast<std::uint8_t*>(data);
        return stream(size,
                      [&](const std::uint8_t* p, std::size_t n) { out = std::copy_n(p, n, out); });
    }

    bool at_end() { return pos_ == end_ && !fill(); }

  private:
    bool fill() {
        pos_ = 0;
        end_ = read_some(fd_, buffer_.get(), CHUNK_SIZE, path_);
        return end_ > 0;
    }

    int fd_;
    const std::string& path_;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
};

// Appends the components of `path` to `stack`, dropping empty and "." components and
// letting ".." cancel the one before it.
void normalise_into(std::string_view path, std::vector<std::string>& stack) {
    while (!path.empty()) {
        std::size_t slash = path.find('/');
        std::string_view part = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!stack.empty()) stack.pop_back();
        } else {
            stack.emplace_back(part);
        }
    }
}

std::string working_directory() {
    std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
    if (!cwd) throw system_error(".", errno);
    return cwd.get();
}

std::string parent_of(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return "";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Like mkdir -p: creates the folder and any missing parents, and accepts what exists.
void make_folders(const std::string& path) {
    if (::mkdir(path.c_str(), 0777) == 0 || errno == EEXIST) return;
    int err = errno;
    std::string parent = parent_of(path);
    if (err != ENOENT || parent.empty() || parent == path) throw system_error(path, err);
    make_folders(parent);
    if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) throw system_error(path, errno);
}

class Extractor {
  public:
    Extractor(const std::string& binary_file, const std::string& output_folder)
        : binary_file_(binary_file), output_folder_(output_folder) {}

    void run() {
        // O_NONBLOCK: a named pipe given as the archive must fail at once, not wait for a
        // writer.
        FileHandle archive(::open(binary_file_.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!archive) throw system_error(binary_file_, errno);
        struct stat archive_stat;
        if (::fstat(archive.get(), &archive_stat) != 0) throw system_error(binary_file_, errno);
        if (S_ISDIR(archive_stat.st_mode)) throw system_error(binary_file_, EISDIR);
        if (!S_ISREG(archive_stat.st_mode))
            throw std::runtime_error("Not a regular file: " + shown(binary_file_));
        archive_dev_ = archive_stat.st_dev;
        archive_ino_ = archive_stat.st_ino;

        ArchiveReader in(archive.get(), binary_file_);
        std::uint8_t header[format::HEADER_SIZE];
        if (in.read(header, sizeof header) < sizeof header)
            throw std::runtime_error("File is too short to be an archive: " + shown(binary_file_));
        if (std::memcmp(header, format::MAGIC.data(), format::MAGIC.size()) != 0)
            throw std::runtime_error("Invalid file format");
        if (format::get_be(header + 4, 4) != BINARY_FORMAT_VERSION)
            throw std::runtime_error("Unsupported version");

        // Nothing is created before the header has passed.
        make_folders(output_folder_);
        root_ = FileHandle(::open(output_folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!root_) throw system_error(output_folder_, errno);
        normalise_into(output_folder_.starts_with('/') ? std::string_view() : working_directory(),
                       base_);
        normalise_into(output_folder_, base_);

        while (extract_entry(in)) {
        }
        if (!in.at_end()) throw std::runtime_error("Extra data found after end marker");
        archive.close(binary_file_);
    }

  private:
    // Returns false where the entries end: at the end marker, or at the very end of the
    // archive, which is accepted without a marker.
    bool extract_entry(ArchiveReader& in) {
        std::uint8_t field[format::LENGTH_SIZE];
        std::size_t got = in.read(field, sizeof field);
        if (got == 0) return false;
        // The marker is told apart before the bytes are taken as a number.
        if (got == sizeof field && std::memcmp(field, format::END_MARKER.data(), sizeof field) == 0)
            return false;
        if (got < sizeof field) throw std::runtime_error("Unexpected data at end of file");

        std::uint64_t path_length = format::get_be(field, sizeof field);
        if (path_length > MAX_PATH_LENGTH)
            throw std::runtime_error("Path length " + std::to_string(path_length) +
                                     " exceeds the limit of " + std::to_string(MAX_PATH_LENGTH) +
                                     " bytes");
        std::string path(path_length, '\0');
        path.resize(in.read(path.data(), path.size()));  // a cut path fails at the size read
        if (std::size_t bad = find_invalid_utf8(path); bad != std::string::npos)
            throw std::runtime_error("Path is not valid UTF-8 at byte " + std::to_string(bad) +
                                     ": " + printable(path));

        std::string target = checked_target(path);
        make_parent(target, path);

        if (in.read(field, sizeof field) < sizeof field)
            throw std::runtime_error("Unexpected end of file while reading the size of " +
                                     printable(path));
        std::uint64_t size = format::get_be(field, sizeof field);

        FileHandle out = create_file(target, path);
        std::string shown = shown_path(target);
        digest_.start();
        std::uint64_t copied = in.stream(size, [&](const std::uint8_t* data, std::size_t n) {
            digest_.update(data, n);
            write_all(out.get(), data, n, shown);
        });
        // Content is taken in CHUNK_SIZE steps from its start. A step that brings nothing
        // is an unexpected end; one cut short can only be the last, and leaves the digest
        // check below to fail on what is missing.
        if (copied < size && copied <= (size - 1) / CHUNK_SIZE * CHUNK_SIZE)
            throw std::runtime_error("Unexpected end of file");
        out.close(shown);

        format::Digest stored;
        if (in.read(stored.data(), stored.size()) < stored.size() || stored != digest_.finish())
            throw std::runtime_error("File corruption detected in " + path);
        return true;
    }

    // The lexical check: the path must be relative and, joined to the output folder and
    // normalised, name something strictly inside it. Returns that normalised relative path,
    // which is what the file system is then asked for.
    std::string checked_target(const std::string& path) const {
        if (path.empty()) throw std::runtime_error("Empty path in archive");
        if (path.find('\0') != std::string::npos)
            throw std::runtime_error("Path holds a NUL character: " + printable(path));
        if (path.front() == '/')
            throw std::runtime_error("Absolute path in archive: " + printable(path));

        std::vector<std::string> joined = base_;
        normalise_into(path, joined);
        if (joined.size() <= base_.size() ||
            !std::equal(base_.begin(), base_.end(), joined.begin()))
            throw outside(path);
        std::string target;
        for (auto part = joined.begin() + static_cast<std::ptrdiff_t>(base_.size());
             part != joined.end(); ++part)
            target += (target.empty() ? "" : "/") + *part;
        return target;
    }

    static std::runtime_error outside(const std::string& path) {
        return std::runtime_error("Path leads outside the output folder: " + printable(path));
    }

    std::string shown_path(const std::string& target) const {
        std::string path = output_folder_;
        if (path.empty() || path.back() != '/') path += '/';
        return printable(path + target);
    }

    // Resolves `relative` beneath the output folder; the kernel refuses any link on the
    // way that leaves it (and any absolute link, even one that points back inside).
    int open_beneath(const std::string& relative, std::uint64_t flags,
                     std::uint64_t mode = 0) const {
        open_how how{};
        how.flags = flags | O_CLOEXEC;
        how.mode = mode;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        long fd;
        do {
            fd = ::syscall(SYS_openat2, root_.get(), relative.c_str(), &how, sizeof how);
        } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
        return static_cast<int>(fd);
    }

    [[noreturn]] void refuse(const std::string& relative, const std::string& path, int err) const {
        if (err == EXDEV)
            throw std::runtime_error(
                "Path leads outside the output folder through a symbolic link: " + printable(path));
        throw system_error(shown_path(relative), err);
    }

    void make_parent(const std::string& target, const std::string& path) {
        std::size_t slash = target.rfind('/');
        if (slash == std::string::npos) return;
        std::string parent = target.substr(0, slash);
        if (parent == made_parent_) return;  // entries of one folder come together

        FileHandle dir(open_beneath(parent, O_PATH | O_DIRECTORY));
        if (!dir && errno == ENOENT) dir = make_folders_beneath(parent, path);
        if (!dir) refuse(parent, path, errno);
        made_parent_ = parent;
    }

    // Walks down from the output folder one component at a time, making what is missing.
    // A real folder is entered by its name alone, so a deep path costs one step a level;
    // only a link sends the lookup back to the output folder, where the kernel judges
    // where it leads before anything is made below it.
    FileHandle make_folders_beneath(const std::string& parent, const std::string& path) const {
        FileHandle above;
        for (std::size_t start = 0; start <= parent.size();) {
            std::size_t end = std::min(parent.find('/', start), parent.size());
            std::string name = parent.substr(start, end - start);
            std::string prefix = parent.substr(0, end);
            int at = above ? above.get() : root_.get();
            auto enter = [&] {
                return FileHandle(
                    ::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            };
            FileHandle next = enter();
            if (!next && errno == ENOENT) {
                if (::mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST)
                    refuse(prefix, path, errno);
                next = enter();
            }
            if (!next && errno == ENOTDIR)
                next = FileHandle(open_beneath(prefix, O_PATH | O_DIRECTORY));
            if (!next) refuse(prefix, path, errno);
            above = std::move(next);
            start = end + 1;
        }
        return above;
    }

    FileHandle create_file(const std::string& target, const std::string& path) const {
        // Not O_TRUNC: the file is looked at before it is emptied. O_NONBLOCK: a pipe
        // standing there must not hold us up.
        FileHandle file(open_beneath(target, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY, 0666));
        if (!file) refuse(target, path, errno);
        struct stat st;
        if (::fstat(file.get(), &st) != 0) refuse(target, path, errno);
        if (st.st_dev == archive_dev_ && st.st_ino == archive_ino_)
            throw std::runtime_error("Entry would overwrite the archive being read: " +
                                     printable(path));
        if (!S_ISREG(st.st_mode))
            throw std::runtime_error("Not a regular file: " + shown_path(target));
        // Writing through a second name would change a file that may live outside the
        // output folder; a file this extraction made itself has one link.
        if (st.st_nlink > 1)
            throw std::runtime_error("File has other hard links, not written through: " +
                                     shown_path(target));
        if (st.st_size > 0 && ::ftruncate(file.get(), 0) != 0) refuse(target, path, errno);
        return file;
    }

    const std::string& binary_file_;
    const std::string& output_folder_;
    dev_t archive_dev_ = 0;
    ino_t archive_ino_ = 0;
    FileHandle root_;
    std::vector<std::string> base_;  // the output folder, absolute and normalised
    std::string made_parent_;
    Sha256 digest_;
};

}  // namespace

void binary_to_folder(const std::string& binary_file, const std::string& output_folder) {
    binary_to_folder(binary_file, output_folder, nullptr);
}

void binary_to_folder(const std::string& binary_file, const std::string& output_folder,
                      ProgressObserver*) {
    try {
        Extractor(binary_file, output_folder).run();
    } catch (const std::exception& e) {
        throw ConversionError(std::string("Extraction failed: ") + e.what());
    }
}

}  // namespace ostrel
