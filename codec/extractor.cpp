// binary_to_folder: checks an archive and writes its files under the output folder.
//
// An archive is outside input. Every entry path is checked twice: lexically, so that it
// names something strictly inside the output folder, and again by the kernel, which
// resolves it beneath the output folder's descriptor (openat2 with RESOLVE_BENEATH) and
// refuses a symbolic link on the way that leads out, and any mount point on the way
// (RESOLVE_NO_XDEV): a file or folder mounted inside the destination is a door to wherever
// it came from, and its one link says nothing of that. Nothing is written elsewhere.

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "codec/archive.h"
#include "codec/format.h"
#include "codec/paths.h"
#include "codec/posix_file.h"
#include "codec/reader.h"
#include "codec/utf8.h"

namespace ostrel {

namespace {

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
    Extractor(const std::string& output_folder, const ExtractOptions& options)
        : output_folder_(output_folder), options_(options), choice_(options.chosen) {}

    std::vector<std::string> run(ArchiveReader& in) {
        // Nothing is created before the header has passed.
        make_folders(output_folder_);
        root_ = FileHandle(::open(output_folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!root_) throw system_error(output_folder_, errno);
        base_ = folder_components(output_folder_);

        std::string path;
        while (in.next_path(path)) {
            // An entry not chosen is not judged, since nothing is made for it, but its
            // framing is read as any other's.
            if (choice_.takes(path))
                extract_entry(in, path);
            else
                in.pass_over(path);
            in.entry_done();
        }
        in.expect_end();
        in.close();
        // One call for the whole output's file system: syncing each file and folder as it
        // is made costs a disk flush apiece, which on many small files takes longer than
        // the extraction itself.
        if (options_.sync) {
            // syncfs needs a descriptor that was opened for real, not an O_PATH one.
            FileHandle dir(::openat(root_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!dir || ::syncfs(dir.get()) != 0) throw system_error(output_folder_, errno);
        }
        return choice_.unmatched();
    }

  private:
    void extract_entry(ArchiveReader& in, const std::string& path) {
        std::string target = checked_entry_path(path, base_);
        make_parent(target, path);
        std::uint64_t size = in.read_size(path);

        FileHandle out = create_file(target, path, in);
        std::string shown = shown_path(target);
        format::Digest computed = in.read_content(
            size, [&](const std::uint8_t* data, std::size_t n) { write_all(out.get(), data, n, shown); });
        out.close(shown);

        format::Digest stored;
        if (!in.read_digest(stored) || stored != computed)
            throw std::runtime_error("File corruption detected in " + escape_path(path));
    }

    std::string shown_path(const std::string& target) const {
        std::string path = output_folder_;
        if (path.empty() || path.back() != '/') path += '/';
        return escape_path(path + target);
    }

    // Resolves `relative` beneath the folder open as `at` (the output folder unless said);
    // the kernel refuses any link on the way that leaves the output folder (and any
    // absolute link, even one that points back inside), and any mount point.
    int open_beneath(const std::string& relative, std::uint64_t flags, std::uint64_t mode = 0,
                     int at = -1, std::uint64_t resolve = RESOLVE_NO_XDEV) const {
        open_how how{};
        how.flags = flags | O_CLOEXEC;
        how.mode = mode;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | resolve;
        // openat2 gives EAGAIN when a rename or mount elsewhere raced with the lookup; a few
        // tries see it through. EAGAIN is also what O_NONBLOCK gets for a file whose lease
        // is being broken, which no number of tries shortens: create_file waits for that.
        for (int tries = 0;; ++tries) {
            long fd = ::syscall(SYS_openat2, at < 0 ? root_.get() : at, relative.c_str(), &how,
                                sizeof how);
            if (fd >= 0) return static_cast<int>(fd);
            if (errno == EINTR) continue;
            if (errno != EAGAIN || tries == LOOKUP_TRIES) return -1;
        }
    }

    // The kernel says EXDEV both for a link that leads out and for a mount point; asked
    // again without the mount rule, it tells them apart.
    [[noreturn]] void refuse(const std::string& relative, const std::string& path, int err) const {
        if (err == EXDEV) {
            FileHandle probe(open_beneath(relative, O_PATH, 0, -1, 0));
            if (probe || errno != EXDEV)
                throw std::runtime_error("Path crosses a mount point: " + escape_path(path));
            throw std::runtime_error(
                "Path leads outside the output folder through a symbolic link: " + escape_path(path));
        }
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
                return FileHandle(open_beneath(name, O_PATH | O_DIRECTORY | O_NOFOLLOW, 0, at));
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

    FileHandle create_file(const std::string& target, const std::string& path,
                           const ArchiveReader& in) const {
        // Not O_TRUNC: the file is looked at before it is emptied. O_NONBLOCK: a pipe
        // standing there must not hold us up. O_EXCL leaves whatever stands there, a link
        // included, as it was.
        const std::uint64_t keep = options_.keep_old_files ? O_EXCL : 0;
        FileHandle file(
            open_beneath(target, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | keep, 0666));
        if (!file && errno == EAGAIN) file = open_leased(target, path);
        if (!file) refuse(target, path, errno);
        struct stat st;
        if (::fstat(file.get(), &st) != 0) refuse(target, path, errno);
        if (st.st_dev == in.device() && st.st_ino == in.inode())
            throw std::runtime_error("Entry would overwrite the archive being read: " +
                                     escape_path(path));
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

    // A lease on the file (another process asked to hear before anyone writes it) is being
    // broken. Like any program that opens the file, wait for its holder to let go, or for
    // the kernel to take it away, without spinning. The file found there is pinned first by
    // a descriptor that opens nothing, so that what is waited for is a regular file and
    // not a pipe that took its place; it is then opened for writing through that
    // descriptor's own link, which names that file and no other.
    FileHandle open_leased(const std::string& target, const std::string& path) const {
        FileHandle pinned(open_beneath(target, O_PATH));
        if (!pinned) refuse(target, path, errno);
        struct stat st;
        if (::fstat(pinned.get(), &st) != 0) refuse(target, path, errno);
        if (!S_ISREG(st.st_mode))
            throw std::runtime_error("Not a regular file: " + shown_path(target));
        std::string self = "/proc/self/fd/" + std::to_string(pinned.get());
        int fd;
        do {
            fd = ::open(self.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        return FileHandle(fd);
    }

    static constexpr int LOOKUP_TRIES = 16;

    const std::string& output_folder_;
    const ExtractOptions& options_;
    EntryChoice choice_;
    FileHandle root_;
    std::vector<std::string> base_;  // the output folder, absolute and normalised
    std::string made_parent_;
};

}  // namespace

void binary_to_folder(const std::string& binary_file, const std::string& output_folder) {
    binary_to_folder(binary_file, output_folder, ExtractOptions{}, nullptr);
}

void binary_to_folder(const std::string& binary_file, const std::string& output_folder,
                      ProgressObserver* observer) {
    binary_to_folder(binary_file, output_folder, ExtractOptions{}, observer);
}

std::vector<std::string> binary_to_folder(const std::string& binary_file,
                                          const std::string& output_folder,
                                          const ExtractOptions& options,
                                          ProgressObserver* observer) {
    return read_archive(
        "Extraction failed: ", [&] { return ArchiveReader(binary_file, observer); },
        [&](ArchiveReader& in) { return Extractor(output_folder, options).run(in); });
}

std::vector<std::string> stream_to_folder(int input_fd, const std::string& name,
                                          const std::string& output_folder,
                                          const ExtractOptions& options,
                                          ProgressObserver* observer) {
    return read_archive(
        "Extraction failed: ", [&] { return ArchiveReader(input_fd, name, observer); },
        [&](ArchiveReader& in) { return Extractor(output_folder, options).run(in); });
}

}  // namespace ostrel
