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

}  // namespace ostrel
