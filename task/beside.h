// Names beside the user's own files: every output of a task is new, under the first free
// name in the folder of its source, and only what a run made is ever removed.
#pragma once

#include <string>

namespace ostrel::task {

// "photos" for n == 1, then "photos (2)", "photos (3)"..., with the suffix after the number:
// "photos (2).ostr".
std::string numbered_name(const std::string& stem, unsigned n, const std::string& suffix = "");

// The folder an archive is extracted into: its name without ".ostr", or "NAME (extracted)"
// where there is no suffix to drop, so that the folder never takes the archive's own name.
std::string extraction_stem(const std::string& archive_name);

// The folder that holds path and path's last component, for a path to a file or folder with
// or without a trailing "/". A relative path is taken from the working folder.
struct Place {
    std::string folder;
    std::string name;
};
Place place_of(const std::string& path);

// Makes a new, empty folder under the first free numbered name of stem in folder and returns
// that name. An existing file or folder of the same name is passed over, never reused.
std::string make_new_folder(const std::string& folder, const std::string& stem);

// The first numbered name of stem and suffix that nothing in folder has yet. It is only a
// choice: whatever then writes under it must still refuse to replace what may have come
// since.
std::string first_free_name(const std::string& folder, const std::string& stem,
                            const std::string& suffix);

// Removes folder/name and, if it is a folder, everything below it. Symbolic links are
// removed, never followed, so nothing outside the tree goes with it.
void remove_tree(const std::string& folder, const std::string& name);

}  // namespace ostrel::task
