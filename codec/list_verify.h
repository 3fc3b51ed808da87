// verify_binary with the number of workers chosen by the caller; the public call takes one
// per core. One worker checks every entry on the calling thread.
#pragma once

#include <functional>
#include <string>

#include "codec/archive.h"

namespace ostrel {

VerifySummary verify_binary(const std::string& binary_file,
                            const std::function<void(const std::string& path)>& on_corrupt,
                            ProgressObserver* observer, unsigned workers);

}  // namespace ostrel
