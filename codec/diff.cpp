// diff_binary: compares a folder with an archive by the digests the archive stores, so that
// the archive's content is never read: only its framing, and the folder's files.
//
// The folder is walked first, by the packer's rules, into an index of its files and their
// sizes; the archive is then read in order, each entry answered from the index, and what
// the index holds that no entry named is added at the end, in the walk's order.

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "codec/archive.h"
#include "codec/format.h"
#include "codec/paths.h"
#include "codec/posix_file.h"
#include "codec/reader.h"
#include "codec/sha256.h"
#include "codec/utf8.h"
#include "codec/walk.h"

namespace ostrel {

namespace {

// Calls fn on every folder above `path`, shortest first, until fn returns true.
template <class Fn>
bool any_folder_above(const std::string& path, Fn&& fn) {
    for (std::size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1))
        if (fn(path.substr(0, slash))) return true;
    return false;
}

class Comparison {
  public:
    Comparison(const std::string& folder_path,
               const std::function<void(const Difference&)>& on_difference)
        : folder_path_(folder_path),
          on_difference_(on_difference),
          walk_(folder_path, "compared") {}

    DiffSummary run(ArchiveReader& in) {
        index_folder(in);
        const std::vector<std::string> base = unnamed_folder();
        std::string path;
        while (in.next_path(path)) {
            // Judged as verification judges it, so that no path the archive could not
            // extract is looked for in the folder.
            std::string target = checked_entry_path(path, base);
            std::uint64_t size = in.read_size(path);
            in.skip_content(size);
            format::Digest stored;
            if (!in.read_digest(stored))
                throw std::runtime_error("File corruption detected in " + escape_path(path));
            compare(target, size, stored);
            in.entry_done();
        }
        in.expect_end();
        in.close();
        for (const Indexed& file : files_)
            if (!file.named && !under_type_change(file.path)) report(Difference::ADDED, file.path);
        return {differences_, in.end_marker()};
    }

  private:
    struct Indexed {
        std::string path;
        std::uint64_t size;
        bool known;  // false where it could not be looked at; opening it then says why
        bool named = false;
    };

    void index_folder(const ArchiveReader& in) {
        FileHandle root(::open(folder_path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!root) throw system_error(folder_path_, errno);
        root_ = FileHandle(::fcntl(root.get(), F_DUPFD_CLOEXEC, 0));
        if (!root_) throw system_error(folder_path_, errno);
        walk_.run(
            std::move(root),
            [&](int dir, const std::string& name) {
                struct stat st;
                bool known = ::fstatat(dir, name.c_str(), &st, 0) == 0;
                if (known && !S_ISREG(st.st_mode)) return;
                // The archive read from inside the folder is not part of what it packs.
                if (known && st.st_dev == in.device() && st.st_ino == in.inode()) return;
                std::string path = walk_.file_path(name);
                index_.emplace(path, files_.size());
                files_.push_back(
                    {std::move(path), known ? static_cast<std::uint64_t>(st.st_size) : 0, known});
            },
            [&](const std::string& path) { folders_.insert(path); });
    }

    void compare(const std::string& target, std::uint64_t size, const format::Digest& stored) {
        if (under_type_change(target)) return;
        if (auto found = index_.find(target); found != index_.end()) {
            Indexed& file = files_[found->second];
            file.named = true;
            if (file.known && file.size != size)
                report(Difference::MODIFIED, target);
            else if (digest_of(file.path) != stored)
                report(Difference::MODIFIED, target);
            return;
        }
        // The folder holds a file where the archive has a folder above this entry.
        bool file_above = any_folder_above(target, [&](const std::string& folder) {
            auto found = index_.find(folder);
            if (found == index_.end()) return false;
            files_[found->second].named = true;
            type_changed(folder);
            return true;
        });
        if (file_above) return;
        if (folders_.contains(target))
            type_changed(target);
        else
            report(Difference::DELETED, target);
    }

    void type_changed(const std::string& path) {
        type_changes_.insert(path);
        report(Difference::TYPE, path);
    }

    // A type change says all there is to say of what lies below it.
    bool under_type_change(const std::string& path) const {
        if (type_changes_.empty()) return false;
        return type_changes_.contains(path) ||
               any_folder_above(
                   path, [&](const std::string& folder) { return type_changes_.contains(folder); });
    }

    format::Digest digest_of(const std::string& relative) {
        const std::string shown = walk_.shown_path(relative);
        // O_NONBLOCK: a pipe that has taken the file's place must not hold the comparison up.
        FileHandle file(
            ::openat(root_.get(), relative.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!file) throw system_error(shown, errno);
        if (!buffer_) buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(CHUNK_SIZE);
        digest_.start();
        while (std::size_t n = read_some(file.get(), buffer_.get(), CHUNK_SIZE, shown))
            digest_.update(buffer_.get(), n);
        return digest_.finish();
    }

    void report(Difference::Kind kind, const std::string& path) {
        ++differences_;
        on_difference_({kind, path});
    }

    const std::string& folder_path_;
    const std::function<void(const Difference&)>& on_difference_;
    FolderWalk walk_;
    FileHandle root_;
    std::vector<Indexed> files_;  // in the walk's order
    std::unordered_map<std::string, std::size_t> index_;
    std::unordered_set<std::string> folders_;
    std::unordered_set<std::string> type_changes_;
    std::unique_ptr<std::uint8_t[]> buffer_;
    Sha256 digest_;
    std::uint64_t differences_ = 0;
};

}  // namespace

DiffSummary diff_binary(const std::string& binary_file, const std::string& folder_path,
                          const std::function<void(const Difference&)>& on_difference,
                          ProgressObserver* observer) {
    return read_archive(
        "Comparison failed: ", [&] { return ArchiveReader(binary_file, observer); },
        [&](ArchiveReader& in) { return Comparison(folder_path, on_difference).run(in); });
}

DiffSummary diff_stream(int input_fd, const std::string& name, const std::string& folder_path,
                          const std::function<void(const Difference&)>& on_difference,
                          ProgressObserver* observer) {
    return read_archive(
        "Comparison failed: ", [&] { return ArchiveReader(input_fd, name, observer); },
        [&](ArchiveReader& in) { return Comparison(folder_path, on_difference).run(in); });
}

}  // namespace ostrel
