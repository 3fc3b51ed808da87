// One item of a task: the codec call for one path given on the command line, with its output
// named beside the source and removed again when the call fails or is cancelled. It runs on
// a worker thread and knows nothing of the window.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "codec/archive.h"
#include "front/outcome.h"
#include "front/watch.h"

namespace ostrel::task {

// salvage: what the window offers after an extraction that damage ended.
enum class Action { extract, pack, verify, salvage };

struct Outcome {
    using End = front::End;
    End end = End::failed;
    std::string folder;  // where the source lies, and its output with it
    std::string made;    // the name of the new folder or archive, once it has its final name
    bool moved_away = false;  // the new folder left `folder` while it was written
    std::uint64_t files = 0;
    // The content bytes packed, checked, or written: the files' own sizes, not the archive's.
    // Unset where they could not be counted, which is no reason to fail the item.
    std::optional<std::uint64_t> bytes;
    std::vector<std::string> corrupt;  // stored paths of the entries that failed their digest
    // Why it failed: the codec's kind and text, or ours in the same form (a failure before
    // the codec was called counts as IO). error is prefix and reason together.
    ErrorKind kind = ErrorKind::IO;
    std::string prefix;
    std::string reason;
    std::string error;
    std::vector<std::string> not_kept;  // packing: what the archive doesn't keep, one a line
    // The folder this run made and could not remove again, by name in `folder`, and a
    // sentence saying what stays and why. (A failed packing leaves nothing: the codec's
    // own care.)
    std::string left;
    std::string left_reason;
    // The extraction failed because the archive is damaged: salvage would recover more.
    bool damaged = false;
    // What salvage lost, a line each, in archive order.
    std::vector<std::string> lost;
    std::uint64_t found = 0;  // the entries salvage found, and whether that is all of them
    bool counted = true;
};

// Called with how far the item has got, at most every Watch::INTERVAL. bytes_total is
// filled in for packing too, from a count of the folder taken first.
using front::ProgressSink;
// Called once the item's output has its name, before anything is written under it, so that
// the window can say where the item goes while it runs. Verify makes nothing and never calls.
using NameSink = std::function<void(const std::string& made)>;

// Runs one item to its end. Once `cancel` is set, the item stops at the codec's next chunk
// or entry, removes what it made, and ends as cancelled.
// `level`: where above 0, a pack writes a compressed archive (".ostr.zst") at that zstd level.
// `into`: the folder the output goes in, where not beside the source, as Extract To… asks;
// `stem`: the new archive's name without its suffix, where the user named it (Pack As…).
// Either way nothing is replaced: a name taken gives the next free number.
Outcome run_item(Action action, const std::string& path, const std::atomic<bool>& cancel,
                 const ProgressSink& on_progress, const NameSink& on_named = {}, int level = 0,
                 const std::string& into = {}, const std::string& stem = {});

// Packs a selection into one new archive beside its first path: named after the one path
// where there is one ("notes.txt.ostr"), else "Archive.ostr", or the next free number of
// either. Each path goes under its own name; a single folder is packed as run_item packs it,
// its files at the archive's top.
Outcome run_selection(const std::vector<std::string>& paths, const std::atomic<bool>& cancel,
                      const ProgressSink& on_progress, const NameSink& on_named = {},
                      int level = 0, const std::string& into = {}, const std::string& stem = {});

}  // namespace ostrel::task
