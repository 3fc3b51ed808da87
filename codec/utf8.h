#pragma once

#include <string>
#include <string_view>

namespace ostrel {

// Strict UTF-8 as RFC 3629 has it: no overlong forms, no surrogates, nothing above
// U+10FFFF. Returns the offset of the first bad byte, or npos when the text is valid.
std::size_t find_invalid_utf8(std::string_view text);

// escape_path, declared with the codec's calls in archive.h, lives here beside the decoder
// it needs.
std::string escape_path(std::string_view text);

}  // namespace ostrel
