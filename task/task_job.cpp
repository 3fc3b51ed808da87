#include "task/task_job.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <system_error>

#include "task/beside.h"

namespace ostrel::task {

namespace {

using Clock = std::chrono::steady_clock;
// Often enough for a bar to move smoothly, rarely enough that the window's thread keeps up.
constexpr auto PROGRESS_INTERVAL = std::chrono::milliseconds(50);

// Passes progress on at a pace the window can draw, and ends the operation by throwing once
// the user has cancelled: the codec stops at its next report and unwinds as on any failure.
class Watch : public ProgressObserver {
  public:
    Watch(const std::atomic<bool>& cancel, const ProgressSink& sink, std::uint64_t bytes_total)
        : cancel_(cancel), sink_(sink), bytes_total_(bytes_total) {}
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    // The last reports came too soon after the one before to be passed on; without them a
    // short job, or one that fails, would leave the bar where its first report put it.
    ~Watch() override {
        if (sink_ && unsent_ && !cancel_.load(std::memory_order_relaxed)) sink_(last_);
    }

    void progress(const Progress& progress) override {
        if (cancel_.load(std::memory_order_relaxed)) throw Cancelled();
        last_ = progress;
        if (bytes_total_ != 0) last_.bytes_total = bytes_total_;
        unsent_ = true;
        const auto now = Clock::now();
        if (sink_ && now - sent_ >= PROGRESS_INTERVAL) {
            sent_ = now;
            unsent_ = false;
            sink_(last_);
        }
    }

    void check() const {
        if (cancel_.load(std::memory_order_relaxed)) throw Cancelled();
    }
    std::uint64_t files() const { return last_.files_done; }
    // Packing reports content bytes read, so after the last report this is what was packed.
    std::uint64_t bytes() const { return last_.bytes_done; }

