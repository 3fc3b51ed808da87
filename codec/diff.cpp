// diff_binary: compares a folder with an archive by the digests the archive stores, so that
// the archive's content is never read: only its framing, and the folder's files.
//
// The folder is walked first, by the packer's rules, into an index of its files and their
// sizes; the archive is then read in order, each entry answered from the index, and what
// the index holds that no entry named is added at the end, in the walk's order. The files
// whose content decides are hashed side by side, one helper per core.

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "codec/archive.h"
#include "codec/diff.h"
#include "codec/format.h"
#include "codec/ordered_work.h"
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

// A folder as the walk found it, so that a file hashed later is read from that folder and
// from no other that has taken its name since.
struct FolderId {
    dev_t dev = 0;
    ino_t ino = 0;
};

// Hashes the folder's files side by side while the calling thread reads on through the
// archive's framing, and hands the differences on in archive order, as one thread would
// find them (codec/ordered_work.h). With one helper, every file is hashed on the calling
// thread as its entry comes.
class FileHashes {
  public:
    using Report = std::function<void(Difference::Kind, const std::string&)>;

    // `root` is the folder compared, open before the first file is.
    FileHashes(const FileHandle& root, unsigned helpers, CheckedProgress& progress,
            const Report& report)
        : root_(root),
          helpers_(helpers),
          buffer_size_(helpers > 1 ? helper_buffer(helpers) : CHUNK_SIZE),
          progress_(progress),
          report_(report),
          work_(
              helpers, [this] { return helper_work(); },
              [this](Hash& hash) {
                  if (hash.refused) std::rethrow_exception(hash.refused);
                  if (hash.differs) report_(hash.kind, hash.path);
              }) {}

    // A difference found without hashing.
    void found(Difference::Kind kind, const std::string& path) {
        work_.done({kind, path, {}, {}, {}, {}, 0, true, {}});
    }

    // A file that can't be compared, as packing could not take it: the failure, in its turn.
    void refused(std::exception_ptr why) { work_.done({{}, {}, {}, {}, {}, {}, 0, false, why}); }

    // The entry `path` differs from the file opened as `relative` below the root (`shown`,
    // unescaped, in messages), `size` bytes, where the file's digest is not `stored`. `folder`
    // is the folder holding it as the walk found it. The caller counted the size as not yet
    // checked; it is taken off once the file is hashed.
    void compare(const std::string& path, const std::string& relative, const std::string& shown,
                 FolderId folder, std::uint64_t size, const format::Digest& stored) {
        if (helpers_ == 1) {
            if (!buffer_) buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(buffer_size_);
            const bool differs = digest_of(relative, shown, folder, digest_, buffer_.get()) != stored;
            progress_.unchecked -= size;
            if (differs) report_(Difference::MODIFIED, path);
            return;
        }
        work_.hand({Difference::MODIFIED, path, relative, shown, folder, stored, size, false, {}});
    }

    // Reports what is in, in order; with `all`, waits for everything.
    void report(bool all) { work_.report(all); }

  private:
    struct Hash {
        Difference::Kind kind;
        std::string path;
        std::string relative;
        std::string shown;
        FolderId folder;
        format::Digest stored;
        std::uint64_t size;
        bool differs;  // from the start, for a difference found without hashing
        std::exception_ptr refused;
    };

