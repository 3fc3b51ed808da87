// How an entry's stored path is judged before anything is made for it. Extraction and
// verification share it, so that verification refuses exactly what extraction would.
#pragma once

#include <string>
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

}  // namespace ostrel