  private:
    const std::atomic<bool>& cancel_;
    const ProgressSink& sink_;
    std::uint64_t bytes_total_;
    Progress last_;
    bool unsent_ = false;
    Clock::time_point sent_{};
};

// The bytes the packer will read, so that packing can show a bar that fills. A count that is
// off (a file changed meanwhile, a folder that can't be read) only makes the bar less exact;
// the packer itself reports what is wrong.
std::uint64_t content_size(const std::string& folder, const std::atomic<bool>& cancel) {
    namespace fs = std::filesystem;
    std::uint64_t total = 0;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (cancel.load(std::memory_order_relaxed)) throw Cancelled();
        std::error_code size_ec;
        // Links to files are packed as the file, so their size counts.
        if (it->is_regular_file(size_ec)) {
            const auto size = it->file_size(size_ec);
            if (!size_ec) total += size;
        }
    }
    return total;
}

// The codec's texts start with the operation's prefix; failures found before the codec was
// called get the same one.
const char* prefix_of(Action action) {
    switch (action) {
        case Action::extract:
            return EXTRACTION_FAILED;
        case Action::pack:
            // This window's word; the codec's own is the main window's.
            return "Packing failed: ";
        case Action::verify:
            return VERIFICATION_FAILED;
        case Action::salvage:
            return SALVAGE_FAILED;
    }
    return "";
}

// The folder is new, made by this run, so all of it goes; or it says why it stays.
void take_away(NewFolder& made, Outcome& outcome) noexcept {
    try {
        made.remove();
    } catch (const std::exception& e) {
        outcome.left = outcome.made;
        outcome.left_reason = e.what();
    }
}

// Runs `write` into a new folder beside the archive, held by descriptor from its making: a
// failure or a cancel takes away what it made, and `on_failure` may still look at the
// archive before the failure goes on.
template <class Write, class OnFailure>
void into_new_folder(const Place& place, Outcome& outcome, Watch& watch, const NameSink& named,
                     Write&& write, OnFailure&& on_failure) {
    NewFolder made(place.folder, extraction_stem(place.name));
    outcome.made = made.name();
    if (named) named(outcome.made);
    try {
        made.hold();
        watch.check();
        write(made.descriptor(), place.folder + "/" + outcome.made);
    } catch (...) {
        take_away(made, outcome);
        on_failure();
        throw;
    }
}

// The content bytes of every entry, as the summary gives them next to the count of entries
// written. The codec reports the archive's bytes; a listing reads only the entries' headers,
// which the extraction has just brought into the cache, where a stat of every file written
// would cost a tenth of the extraction of many small files. Unset where the listing fails:
// the item still succeeded.
std::optional<std::uint64_t> content_of(const std::string& archive) {
    std::uint64_t bytes = 0;
    try {
        list_binary(archive, [&](const ArchiveEntry& entry) { bytes += entry.size; });
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return bytes;
}

void extract(const std::string& archive, const Place& place, Outcome& outcome,
             const std::atomic<bool>& cancel, const ProgressSink& sink, const NameSink& named) {
    Watch watch(cancel, sink, 0);
    into_new_folder(
        place, outcome, watch, named,
        [&](int folder_fd, const std::string& folder) {
            ExtractOptions options;
            options.folder_fd = folder_fd;
            binary_to_folder(archive, folder, options, &watch);
            outcome.files = watch.files();
            outcome.bytes = content_of(archive);
        },
        [&] {
            // Whether salvage can do better is the archive's to say, not the failure's text.
            if (cancel.load()) return;
            try {
                outcome.damaged = archive_damaged(archive, &watch);
            } catch (const Cancelled&) {
            }
        });
}

// Into a new folder beside the archive, as extraction: what salvage recovers is all that
// stays, and what it lost is listed.
void salvage(const std::string& archive, const Place& place, Outcome& outcome,
             const std::atomic<bool>& cancel, const ProgressSink& sink, const NameSink& named) {
    Watch watch(cancel, sink, 0);
    into_new_folder(
        place, outcome, watch, named,
        [&](int folder_fd, const std::string& folder) {
            SalvageOptions options;
            options.folder_fd = folder_fd;
            const SalvageSummary summary = salvage_binary(archive, folder, options, &watch);
            outcome.files = summary.recovered;
            // Only what was recovered, which no listing of a damaged archive can tell.
            try {
                outcome.bytes = content_bytes(folder_fd, folder);
            } catch (const std::exception&) {
            }
            outcome.found = summary.files;
            outcome.counted = summary.counted;
            for (const SalvageLoss& loss : summary.losses)
                outcome.lost.push_back(describe_loss(loss));
        },
        [] {});
}

// The codec writes the archive with no name, or a hidden one, and gives it its own only once
// the packing has succeeded, never replacing a file that took that name meanwhile: a
// failure or a cancel leaves nothing, and no copy of that logic lives here.
void pack(const std::string& folder, const Place& place, Outcome& outcome,
          const std::atomic<bool>& cancel, const ProgressSink& sink, const NameSink& named) {
    Watch watch(cancel, sink, content_size(folder, cancel));
    const std::string name = first_free_name(place.folder, place.name, ".ostr");
    if (named) named(name);
    watch.check();
    PackReport not_kept;
    // By name, so that the same folder gives the same archive wherever it is packed.
    PackOptions options;
    options.output = OutputMode::CREATE_NEW;
    options.order = EntryOrder::NAME;
    options.report = &not_kept;
    folder_to_binary(folder, place.folder + "/" + name, options, &watch);
    outcome.made = name;
    outcome.not_kept = not_kept_lines(not_kept);
    outcome.files = watch.files();
    outcome.bytes = watch.bytes();
}

void pack_selection(const std::vector<std::string>& paths, const Place& place, Outcome& outcome,
                    const std::atomic<bool>& cancel, const ProgressSink& sink,
                    const NameSink& named) {
    std::uint64_t total = 0;
    for (const std::string& path : paths) {
        std::error_code ec;
        total += std::filesystem::is_directory(path, ec) ? content_size(path, cancel)
                                                         : std::filesystem::file_size(path, ec);
    }
    Watch watch(cancel, sink, total);
    const std::string name =
        first_free_name(place.folder, paths.size() == 1 ? place.name : "Archive", ".ostr");
    if (named) named(name);
    watch.check();
    PackReport not_kept;
    PackOptions options;
    options.output = OutputMode::CREATE_NEW;
    options.order = EntryOrder::NAME;
    options.report = &not_kept;
    paths_to_binary(paths, place.folder + "/" + name, options, &watch);
    outcome.made = name;
    outcome.files = watch.files();
    outcome.bytes = watch.bytes();
    outcome.not_kept = not_kept_lines(not_kept);
}

void verify(const std::string& archive, Outcome& outcome, const std::atomic<bool>& cancel,
            const ProgressSink& sink) {
    Watch watch(cancel, sink, 0);
    const VerifySummary summary = verify_binary(
        archive, [&](const std::string& path) { outcome.corrupt.push_back(path); }, &watch);
    require_end_marker(summary);
    outcome.files = summary.files;
    outcome.bytes = summary.bytes;
}

void fail(Outcome& outcome, ErrorKind kind, const std::string& prefix, const std::string& reason) {
    outcome.kind = kind;
    outcome.prefix = prefix;
    outcome.reason = reason;
    outcome.error = prefix + reason;
}

}  // namespace

namespace {

// What every item's end shares: the codec's failure in this window's words, a cancel told
// apart from a failure, and no name kept for what was not made.
template <class Run>
Outcome run_caught(Action action, const std::atomic<bool>& cancel, Run&& run) {
    Outcome outcome;
    try {
        run(outcome);
        outcome.end = Outcome::End::succeeded;
    } catch (const Error& e) {
        // A cancel that meets a failure on its way out is still the user's cancel.
        const bool cancelled = e.kind() == ErrorKind::CANCELLED || cancel.load();
        outcome.end = cancelled ? Outcome::End::cancelled : Outcome::End::failed;
        // The codec's packing failures start with the main window's words; this window says
        // what failed, as extraction's do.
        const std::string prefix =
            e.prefix() == PACKING_FAILED ? std::string(prefix_of(Action::pack)) : e.prefix();
        // A cancel before the codec was called has nothing to say.
        if (!prefix.empty())
            fail(outcome, e.kind(), prefix, e.inner());
        else if (!cancelled)
            fail(outcome, e.kind(), prefix_of(action), e.inner());
    } catch (const std::exception& e) {
        outcome.end = Outcome::End::failed;
        fail(outcome, ErrorKind::IO, prefix_of(action), e.what());
    }
    if (outcome.end != Outcome::End::succeeded && action != Action::verify && outcome.left.empty())
        outcome.made.clear();
    return outcome;
}

}  // namespace

Outcome run_item(Action action, const std::string& path, const std::atomic<bool>& cancel,
                 const ProgressSink& on_progress, const NameSink& on_named) {
    return run_caught(action, cancel, [&](Outcome& outcome) {
        const Place place = place_of(path);
        outcome.folder = place.folder;
        switch (action) {
            case Action::extract:
                extract(path, place, outcome, cancel, on_progress, on_named);
                break;
            case Action::pack:
                pack(path, place, outcome, cancel, on_progress, on_named);
                break;
            case Action::verify:
                outcome.made = place.name;  // the archive, for the result to name
                verify(path, outcome, cancel, on_progress);
                break;
            case Action::salvage:
                salvage(path, place, outcome, cancel, on_progress, on_named);
                break;
        }
    });
}

Outcome run_selection(const std::vector<std::string>& paths, const std::atomic<bool>& cancel,
                      const ProgressSink& on_progress, const NameSink& on_named) {
    std::error_code ec;
    if (paths.size() == 1 && std::filesystem::is_directory(paths[0], ec))
        return run_item(Action::pack, paths[0], cancel, on_progress, on_named);
    return run_caught(Action::pack, cancel, [&](Outcome& outcome) {
        const Place place = place_of(paths.at(0));
        outcome.folder = place.folder;
        pack_selection(paths, place, outcome, cancel, on_progress, on_named);
    });
}

}  // namespace ostrel::task
