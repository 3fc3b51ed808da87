#pragma once

#include <string>
#include <string_view>

namespace ostrel {

// Strict UTF-8 as RFC 3629 has it: no overlong forms, no surrogates, nothing above
// U+10FFFF. Returns the offset of the first bad byte, or npos when the text is valid.
std::size_t find_invalid_utf8(std::string_view text);

// The text with every byte that breaks UTF-8, and every control character (C0, DEL and C1),
// written as \xHH, so that a name can be shown in a message or on a terminal whatever bytes
// it holds.
std::string printable(std::string_view text);

}  // namespace ostrel