    // The walk's folders are reopened below the root with no link followed on the way, and
    // must be the ones it walked: a folder swapped for a link, or for another folder, while
    // the comparison runs would have it read files it never walked and call them the same.
    // The file itself is opened as packing opens it, a link to a file followed.
    // O_NONBLOCK: a pipe that has taken the file's place must not hold the comparison up.
    format::Digest digest_of(const std::string& relative, const std::string& shown,
                             FolderId folder, Sha256& digest, std::uint8_t* buffer) const {
        const std::size_t slash = relative.rfind('/');
        FileHandle parent;
        if (slash != std::string::npos) {
            const std::string above = relative.substr(0, slash);
            open_how how{};
            how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
            how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
            parent = FileHandle(static_cast<int>(
                ::syscall(SYS_openat2, root_.get(), above.c_str(), &how, sizeof how)));
            struct stat st;
            if (parent && ::fstat(parent.get(), &st) != 0) throw system_error(shown, errno);
            if (!parent && errno != ELOOP && errno != EXDEV && errno != ENOENT && errno != ENOTDIR)
                throw system_error(shown, errno);
            if (!parent || st.st_dev != folder.dev || st.st_ino != folder.ino)
                throw Error(ErrorKind::IO, "Folder moved while it was being compared: " +
                                               escape_path(shown.substr(
                                                   0, shown.size() - (relative.size() - slash))));
        }
        const char* name = relative.c_str() + (slash == std::string::npos ? 0 : slash + 1);
        FileHandle file(::openat(parent ? parent.get() : root_.get(), name,
                                 O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!file) throw system_error(shown, errno);
        digest.start();
        while (std::size_t n = read_some(file.get(), buffer, buffer_size_, shown))
            digest.update(buffer, n);
        return digest.finish();
    }

    ReportedInOrder<Hash>::Work helper_work() {
        auto digest = std::make_shared<Sha256>();
        std::shared_ptr<std::uint8_t[]> buffer(new std::uint8_t[buffer_size_]);
        return [this, digest, buffer](Hash& hash) {
            std::exception_ptr error;
            try {
                hash.differs = digest_of(hash.relative, hash.shown, hash.folder, *digest,
                                         buffer.get()) != hash.stored;
            } catch (...) {
                error = std::current_exception();
            }
            progress_.unchecked -= hash.size;
            if (error) std::rethrow_exception(error);
        };
    }

    const FileHandle& root_;
    const unsigned helpers_;
    const std::size_t buffer_size_;
    CheckedProgress& progress_;
    const Report& report_;
    std::unique_ptr<std::uint8_t[]> buffer_;  // the calling thread's, with one helper
    Sha256 digest_;
    ReportedInOrder<Hash> work_;  // last: its helpers are stopped before the rest goes
};

class Comparison {
  public:
    Comparison(const std::string& folder_path,
               const std::function<void(const Difference&)>& on_difference, unsigned helpers,
               CheckedProgress& progress)
        : folder_path_(folder_path),
          on_difference_(on_difference),
          walk_(folder_path, "compared"),
          hashes_(root_, helpers, progress, report_),
          progress_(progress) {}

    DiffSummary run(ArchiveReader& in) {
        index_folder(in);
        const std::vector<std::string> base = unnamed_folder();
        std::string path;
        // The framing is read to its end before any file is looked at, since of two entries
        // that land on one path only the later is what extraction leaves there. Each entry
        // is shown as read and not yet checked until its file is.
        std::vector<Entry> entries;
        std::unordered_map<std::string, std::size_t> at;
        auto compare_all = [&] {
            for (Entry& entry : entries) {
                compare(entry.target, entry.size, entry.stored);
                progress_.again();
            }
        };
        try {
            while (in.next_path(path)) {
                // Judged as verification judges it, so that no path the archive could not
                // extract is looked for in the folder.
                std::string target = checked_entry_path(path, base);
                std::uint64_t size = in.read_size(path);
                in.skip_content(size);
                format::Digest stored;
                if (!in.read_digest(stored)) throw digest_cut(path);
                progress_.unchecked += size;
                auto [found, fresh] = at.try_emplace(target, entries.size());
                if (fresh) {
                    entries.push_back({std::move(target), size, stored});
                } else {
                    Entry& earlier = entries[found->second];
                    progress_.unchecked -= earlier.size;
                    earlier.size = size;
                    earlier.stored = stored;
                }
                in.entry_done();
            }
            in.expect_end();
        } catch (...) {
            // What the entries before the failure have to report comes first, as it would
            // from one thread.
            compare_all();
            hashes_.report(true);
            throw;
        }
        compare_all();
        hashes_.report(true);
        progress_.again();
        in.close();
        for (const Indexed& file : files_) {
            if (file.named || under_type_change(file.path)) continue;
            if (file.refused)
                hashes_.refused(file.refused);
            else
                hashes_.found(Difference::ADDED, file.path);
        }
        return {differences_, in.end_marker()};
    }

  private:
    // An entry as the framing gives it, at the place of the first entry of its path.
    struct Entry {
        std::string target;
        std::uint64_t size;
        format::Digest stored;
    };

    struct Indexed {
        std::string path;
        std::uint64_t size;
        FolderId folder;
        // What packing says of a file it could not take: a link to nothing, a loop of links.
        std::exception_ptr refused;
        bool named = false;
    };

