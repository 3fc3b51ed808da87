#include "browse/browse_job.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>

#include "task/beside.h"

namespace ostrel::browse {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto PROGRESS_INTERVAL = std::chrono::milliseconds(50);
// A batch of listed entries goes to the window at least this often, so rows appear while
// the listing runs, and rarely enough that the window's thread keeps up with a million.
constexpr auto BATCH_INTERVAL = std::chrono::milliseconds(100);
constexpr std::size_t BATCH_MOST = 4096;

struct Cancelled : std::runtime_error {
    Cancelled() : std::runtime_error("Cancelled") {}
};

// Passes progress on at a pace the window can draw, and ends the operation by throwing once
// the user has cancelled: the codec stops at its next report and unwinds as on any failure.
class Watch : public ProgressObserver {
  public:
    Watch(const std::atomic<bool>& cancel, const ProgressSink& sink) : cancel_(cancel), sink_(sink) {}
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    void progress(const Progress& progress) override {
        check();
        last_ = progress;
        const auto now = Clock::now();
        if (sink_ && now - sent_ >= PROGRESS_INTERVAL) {
            sent_ = now;
            sink_(last_);
        }
    }
    void check() const {
        if (cancel_.load(std::memory_order_relaxed)) throw Cancelled();
    }

  private:
    const std::atomic<bool>& cancel_;
    const ProgressSink& sink_;
    Progress last_;
    Clock::time_point sent_{};
};

std::string errno_text(const std::string& path, int error) {
    return escape_path(path) + ": " + std::strerror(error);
}

std::string without_prefix(const std::string& text) {
    const std::size_t colon = text.find(": ");
    return colon == std::string::npos ? text : text.substr(colon + 2);
}

// Moves everything in `from` (a folder of `from_fd`) into `to`, taking each name only where
// nothing has it, and going into folders that are there already. Throws on the first name
// taken meanwhile: what was moved before it stays, and the rest stays in `from`.
void move_into(int from_fd, const std::string& from, int to_fd, const std::string& to) {
    std::vector<std::string> names;
    for (const auto& item : std::filesystem::directory_iterator(from)) names.push_back(item.path().filename());
    for (const std::string& name : names) {
        if (::renameat2(from_fd, name.c_str(), to_fd, name.c_str(), RENAME_NOREPLACE) == 0) continue;
        int error = errno;
        struct stat own;
        // A file system that refuses the flag still refuses a second link to a taken name.
        if (error == EINVAL && ::fstatat(from_fd, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0 &&
            !S_ISDIR(own.st_mode)) {
            if (::linkat(from_fd, name.c_str(), to_fd, name.c_str(), 0) == 0) {
                ::unlinkat(from_fd, name.c_str(), 0);
                continue;
            }
            error = errno;
        } else if (error == EINVAL) {
            // A folder is made there, or found there, and what it holds goes in below.
            error = ::mkdirat(to_fd, name.c_str(), 0777) == 0 ? EEXIST : errno;
        }
        struct stat here, there;
        if (error == EEXIST && ::fstatat(from_fd, name.c_str(), &here, AT_SYMLINK_NOFOLLOW) == 0 &&
            ::fstatat(to_fd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(here.st_mode) &&
            S_ISDIR(there.st_mode)) {
            const int inner_from = ::openat(from_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            const int inner_to = ::openat(to_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (inner_from < 0 || inner_to < 0) {
                const int open_error = errno;
                if (inner_from >= 0) ::close(inner_from);
                if (inner_to >= 0) ::close(inner_to);
                throw std::runtime_error(errno_text(to + "/" + name, open_error));
            }
            try {
                move_into(inner_from, from + "/" + name, inner_to, to + "/" + name);
            } catch (...) {
                ::close(inner_from);
                ::close(inner_to);
                throw;
            }
            ::close(inner_from);
            ::close(inner_to);
            continue;
        }
        throw std::runtime_error(errno_text(to + "/" + name, error));
    }
}

struct FolderFd {
    explicit FolderFd(const std::string& path)
        : fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (fd < 0) throw std::runtime_error(errno_text(path, errno));
    }
    ~FolderFd() { ::close(fd); }
    FolderFd(const FolderFd&) = delete;
    FolderFd& operator=(const FolderFd&) = delete;
    int fd;
};

std::string new_folder_in(const std::string& folder, const std::string& stem) {
    std::string pattern = folder + "/" + stem + "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error(errno_text(folder, errno));
    return pattern;
}

void make_read_only(const std::string& folder) {
    for (const auto& item : std::filesystem::recursive_directory_iterator(folder)) {
        if (item.is_regular_file() && !item.is_symlink())
            std::filesystem::permissions(item.path(), std::filesystem::perms::owner_read,
                                         std::filesystem::perm_options::replace);
    }
}

}  // namespace

ListOutcome list_entries(const std::string& archive, const std::atomic<bool>& cancel,
                         const std::function<void(std::vector<ListedEntry>&&)>& on_batch,
                         const std::function<void()>& on_table_read) {
    ListOutcome outcome;
    std::vector<ListedEntry> batch;
    auto sent = Clock::now();
    const ProgressSink none;
    Watch watch(cancel, none);
    auto hand_over = [&] {
        if (!batch.empty()) on_batch(std::move(batch));
        batch = {};
        sent = Clock::now();
    };
    try {
        // Every entry the framing holds is shown, a refused path or a clash too; the paths
        // are judged in a second pass, which only seeks, for what the bar says.
        const ListSummary summary = list_binary(
            archive,
            [&](const ArchiveEntry& entry) {
                if (batch.empty()) batch.reserve(BATCH_MOST);  // no copies as it grows
                batch.push_back({entry.path, entry.size, entry.digest});
                ++outcome.entries;
                if (batch.size() >= BATCH_MOST || Clock::now() - sent >= BATCH_INTERVAL) {
                    watch.check();
                    hand_over();
                }
            },
            &watch);
        hand_over();
        if (on_table_read) on_table_read();
        watch.check();
        list_binary(archive, [](const ArchiveEntry&) {}, ListOptions{true}, &watch);
        if (!summary.end_marker) outcome.problem = NO_END_MARKER;
        outcome.end = End::succeeded;
    } catch (const Cancelled&) {
        outcome.end = End::cancelled;
    } catch (const std::exception& e) {
        outcome.end = cancel ? End::cancelled : End::failed;
        outcome.problem = without_prefix(e.what());
    }
    hand_over();
    return outcome;
}

ExtractOutcome extract_choice(const std::string& archive, const std::string& destination,
                              const std::vector<std::string>& chosen,
                              const std::vector<Target>& targets, const std::atomic<bool>& cancel,
                              const ProgressSink& sink) {
    ExtractOutcome outcome;
    std::string staging;
    try {
        Watch watch(cancel, sink);
        const FolderFd to(destination);
        for (const Target& target : targets) {
            struct stat st;
            if (::fstatat(to.fd, target.path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (target.folder && S_ISDIR(st.st_mode)) continue;
            if (outcome.clashes.size() < CLASHES_NAMED) outcome.clashes.push_back(target.path);
            ++outcome.clash_count;
            if (outcome.clash_count % 4096 == 0) watch.check();
        }
        if (outcome.clash_count > 0) {
            outcome.end = End::failed;
            return outcome;
        }
        // Hidden, so that a file manager open on the destination doesn't show half a tree.
        staging = new_folder_in(destination, ".ostrel-extract-");
        ExtractOptions options;
        options.chosen = chosen;
        binary_to_folder(archive, staging, options, &watch);
        // Files passed over count in the codec's progress; the chosen ones are the targets.
        outcome.files = std::uint64_t(std::count_if(targets.begin(), targets.end(),
                                                    [](const Target& t) { return !t.folder; }));
        watch.check();
        const FolderFd from(staging);
        move_into(from.fd, staging, to.fd, destination);
        remove_folder(staging);
        outcome.end = End::succeeded;
    } catch (const Cancelled&) {
        outcome.end = End::cancelled;
    } catch (const std::exception& e) {
        outcome.end = cancel ? End::cancelled : End::failed;
        outcome.error = e.what();
    }
    if (outcome.end != End::succeeded && !staging.empty()) {
        try {
            remove_folder(staging);
        } catch (const std::exception& e) {
            outcome.error += (outcome.error.empty() ? "" : "; ") + std::string(e.what());
        }
    }
    return outcome;
}

std::string make_private_folder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string base = runtime && *runtime ? runtime : std::filesystem::temp_directory_path().string();
    // mkdtemp makes it 0700: the copies are this user's alone.
    return new_folder_in(base, "ostrel-browse-");
}

CopyOutcome copy_out(const std::string& archive, const std::string& private_folder,
                     const std::vector<std::string>& chosen, const std::atomic<bool>& cancel,
                     const ProgressSink& sink) {
    CopyOutcome outcome;
    try {
        Watch watch(cancel, sink);
        outcome.folder = new_folder_in(private_folder, "copy-");
        ExtractOptions options;
        options.chosen = chosen;
        options.sync = false;  // a copy for now, not for keeping
        binary_to_folder(archive, outcome.folder, options, &watch);
        make_read_only(outcome.folder);
        outcome.end = End::succeeded;
    } catch (const Cancelled&) {
        outcome.end = End::cancelled;
    } catch (const std::exception& e) {
        outcome.end = cancel ? End::cancelled : End::failed;
        outcome.error = e.what();
    }
    if (outcome.end != End::succeeded && !outcome.folder.empty()) {
        try {
            remove_folder(outcome.folder);
        } catch (const std::exception&) {
            // It goes with the private folder when the window closes.
        }
        outcome.folder.clear();
    }
    return outcome;
}

VerifyOutcome verify_all(const std::string& archive, std::uint64_t entries,
                         const std::atomic<bool>& cancel, const ProgressSink& sink) {
    VerifyOutcome outcome;
    outcome.entries = entries;
    std::mutex damaged_lock;
    std::set<std::string> seen;
    std::uint64_t reports = 0;
    try {
        Watch watch(cancel, sink);
        const VerifySummary summary = verify_binary(
            archive,
            [&](const std::string& path) {
                const std::lock_guard lock(damaged_lock);
                ++reports;
                if (seen.insert(path).second) outcome.damaged.push_back(path);
            },
            &watch);
        outcome.entries = summary.files;
        outcome.end = End::succeeded;
    } catch (const Cancelled&) {
        outcome.end = End::cancelled;
    } catch (const std::exception& e) {
        outcome.end = cancel ? End::cancelled : End::failed;
        // Damaged files end verification with their count, once all are named: that is
        // what the marks say already. Anything else is a failure of its own.
        const auto* error = dynamic_cast<const Error*>(&e);
        if (reports > 0 && error && error->kind() == ErrorKind::DIGEST_MISMATCH)
            outcome.end = End::succeeded;
        else if (outcome.end == End::failed)
            outcome.error = e.what();
    }
    return outcome;
}

void remove_folder(const std::string& folder) {
    std::filesystem::path path(folder);
    ostrel::task::remove_tree(path.parent_path().string(), path.filename().string());
}

}  // namespace ostrel::browse
