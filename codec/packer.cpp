// folder_to_binary: walks a folder tree and writes one archive entry per regular file.
//
// The walk is depth-first: a folder's files first, by name or in the order the file
// system lists them, then each subfolder's whole subtree. Every folder is opened relative
// to its parent's descriptor, so no path is resolved twice and a folder swapped for a link
// mid-walk is never followed out of the tree.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "codec/archive.h"
#include "codec/failure.h"
#include "codec/format.h"
#include "codec/posix_file.h"
#include "codec/read_ahead.h"
#include "codec/reader.h"
#include "codec/utf8.h"
#include "codec/walk.h"
#include "codec/writer.h"

namespace ostrel {

namespace {

std::string folder_of(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Something other than a regular file stands where the archive is to go.
Error not_regular(const std::string& path) {
    return Error(ErrorKind::CLASH, "Not a regular file: " + escape_path(path));
}

// The name of the one named temporary output a signal handler may have to remove. A name
// is published only once it is whole, and taken back before the file is renamed, so the
// handler never reads a half-written one. Atomics that are lock-free are safe in a handler.
char temporary_name[PATH_MAX];
// The file it names, so that a name something else has taken meanwhile is left alone.
dev_t temporary_dev;
ino_t temporary_ino;
std::atomic<bool> temporary_named{false};
std::atomic_flag temporary_slot_taken = ATOMIC_FLAG_INIT;

// Random hex for a temporary name, so that two packings into one folder don't meet.
std::string random_suffix() {
    std::uint64_t value = 0;
    if (::getrandom(&value, sizeof value, 0) != sizeof value)
        value = static_cast<std::uint64_t>(::getpid()) << 32 ^ static_cast<std::uint64_t>(::time(nullptr));
    char text[17];
    std::snprintf(text, sizeof text, "%016" PRIx64, value);
    return text;
}

// Gives `from` the name `to` where nothing has that name yet. Some file systems (FUSE ones
// such as ntfs-3g) refuse the flag that makes rename say so; a hard link never replaces a
// name either, and the temporary's own name then goes.
int rename_no_replace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    // The archive is whole under its name by now; a temporary name that can't go is only
    // a second name for it.
    ::unlink(from.c_str());
    return 0;
}

// Removes `path` only while it is still the file `dev` and `ino`: another program may have
// put a file of its own under the temporary's name.
void unlink_if_same(const char* path, dev_t dev, ino_t ino) noexcept {
    struct stat st;
    if (::lstat(path, &st) == 0 && st.st_dev == dev && st.st_ino == ino) ::unlink(path);
}

// The archive being written for REPLACE_ATOMICALLY or CREATE_NEW. It is made in the
// output's folder (a rename can't cross file systems) with O_TMPFILE, so that it has no
// name at all until the packing has succeeded: whatever ends the process before then, a
// failure, a signal or a crash, leaves nothing behind and no handler needs to know of it.
// A file system that can't do that (some network and FUSE ones) gets a named file that
// starts with '.', removed on failure here and on a signal by remove_temporary_output().
class TemporaryOutput {
  public:
    TemporaryOutput(const std::string& output, bool create_new)
        : output_(output), folder_(folder_of(output)), create_new_(create_new) {
        struct stat old;
        bool exists = ::stat(output_.c_str(), &old) == 0;
        if (!exists && errno != ENOENT) throw system_error(output_, errno);
        if (exists && S_ISDIR(old.st_mode)) throw destination_error(output_, EISDIR);
        if (exists && !S_ISREG(old.st_mode)) throw not_regular(output_);
        if (exists && create_new_) throw destination_error(output_, EEXIST);
        if (exists) {
            replaced_dev_ = old.st_dev;
            replaced_ino_ = old.st_ino;
        }

        fd_ = FileHandle(::open(folder_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
        if (!fd_ && (errno == EOPNOTSUPP || errno == EISDIR)) open_named();
        if (!fd_) throw system_error(output_, errno);
        // A replaced archive keeps its permissions; its owner is the packer's, as for any
        // file a program writes anew.
        if (exists && ::fchmod(fd_.get(), old.st_mode & 07777) != 0)
            throw system_error(output_, errno);
        struct stat st;
        if (::fstat(fd_.get(), &st) != 0) throw system_error(output_, errno);
        dev_ = st.st_dev;
        ino_ = st.st_ino;
    }

    ~TemporaryOutput() {
        if (named_.empty()) return;
        unpublish();
        unlink_if_same(named_.c_str(), dev_, ino_);
    }

    TemporaryOutput(const TemporaryOutput&) = delete;
    TemporaryOutput& operator=(const TemporaryOutput&) = delete;

    FileHandle& handle() { return fd_; }
    dev_t device() const { return dev_; }
    ino_t inode() const { return ino_; }
    // The file the output's name leads to now, which the new archive replaces; 0 where none.
    dev_t replaced_device() const { return replaced_dev_; }
    ino_t replaced_inode() const { return replaced_ino_; }

    // Gives the written archive the output's name. With `sync`, its data is on disk
    // already, and the folder is synced after, so the name is on disk too.
    void commit(bool sync) {
        // A file system may report a failed write only at close (NFS, FUSE): the archive
        // is closed before it takes the output's name, so that such a failure leaves the
        // old one in place. An unnamed file needs its descriptor to get a name, so it first
        // gets a hidden one, which the destructor removes should the close fail.
        if (named_.empty() && create_new_) {
            // linkat never replaces a name, which is all CREATE_NEW asks.
            if (int err = link_as(output_)) throw destination_error(output_, err);
            try {
                fd_.close(output_);
            } catch (...) {
                unlink_if_same(output_.c_str(), dev_, ino_);
                throw;
            }
        } else {
            std::optional<SignalsHeld> held;
            if (named_.empty()) link_hidden(held);
            fd_.close(output_);
            rename_named();
        }
        if (sync) {
            FileHandle dir(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!dir || ::fsync(dir.get()) != 0) {
                const int err = errno;
                // Its name may not be on disk. A new archive goes, as on any failure; one
                // that replaced another stays, whole, since removing it would leave neither.
                if (create_new_) unlink_if_same(output_.c_str(), dev_, ino_);
                throw system_error(folder_, err);
            }
        }
    }

  private:
    void open_named() {
        std::string base = output_.substr(output_.rfind('/') + 1);
        for (int tries = 0; tries < 16; ++tries) {
            std::string name = folder_ + "/." + base + "." + random_suffix();
            int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
            if (fd < 0 && errno == EEXIST) continue;
            if (fd < 0) return;
            fd_ = FileHandle(fd);
            named_ = name;
            struct stat st;
            if (::fstat(fd, &st) == 0) {
                dev_ = st.st_dev;
                ino_ = st.st_ino;
                publish();
            }
            return;
        }
    }

    void publish() {
        if (named_.size() >= sizeof temporary_name || temporary_slot_taken.test_and_set()) return;
        std::memcpy(temporary_name, named_.c_str(), named_.size() + 1);
        temporary_dev = dev_;
        temporary_ino = ino_;
        temporary_named = true;
        published_ = true;
    }

    void unpublish() {
        if (!std::exchange(published_, false)) return;
        temporary_named = false;
        temporary_slot_taken.clear();
    }

    // Signals held back take effect once the archive is in place.
    struct SignalsHeld {
        SignalsHeld(const SignalsHeld&) = delete;
        SignalsHeld& operator=(const SignalsHeld&) = delete;
        SignalsHeld() {
            sigset_t all;
            sigfillset(&all);
            ::pthread_sigmask(SIG_BLOCK, &all, &previous);
        }
        ~SignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &previous, nullptr); }
        sigset_t previous;
    };