    void index_folder(const ArchiveReader& in) {
        FileHandle root(::open(folder_path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!root) throw system_error(folder_path_, errno);
        root_ = FileHandle(::fcntl(root.get(), F_DUPFD_CLOEXEC, 0));
        if (!root_) throw system_error(folder_path_, errno);
        bool seen = false;
        std::string folder_path;
        FolderId folder;
        walk_.run(
            std::move(root),
            [&](int dir, const std::string& name) {
                // Once a folder, at its first file.
                if (!seen || walk_.path() != folder_path) {
                    seen = true;
                    struct stat at;
                    if (::fstat(dir, &at) != 0) throw system_error(walk_.full_path(walk_.path()), errno);
                    folder_path = walk_.path();
                    folder = {at.st_dev, at.st_ino};
                }
                struct stat st;
                std::exception_ptr refused;
                // What packing can't take (a link to nothing, a loop of links) it fails on,
                // and so does the comparison with what it would have packed, once it comes
                // to that file.
                if (::fstatat(dir, name.c_str(), &st, 0) != 0) {
                    try {
                        walk_.refuse_file(dir, name, walk_.file_path(name), errno);
                    } catch (...) {
                        refused = std::current_exception();
                    }
                    st = {};
                    st.st_mode = S_IFREG;
                }
                if (!S_ISREG(st.st_mode)) return;
                // The archive read from inside the folder is not part of what it packs.
                if (st.st_dev == in.device() && st.st_ino == in.inode()) return;
                std::string path = walk_.file_path(name);
                index_.emplace(path, files_.size());
                files_.push_back({std::move(path), static_cast<std::uint64_t>(st.st_size), folder, refused});
            },
            [&](const std::string& path) { folders_.insert(path); });
    }

    // The entry's content counts as not yet checked, until here or until its file is hashed.
    void compare(const std::string& target, std::uint64_t size, const format::Digest& stored) {
        if (auto found = index_.find(target); found != index_.end() && !under_type_change(target)) {
            Indexed& file = files_[found->second];
            file.named = true;
            if (file.refused) {
                hashes_.refused(file.refused);
            } else if (file.size == size) {
                hashes_.compare(target, file.path, walk_.full_path(file.path), file.folder, size,
                                stored);
                return;
            } else {
                hashes_.found(Difference::MODIFIED, target);
            }
        }
        progress_.unchecked -= size;
        if (under_type_change(target) || index_.contains(target)) return;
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
            hashes_.found(Difference::DELETED, target);
    }

    void type_changed(const std::string& path) {
        type_changes_.insert(path);
        hashes_.found(Difference::TYPE, path);
    }

    // A type change says all there is to say of what lies below it.
    bool under_type_change(const std::string& path) const {
        if (type_changes_.empty()) return false;
        return type_changes_.contains(path) ||
               any_folder_above(
                   path, [&](const std::string& folder) { return type_changes_.contains(folder); });
    }

    const FileHashes::Report report_ = [this](Difference::Kind kind, const std::string& path) {
        ++differences_;
        on_difference_({kind, path});
    };

    const std::string& folder_path_;
    const std::function<void(const Difference&)>& on_difference_;
    FolderWalk walk_;
    FileHandle root_;
    std::vector<Indexed> files_;  // in the walk's order
    std::unordered_map<std::string, std::size_t> index_;
    std::unordered_set<std::string> folders_;
    std::unordered_set<std::string> type_changes_;
    std::uint64_t differences_ = 0;
    FileHashes hashes_;  // after report_, which it calls
    CheckedProgress& progress_;
};

}  // namespace

namespace {

// The archive by its name where input_fd is -1, else from the caller's descriptor, which
// `name` then only stands for.
DiffSummary compare(int input_fd, const std::string& name, const std::string& folder_path,
                    const std::function<void(const Difference&)>& on_difference,
                    ProgressObserver* observer, unsigned helpers) {
    CheckedProgress progress(observer);
    return read_archive<Error>(
        COMPARISON_FAILED,
        [&] {
            return input_fd < 0 ? ArchiveReader(name, &progress, reader_half(helpers))
                                : ArchiveReader(input_fd, name, &progress, reader_half(helpers));
        },
        [&](ArchiveReader& in) {
            return Comparison(folder_path, on_difference, helpers, progress).run(in);
        });
}

}  // namespace

DiffSummary diff_binary(const std::string& binary_file, const std::string& folder_path,
                        const std::function<void(const Difference&)>& on_difference,
                        ProgressObserver* observer, unsigned helpers) {
    return compare(-1, binary_file, folder_path, on_difference, observer, helpers);
}

DiffSummary diff_binary(const std::string& binary_file, const std::string& folder_path,
                        const std::function<void(const Difference&)>& on_difference,
                        ProgressObserver* observer) {
    return diff_binary(binary_file, folder_path, on_difference, observer, cores());
}

DiffSummary diff_fd(int input_fd, const std::string& name, const std::string& folder_path,
                    const std::function<void(const Difference&)>& on_difference,
                    ProgressObserver* observer) {
    return compare(input_fd, name, folder_path, on_difference, observer, cores());
}

}  // namespace ostrel
