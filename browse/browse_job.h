// The window's jobs, each one codec call on a worker thread, knowing nothing of the window:
// list the archive, extract a choice into a folder of the user's, copy a choice out for
// opening or dragging, verify every digest.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "browse/tree_model.h"
#include "codec/archive.h"
#include "codec/posix_file.h"
#include "front/outcome.h"
#include "front/watch.h"

namespace ostrel::browse {

using front::End;
using front::ProgressSink;

// What the window listed: the archive is that file, as it was, while all four still hold.
// A file packed again in place, or another renamed over it, differs in one of them.
struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const Identity&) const = default;
};

struct ListOutcome {
    End end = End::failed;
    Identity identity;  // taken as the listing began
    std::uint64_t entries = 0;  // as stored, a path that comes twice counted twice
    // What would stop extraction of the whole archive, in verification's words: a framing
    // fault, a path refused, a clash, no end marker. Empty for a sound archive.
    std::string problem;
};

// Lists the archive and hands the entries over in batches as they come, then judges every
// path as verification does, seeking over the content again. on_table_read is called
// between the two, once the framing has been read to its end: the judging holds a key a
// path, so a caller that lets go of what only the listing needed first keeps the peak down.
ListOutcome list_entries(const std::string& archive, const std::atomic<bool>& cancel,
                         const std::function<void(std::vector<ListedEntry>&&)>& on_batch,
                         const std::function<void()>& on_table_read = {});

// A path extraction would make under the destination, and whether it is a folder there.
struct Target {
    std::string path;
    bool folder;
};

struct ExtractOutcome {
    End end = End::failed;
    std::uint64_t files = 0;
    std::string error;
    // Targets that exist already, the first few of them, and how many there are.
    std::vector<std::string> clashes;
    std::uint64_t clash_count = 0;
    // A name taken between that look and the move into place, below the destination, with
    // the system's word for it, and how many of `files` had moved in by then: they stay.
    std::string taken;
    std::string taken_reason;  // empty where something exists there

    std::uint64_t moved = 0;
};

inline constexpr std::size_t CLASHES_NAMED = 5;

// Writes the entries under `chosen` (every entry, where empty) into `destination`, replacing
// nothing: where any of `targets` exists already, as a file, or as anything but a folder
// where a folder is needed, nothing is written. The extraction goes into a new hidden
// folder in the destination first and is moved into place once it has passed every check,
// each name taken only where nothing has it; a failure or a cancel removes that folder and
// nothing else. A name taken meanwhile stops the move there: what moved before it stays.
ExtractOutcome extract_choice(const std::string& archive, const std::string& destination,
                              const std::vector<std::string>& chosen,
                              const std::vector<Target>& targets, const std::atomic<bool>& cancel,
                              const ProgressSink& sink);

// A folder only this user can read, under $XDG_CACHE_HOME (~/.cache; /var/tmp where there is
// no cache), for the copies that are opened or dragged out. The window holds it
// locked (flock) for as long as it lives and removes it as it closes; a window that was
// killed leaves it unlocked, and the next window to start removes it. A folder is judged
// by its lock, not by its name alone: a live window's stays.
class PrivateFolder {
  public:
    PrivateFolder();
    ~PrivateFolder();
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
    FileHandle lock_;
};

struct CopyOutcome {
    End end = End::failed;
    std::string folder;             // a new folder in the private one, holding the copies
    std::vector<std::string> made;  // each chosen entry's copy, by its whole path
    // Why it failed: the archive is no longer the one listed, or the codec's kind and its
    // reason, without the operation's prefix: the caller says what failed.
    bool changed = false;
    ErrorKind kind = ErrorKind::IO;
    std::string reason;
};

// Copies the chosen entries into a new folder under `private_folder`, with every check of
// extraction, with the modes extraction gives: the file manager a copy is dragged to keeps
// the copy's mode, and a user expects to edit what they dragged out.
// It refuses where the archive is not the one `listed` describes. One file alone is the
// entry the listing showed for its path, the last of the archive's entries of that path,
// whatever an earlier one holds, copied under its own name.
CopyOutcome copy_out(const std::string& archive, const Identity& listed,
                     const std::string& private_folder, const std::vector<std::string>& chosen,
                     bool one_file, const std::atomic<bool>& cancel, const ProgressSink& sink);

struct VerifyOutcome {
    End end = End::failed;
    std::uint64_t entries = 0;
    std::vector<std::string> damaged;  // stored paths, each once
    std::string error;                 // a failure other than damaged files
    // Salvage would take out what is whole: files are damaged, or the archive is cut short,
    // broken in its framing or without its end marker.
    bool recoverable = false;
};

// Checks every digest on every core, and, as `ostr verify` does, that the archive is whole
// to its end marker: an archive whose table could not be read to its end never passes, and
// fails in verify's words. `entries` is how many the listing counted, with which the
// codec's closing count of damaged files is told from any other failure.
VerifyOutcome verify_all(const std::string& archive, std::uint64_t entries,
                         const std::atomic<bool>& cancel, const ProgressSink& sink);

}  // namespace ostrel::browse
