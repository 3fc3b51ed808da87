// The archive codec: packs a folder tree into one .ostr file and extracts it again.
// It knows nothing of any user interface; both operations are synchronous, keep no
// state between calls, and may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace ostrel {

// The only archive version written and the only one accepted.
inline constexpr std::uint32_t BINARY_FORMAT_VERSION = 1;

// The most file content either operation holds or moves in one step.
inline constexpr std::size_t CHUNK_SIZE = 1024 * 1024;

// The longest entry path the extractor accepts. Linux hands at most PATH_MAX (4,096) bytes
// of path to the file system in one call, so no longer path could be created anyway; the
// bound also caps what a hostile length field can make us set aside before reading a byte.
inline constexpr std::uint64_t MAX_PATH_LENGTH = 4096;

// The one failure of both operations. Its text starts with "Conversion failed: " or
// "Extraction failed: " and goes on with what ended the operation.
class ConversionError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Packs every file under folder_path into output_file, which is created or truncated.
void folder_to_binary(const std::string& folder_path, const std::string& output_file);

// Checks binary_file and writes its files under output_folder, created if missing.
void binary_to_folder(const std::string& binary_file, const std::string& output_folder);

}  // namespace ostrel
