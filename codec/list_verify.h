// verify_binary with the checking spread as the caller chooses: up to `helpers` threads, each
// taking whole entries of `handed_from` bytes or more; the public call takes one per core
// and the sizes worth handing over. One helper checks every entry on the calling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "codec/archive.h"
#include "codec/content_buffer.h"

namespace ostrel {

VerifySummary verify_binary(const std::string& binary_file,
                            const std::function<void(const std::string& path)>& on_corrupt,
                            ProgressObserver* observer, unsigned helpers,
                            std::uint64_t handed_from = ContentBuffer::BESIDE_MIN);

// One entry as the framing gives it: where extraction would write it (the path normalised),
// where its content lies in the file, and whether its digest is there whole.
struct FramedEntry {
    const std::string& target;
    std::uint64_t offset;
    std::uint64_t size;
    bool digest_whole;
};

// Reads the framing of the archive open on `fd` from where it stands, seeking over content,
// and judges every path and clash as verify does, so that what this passes verify's
// structure passes too; content is left unchecked. Fails as verify would, after `prefix`.
ListSummary frame_fd(int fd, const std::string& name, const char* prefix,
                         const std::function<void(const FramedEntry&)>& on_entry);

}  // namespace ostrel
