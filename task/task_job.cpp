#include "task/task_job.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <system_error>

#include "front/beside.h"
#include "front/room.h"

namespace ostrel::task {

namespace {

using namespace front;

using front::Watch;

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

// What the run made goes, and the folder with it where nothing else is in it; or it says
// what stays and why.
void take_away(std::optional<Staging>& staging, NewFolder& made, Outcome& outcome) noexcept {
    const std::string kept = staging ? staging->remove() : std::string();
    const std::string stays = made.remove();
    if (stays.empty() && kept.empty()) return;
    outcome.left = outcome.made;
    outcome.left_reason = kept.empty() ? stays
                                       : escape_path(outcome.made) +
                                             " stays on disk, with what could not be removed: " + kept;
}

// Runs `write` into a new folder beside the archive, held by descriptor from its making: a
// failure or a cancel takes away what it made, and `on_failure` may still look at the
// archive before the failure goes on. The files are written where only the run goes, and
// take their names in the new folder once whole, so that whatever the user puts there
// meanwhile is never taken for the run's.
template <class Write, class OnFailure>
void into_new_folder(const Place& place, Outcome& outcome, Watch& watch, const NameSink& named,
                     Write&& write, OnFailure&& on_failure) {
    NewFolder made(place.folder, extraction_stem(place.name));
    outcome.made = made.name();
    if (named) named(outcome.made);
    std::optional<Staging> staging;
    try {
        made.hold();
        const std::string shown_as = place.folder + "/" + outcome.made;
        staging.emplace(made.descriptor(), shown_as);
        watch.check();
        write(staging->descriptor(), shown_as);
        staging->move_out();
    } catch (...) {
        take_away(staging, made, outcome);
        on_failure();
        throw;
    }
    // Named as it is now, where another program renamed it meanwhile.
    const std::string now = made.current_name();
    outcome.moved_away = now.empty();
    if (!now.empty()) outcome.made = now;
}

// Runs `write` straight into the folder beside the archive, for an archive that holds one
// folder: the files are written where only the run goes, beneath a hidden folder there, and
// take their names beside the archive once whole, each only where nothing has it, so a
// folder of that name made meanwhile is gone into, never replaced; a failure or a cancel
// takes away what it made.
template <class Write, class OnFailure>
void into_folder_beside(const Place& place, const std::string& folder_name, Outcome& outcome,
                        Watch& watch, const NameSink& named, Write&& write, OnFailure&& on_failure) {
    FileHandle parent(::open(place.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent) throw system_error(place.folder, errno);
    outcome.made = folder_name;
    if (named) named(outcome.made);
    std::optional<Staging> staging;
    try {
        staging.emplace(parent.get(), place.folder);
        watch.check();
        write(staging->descriptor(), place.folder);
        staging->move_out();
    } catch (...) {
        const std::string kept = staging ? staging->remove() : std::string();
        if (!kept.empty()) {
            outcome.left = folder_name;
            outcome.left_reason = kept;
        }
        on_failure();
        throw;
    }
}

void extract(const std::string& archive, const Place& place, Outcome& outcome,
             const std::atomic<bool>& cancel, const ProgressSink& sink, const NameSink& named) {
    Watch watch(cancel, sink, 0);
    // The entries' sizes, for the room they need before anything is made, and for the
    // summary next to the count of entries written (the codec reports the archive's bytes).
    // Unknown where the listing fails: the extraction then says why.
    const std::optional<Contents> contents = contents_of(archive);
    if (contents) {
        outcome.bytes = contents->bytes;
        if (std::optional<std::string> refusal = lacking_room(place.name, contents->bytes, place.folder))
            throw Error(ErrorKind::IO, *refusal, EXTRACTION_FAILED);
    }
    auto write = [&](int folder_fd, const std::string& folder) {
        ExtractOptions options;
        options.folder_fd = folder_fd;
        binary_to_folder(archive, folder, options, &watch);
        outcome.files = watch.files();
    };
    auto on_failure = [&] {
        // Whether salvage can do better is the archive's to say, not the failure's text.
        if (cancel.load()) return;
        try {
            outcome.damaged = archive_damaged(archive, &watch);
        } catch (const Cancelled&) {
        }
    };
    // One folder at the archive's top, whose name is free: that folder is what the user gets
    // back, not a folder around it. Anything else goes into a new folder named after the
    // archive, where what the archive holds can't mingle with what lies beside it.
    struct stat st;
    if (contents && !contents->only_folder.empty() &&
        ::fstatat(AT_FDCWD, (place.folder + "/" + contents->only_folder).c_str(), &st,
                  AT_SYMLINK_NOFOLLOW) != 0 &&
        errno == ENOENT)
        into_folder_beside(place, contents->only_folder, outcome, watch, named, write, on_failure);
    else
        into_new_folder(place, outcome, watch, named, write, on_failure);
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
                outcome.bytes = content_of(folder_fd, folder).bytes;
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
// failure or a cancel leaves nothing, and no copy of that logic lives here. A folder alone
// is packed with its files at the archive's top; a selection with each path under its own
// name.
void pack(const std::vector<std::string>& paths, const std::string& stem, const Place& place,
          Outcome& outcome, const std::atomic<bool>& cancel, const ProgressSink& sink,
          const NameSink& named, bool folder, int level) {
    std::uint64_t total = 0;
    for (const std::string& path : paths) {
        std::error_code ec;
        total += std::filesystem::is_directory(path, ec) ? content_size(path, cancel)
                                                         : std::filesystem::file_size(path, ec);
    }
    Watch watch(cancel, sink, total);
    const std::string name = first_free_name(place.folder, stem, level > 0 ? ".ostr.zst" : ".ostr");
    if (named) named(name);
    watch.check();
    PackReport not_kept;
    // By name, so that the same folder gives the same archive wherever it is packed.
    PackOptions options;
    options.output = OutputMode::CREATE_NEW;
    options.order = EntryOrder::NAME;
    options.report = &not_kept;
    options.compression_level = level;
    const std::string archive = place.folder + "/" + name;
    if (folder)
        folder_to_binary(paths.front(), archive, options, &watch);
    else
        paths_to_binary(paths, archive, options, &watch);
    outcome.made = name;
    outcome.not_kept = not_kept_lines(not_kept);
    outcome.files = watch.files();
    outcome.bytes = watch.bytes();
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
    const Ended ended = run_job(cancel, [&] { run(outcome); });
    outcome.end = ended.end;
    if (ended.end != End::succeeded) {
        // The codec's packing failures start with the main window's words; this window says
        // what failed, as extraction's do.
        const std::string prefix = ended.prefix == PACKING_FAILED ? std::string(prefix_of(Action::pack))
                                                                  : ended.prefix;
        // A cancel before the codec was called has nothing to say.
        if (!prefix.empty())
            fail(outcome, ended.kind, prefix, ended.reason);
        else if (ended.end != End::cancelled)
            fail(outcome, ended.kind, prefix_of(action), ended.reason);
    }
    if (outcome.end != End::succeeded && action != Action::verify && outcome.left.empty())
        outcome.made.clear();
    return outcome;
}

}  // namespace

Outcome run_item(Action action, const std::string& path, const std::atomic<bool>& cancel,
                 const ProgressSink& on_progress, const NameSink& on_named, int level,
                 const std::string& into, const std::string& stem) {
    return run_caught(action, cancel, [&](Outcome& outcome) {
        Place place = place_of(path);
        if (!into.empty()) place.folder = into;
        outcome.folder = place.folder;
        switch (action) {
            case Action::extract:
                extract(path, place, outcome, cancel, on_progress, on_named);
                break;
            case Action::pack:
                pack({path}, stem.empty() ? place.name : stem, place, outcome, cancel, on_progress,
                     on_named, true, level);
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
                      const ProgressSink& on_progress, const NameSink& on_named, int level,
                      const std::string& into, const std::string& stem) {
    std::error_code ec;
    if (paths.size() == 1 && std::filesystem::is_directory(paths[0], ec))
        return run_item(Action::pack, paths[0], cancel, on_progress, on_named, level, into, stem);
    return run_caught(Action::pack, cancel, [&](Outcome& outcome) {
        Place place = place_of(paths.at(0));
        if (!into.empty()) place.folder = into;
        outcome.folder = place.folder;
        pack(paths, !stem.empty() ? stem : paths.size() == 1 ? place.name : "Archive", place, outcome,
             cancel, on_progress, on_named, false, level);
    });
}

}  // namespace ostrel::task
