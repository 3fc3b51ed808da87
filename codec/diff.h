// diff_binary with the hashing spread as the caller chooses: up to `helpers` threads hash the
// folder's files; the public call takes one per core. One helper hashes every file on the
// calling thread.
#pragma once

#include <functional>
#include <string>

#include "codec/archive.h"

namespace ostrel {

DiffSummary diff_binary(const std::string& binary_file, const std::string& folder_path,
                        const std::function<void(const Difference&)>& on_difference,
                        ProgressObserver* observer, unsigned helpers);

}  // namespace ostrel
