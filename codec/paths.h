// How an entry's stored path is judged before anything is made for it. Extraction and
// verification share it, so that verification refuses exactly what extraction would.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ostrel {

// `folder` made absolute against the working directory and normalised lexically, as
// components: empty and "." components dropped, each ".." cancelling the one before it.
std::vector<std::string> folder_components(const std::string& folder);

// The components of a folder that no entry path can name, for judging paths without a
// real output folder: a path that leaves it can't come back in by naming it.
std::vector<std::string> unnamed_folder();

// Refuses an entry path that is not valid UTF-8, is empty, holds a NUL character, is
// absolute, or, joined to the folder with components `base` and normalised, does not lie
// strictly inside it. Returns the normalised path relative to the folder: the one the
// file system is then asked for.
std::string checked_entry_path(const std::string& path, const std::vector<std::string>& base);

// The entries that a partial extraction takes: those whose path equals a chosen path or lies
// beneath one as a folder. Paths are compared by whole components, so "a/b" takes "a/b" and
// "a/b/c" but never "a/bc", and in the form extraction writes them in on either side: empty
// and "." components count for nothing and ".." cancels the one before, so "./a/" chooses
// what "a" does and "x" does not take "x/../d/a", which is written as "d/a". A path that
// climbs above the top, and a chosen path that starts with "/", take nothing, as no stored
// path names anything there. No choice at all takes every entry.
class EntryChoice {
  public:
    // `none`: no paths take no entry, instead of every one.
    explicit EntryChoice(const std::vector<std::string>& paths, bool none = false);

    bool takes_everything() const { return paths_.empty() && !none_; }

    // Whether the entry is taken; what takes it counts as matched.
    bool takes(std::string_view entry_path);

    // Whether `entry_path` is exactly one of the chosen paths, and nothing below one.
    bool names(std::string_view entry_path) const;

    // The chosen paths that took no entry, in the order given.
    std::vector<std::string> unmatched() const;

  private:
    std::vector<std::string> paths_;
    bool none_;
    std::vector<bool> matched_;
    std::unordered_map<std::string, std::size_t> index_;  // normalised path -> first in paths_
};

}  // namespace ostrel
