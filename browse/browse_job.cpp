#include "browse/browse_job.h"

#include <fcntl.h>
#include <sys/file.h>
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
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>

#include "codec/posix_file.h"
#include "front/beside.h"

namespace ostrel::browse {

namespace {

using front::Ended;
using front::Watch;
using Clock = std::chrono::steady_clock;
// A batch of listed entries goes to the window at least this often, so rows appear while
// the listing runs, and rarely enough that the window's thread keeps up with a million.
constexpr auto BATCH_INTERVAL = std::chrono::milliseconds(100);
constexpr std::size_t BATCH_MOST = 4096;

Identity identity_of(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size,
            std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

}  // namespace

ListOutcome list_entries(const std::string& archive, const std::atomic<bool>& cancel,
                         const std::function<void(std::vector<ListedEntry>&&)>& on_batch,
                         const std::function<void()>& on_table_read) {
    ListOutcome outcome;
    struct stat st;
    if (::stat(archive.c_str(), &st) == 0) outcome.identity = identity_of(st);
    std::vector<ListedEntry> batch;
    auto sent = Clock::now();
    Watch watch(cancel);
    auto hand_over = [&] {
        if (!batch.empty()) on_batch(std::move(batch));
        batch = {};
        sent = Clock::now();
    };
    const Ended ended = front::run_job(cancel, [&] {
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
    });
    outcome.end = ended.end;
    if (ended.end == End::failed) outcome.problem = ended.reason;
    hand_over();
    return outcome;
}

ExtractOutcome extract_choice(const std::string& archive, const std::string& destination,
                              const std::vector<std::string>& chosen,
                              const std::vector<Target>& targets, const std::atomic<bool>& cancel,
                              const ProgressSink& sink) {
    ExtractOutcome outcome;
    FileHandle to;
    std::optional<front::Staging> staging;
    bool moving = false;
    const Ended ended = front::run_job(cancel, [&] {
        Watch watch(cancel, sink);
        to = FileHandle(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!to) throw system_error(destination, errno);
        for (const Target& target : targets) {
            struct stat st;
            if (::fstatat(to.get(), target.path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (target.folder && S_ISDIR(st.st_mode)) continue;
            if (outcome.clashes.size() < CLASHES_NAMED) outcome.clashes.push_back(target.path);
            ++outcome.clash_count;
            if (outcome.clash_count % 4096 == 0) watch.check();
        }
        if (outcome.clash_count > 0) return;
        // Hidden, so that a file manager open on the destination doesn't show half a tree.
        staging.emplace(to.get(), destination);
        ExtractOptions options;
        options.chosen = chosen;
        // Written beneath the hidden folder, and named in messages as where they go.
        options.folder_fd = staging->descriptor();
        binary_to_folder(archive, destination, options, &watch);
        // Files passed over count in the codec's progress; the chosen ones are the targets.
        outcome.files = std::uint64_t(std::count_if(targets.begin(), targets.end(),
                                                    [](const Target& t) { return !t.folder; }));
        watch.check();
        moving = true;
        staging->move_out();
    });
    outcome.end = outcome.clash_count > 0 && ended.end == End::succeeded ? End::failed : ended.end;
    if (ended.end == End::failed) outcome.error = ended.text();
    if (moving && ended.end != End::succeeded) {
        // The move is never cancelled: what it put in place is the user's now.
        outcome.end = End::failed;
        outcome.moved = staging->files_moved();
        outcome.taken = staging->taken();
        if (staging->taken_errno() != EEXIST) outcome.taken_reason = std::strerror(staging->taken_errno());
        staging->keep_moved();
    }
    if (ended.end != End::succeeded && staging) {
        const std::string stays = staging->remove();
        if (!stays.empty()) outcome.error += (outcome.error.empty() ? "" : "; ") + stays;
    }
    return outcome;
}

namespace {

// The name a private folder is made under, and the one it then takes.
constexpr std::string_view HIDDEN_STEM = ".ostrel-browse-";
constexpr std::string_view PRIVATE_STEM = HIDDEN_STEM.substr(1);

// Removes the private folders in `base` that no live window holds: this user's, each
// locked first, so that a window that is starting or still open keeps its own.
void remove_dead_folders(const std::string& base) {
    std::error_code ec;
    for (const auto& item : std::filesystem::directory_iterator(base, ec)) {
        const std::string name = item.path().filename();
        if (!name.starts_with(PRIVATE_STEM)) continue;
        const FileHandle folder(::open(item.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        if (!folder || ::fstat(folder.get(), &st) != 0 || st.st_uid != ::geteuid()) continue;
        if (::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) continue;
        try {
            front::remove_tree(base, name);
        } catch (const std::exception&) {
            // Tried again at the next start.
        }
    }
}

}  // namespace

// Where the copies go: the user's cache, which lies on a disk with room, where
// $XDG_RUNTIME_DIR is a tmpfs sized at a tenth of memory that a video fills; /var/tmp, on
// disk too, where there is no cache to be had.
static std::string copies_base() {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    std::string base = cache && *cache == '/' ? cache : home && *home ? std::string(home) + "/.cache" : "";
    std::error_code ec;
    if (!base.empty() && (std::filesystem::is_directory(base, ec) || ::mkdir(base.c_str(), 0700) == 0))
        return base;
    return "/var/tmp";
}

PrivateFolder::PrivateFolder() {
    const std::string base = copies_base();
    remove_dead_folders(base);
    // Made under a hidden name, which no starting window looks at, and locked before it
    // takes a name that one does. mkdtemp makes it 0700: the copies are this user's alone.
    const std::string hidden = front::new_folder_in(base, std::string(HIDDEN_STEM));
    lock_ = FileHandle(::open(hidden.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const std::string path = base + "/" + std::filesystem::path(hidden).filename().string().substr(1);
    if (!lock_ || ::flock(lock_.get(), LOCK_EX | LOCK_NB) != 0 ||
        ::renameat2(AT_FDCWD, hidden.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
        const int error = errno;
        ::rmdir(hidden.c_str());
        throw system_error(path, error);
    }
    path_ = path;
}

PrivateFolder::~PrivateFolder() {
    try {
        front::remove_folder(path_);
    } catch (const std::exception&) {
        // Unlocked now: the next window to start removes it.
    }
}

CopyOutcome copy_out(const std::string& archive, const Identity& listed,
                     const std::string& private_folder, const std::vector<std::string>& chosen,
                     bool one_file, const std::atomic<bool>& cancel, const ProgressSink& sink) {
    CopyOutcome outcome;
    const Ended ended = front::run_job(cancel, [&] {
        Watch watch(cancel, sink);
        // Read through the descriptor that was checked, so that what is copied is the file
        // the window listed, whatever takes its name meanwhile.
        const FileHandle in(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
        if (!in) throw system_error(archive, errno);
        struct stat st;
        if (::fstat(in.get(), &st) != 0) throw system_error(archive, errno);
        if (identity_of(st) != listed) {
            outcome.changed = true;
            throw system_error(archive, ESTALE);
        }
        outcome.folder = front::new_folder_in(private_folder, "copy-");
        if (one_file) {
            const std::string copy =
                outcome.folder + "/" + std::filesystem::path(chosen.at(0)).filename().string();
            FileHandle out(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
            if (!out) throw system_error(copy, errno);
            if (!fd_entry_to_fd(in.get(), archive, chosen[0], out.get(), &watch))
                throw Error(ErrorKind::IO, "No entry " + escape_path(chosen[0]) + " in the archive");
            out.close(copy);
            outcome.made.push_back(copy);
        } else {
            ExtractOptions options;
            options.chosen = chosen;
            options.sync = false;  // a copy for now, not for keeping
            fd_to_folder(in.get(), archive, outcome.folder, options, &watch);
            for (const std::string& path : chosen) outcome.made.push_back(outcome.folder + "/" + path);
        }
    });
    outcome.end = ended.end;
    outcome.kind = ended.kind;
    outcome.reason = ended.reason;
    if (ended.end != End::succeeded && !outcome.folder.empty()) {
        try {
            front::remove_folder(outcome.folder);
        } catch (const std::exception&) {
            // It goes with the private folder when the window closes.
        }
        outcome.folder.clear();
        outcome.made.clear();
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
    const Ended ended = front::run_job(cancel, [&] {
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
        require_end_marker(summary);
    });
    outcome.end = ended.end;
    // Damaged files end verification with their count, once all are named: that is what
    // the marks say already. Anything else is a failure of its own.
    if (ended.end == End::failed && reports > 0 && ended.kind == ErrorKind::DIGEST_MISMATCH)
        outcome.end = End::succeeded;
    else if (ended.end == End::failed)
        outcome.error = ended.text();
    const bool broken = ended.end == End::failed &&
                        (ended.kind == ErrorKind::CUT_SHORT || ended.kind == ErrorKind::CORRUPT ||
                         ended.kind == ErrorKind::NO_END_MARKER);
    outcome.recoverable = !outcome.damaged.empty() || broken;
    return outcome;
}

}  // namespace ostrel::browse