    // Links the unnamed file, or returns why it can't.
    int link_as(const std::string& name) {
        if (::linkat(fd_.get(), "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
        std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
            return 0;
        return errno;
    }

    // Gives the unnamed file a hidden name beside the output. No signal may land between
    // the link and the name's publishing, or it would leave the name behind; where the name
    // can't be published, signals stay held back (in `held`) until it is renamed.
    void link_hidden(std::optional<SignalsHeld>& held) {
        std::string base = output_.substr(output_.rfind('/') + 1);
        held.emplace();
        for (int tries = 0;; ++tries) {
            std::string name = folder_ + "/." + base + "." + random_suffix();
            int err = link_as(name);
            if (err == EEXIST && tries < 16) continue;
            if (err != 0) throw system_error(output_, err);
            named_ = name;
            publish();
            if (published_) held.reset();
            return;
        }
    }

    void rename_named() {
        unpublish();
        int err = 0;
        if (create_new_) {
            err = rename_no_replace(named_, output_);
        } else if (::rename(named_.c_str(), output_.c_str()) != 0) {
            err = errno;
        }
        if (err != 0) throw destination_error(output_, err);  // the destructor removes it
        named_.clear();
    }

    const std::string& output_;
    std::string folder_;
    bool create_new_;
    FileHandle fd_;
    std::string named_;  // the fallback's name; empty for an unnamed file
    bool published_ = false;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    dev_t replaced_dev_ = 0;
    ino_t replaced_ino_ = 0;
};

// A large file whose content a helper reads, hashes and writes into the archive at its
// place, `at`, with its digest after it, while the walk goes on; the archive holds the
// same bytes as where one thread writes it all in order (codec/ordered_work.h).
struct PlacedFile {
    FileHandle file;
    std::uint64_t at = 0;
    std::uint64_t size = 0;
    std::size_t space = 0;  // what one thread's buffer had left when the entry's content began
    std::string source;     // the file, as the system is asked for it
    std::string shown;      // and as messages name it
    // Set by whoever writes it: what it met, and where one thread would have stopped
    // writing the archive had it met the same.
    std::exception_ptr error;
    std::uint64_t cut = UINT64_MAX;
};
using PlacedWork = OrderedWork<PlacedFile>;

// Each helper's own: a digest, and a buffer made at its first file.
struct PlacingTools {
    Sha256 digest;
    std::unique_ptr<std::uint8_t[]> buffer;
};

class Packer {
  public:
    Packer(const std::string& folder_path, const std::string& output_file,
           const PackOptions& options, ProgressObserver* observer)
        : folder_path_(folder_path),
          output_file_(output_file),
          options_(options),
          observer_(observer) {
        walk_.emplace(folder_path, "packed", options.order == EntryOrder::NAME);
        walk_->report_to(options.report);
    }

    // A selection of files and folders, each an entry or a tree of entries under its own
    // name. The names are judged, and a clash refused, before the output is touched.
    Packer(const std::vector<std::string>& sources, const std::string& output_file,
           const PackOptions& options, ProgressObserver* observer)
        : folder_path_(output_file),
          output_file_(output_file),
          options_(options),
          observer_(observer) {
        for (const std::string& source : sources) {
            Selected selected = split(source);
            for (const Selected& other : selected_)
                if (other.name == selected.name)
                    throw std::runtime_error("Two of the paths have the same name, " +
                                             escape_path(selected.name) + ": " +
                                             escape_path(other.path) + " and " +
                                             escape_path(source));
            selected_.push_back(std::move(selected));
        }
        if (selected_.empty()) throw std::runtime_error("Nothing to pack");
    }

    // Into the file the options say, by its name, for a selection.
    void run_selection() {
        // Each is opened first, as one folder is: a wrong path neither creates nor truncates
        // an archive.
        std::vector<FileHandle> opened;
        for (Selected& selected : selected_) {
            FileHandle handle(::open(selected.path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
            if (!handle) throw system_error(selected.path, errno);
            struct stat st;
            if (::fstat(handle.get(), &st) != 0) throw system_error(selected.path, errno);
            if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) throw not_regular(selected.path);
            // Inside a folder the archive is passed over, but one named on its own was asked
            // for, and can't be given: it would be replaced by what holds it.
            struct stat output;
            if (S_ISREG(st.st_mode) && ::stat(output_file_.c_str(), &output) == 0 &&
                output.st_dev == st.st_dev && output.st_ino == st.st_ino)
                throw Error(ErrorKind::USAGE, "The archive can't hold itself: " + escape_path(selected.path));
            selected.folder = S_ISDIR(st.st_mode);
            if (selected.folder) {
                opened.push_back(std::move(handle));
            } else {
                // A file is packed through the folder that holds it, as the walk packs one.
                FileHandle parent(::open(selected.parent.empty() ? "." : selected.parent.c_str(),
                                         O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                if (!parent) throw system_error(selected.parent, errno);
                opened.push_back(std::move(parent));
            }
        }
        auto body = [&] {
            for (std::size_t i = 0; i < selected_.size(); ++i) {
                const Selected& selected = selected_[i];
                walk_.emplace(selected.parent, "packed", options_.order == EntryOrder::NAME);
                walk_->report_to(options_.report);
                if (selected.folder) {
                    walk_->start_below(selected.name);
                    walk_entries(std::move(opened[i]));
                } else {
                    FolderWalk::Folder folder;
                    folder.dir = std::make_shared<const FileHandle>(std::move(opened[i]));
                    folder.path = walk_->path();
                    folder.files = {selected.name};
                    list(std::move(folder));
                    pack_listed();
                }
            }
        };
        write_named(body);
    }

    // Into the file the options say, by its name.
    void run() {
        FileHandle root = open_folder();
        write_named([&] { walk_entries(std::move(root)); });
    }

    // Into the output by its name, whatever `body` packs between the header and the end.
    template <class Body>
    void write_named(Body&& body) {
        if (options_.output == OutputMode::TRUNCATE_IN_PLACE) {
            FileHandle out = open_output();
            write_archive(out.get(), body);
            try {
                if (options_.sync) sync_data(out.get());
                out.close(output_file_);
                if (options_.sync) sync_folder();
            } catch (...) {
                // It reads whole from the page cache now, but it may never reach the disk,
                // or its name may not: it must not pass for an archive. Only our own file
                // goes, not what a link by that name leads to.
                unlink_if_same(output_file_.c_str(), output_dev_, output_ino_);
                throw;
            }
            return;
        }
        TemporaryOutput out(output_file_, options_.output == OutputMode::CREATE_NEW);
        output_dev_ = out.device();
        output_ino_ = out.inode();
        replaced_dev_ = out.replaced_device();
        replaced_ino_ = out.replaced_inode();
        write_archive(out.handle().get(), body);
        // Before it takes the output's name: a failure leaves the old archive in place.
        if (options_.sync) sync_data(out.handle().get());
        out.commit(options_.sync);
    }

    // Into a descriptor that stays the caller's; output_file_ names it in messages. It is
    // written as it stands: nothing to replace atomically, and a pipe has nothing to sync.
    void run(int output_fd) {
        FileHandle root = open_folder();
        struct stat st;
        if (::fstat(output_fd, &st) != 0) throw system_error(output_file_, errno);
        output_dev_ = st.st_dev;
        output_ino_ = st.st_ino;
        widen_pipe(output_fd);
        write_archive(output_fd, [&] { walk_entries(std::move(root)); });
        // A pipe has nothing to sync.
        if (options_.sync && S_ISREG(st.st_mode)) sync_data(output_fd);
    }

  private:
    // The source is opened first, so a wrong folder neither creates nor truncates an
    // archive.
    FileHandle open_folder() const {
        FileHandle root(::open(folder_path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!root) throw system_error(folder_path_, errno);
        return root;
    }

    // One path of a selection: the folder that holds it ("" for the working folder), and the
    // name its entries go under.
    struct Selected {
        std::string path;
        std::string parent;
        std::string name;
        bool folder = false;
    };

    static Selected split(const std::string& path) {
        std::string trimmed = path;
        while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
        const std::size_t slash = trimmed.rfind('/');
        Selected selected{path, slash == std::string::npos ? "" : trimmed.substr(0, slash),
                          slash == std::string::npos ? trimmed : trimmed.substr(slash + 1)};
        if (slash == 0) selected.parent = "/";
        if (selected.name.empty() || selected.name == "." || selected.name == ".." ||
            selected.name == "/")
            throw std::runtime_error("No name to pack it under: " + escape_path(path));
        if (find_invalid_utf8(selected.name) != std::string::npos)
            throw std::runtime_error("File name is not valid UTF-8: " + escape_path(path));
        return selected;
    }

    void walk_entries(FileHandle root) {
        walk_->start(std::move(root));
        walked_ = false;
        later_ = false;
        for (;;) {
            look_ahead();
            if (listed_.empty()) {
                if (walked_) break;
                // Nothing listed ahead: the walk goes on here, as one thread's would.
                FolderWalk::Folder folder;
                walked_ = walk_->next(folder) == FolderWalk::Step::END;
                list(std::move(folder));
            }
            pack_listed();
        }
    }

    // A folder listed, whose files are read ahead from now on; or, with `error`, where the
    // walk failed, which the packing meets once it has packed every folder before.
    void list(FolderWalk::Folder&& folder, std::exception_ptr error = nullptr) {
        Listed& listed = listed_.emplace_back(Listed{std::move(folder), error});
        dirs_ahead_ += held(listed.folder);
        if (ahead_) ahead_->queue(listed.folder.dir, listed.folder.files);
    }

    // The first folder listed, packed: what the report hears of it, then its files.
    void pack_listed() {
        Listed& listed = listed_.front();
        walk_->check(listed.folder);
        if (listed.error) std::rethrow_exception(listed.error);
        walk_->note(listed.folder);
        for (const std::string& name : listed.folder.files) {
            pack_file(listed.folder.dir->get(), name, listed.folder.path);
            look_ahead();
        }
        dirs_ahead_ -= held(listed.folder);
        listed_.pop_front();
        later_ = false;  // a descriptor is free again
    }

    // Folders listed ahead of the packing, while the helpers could run out of files to
    // read: the walk's folder by folder would leave them idle at every folder's end. Each
    // holds its descriptor until it is packed, a few at most.
    void look_ahead() {
        if (!ahead_) return;
        while (!walked_ && !later_ && ahead_->hungry() && listed_.size() < LISTED_MAX &&
               dirs_ahead_ < dirs_max_) {
            FolderWalk::Folder folder;
            try {
                const FolderWalk::Step step = walk_->next(folder, true);
                if (step == FolderWalk::Step::LATER) {
                    later_ = true;
                    return;
                }
                walked_ = step == FolderWalk::Step::END;
            } catch (...) {
                walked_ = true;
                list(walk_->climbs_made(), std::current_exception());
                return;
            }
            list(std::move(folder));
        }
    }

    static std::size_t held(const FolderWalk::Folder& folder) {
        return (folder.dir ? 1 : 0) + (folder.parent ? 1 : 0) + folder.climbs.size();
    }

    // Descriptors of folders listed ahead at most: a share of what the process may open, so
    // that the packing's own opening of files meets the limit where one thread's would.
    static std::size_t dirs_max() {
        rlimit limit;
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
        return std::clamp<rlim_t>(limit.rlim_cur / 16, 1, 64);
    }

    template <class Body>
    void write_archive(int out, Body&& body) {
        const unsigned readers = options_.readers == 0 ? cores() : options_.readers;
        // Its share of CHUNK_SIZE comes out of the buffer's.
        std::unique_ptr<ReadAhead> ahead;
        if (readers > 1) ahead = std::make_unique<ReadAhead>(output_dev_, output_ino_, readers - 1);
        // Compressed, the archive goes to the frames, and the digest is of what they write.
        std::optional<zstd::FrameWriter> frames;
        if (options_.compression_level > 0)
            frames.emplace(out, output_file_, options_.compression_level, options_.archive_digest != nullptr);
        // Into a regular file, large files are written in place by helpers, side by side.
        // Not where the archive is compressed or hashed as a whole, which takes its bytes in
        // order; not into a file open for appending, where pwrite(2) appends whatever the
        // offset; and not with fewer than three threads, where one writing while the other
        // hashes is as fast.
        struct stat out_st;
        std::unique_ptr<PlacedWork> placed;
        const int out_flags = ::fcntl(out, F_GETFL);
        if (readers > 2 && !frames && !options_.archive_digest && ::fstat(out, &out_st) == 0 &&
            S_ISREG(out_st.st_mode) && out_flags >= 0 && !(out_flags & O_APPEND)) {
            WorkShape shape;
            shape.helpers = readers - 1;
            shape.jobs = 2 * readers;
            shape.caller_helps = true;
            placed = std::make_unique<PlacedWork>(shape, [this, out] {
                return [this, out, tools = std::make_shared<PlacingTools>()](PlacedFile& job) {
                    place(job, out, *tools);
                };
            });
            placed->meanwhile([this] { report(); });
        }
        placed_ = placed.get();
        cut_at_ = UINT64_MAX;
        // The halves are the same size with or without readers ahead, so that a write that
        // fails does so at the same place among the entries for any number.
        ArchiveWriter writer(out, output_file_, (CHUNK_SIZE - ReadAhead::RING_SIZE) / 2,
                             frames ? &*frames : nullptr);
        writer_ = &writer;
        writer_half_ = writer.content().half_size();
        ahead_ = ahead.get();
        if (options_.archive_digest && !frames) writer.hash_archive();
        // Beside the packing where there is a core for it: on two, the writing helper would
        // take turns with the one hashing large files (1 GiB in 4 files: 0.73 s against
        // 0.66 s). The report as it stood when each half was handed is what one thread's
        // says should that half's write fail.
        if (readers > 2 && !frames) {
            std::function<void()> handed;
            if (options_.report) handed = [this] { report_at_write_ = *options_.report; };
            writer.write_behind(std::move(handed));
        }
        try {
            writer.put_archive_header();
            body();
            if (placed_) {
                while (!placed_->empty()) take_placed();
                report();
            }
            writer.put(format::END_MARKER.data(), format::END_MARKER.size());
            writer.flush();
            if (frames) frames->finish();
        } catch (...) {
            // The files placed before the failure are written first, and the first of them
            // to fail is the failure, as one thread would have met it.
            std::exception_ptr failure = std::current_exception();
            bool placed_failed = false;
            if (placed_) {
                try {
                    std::rethrow_exception(failure);
                } catch (const Cancelled&) {
                    abandoned_.store(true, std::memory_order_relaxed);
                } catch (...) {
                }
                try {
                    while (!placed_->empty()) take_placed();
                } catch (...) {
                    failure = std::current_exception();
                    placed_failed = true;
                }
                placed_->stop();
                placed_->clear();
            }
            // The half being written holds entries from before the failure here, so its
            // own failure comes first, and the report is as one thread's was at its write.
            bool write_failed = writer.failed();
            try {
                writer.settle_writes();
            } catch (...) {
                failure = std::current_exception();
                write_failed = true;
            }
            if (write_failed && !placed_failed && writer.writing_behind() && options_.report)
                *options_.report = report_at_write_;
            // What was packed before the failure stays readable on disk.
            try {
                writer.flush();
            } catch (...) {
            }
            // Nothing after where one thread would have stopped: the entries after a placed
            // file that failed were written beside it.
            if (cut_at_ != UINT64_MAX && ::ftruncate(out, static_cast<off_t>(cut_at_)) != 0) {
            }
            if (frames) frames->abandon();
            placed_ = nullptr;
            std::rethrow_exception(failure);
        }
        placed_ = nullptr;
        if (options_.archive_digest)
            *options_.archive_digest = frames ? frames->digest() : writer.archive_digest();
    }

    // Once only: a failed write-back marks the pages clean on Linux, so a second fsync
    // would succeed with the data lost.
    void sync_data(int out) const {
        if (::fsync(out) != 0) throw system_error(output_file_, errno);
    }

    // The folder entry of a file made in place is on disk only once its folder is synced.
    void sync_folder() const {
        std::string folder = folder_of(output_file_);
        FileHandle dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir || ::fsync(dir.get()) != 0) throw system_error(folder, errno);
    }

    // Not O_TRUNC, and O_NONBLOCK: a named pipe or a device given as the archive must fail
    // at once, not wait for a reader or be emptied, so the file is looked at before it is
    // truncated. An existing regular file keeps its permissions and owner.
    FileHandle open_output() {
        FileHandle out(::open(output_file_.c_str(),
                              O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
        if (!out && errno == ENXIO) throw not_regular(output_file_);  // a pipe with no reader
        if (!out) throw destination_error(output_file_, errno);
        struct stat st;
        if (::fstat(out.get(), &st) != 0) throw system_error(output_file_, errno);
        if (!S_ISREG(st.st_mode)) throw not_regular(output_file_);
        if (st.st_size > 0 && ::ftruncate(out.get(), 0) != 0)
            throw system_error(output_file_, errno);
        output_dev_ = st.st_dev;
        output_ino_ = st.st_ino;
        return out;
    }

    std::string shown_path(const std::string& relative) const { return walk_->shown_path(relative); }

    // The file `name` of the folder open as `dir_fd`, which is `folder` below the top.
    void pack_file(int dir_fd, const std::string& name, const std::string& folder) {
        // Read ahead by a helper, or read here as it comes.
        const ReadAhead::File* ahead = ahead_ ? ahead_->collect(name) : nullptr;
        FileHandle file;
        int err = 0;
        struct stat st;
        if (ahead) {
            st = ahead->st;
        } else {
            // O_NONBLOCK: should a pipe have taken the file's place since the listing,
            // opening it must not wait for a writer.
            auto open = [&] {
                return FileHandle(::openat(dir_fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
            };
            file = open();
            // The files being placed hold descriptors that one thread would not: they are
            // written first, and closed.
            if (!file && (errno == EMFILE || errno == ENFILE) && placed_ && !placed_->empty()) {
                while (!placed_->empty()) take_placed();
                file = open();
            }
            if (!file) err = errno;
            if (file && ::fstat(file.get(), &st) != 0) err = errno;
        }
        if (err == 0) {
            if (!S_ISREG(st.st_mode)) return;
            // Our own archive is passed over whatever name reaches it, so this comes
            // before the name is judged.
            if (st.st_dev == output_dev_ && st.st_ino == output_ino_) return;
            // Nor is the archive it replaces packed into it: it goes once this one is done.
            if (replaced_ino_ != 0 && st.st_dev == replaced_dev_ && st.st_ino == replaced_ino_) return;
        }
        // Both checked before the first byte of the entry: a failed packing ends after the
        // last complete entry, and nothing goes in that extraction would refuse.
        const std::string relative = walk_->file_path(folder, name);
        if (find_invalid_utf8(relative) != std::string::npos)
            throw Error(ErrorKind::PATH_REFUSED,
                        "File name is not valid UTF-8: " + shown_path(relative));
        if (err != 0) {
            // The path goes in before the failure: a reader of what was written learns
            // which file the packing stopped at.
            const format::EntryHeader header{relative};
            writer_->put_entry_header(header, header.path_bytes());
            walk_->refuse_file(dir_fd, name, relative, err);
        }
        auto size = static_cast<std::uint64_t>(st.st_size);
        const format::EntryHeader header{relative, size};
        writer_->put_entry_header(header, header.bytes());
        if (placed_ && !ahead && size >= PLACED_MIN) {
            hand_placed(std::move(file), size, relative);
        } else if (ahead) {
            // The reads this thread would have made, each bringing what it asked for from
            // the bytes read ahead, as a regular file's read does.
            std::size_t at = 0;
            copy_content(size, relative, [&](std::uint8_t* into, std::size_t ask) {
                std::size_t n = std::min(ask, ahead->size - at);
                std::memcpy(into, ahead->data + at, n);
                at += n;
                return n;
            }, ahead->hashed ? &ahead->digest : nullptr);
        } else {
            copy_content(size, relative, [&](std::uint8_t* into, std::size_t ask) {
                return read_some(file.get(), into, ask, walk_->full_path(relative));
            });
        }
        if (options_.report) options_.report->note_mode(st.st_mode, relative);
        ++progress_.files_done;
        report();
    }

    // Copies exactly `size` bytes, and fails if the file turns out shorter or longer: the
    // size field is already written and the entry must agree with it. The helper hashes the
    // content while this thread goes on to the next files.
    // `known`: the content's digest, where whoever read it hashed it too.
    template <class Read>
    void copy_content(std::uint64_t size, const std::string& relative, Read&& read,
                      const format::Digest* known = nullptr) {
        ContentBuffer& content = writer_->content();
        if (!known) content.start(size, Meanwhile::packs);
        std::uint64_t remaining = size;
        for (;;) {
            if (writer_->space() == 0) writer_->turn();
            std::size_t space = writer_->space();
            // Asking for one byte more than is left lets the read that brings the last
            // bytes also show the end of the file, so a small file takes one read.
            std::size_t ask = remaining < space ? static_cast<std::size_t>(remaining) + 1 : space;
            std::size_t got = read(writer_->tail(), ask);
            if (got > remaining) throw changed(relative, "grew");
            if (got == 0) {
                if (remaining > 0) throw changed(relative, "shrank");
                break;
            }
            if (!known) content.update(writer_->tail(), got);
            writer_->advance(got);
            remaining -= got;
            progress_.bytes_done += got;
            if (remaining == 0 && got < ask) break;
            report();
        }
        if (known) writer_->put(known->data(), known->size());
        else writer_->put_digest();
    }

    // Large files go to a helper from this size on: below it, leaving room in the archive
    // costs a write of what is held, about what copying the file here does.
    static constexpr std::uint64_t PLACED_MIN = CHUNK_SIZE / 4;

    // Hands the file, whose entry's header is in the buffer, to a helper, and leaves its
    // content and digest room in the archive.
    void hand_placed(FileHandle file, std::uint64_t size, const std::string& relative) {
        PlacedWork::Draft job;
        while (!(job = placed_->add())) take_placed();
        job->space = writer_->space();
        job->file = std::move(file);
        job->size = size;
        job->source = walk_->full_path(relative);
        job->shown = shown_path(relative);
        job->at = writer_->leave_room(size + format::DIGEST_SIZE);
        placed_->hand(std::move(job), PlacedWork::NONE, static_cast<std::size_t>(std::min<std::uint64_t>(size, SIZE_MAX)));
        while (placed_->first_done()) take_placed();
    }

    // The first placed file, written: what it met is thrown here, in its place among the
    // entries.
    void take_placed() {
        const PlacedFile& job = placed_->first();
        if (job.error) {
            cut_at_ = job.cut;
            std::rethrow_exception(job.error);
        }
        placed_->pop();
    }

    // On whichever thread does it: reads the file, hashes it and writes it at its place,
    // then its digest after it. Reading, the file is held to its size as copy_content()
    // holds it.
    void place(PlacedFile& job, int out, PlacingTools& tools) {
        if (!tools.buffer) tools.buffer = std::make_unique_for_overwrite<std::uint8_t[]>(CHUNK_SIZE);
        std::uint8_t* buffer = tools.buffer.get();
        std::uint64_t done = 0;
        bool writing = false;  // a failure to write the archive leaves what the system took
        try {
            tools.digest.start();
            while (done < job.size) {
                // A cancel reaches only the calling thread; a helper on a large file would
                // otherwise copy all of it before the call could end.
                if (abandoned_.load(std::memory_order_relaxed)) throw Cancelled();
                const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK_SIZE, job.size - done));
                const std::size_t got = read_some(job.file.get(), buffer, want, job.source);
                if (got == 0) throw changed_file(job.shown, "shrank");
                tools.digest.update(buffer, got);
                writing = true;
                put_at(out, buffer, got, job.at + done);
                writing = false;
                done += got;
                placed_bytes_ += got;
                placed_->stepped();
            }
            // One byte more shows a file that grew.
            if (read_some(job.file.get(), buffer, 1, job.source) > 0) {
                done = grown_cut(job.size, job.space, writer_half_);
                throw changed_file(job.shown, "grew");
            }
            const format::Digest digest = tools.digest.finish();
            writing = true;
            put_at(out, digest.data(), digest.size(), job.at + job.size);
        } catch (...) {
            job.error = std::current_exception();
            if (!writing) job.cut = job.at + done;
        }
        job.file = FileHandle();
    }

    // One at a time: buffered writes into one file serialise on its inode's lock in the
    // kernel anyway, and writers that meet there spin on it, so that four writing at once
    // take longer than one after the other. The hashing and reading beside stay parallel.
    void put_at(int out, const std::uint8_t* data, std::size_t size, std::uint64_t at) {
        std::lock_guard<std::mutex> writing(placing_);
        while (size > 0) {
            const ssize_t n = ::pwrite(out, data, size, static_cast<off_t>(at));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw system_error(output_file_, errno);
            data += n;
            size -= static_cast<std::size_t>(n);
            at += static_cast<std::uint64_t>(n);
        }
    }

    // How much of a file that grew one thread copies before it sees so: copy_content()
    // reads into what its buffer has left (`space`, then whole halves), asking for one byte
    // more than the file has left once that fits, and the read that brings that byte fails.
    static std::uint64_t grown_cut(std::uint64_t size, std::size_t space, std::size_t half) {
        std::uint64_t at = 0;
        for (;;) {
            if (space == 0) space = half;
            const std::uint64_t remaining = size - at;
            if (remaining < space) return at;
            at += space;
            space = 0;
        }
    }

    void report() {
        if (!observer_) return;
        Progress progress = progress_;
        progress.bytes_done += placed_bytes_.load(std::memory_order_relaxed);
        observer_->progress(progress);
    }

    Error changed(const std::string& relative, const char* how) const {
        return changed_file(shown_path(relative), how);
    }

    static Error changed_file(const std::string& shown, const char* how) {
        return Error(ErrorKind::IO, "File " + std::string(how) + " while it was being packed: " + shown);
    }

    // A folder the walk listed ahead of its packing, or where the walk failed.
    struct Listed {
        FolderWalk::Folder folder;
        std::exception_ptr error;
    };
    static constexpr std::size_t LISTED_MAX = 256;

    const std::string& folder_path_;
    const std::string& output_file_;
    const PackOptions& options_;
    ProgressObserver* observer_;
    Progress progress_;
    dev_t output_dev_ = 0;
    ino_t output_ino_ = 0;
    dev_t replaced_dev_ = 0;
    ino_t replaced_ino_ = 0;
    std::optional<FolderWalk> walk_;  // of the folder being packed
    std::vector<Selected> selected_;
    ArchiveWriter* writer_ = nullptr;
    std::size_t writer_half_ = 0;
    ReadAhead* ahead_ = nullptr;
    PlacedWork* placed_ = nullptr;
    std::atomic<std::uint64_t> placed_bytes_{0};
    PackReport report_at_write_;  // as it stood when the half being written was handed
    std::mutex placing_;  // held by whoever writes a placed file's bytes
    std::atomic<bool> abandoned_{false};  // cancelled: the files being placed stop where they are
    std::uint64_t cut_at_ = UINT64_MAX;  // where the archive ends after a placed file failed
    std::deque<Listed> listed_;  // in the walk's order; the first is being packed
    std::size_t dirs_ahead_ = 0;  // descriptors they hold
    const std::size_t dirs_max_ = dirs_max();
    bool walked_ = false;  // the walk has listed its last folder, or failed
    bool later_ = false;   // it waits for a descriptor that the folders listed hold
};

}  // namespace

bool starts_as_archive(const std::string& path) {
    FileHandle file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    std::uint8_t start[format::MAGIC.size()];
    return ::pread(file.get(), start, sizeof start, 0) == ssize_t(sizeof start) &&
           format::ArchiveHeader::has_magic(start);
}

void remove_temporary_output() noexcept {
    if (temporary_named) unlink_if_same(temporary_name, temporary_dev, temporary_ino);
}

void folder_to_binary(const std::string& folder_path, const std::string& output_file) {
    folder_to_binary(folder_path, output_file, PackOptions{}, nullptr);
}

void folder_to_binary(const std::string& folder_path, const std::string& output_file,
                      ProgressObserver* observer) {
    folder_to_binary(folder_path, output_file, PackOptions{}, observer);
}

void folder_to_binary(const std::string& folder_path, const std::string& output_file,
                      const PackOptions& options, ProgressObserver* observer) {
    at_boundary<ConversionError>(
        PACKING_FAILED, [&] { Packer(folder_path, output_file, options, observer).run(); });
}

void paths_to_binary(const std::vector<std::string>& paths, const std::string& output_file,
                     const PackOptions& options, ProgressObserver* observer) {
    at_boundary<ConversionError>(
        PACKING_FAILED, [&] { Packer(paths, output_file, options, observer).run_selection(); });
}

void folder_to_fd(const std::string& folder_path, int output_fd, const std::string& name,
                  const PackOptions& options, ProgressObserver* observer) {
    at_boundary<ConversionError>(
        PACKING_FAILED, [&] { Packer(folder_path, name, options, observer).run(output_fd); });
}

}  // namespace ostrel
