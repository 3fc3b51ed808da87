// list_binary and verify_binary: read an archive without writing anything.
#include "codec/archive.h"
#include "codec/posix_file.h"

namespace ostrel {

void list_binary(const std::string&, const std::function<void(const ArchiveEntry&)>&,
                 ProgressObserver*) {
    throw ConversionError("Listing failed: not built yet");
}

VerifySummary verify_binary(const std::string&, const std::function<void(const std::string&)>&,
                            ProgressObserver*) {
    throw ConversionError("Verification failed: not built yet");
}

// The text comes entirely from shown(), so a change there changes what callers get here too. The
// result is a string of its own and may outlive the characters `path` views.
std::string escape_path(std::string_view path) { return shown(path); }

}  // namespace ostrel
